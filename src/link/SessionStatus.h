// The states of the device's session record and what the device is told
// when it polls for readiness (RPC_SRV_READY).
#pragma once

#include <cstdint>

namespace devlink {

enum AuthStatus : int {
    SYNCIF_AUTH_NONE = 0,      // record made, nothing decided
    SYNCIF_AUTH_PENDING = 1,   // waiting for the user's password or answer
    SYNCIF_AUTH_SUCCESS = 2,   // authenticated: store calls are admitted
    SYNCIF_AUTH_CANCELLED = 3, // this computer cancelled the authentication
    SYNCIF_AUTH_REFUSED = 4,   // the user refused or postponed the session
};

enum ConnectionType : int {
    SYNCIF_CONN_NONE = -1,
    SYNCIF_CONN_CONNECT = 0,       // 80, 94
    SYNCIF_CONN_CONNECT_BACK = 1,  // 84
    SYNCIF_CONN_RESTORE_ACC = 2,   // 88
    SYNCIF_CONN_FS_SESSION = 3,    // 100
    SYNCIF_CONN_START_CSYNC = 4,   // 104
};

struct Readiness {
    int32_t value;     // the word of reply 64
    bool endsClient;   // the client is to be removed after answering
};

// No record: 0 ready. Status 0 or 1 as it is; 2: 0; 3: 2 and the client
// ends; 4: 4 and the client ends; anything else -1.
inline Readiness readinessFor(bool hasRecord, int status)
{
    if (!hasRecord)
        return {0, false};
    switch (status) {
    case SYNCIF_AUTH_NONE:
    case SYNCIF_AUTH_PENDING:
        return {status, false};
    case SYNCIF_AUTH_SUCCESS:
        return {0, false};
    case SYNCIF_AUTH_CANCELLED:
        return {2, true};
    case SYNCIF_AUTH_REFUSED:
        return {4, true};
    default:
        return {-1, false};
    }
}

} // namespace devlink
