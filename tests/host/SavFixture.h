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

// The JSON text of a path as the verifier prints it.
inline std::string jsonPath(const std::string &path) { return "\"path\": \"" + path + "\""; }

} // namespace savtest
