/*
 * Builds the product's display lines and its links from the header's constants, passing the
 * variable parts through percentEncode so that they cannot break the URL around them.
 */
#include "ProductInfo.h"

#include <cctype>
#include <cstdio>

namespace product {

std::string redirectorUrl(const std::string &dest)
{
    return std::string(kRedirector) + "?dest=" + percentEncode(dest);
}

std::string percentEncode(const std::string &text)
{
    std::string out;
    // The unsigned type matters: std::isalnum is undefined for the negative values a plain char
    // may give.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            // Percent sign, two digits and terminator fill the four bytes exactly: '/' (47) gives
            // %2F.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            out += hex;
        }
    }
    return out;
}

std::string problemReportUrl()
{
    return std::string("mailto:") + kSupportAddress + "?subject=" +
           percentEncode(std::string("Support for ") + kName + " for " + kPlatform + ", version " + kVersion) +
           "&body=" +
           percentEncode("Please describe how you encountered the problem, and what the problem is, so that we "
                         "can try to reproduce it on our end.");
}

std::string productLine()
{
    return std::string(kName) + " for " + kPlatform;
}

std::string versionLine()
{
    return std::string("Version: ") + kVersion;
}

} // namespace product
