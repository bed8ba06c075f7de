// Shared by init and the file-system commands of repotool.
#pragma once

#include <string>

class LocalSyncIF;

// Writes the root directory of a new, empty repository with the key of
// `password`, in a revision of its own. Throws CommandError on failure.
void createRootDirectory(LocalSyncIF &store, const std::string &password);

// Throws CommandError "repository is in use by process N" when a read-write
// open of the store was refused because another open holds the repository.
void throwIfInUse(const LocalSyncIF &store);
