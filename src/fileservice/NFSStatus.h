// NFS status values and the error numbers they stand for, both ways, from one
// table. The statuses are the BSD error numbers NFS took over; an error number
// without a status is EIO's 5, a status without an error number is EIO.
#pragma once

#include <cstdint>

class NFSStatus {
public:
    // errno -> status (never 0).
    static uint32_t fromErrno(int err);
    // status -> errno (0 for status 0).
    static int toErrno(uint32_t status);
};
