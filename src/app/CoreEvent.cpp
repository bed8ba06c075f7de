/*
 * Splits an event line into blank-separated words and turns the first into a kind, the others into
 * account, code, path or progress. Numeric events return early; the rest share the account in the
 * second word. A line that fits no form, or whose needed number does not parse, comes back as
 * Other.
 */
#include "CoreEvent.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

bool toInt(const std::string &text, int &out)
{
    // strtol on an empty text stops at its terminator, which the check below would take for a
    // complete number.
    if (text.empty())
        return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    out = int(v);
    return true;
}

} // namespace

CoreEvent CoreEvent::parse(const std::string &line)
{
    CoreEvent e;
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.size() < 2)
        return e;
    const std::string &verb = w[0];
    if (verb == "progress") {
        char *end = nullptr;
        float f = std::strtof(w[1].c_str(), &end);
        if (*end == '\0') {
            e.kind = Progress;
            e.progress = f;
        }
        return e;
    }
    if (verb == "status" || verb == "sync-error") {
        if (toInt(w[1], e.code))
            e.kind = verb == "status" ? Status : SyncError;
        return e;
    }
    e.account = w[1];
    if (verb == "login" && w.size() >= 3) {
        const std::string &what = w[2];
        if (what == "ok")
            e.kind = LoginOk;
        else if (what == "wrong-password")
            e.kind = WrongPassword;
        else if (what == "given-up")
            e.kind = GivenUp;
        else if (what == "unreachable")
            e.kind = Unreachable;
        else if (what == "refused")
            e.kind = LoginRefused;
        else if (what == "cancelled")
            e.kind = LoginCancelled;
        else if (what == "failed") {
            e.kind = LoginFailed;
            // toInt writes only on success, so a word that is no number leaves the code at 0 and
            // the event is still LoginFailed.
            if (w.size() >= 4)
                toInt(w[3], e.code);
        }
    } else if (verb == "mounted" && w.size() >= 3) {
        // The search starts behind the account, so a path text that also occurs in the account
        // name is not found there. For "mounted bob /mnt/a b" it starts at 7 + 1 + 3 = 11 and
        // yields "/mnt/a b".
        e.kind = Mounted;
        // The path is the rest of the line (it may hold blanks).
        e.path = line.substr(line.find(w[2], verb.size() + 1 + w[1].size()));
    } else if (verb == "mount" && w.size() == 3 && w[2] == "failed") {
        e.kind = MountFailed;
    } else if (verb == "unmounted" && w.size() == 2) {
        e.kind = Unmounted;
    } else if (verb == "unmount" && w.size() == 3 && w[2] == "failed") {
        e.kind = UnmountFailed;
    } else if (verb == "transfer" && w.size() == 3) {
        e.kind = TransferEnded;
        e.code = w[2] == "ok" ? 0 : 1;
    }
    // The account was filled in before the form was known; an Other event must not carry it.
    if (e.kind == Other)
        e.account.clear();
    return e;
}
