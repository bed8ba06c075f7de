// Shared by init and the file-system commands of repotool.
#pragma once

#include <string>

class LocalSyncIF;

// Writes the root directory of a new, empty repository with the key of
// `password`, in a revision of its own. Throws CommandError on failure.
void createRootDirectory(LocalSyncIF &store, const std::string &password);

#include <functional>

class SyncFS;
struct RepoArgs;

// Opens REPO as the file commands do (password, key check, a revision of its
// own), runs body on its file system, then writes everything and closes the
// revision. Body's result; CommandError when opening or closing fails.
int withFsSession(const std::string &repo, const RepoArgs &args, const std::function<int(SyncFS &)> &body);
