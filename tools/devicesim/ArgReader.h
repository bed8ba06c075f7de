// Reads devicesim's command lines: one word at a time from a given index on,
// an option's value being the word after it. The subcommands share the fault
// options (--conn ... --ready-pending, read into ServeFaults) and the
// "HOST:PORT" target; each keeps its own way of failing (serve: a usage line
// and exit 2; the others: one "error: ..." line and exit 1), passed in as
// `fail`, which must not return.
#pragma once

#include "FaultProxy.h"

#include <cstdint>
#include <string>

class ArgReader {
public:
    using Fail = void (*)(const std::string &what);
    // How a subcommand says that `text` given to `option` is no number.
    using BadNumber = void (*)(const std::string &option, const std::string &text);

    ArgReader(int argc, char **argv, int first, Fail fail);

    // Moves to the next word; false once none is left.
    bool next();
    const std::string &word() const { return word_; }
    // The word after the current option, consumed; fails with "OPT needs a value".
    std::string value();

    // When the current word is a fault option, reads it (and its value) into
    // `faults` and returns true. A value must be digits only, at most 9 of
    // them (--stall-after: K or K,S); anything else goes to `bad`.
    bool takeFault(ServeFaults &faults, BadNumber bad);

    // Digits only, at most 9 of them; anything else goes to `bad`.
    static uint64_t number(const std::string &option, const std::string &text, BadNumber bad);

private:
    int argc_;
    char **argv_;
    int i_;
    Fail fail_;
    std::string word_;
};

// Splits "HOST:PORT" at its last colon; false when there is none.
bool splitTarget(const std::string &target, std::string &host, int &port);
