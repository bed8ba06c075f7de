// A folder that is costly to make (a repository built by many tool runs) made
// once per build tree and test program, then reused by every later process of
// that program: ctest runs each test case as a process of its own, so a
// static in the program alone would still build it once per case.
//
// The folder lives under <build>/tests/fixture-cache/<program>-<name>, with a
// stamp of the size and modification time of the test program and of every
// input the builder runs; a changed stamp builds it again. Processes take a
// lock on it while they check or build. Callers copy from the folder and never
// change it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// The cached folder, made by `build(folder)` when missing or stale ("" when
// it could not be put in place).
std::string cachedFolder(const std::string &name, const std::vector<std::string> &inputs,
                         const std::function<void(const std::string &folder)> &build);

} // namespace testutil
