/*
 * Reads and writes the two text files and offers small folder and text helpers. A read loads the
 * whole text with readConfigFile, cuts it up with lines() and tokens(), and lets the field checks
 * decide line by line what enters the map. A write checks each entry, builds the full text in
 * memory and hands it to replaceFile in one piece. No state is kept between calls.
 */
#include "DesktopUtils.h"

#include "AccountNames.h"
#include "AppPaths.h"
#include "AtomicFile.h"
#include "Log.h"
#include "SysCallThread.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxValueBytes = 127;
constexpr size_t kMaxNameBytes = 127;
constexpr size_t kMaxGuidBytes = 255;
// Both files hold a few short lines; a larger one is not read.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Splits at white space of the C locale, as the "%s" fields were read.
std::vector<std::string> tokens(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    // Runs of white space count as one separator, so "5  abc" followed by a carriage return gives
    // "5" and "abc". A blank line gives no tokens, as the start < i test below drops the empty
    // piece at the end.
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            i++;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
            i++;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A whole decimal int (optional sign, digits only, in range).
bool parseKey(const std::string &s, int &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol reports overflow through errno but never resets it, so an old value would fail a good
    // key. "12x" is refused because the end is not reached, "99999999999" because it does not fit
    // an int.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    out = int(v);
    return true;
}

// The flag as "%d" reads it: an optional sign and at least one digit at the
// start of the token; what follows them is ignored.
bool parseFlag(const std::string &s, long &out)
{
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    out = strtol(p, &end, 10);
    // "1abc" gives 1; for "abc" the end pointer does not move and the result is false.
    return end != p;
}

// Reads a whole settings file. 0; ENOENT (missing, logged as such); or
// another errno value, logged with the file's name and `error` filled.
int readConfigFile(const char *who, const std::string &path, std::string &text, std::string *error)
{
    int err = readSmallFile(path, kMaxConfigFileBytes, text);
    // A missing file leaves `error` untouched, so callers must tell it apart by the return value.
    if (err == ENOENT) {
        VLOG("ERROR: %s: Could not open file %s", who, path.c_str());
    } else if (err != 0) {
        std::string what = "cannot read " + path + ": " + readErrorText(err);
        VLOG("ERROR: %s: %s", who, what.c_str());
        if (error != nullptr)
            *error = what;
    }
    return err;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // Empty lines are kept, which keeps the caller's line count right: "a\n\nb" gives "a", ""
        // and "b". A newline at the very end adds no further line.
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace

int readPreferencesFile(const std::string &path, PreferencesMap &prefs, std::string *error)
{
    std::string text;
    int err = readConfigFile("getTarvenixPreferences", path, text, error);
    if (err != 0)
        return err;
    for (const std::string &line : lines(text)) {
        std::vector<std::string> t = tokens(line);
        int key = 0;
        // A line with a key but no value, such as "5 ", has one token and is skipped, so that key
        // keeps what the map held before.
        if (t.size() < 2 || !parseKey(t[0], key))
            continue;
        if (t[1].size() > kMaxValueBytes) {
            VLOG("WARN: getTarvenixPreferences: skipped the value of key %d: longer than %zu bytes", key,
                 kMaxValueBytes);
            continue;
        }
        // Tokens after the second are ignored, and of two lines with the same key the later one
        // wins.
        prefs[key] = t[1];
    }
    return 0;
}

bool writePreferencesFile(const std::string &path, const PreferencesMap &prefs)
{
    std::string content;
    for (const auto &[key, value] : prefs) {
        // The reader splits at white space, so a value with a blank would come back cut short and
        // one with a newline would start another entry. Only this entry is left out; the others
        // are still written.
        if (!isValidPreferenceValue(value)) {
            VLOG("ERROR: setTarvenixPreferences: left out key %d: its value cannot be stored", key);
            continue;
        }
        content += std::to_string(key) + " " + value + "\n";
    }
    std::string error;
    if (replaceFile(path, content, 0644, &error) != 0) {
        VLOG("ERROR: setTarvenixPreferences: could not write %s: %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

int readUsrProfilesFile(const std::string &path, UsrProfilesMap &accounts, std::string *error)
{
    std::string text;
    int err = readConfigFile("getUsrProfiles", path, text, error);
    // ENOENT goes on, so that a missing file empties the map, and is still returned at the end.
    // Any other error leaves before the map is touched.
    if (err != 0 && err != ENOENT)
        return err;
    accounts.clear();
    int lineNo = 0;
    for (const std::string &line : lines(text)) {
        // Counted before the blank-line test, so the number logged below matches the line in the
        // file.
        lineNo++;
        std::vector<std::string> t = tokens(line);
        if (t.empty())
            continue;
        long flag = -1;
        // The size test comes first, since t[2] exists only with three tokens. A flag that reads
        // as -1 drops the line without a log entry.
        if (t.size() < 3 || !parseFlag(t[2], flag) || flag == -1)
            continue;
        const std::string &name = t[0];
        const std::string &guid = t[1];
        if (name.size() > kMaxNameBytes || guid.size() > kMaxGuidBytes || !isValidAccountName(name) ||
            !isValidGuid(guid)) {
            VLOG("WARN: getUsrProfiles: skipped line %d of %s: not a valid account name and GUID", lineNo,
                 path.c_str());
            continue;
        }
        // A later line for the same name replaces the earlier one. Any other non-zero flag counts
        // as true, so 5 is written back as 1.
        accounts[name] = {guid, flag != 0};
    }
    return err;
}

bool writeUsrProfilesFile(const std::string &path, const UsrProfilesMap &accounts)
{
    std::string content;
    for (const auto &[name, entry] : accounts) {
        if (!isValidAccountName(name) || !isValidGuid(entry.first)) {
            VLOG("ERROR: saveUsrProfiles: left out an account whose name or GUID cannot be stored");
            continue;
        }
        content += name + " " + entry.first + " " + (entry.second ? "1" : "0") + "\n";
    }
    std::string error;
    if (replaceFile(path, content, 0644, &error) != 0) {
        VLOG("ERROR: saveUsrProfiles: could not write %s: %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

int getTarvenixPreferences(PreferencesMap &prefs, std::string *error)
{
    return readPreferencesFile(getAppDataPath(kSettingsFileName), prefs, error);
}

bool setTarvenixPreferences(const PreferencesMap &prefs)
{
    return writePreferencesFile(getAppDataPath(kSettingsFileName), prefs);
}

int getUsrProfiles(UsrProfilesMap &accounts, std::string *error)
{
    return readUsrProfilesFile(getAppDataPath(kUsrFileName), accounts, error);
}

bool saveUsrProfiles(const UsrProfilesMap &accounts)
{
    return writeUsrProfilesFile(getAppDataPath(kUsrFileName), accounts);
}

int mkDir(const std::string &path)
{
    // The process's umask can take bits off this mode.
    if (mkdir(path.c_str(), 0775) != 0) {
        VLOG("ERROR: Could not complete mkdir. errno=%d, strerror=%s\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Folders that a recursive removal must never take: an empty path (what a
// path helper answers for a refused name), the root, the user's home, the
// application data folder and the root of all repositories (what
// getRepositoryPath gives for an empty GUID).
static bool isProtectedFolder(std::string path)
{
    // Trailing slashes are cut so that "/home/u//" compares equal to "/home/u"; the size test
    // keeps "/" itself from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == "/")
        return true;
    for (const std::string &p : {getUserHomePath(), getAppDataPath(), getRepositoryPath()})
        if (!p.empty() && path == p)
            return true;
    return false;
}

int rmDir(const std::string &path, bool recursive)
{
    // rmdir fails on a folder that still has entries, so this branch never deletes contents.
    if (!recursive)
        return rmdir(path.c_str()) == 0 ? 0 : -1;
    if (isProtectedFolder(path)) {
        VLOG("ERROR: rmDir - refused to remove %s with everything in it", path.c_str());
        return -1;
    }
    SysCallTask task;
    task.type = SysCallTask::kRemove;
    task.str1 = path;
    // 0 only means that the task was queued: the folder may still exist when this returns, and a
    // later failure does not reach the caller.
    return pushSysCallTask(task) ? 0 : -1;
}

time_t getCurrentTime()
{
    return time(nullptr);
}

bool getEnv(const std::string &name, std::string &value)
{
    // A variable set to an empty text still gives true; for an unset one `value` keeps its old
    // content.
    const char *v = getenv(name.c_str());
    if (v == nullptr)
        return false;
    value = v;
    return true;
}

int trimRange(const std::string &text, size_t &first, size_t &last)
{
    // `last` is the index of the last character, not one past it. For " ab " with 0 and 3 the
    // range becomes 1 to 2 and the result is 0. For three blanks with 0 and 2 both end at 2, still
    // on a blank, and the result is 1; an empty text with 0 and 0 gives 1 too.
    auto space = [&](size_t i) { return i < text.size() && isspace(static_cast<unsigned char>(text[i])); };
    while (first < last && space(first))
        first++;
    while (first < last && space(last))
        last--;
    return first == last && (space(first) || first >= text.size()) ? 1 : 0;
}

std::string getFileNameNoExt(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    // The folder part is cut off first, so a dot in a folder name is not taken for an extension.
    // "/a/b.tar.gz" gives "b.tar", and "/a/.profile" gives an empty name. Without a slash, "b.txt"
    // was already returned above with its extension.
    std::string name = path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
