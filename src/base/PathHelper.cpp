/*
 * Names numbers in base 36 and takes slash-separated paths apart purely as text, without asking
 * the file system. normalisePath is built on tokenize. Its result is the form that subpaths and
 * splitParentChild expect.
 */
#include "PathHelper.h"

std::string PathHelper::handle2Filename(uint64_t number)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".";
    // The body runs before the test, so 0 still yields a digit; 71 gives "z" (35), then "1", hence
    // ".z1".
    do {
        name.push_back(digits[number % 36]);
        number /= 36;
    } while (number != 0);
    return name;
}

void PathHelper::tokenize(const std::string &path, std::vector<std::string> &out)
{
    // Collected apart from out, so that ".." cannot remove components the caller already had
    // there.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    for (std::string &p : parts)
        out.push_back(std::move(p));
}

std::string PathHelper::normalisePath(const std::string &path)
{
    std::vector<std::string> parts;
    tokenize(path, parts);
    std::string result;
    for (const std::string &p : parts) {
        result.push_back('/');
        result += p;
    }
    return result;
}

void PathHelper::subpaths(const std::string &path, std::vector<std::string> &out)
{
    std::string prefix = path;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    while (!prefix.empty()) {
        out.push_back(prefix);
        size_t cut = prefix.rfind('/');
        // A relative path ends here: "a/b" gives "a/b", then "a". With "/a" the cut at 0 empties
        // the prefix instead.
        if (cut == std::string::npos)
            break;
        prefix.resize(cut);
    }
}

bool PathHelper::splitParentChild(const std::string &path, std::string &parent, std::string &child)
{
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) {
        parent.assign(1, '/');
        child = path;
    } else {
        parent = cut == 0 ? std::string("/") : path.substr(0, cut);
        child = path.substr(cut + 1);
    }
    return !child.empty();
}
