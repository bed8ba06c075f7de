/*
 * Walks argv with one index that next() and value() share, so an option's value is consumed before
 * the following word is looked at. takeFault tries the current word against the fault options and
 * pulls any value through value() and number(). Both failure callbacks are followed by abort, so
 * control never continues with a bad value.
 */
#include "ArgReader.h"

#include <cstdlib>

// Starts one before `first`, because next() steps forward before it reads.
ArgReader::ArgReader(int argc, char **argv, int first, Fail fail)
    : argc_(argc), argv_(argv), i_(first - 1), fail_(fail)
{
}

bool ArgReader::next()
{
    if (i_ + 1 >= argc_)
        return false;
    word_ = argv_[++i_];
    return true;
}

std::string ArgReader::value()
{
    if (i_ + 1 >= argc_) {
        fail_(word_ + " needs a value");
        std::abort(); // `fail` does not return
    }
    return argv_[++i_];
}

uint64_t ArgReader::number(const std::string &option, const std::string &text, BadNumber bad)
{
    // Nine digits at most keep stoull from throwing and the callers' int casts in range: 999999999
    // is below 2147483647.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        bad(option, text);
        std::abort(); // `bad` does not return
    }
    return std::stoull(text);
}

bool ArgReader::takeFault(ServeFaults &faults, BadNumber bad)
{
    const std::string a = word_;
    auto num = [&](const std::string &text) { return number(a, text, bad); };
    if (a == "--conn")
        faults.conn = int(num(value()));
    else if (a == "--delay")
        faults.delayMs = int(num(value()));
    else if (a == "--fail-every")
        faults.failEvery = num(value());
    else if (a == "--corrupt-every")
        faults.corruptEvery = num(value());
    else if (a == "--err-every")
        faults.errEvery = num(value());
    else if (a == "--cut-after")
        faults.cutAfter = int64_t(num(value()));
    else if (a == "--stall-after") {
        std::string v = value();
        size_t comma = v.find(',');
        // "5,2" gives 5 and 2. Without a comma, substr takes the whole text and stallSeconds keeps
        // its earlier value.
        faults.stallAfter = int64_t(num(v.substr(0, comma)));
        if (comma != std::string::npos)
            faults.stallSeconds = int(num(v.substr(comma + 1)));
    } else if (a == "--split")
        faults.split = size_t(num(value()));
    else if (a == "--ready-pending")
        faults.readyPending = true;
    else
        return false;
    return true;
}

bool splitTarget(const std::string &target, std::string &host, int &port)
{
    size_t colon = target.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = target.substr(0, colon);
    port = std::atoi(target.c_str() + colon + 1);
    return true;
}
