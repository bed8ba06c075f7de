/*
 * Both directions scan one constant table from the top, so a new pair serves both and the first
 * match would win over a duplicate.
 */
#include "NFSStatus.h"

#include <cerrno>

namespace {

struct Pair {
    int err;
    uint32_t status;
};

constexpr Pair kTable[] = {
    {EPERM, 1},   {ENOENT, 2},   {EIO, 5},      {ENXIO, 6},         {EACCES, 13},     {EEXIST, 17},
    {EXDEV, 18},  {ENODEV, 19},  {ENOTDIR, 20}, {EISDIR, 21},       {EINVAL, 22},     {EFBIG, 27},
    {ENOSPC, 28}, {EROFS, 30},   {EMLINK, 31},  {ENAMETOOLONG, 63}, {ENOTEMPTY, 66}, {EDQUOT, 69},
    {ESTALE, 70},
};

} // namespace

uint32_t NFSStatus::fromErrno(int err)
{
    for (const Pair &p : kTable) {
        if (p.err == err)
            return p.status;
    }
    // Zero is not in the table either, so an errno that was never set also becomes 5.
    return 5;
}

int NFSStatus::toErrno(uint32_t status)
{
    if (status == 0)
        return 0;
    for (const Pair &p : kTable) {
        if (p.status == status)
            return p.err;
    }
    return EIO;
}
