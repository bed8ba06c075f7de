// One event line of the session core (see SessionCore.h), read back into its
// parts, so a front end (the desktop program) can follow the session without
// reaching into the core: whether a session runs and for whom, the sync
// progress, and the outcomes it must tell the user about.
#pragma once

#include <string>

struct CoreEvent {
    enum Kind {
        Other,          // nothing to follow ("request ...", unknown lines)
        LoginOk,        // login A ok
        WrongPassword,  // login A wrong-password
        GivenUp,        // login A given-up (too many wrong passwords)
        Unreachable,    // login A unreachable (the device)
        LoginFailed,    // login A failed [N]
        LoginRefused,   // login A refused
        LoginCancelled, // login A cancelled
        Mounted,        // mounted A PATH
        MountFailed,    // mount A failed
        Unmounted,      // unmounted A
        UnmountFailed,  // unmount A failed
        Progress,       // progress F
        TransferEnded,  // transfer A ok|failed
        Status,         // status N
        SyncError,      // sync-error N
    };
    Kind kind = Other;
    std::string account;
    std::string path;     // Mounted
    int code = 0;         // LoginFailed (0 without a number), Status, SyncError; TransferEnded: 1 failed
    float progress = -1;  // Progress

    static CoreEvent parse(const std::string &line);
};
