// The signals that end the program: SIGTERM, SIGHUP, SIGINT (Ctrl-C, taken
// as SIGTERM) and SIGABRT sent by another process.
//
// block() runs in main before any thread starts (the window toolkit's and
// libfuse's included), so every thread inherits the mask: no signal handler
// ever runs, and libfuse's own handlers, set while a volume is mounted, never
// see these signals either (a SIGHUP taken by them ended the FUSE loop under
// a session still counted as mounted). One thread of its own then takes them
// with sigwait and calls the program's ordinary code, where logging, locks
// and thread starts are safe.
//
// abort() still ends the process by SIGABRT: glibc unblocks it in the
// aborting thread and sends it to that thread alone.
#pragma once

#include <csignal>
#include <functional>

class StopSignals {
public:
    // The four signals.
    static sigset_t signalSet();
    // Blocks them in the calling thread (and so in every thread it starts).
    static void block();
    // Starts the waiting thread (detached: it lives until the process ends).
    // `onSignal` runs on it once, for the first signal, with SIGTERM for
    // SIGINT; later signals stay pending.
    static void startWaiting(std::function<void(int)> onSignal);
};
