#include "AccountNames.h"

#include "AppPaths.h"

#include <strings.h>

namespace {

constexpr size_t kMaxAccountNameBytes = 127;
constexpr size_t kMaxPreferenceValueBytes = 127;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// White space of the C locale (what the readers of the two files split at)
// and every other control character.
bool isSpaceOrControl(unsigned char c)
{
    return c <= 0x20 || c == 0x7F;
}

bool hasSpaceOrControl(const std::string &s)
{
    for (unsigned char c : s)
        if (isSpaceOrControl(c))
            return true;
    return false;
}

} // namespace

bool isValidGuid(const std::string &guid)
{
    if (guid.size() != 36)
        return false;
    for (size_t i = 0; i < guid.size(); i++) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? guid[i] != '-' : !isHex(guid[i]))
            return false;
    }
    return true;
}

bool isReservedAppDataName(const std::string &name)
{
    static const std::string own[] = {
        kSettingsFileName,
        kUsrFileName,
        kLogFileName,
        std::string(kLogFileName) + ".old",
        kVBoxVersionFileName,
        kRepositoriesFolderName,
        std::string(kSettingsFileName) + ".tmp",
        std::string(kUsrFileName) + ".tmp",
    };
    for (const std::string &o : own)
        if (strcasecmp(o.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

bool isValidAccountName(const std::string &name)
{
    if (name.empty() || name.size() > kMaxAccountNameBytes)
        return false;
    if (name == "." || name == ".." || name.find('/') != std::string::npos || hasSpaceOrControl(name))
        return false;
    return !isReservedAppDataName(name);
}

bool isValidPreferenceValue(const std::string &value)
{
    return value.size() <= kMaxPreferenceValueBytes && !hasSpaceOrControl(value);
}
