// The product's fixed strings in one place: its name, the platform it names
// itself for, its version, and the outside addresses (the web redirector,
// the support address, VirtualBox's download page). The redirector and the
// support address live under a reserved example domain until the product has
// its own.
//
// The redirector takes one query key, "dest", whose value names the page:
// "vrlhome" (web site), "vrlhelp" (help), "vrldesktopprefs" (help on the
// preferences), "vrlhelpwelcome" (the first-run welcome page).
#pragma once

#include <string>

namespace product {

inline constexpr const char *kName = "Vorrel";
inline constexpr const char *kPlatform = "Linux";
inline constexpr const char *kVersion = "1.1";
inline constexpr const char *kRedirector = "https://www.example.org/redirect";
inline constexpr const char *kSupportAddress = "support@example.org";
inline constexpr const char *kVirtualBoxDownloads = "https://www.virtualbox.org/wiki/Linux_Downloads";
inline constexpr const char *kTooltip = "Vorrel - click for menu options";

// kRedirector + "?dest=" + dest.
std::string redirectorUrl(const std::string &dest);
// The problem report as a mailto: link to the support address; its subject
// names the platform and the version, its body asks for a description. No
// raw space or control character.
std::string problemReportUrl();
// Every byte outside the unreserved set of URIs as %XX (a space as %20).
std::string percentEncode(const std::string &text);
// "Vorrel for Linux", "Version: 1.1".
std::string productLine();
std::string versionLine();

} // namespace product
