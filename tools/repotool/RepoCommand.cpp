/*
 * Gives the commands their common ground: the registry they enter, option lookup, conversion of
 * numbers and hex, password reading, and whole-stream input and output on descriptors 0 and 1. The
 * registry fills during static initialization, so it is complete by the time main looks a command
 * up. Helpers report failure by throwing, UsageError for a badly written argument and CommandError
 * for a file or stream that fails, and main turns these into exit status 2 or 1.
 */
#include "RepoCommand.h"

#include <cerrno>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

std::string RepoArgs::get(const std::string &name, const std::string &fallback) const
{
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

std::map<std::string, RepoCommand> &commandRegistry()
{
    // Built on the first call, because the RegisterCommand objects sit in several source files
    // whose initialization order is not fixed; a plain global map could be used before its
    // constructor ran.
    static std::map<std::string, RepoCommand> registry;
    return registry;
}

RegisterCommand::RegisterCommand(RepoCommand command)
{
    std::string name = command.name;
    // emplace keeps the existing entry, so a second command with the same name is dropped
    // silently.
    commandRegistry().emplace(name, std::move(command));
}

std::string readPasswordFile(const RepoArgs &args)
{
    if (!args.has("--password-file"))
        throw UsageError("--password-file FILE is required");
    std::string path = args.get("--password-file");
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        throw CommandError("cannot open password file " + path + ": " + strerror(errno));
    std::string line;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n')
        line.push_back(char(c));
    // A file that opens but cannot be read (a folder) is not a wrong password.
    if (ferror(f)) {
        // Saved first because fclose may change errno.
        int err = errno;
        fclose(f);
        throw CommandError("cannot read password file " + path + ": " + strerror(err));
    }
    fclose(f);
    // Lets a file with CRLF line ends work: "abc\r\n" gives "abc". An empty first line gives an
    // empty password, not an error.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> parseHex(const std::string &hex, size_t bytes)
{
    if (hex.size() % 2 != 0 || (bytes != 0 && hex.size() != bytes * 2))
        throw UsageError("expected " + (bytes ? std::to_string(bytes) + " bytes of " : std::string()) + "hex: " + hex);
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            throw UsageError("not hex: " + hex);
        // "a7" gives 10 * 16 + 7 = 167.
        out[i] = uint8_t(hi * 16 + lo);
    }
    return out;
}

std::string toHex(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

unsigned long parseNumber(const std::string &text)
{
    if (text.empty())
        throw UsageError("expected a number");
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would get
    // a good number refused.
    errno = 0;
    // Base 0 lets the prefix choose: "0x82", "130" and "0202" all give 130. Trailing text such as
    // "12k" leaves end short of the terminator and is refused.
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-')
        throw UsageError("not a number: " + text);
    return v;
}

uint32_t parseRevision(const std::string &text)
{
    const unsigned long long v = parseNumber(text);
    if (v >= 0xFFFFFFFFull)
        throw UsageError("--rev " + text + " is not a revision number (0 to 4294967294)");
    return uint32_t(v);
}

void requireRepository(const std::string &path)
{
    struct stat st;
    if (stat((path + "/.repository").c_str(), &st) != 0)
        throw CommandError(path + " is not a repository (no .repository)");
}

std::vector<uint8_t> readAllStdin()
{
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw CommandError(std::string("reading stdin: ") + strerror(errno));
        }
        if (n == 0)
            break;
        // A pipe may deliver less than a full buffer, so only the n bytes read are appended, and
        // only a read of 0 ends the loop.
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

void writeAllStdout(const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // write may take fewer bytes than offered; done moves on by what was taken and the loop
        // sends the rest.
        ssize_t w = ::write(1, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw CommandError(std::string("writing stdout: ") + strerror(errno));
        }
        done += size_t(w);
    }
}
