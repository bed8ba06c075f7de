/*
 * Judges text byte by byte to decide whether it can serve as a folder name, a GUID or a settings
 * token. The account name check is the widest: it chains the length limit, the path and
 * white-space tests, the UTF-8 decoder and the reserved names, and the first failing test refuses.
 * Nothing is altered or normalised, so callers get only a yes or no.
 */
#include "AccountNames.h"

#include "AppPaths.h"
#include "DataFolderLock.h"

#include <cstdint>
#include <strings.h>

namespace {

// Counted in bytes, not characters: 42 three-byte characters (126 bytes) still fit, 43 do not.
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
    // The bytes are taken as unsigned: with a signed char, those of a multi-byte character would
    // be negative and pass for control characters.
    for (unsigned char c : s)
        if (isSpaceOrControl(c))
            return true;
    return false;
}

} // namespace

bool isValidGuid(const std::string &guid)
{
    // Checked first, so that the loop meets a hyphen position only where the 8-4-4-4-12 shape has
    // one: at 8, 13, 18 and 23.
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
        kDataFolderLockName,
    };
    for (const std::string &o : own)
        if (strcasecmp(o.c_str(), name.c_str()) == 0)
            return true;
    // The temporaries the two files are written under (name.UUID.tmp), and
    // whatever else begins like them.
    for (const char *file : {kSettingsFileName, kUsrFileName}) {
        // With the dot included, "Usr.cfg.bak" is reserved but "usr.cfgs" is not.
        std::string prefix = std::string(file) + ".";
        if (strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0)
            return true;
    }
    return false;
}

bool isValidUtf8(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false; // a continuation byte, an overlong lead or beyond U+10FFFF
        }
        // Written as a subtraction because i is below n here, so it cannot wrap; it keeps the loop
        // below inside the text.
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool sameGuid(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isValidAccountName(const std::string &name)
{
    if (name.empty() || name.size() > kMaxAccountNameBytes)
        return false;
    if (name == "." || name == ".." || name.find('/') != std::string::npos || hasSpaceOrControl(name) ||
        !isValidUtf8(name))
        return false;
    // Comes last because the comparison works on C strings: a NUL inside the name has been refused
    // by then.
    return !isReservedAppDataName(name);
}

bool isValidPreferenceValue(const std::string &value)
{
    return value.size() <= kMaxPreferenceValueBytes && !hasSpaceOrControl(value);
}
