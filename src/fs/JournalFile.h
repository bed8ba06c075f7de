// A small record file in a repository's top folder that marks a
// whole-repository run in progress (".repack", ".rekey"): the run writes it
// before its first change, and removes it as its last step; the next
// read-write open that finds it finishes the run.
//
// Layout: the caller's bytes, then the CRC-32 of those bytes (4 bytes, little
// endian). Written beside the old one (".NAME.new", fsync, rename, fsync of
// the folder), so a kill leaves the old record, the new one or none, never a
// part. A record that is not a regular file, is longer than the caller's
// limit, is cut or fails its CRC reads as no record (the caller logs it).
#pragma once

#include <cstddef>
#include <string>

class JournalFile {
public:
    // Writes the record durably; false (nothing replaced, errno kept) when any
    // step fails.
    static bool write(const std::string &folder, const std::string &name, const std::string &bytes);
    // The record's bytes without the CRC. Absent: false with *exists false.
    // Present but unusable: false with *exists true.
    static bool read(const std::string &folder, const std::string &name, size_t maxSize, std::string *bytes,
                     bool *exists);
    // Removes the record (and a left-over temporary) and syncs the folder;
    // true when no record is left.
    static bool remove(const std::string &folder, const std::string &name);
};
