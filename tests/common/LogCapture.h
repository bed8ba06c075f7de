// Captures what the code under test logs while it is alive, in a folder of its own.
#pragma once

#include "Log.h"
#include "TestUtil.h"

#include <cstddef>
#include <string>

namespace testutil {

class LogCapture {
public:
    LogCapture() { openLogFile(dir_.path().c_str()); }
    ~LogCapture() { closeLogFile(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return readFile(dir_.file("debug.log")); }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    // Occurrences of `s` (overlapping ones included).
    size_t count(const std::string &s) const
    {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1))
            n++;
        return n;
    }

private:
    TempDir dir_;
};

} // namespace testutil
