/*
 * Takes the mutex in the constructor and gives it back in the destructor, so the lock lasts
 * exactly as long as the object's scope; the mutex, and the flag when given, must outlive it.
 */
#include "SyncCallAm.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

SyncCallAm::SyncCallAm(volatile bool *flag, pthread_mutex_t *mutex) : flag_(flag), yield_(false), mutex_(mutex)
{
    // The flag reads true while the owner waits for the mutex as well as while it holds it.
    if (flag_)
        *flag_ = true;
    lock();
}

SyncCallAm::SyncCallAm(pthread_mutex_t *mutex, bool yield) : flag_(nullptr), yield_(yield), mutex_(mutex)
{
    lock();
}

SyncCallAm::SyncCallAm(pthread_mutex_t *mutex) : flag_(nullptr), yield_(false), mutex_(mutex)
{
    lock();
}

void SyncCallAm::lock()
{
    int rc = pthread_mutex_lock(mutex_);
    if (rc != 0)
        VLOG("ERROR: SyncCallAm::SyncCallAm - pthread_mutex_lock returned: %d: %s", rc, strerror(errno));
}

SyncCallAm::~SyncCallAm()
{
    if (flag_)
        *flag_ = false;
    int rc = pthread_mutex_unlock(mutex_);
    if (rc != 0)
        VLOG("ERROR: SyncCallAm::SyncCallAm - pthread_mutex_unlock returned: %d: %s", rc, strerror(errno));
    // Comes after the unlock, so that a thread waiting for the mutex can take it during the yield.
    if (yield_)
        sched_yield();
}
