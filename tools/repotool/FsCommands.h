// Shared by init and the file-system commands of repotool.
#pragma once

#include <string>

class LocalSyncIF;

// Writes the root directory of a new, empty repository with the key of
// `password`, in a revision of its own. Throws CommandError on failure.
void createRootDirectory(LocalSyncIF &store, const std::string &password);
