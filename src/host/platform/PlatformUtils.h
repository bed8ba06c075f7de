// Small host queries of the desktop program: start-up of the platform layer,
// folders, the program's own path and the files installed with it.
//
// Files installed with the program (the acknowledgements page "ack.html")
// live in the folder "resources" beside the program's binary.
#pragma once

#include <string>
#include <vector>

// Nothing to prepare on Linux: 0.
int platformInit();

// The path exists and is a folder (a symbolic link to a folder counts; a
// plain file does not).
bool isExistingDirectory(const std::string &path);

// The list of recently used documents: none is kept, so `out` is emptied; 0.
int getRecentDocuments(std::vector<std::string> &out);

// The absolute path of the running program; empty when unknown.
std::string getProgramPath();

// The path of a file installed with the program; empty when it is missing.
std::string getResourcePath(const std::string &name);

// The NFS mount tool: `mount` on $PATH (it is given "-t nfs"); empty when
// it is missing.
std::string getMountNfsHelperPath();

// The acknowledgements page; empty when it is missing.
std::string getAckPagePath();
