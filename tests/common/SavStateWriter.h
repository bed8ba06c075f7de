// Writes synthetic VirtualBox saved states ("V2.0") for tests and benchmarks,
// straight from the format's tables and independent of the rewriter: units
// of data records with terminators, the HGCM unit with a shared-folder record
// first, the end header, the directory and the footer, with every stream CRC,
// unit size and position filled in. All integers little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace savgen {

// One mapping slot of the shared-folder state; an empty path and name with
// valid 0 is an empty slot (with its counter).
struct Folder {
    int slot = 0;
    std::string path; // UTF-8
    std::string name; // UTF-8
    uint32_t counter = 1;
    uint8_t valid = 1;
    uint8_t flag1 = 1;
    uint8_t flag2 = 0;
};

// The shared-folder record's data: prefix, 64 slots, `extra` bytes after them.
std::vector<uint8_t> sharedFolderData(uint32_t stringVersion, const std::vector<Folder> &folders, uint32_t extra,
                                      uint32_t clients = 1);
// A record header (type byte, then the size in its shortest form).
std::vector<uint8_t> recordHeader(uint8_t type, uint32_t size);
// A sized UTF-16 string of the UTF-8 text.
std::vector<uint8_t> sizedUtf16(const std::string &utf8);

struct Unit {
    std::string name;
    uint32_t instance = 0;
    // Data bytes of the unit, cut into records of this size (the last shorter).
    uint64_t bytes = 0;
    uint32_t recordSize = 4096;
    // The HGCM unit: its first record's data (then `bytes` more in records).
    std::vector<uint8_t> firstRecord;
};

// Streams a saved state to a file.
class Writer {
public:
    explicit Writer(const std::string &path);
    ~Writer();
    void unit(const Unit &u, uint64_t seed);
    // End header, directory, `gap` filler bytes, footer; closes the file.
    // False on a write failure.
    bool finish(uint32_t gap = 0);
    uint64_t position() const { return pos_; }

private:
    void put(const void *data, size_t n);
    void record(uint8_t type, const uint8_t *data, uint32_t n);

    FILE *file_;
    uint64_t pos_ = 0;
    uint32_t crc_ = 0;
    bool ok_ = true;
    struct DirEntry {
        uint64_t offset;
        uint32_t instance;
        uint32_t nameCrc;
    };
    std::vector<DirEntry> dir_;
};

// A whole file: units before the HGCM unit, the HGCM unit, units after it.
struct Layout {
    uint32_t stringVersion = 3;
    std::vector<Folder> folders;
    uint32_t extra = 200;      // bytes behind the slots in the shared-folder record
    uint64_t bulk = 64 << 10;  // data bytes of the big unit ("pgm")
    bool hgcmEarly = true;     // the big unit after the HGCM unit, or before it
    uint64_t hgcmMore = 600;   // further HGCM records after the shared-folder one
    uint32_t dirGap = 0;       // filler between the directory and the footer
};
bool writeFile(const std::string &path, const Layout &layout, uint64_t seed = 1);

} // namespace savgen
