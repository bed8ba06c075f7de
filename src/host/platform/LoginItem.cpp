#include "LoginItem.h"

#include "AppPaths.h"
#include "AtomicFile.h"
#include "PlatformUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(tolower(c)); });
    return s;
}

bool endsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The program path as one argument of an Exec line: in double quotes, with
// the characters that the quoting rules reserve escaped, and then every
// backslash doubled and '%' written as "%%" for the key-file string escapes.
std::string execArgument(const std::string &path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

// What one entry says: its Exec value and whether it is hidden.
struct EntryText {
    std::string exec;
    bool hidden = false;
    std::string text;
};

EntryText readEntry(const std::string &file)
{
    EntryText e;
    if (readSmallFile(file, 1 << 20, e.text) != 0)
        return e;
    size_t at = 0;
    while (at < e.text.size()) {
        size_t nl = e.text.find('\n', at);
        size_t end = nl == std::string::npos ? e.text.size() : nl;
        std::string line = e.text.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 5, "Exec=") == 0 && e.exec.empty())
            e.exec = line.substr(5);
        else if (line.compare(0, 7, "Hidden=") == 0)
            e.hidden = line.substr(7) == "true";
    }
    return e;
}

// The arguments of an Exec value, unquoted: the key-file string escapes
// undone first, then the quoting rules, then "%%" as "%". Stops at the
// first argument when `all` is false.
std::vector<std::string> execArguments(const std::string &value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            text.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
        } else {
            text.push_back(value[i]);
        }
    }
    std::vector<std::string> args;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            i++;
        if (i >= text.size())
            break;
        std::string arg;
        if (text[i] == '"') {
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\' && i + 1 < text.size())
                    i++;
                arg.push_back(text[i]);
            }
            i++;
        } else {
            for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; i++)
                arg.push_back(text[i]);
        }
        std::string unescaped;
        for (size_t k = 0; k < arg.size(); k++) {
            unescaped.push_back(arg[k]);
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%')
                k++;
        }
        args.push_back(unescaped);
    }
    return args;
}

// The program an Exec value starts: its first argument, or the one after
// "env" (how a path holding "%" is written).
std::string execProgram(const std::string &value)
{
    std::vector<std::string> args = execArguments(value);
    if (args.empty())
        return "";
    if (args[0] == "env" && args.size() > 1)
        return args[1];
    return args[0];
}

int mkdirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return isExistingDirectory(path) ? 0 : ENOTDIR;
}

} // namespace

std::string getAutostartFolder()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/autostart";
    std::string home = getUserHomePath();
    if (home.empty())
        return "";
    return home + "/.config/autostart";
}

namespace {

// The entries (file names, in order) that start the program, hidden or not.
std::vector<std::pair<std::string, EntryText>> entriesFor(const std::string &programPath)
{
    std::vector<std::pair<std::string, EntryText>> out;
    std::string folder = getAutostartFolder();
    if (folder.empty() || programPath.empty())
        return out;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (endsWith(name, ".desktop"))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string wanted = lower(programPath);
    for (const std::string &name : names) {
        EntryText e = readEntry(folder + "/" + name);
        if (!e.exec.empty() && lower(execProgram(e.exec)) == wanted)
            out.emplace_back(name, e);
    }
    return out;
}

} // namespace

std::string findLoginItemFor(const std::string &programPath)
{
    for (const auto &[name, entry] : entriesFor(programPath))
        if (!entry.hidden)
            return name;
    return "";
}

int setLoginItemFor(const std::string &programPath, bool on)
{
    std::string folder = getAutostartFolder();
    if (folder.empty() || programPath.empty())
        return ENOENT;
    auto found = entriesFor(programPath);
    if (!on) {
        // Every entry that starts the program, and nothing else.
        for (const auto &entry : found)
            if (unlink((folder + "/" + entry.first).c_str()) != 0 && errno != ENOENT)
                return errno;
        return 0;
    }
    for (const auto &[name, entry] : found) {
        if (!entry.hidden)
            return 0;
    }
    if (!found.empty()) {
        // A hidden entry is switched on by taking its Hidden line out.
        const auto &[name, entry] = found.front();
        std::string text;
        size_t at = 0;
        while (at < entry.text.size()) {
            size_t nl = entry.text.find('\n', at);
            size_t end = nl == std::string::npos ? entry.text.size() : nl + 1;
            std::string line = entry.text.substr(at, end - at);
            if (line.compare(0, 7, "Hidden=") != 0)
                text += line;
            at = end;
        }
        return replaceFile(folder + "/" + name, text, 0644);
    }
    // A line break cannot be written into one Exec line.
    if (programPath.find('\n') != std::string::npos || programPath.find('\r') != std::string::npos)
        return EINVAL;
    int rc = mkdirs(folder);
    if (rc != 0)
        return rc;
    // GLib refuses an entry whose program, as written, holds "%%": such a
    // path is handed to env, which GLib finds.
    std::string exec = execArgument(programPath);
    if (programPath.find('%') != std::string::npos)
        exec = "env " + exec;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Vorrel\n"
                        "Exec=" +
                        exec +
                        "\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return replaceFile(folder + "/" + kAppIdentifier + ".desktop", entry, 0644);
}

int setLoginItem(bool on)
{
    return setLoginItemFor(getProgramPath(), on);
}
