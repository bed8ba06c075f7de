// Small helpers shared by the VirtualBox file rewriters: whole reads and
// writes (those of AtomicFile.h, under the names these files use) and XML
// attribute escaping. Temporary names come from the one UUID maker (Uuid.h).
#pragma once

#include "AtomicFile.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vboxfiles {

// Reads up to n bytes at pos; returns the count (short only at the end of
// the file) or -1 with errno.
inline ssize_t preadAll(int fd, void *buffer, size_t n, uint64_t pos)
{
    return preadWhole(fd, buffer, n, off_t(pos));
}
// Writes all n bytes at the file position; false with errno on failure.
inline bool writeAll(int fd, const void *data, size_t n)
{
    return writeWhole(fd, data, n);
}
// The text as an XML attribute value: & < > and " become entities.
std::string escapeXml(const std::string &text);

} // namespace vboxfiles
