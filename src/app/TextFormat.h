// Small texts the desktop program shows: sizes, the sync progress, the time
// of the last session end. Pure functions, no window toolkit.
#pragma once

#include <cstdint>
#include <string>

// Up to 1,022 bytes "N bytes"; then in single precision "%1.1f kB" while
// below 1,023 kB, "%1.1f MiB" while below 1,023 MiB, else "%1.1f GiB".
std::string formatSize(uint64_t bytes);

// The progress (0 to 1) as a whole percentage, truncated in single
// precision (0.42 gives 42, 0.999 gives 99); held within 0..100.
int progressPercent(float progress);

// "Synchronizing with your device: N% complete".
std::string syncProgressText(float progress);

// The local time of `seconds` as asctime writes it, without its newline;
// "(never)" for 0.
std::string lastSyncText(uint64_t seconds);
