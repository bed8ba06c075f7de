// Rewrites the host paths of the shared folders kept in a VirtualBox saved
// state (format "V2.0"), and repairs everything in the file that depends on
// their length: later record and unit positions, stream checksums, unit
// header checksums, the directory and the footer.
//
// File layout (all little-endian): a 64-byte header ("\x7fVirtualBox
// SavedState V2.0\n"), units from offset 64 (44-byte header plus name, data
// records, a 16-byte terminator record carrying the running stream CRC and
// the unit size), the end header ("\nTheEnd"), a directory ("\nDir\n": CRC,
// count, 16 bytes per unit) and a 32-byte footer. The stream CRC runs over
// every byte of the file in order; each unit header holds the value at its
// first byte.
//
// The shared-folder state is the first record of the unit named "HGCM",
// found through the directory (searched backwards from the end of the file in
// 512 KiB windows), so the units before it are never read.
//
// Safety: the original is opened without following a symbolic link and is
// never written. The new file is built beside it under a temporary name (the
// bytes before the record copied, the record rewritten, the rest streamed
// through with its positions and checksums repaired), synced, checked, and
// only then renamed over the original. Every CRC the original stores from the
// HGCM unit on (unit headers, unit ends, the end header, the directory and
// the footer's stream CRC) is checked against the original bytes while they
// pass, before a new value is computed: a damaged file is refused ("damaged
// file: ...") and left untouched, never given CRCs that hold again over
// bytes nobody checked. Any failure removes the temporary file
// and leaves the original as it was; a copy left by a process killed
// mid-rewrite (name + "." + UUID + ".tmp") is removed by the next rewrite of
// that file. Every length and count read from the file is checked against the
// file before use.
//
// One call works on one file with its own state; calls on different files
// may run on different threads.
#pragma once

#include <cstdint>
#include <string>

enum class SavPatchResult {
    Rewritten, // the file was replaced by its rewritten copy
    Unchanged, // nothing to do: no path holds the search text, no shared-folder
               // state, or a saved state of another version
    Refused,   // the file is not acceptable (damaged included) or the rewrite
               // failed; it is untouched
};

struct SavPatchOutcome {
    SavPatchResult result = SavPatchResult::Refused;
    std::string error;   // why, when refused
    int64_t delta = 0;   // change in file length when rewritten
};

// Rewrites the saved state `name` inside the folder open as `dirFd`: in each
// shared folder's host path, the first occurrence of `find` becomes `replace`.
// The file itself must be a regular file, not a link.
SavPatchOutcome patchSavedState(int dirFd, const std::string &name, const std::string &find,
                                const std::string &replace);

// The same for a path (its folder is opened the ordinary way, the file itself
// without following a link). False when the file could not be opened or parsed
// or the rewrite failed; true otherwise, also when there was nothing to do.
// Failures are logged.
bool VBoxSearchAndReplace(const std::string &path, const std::string &find, const std::string &replace);
