// Whole-file replacement that a crash, a full disk or a second writer can
// never tear, and the matching bounded read of a small file.
//
// A replacement writes a new file beside the old one under a name of its own
// (name + "." + a new UUID string + ".tmp", created exclusively, never
// following a link), writes everything, syncs it, reads it back and compares,
// gives it the mode (and, where allowed, the owner) of the file it replaces,
// renames it over the old name and syncs the folder. Until the rename the
// old file is untouched; any failure removes the temporary. Two writers of
// one file never share a temporary, so each rename installs one whole file.
// A temporary left by a killed writer is removed by removeStaleTemporaries.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Replaces `name` in the folder open as `dirFd` by `content`. The new file
// gets the mode and owner of `like` when given, else those of the regular
// file it replaces, else `mode`. 0, or an errno value with `error` (when
// given) saying what failed.
int replaceFileAt(int dirFd, const std::string &name, const std::string &content, mode_t mode,
                  std::string *error = nullptr, const struct stat *like = nullptr);

// The same for a path (its folder is opened the ordinary way).
int replaceFile(const std::string &path, const std::string &content, mode_t mode, std::string *error = nullptr);

// True when `entry` is a temporary that a replacement of `name` makes.
bool isTemporaryOf(const std::string &entry, const std::string &name);

// Removes the temporaries of `name` left in the folder by killed writers.
// Only to be called by the folder's one writer (it would take a running
// writer's temporary from under it). Answers how many were removed.
int removeStaleTemporaries(int dirFd, const std::string &name);
int removeStaleTemporaries(const std::string &folder, const std::string &name);

// Reads a whole small file: opened without following a link and without
// blocking (a FIFO cannot hold the caller), only a regular file of at most
// `maxBytes`. 0 with `content` filled; else an errno value (ENOENT: there is
// no such file; ELOOP: a link; EINVAL: not a regular file; EFBIG: larger than
// maxBytes) and `content` untouched.
int readSmallFile(const std::string &path, size_t maxBytes, std::string &content);

// Whole reads and writes that survive EINTR and short transfers.
// preadWhole: the count read (short only at the end of the file) or -1.
ssize_t preadWhole(int fd, void *buffer, size_t n, off_t pos);
// writeWhole: all n bytes at the file position, else false with errno.
bool writeWhole(int fd, const void *data, size_t n);

// The text for an errno value of readSmallFile ("not a regular file" for
// EINVAL, "a symbolic link" for ELOOP, strerror otherwise).
std::string readErrorText(int err);
