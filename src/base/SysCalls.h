// System calls whose failures the store must handle, routed through one place
// so tests can make them fail on demand.
#pragma once

// fsync(fd), or -1 with the injected errno while a fault is set.
int sysFsync(int fd);

// While `err` is not 0, every sysFsync fails with it. Tests only.
void setFsyncFaultForTesting(int err);

// sysFsync calls so far in this process, failed ones included. Tests only.
unsigned long fsyncCallsForTesting();
