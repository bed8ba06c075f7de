// Helpers for the saved-state tests: the independent verifier, the tool, and
// reading files back.
#pragma once

#include "SavStateWriter.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace savtest {

// Runs the Python verifier; ok when every CRC, offset and size checks. `out`
// gets its JSON (or the fault).
inline bool verify(const std::string &path, std::string *out = nullptr)
{
    testutil::CommandResult r =
        testutil::runCommand({"python3", testutil::sourcePath("tests/host/verify_sav.py"), path});
    if (out)
        *out = r.out + r.err;
    return r.exitCode == 0;
}

inline testutil::CommandResult vboxtool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {testutil::builtProgram("tools/vboxtool/vboxtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runCommand(argv);
}

// Several files in one run of the verifier (it takes a while to start): one
// line per file, its JSON or "fault: ...".
inline std::vector<std::string> verifyAll(const std::vector<std::string> &paths)
{
    std::vector<std::string> argv = {"python3", testutil::sourcePath("tests/host/verify_sav.py")};
    argv.insert(argv.end(), paths.begin(), paths.end());
    testutil::CommandResult r = testutil::runCommand(argv);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos)
            nl = r.out.size();
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    lines.resize(paths.size(), "fault: verifier gave no answer: " + r.err);
    return lines;
}
inline bool verifiedOk(const std::string &line) { return line.rfind("{\"ok\": true", 0) == 0; }

// The JSON text of a path as the verifier prints it.
inline std::string jsonPath(const std::string &path) { return "\"path\": \"" + path + "\""; }

} // namespace savtest
