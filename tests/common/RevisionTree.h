// One revision of a repository read back in process, for the kill tests.
#pragma once

#include <map>
#include <string>

class SyncFS;

namespace testutil {

// path -> content (directories as "<dir>") of one revision.
using RevisionTree = std::map<std::string, std::string>;

// Reads every file and folder below `dir` of the revision `fs` shows into
// *out; false with *error on the first that cannot be listed, stated or read.
bool readRevisionTree(SyncFS &fs, const std::string &dir, RevisionTree *out, std::string *error);

} // namespace testutil
