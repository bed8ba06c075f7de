// Small file helpers shared by the VirtualBox file rewriters: whole reads and
// writes that survive EINTR and short transfers, random UUID strings for
// temporary names, and XML attribute escaping.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vboxfiles {

// Reads up to n bytes at pos; returns the count (short only at the end of
// the file) or -1 with errno.
ssize_t preadAll(int fd, void *buffer, size_t n, uint64_t pos);
// Writes all n bytes at the file position; false with errno on failure.
bool writeAll(int fd, const void *data, size_t n);
// A new random UUID string (version 4, upper-case hex, 36 characters).
std::string newUuidString();
// The text as an XML attribute value: & < > and " become entities.
std::string escapeXml(const std::string &text);

} // namespace vboxfiles
