/*
 * Builds a mutex through an attribute object; a failure in preparing the attributes is only
 * logged, and the result is that of pthread_mutex_init alone.
 */
#include "ThreadUtils.h"

#include "Log.h"

#include <cerrno>
#include <cstring>

int threadutils_mutex_init(pthread_mutex_t *mutex, bool recursive)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        VLOG("ERROR: mutex_init - pthread_mutexattr_init returned: %d: %s", rc, strerror(errno));
    if (recursive) {
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc != 0)
            VLOG("ERROR: mutex_init - pthread_mutexattr_settype returned: %d: %s", rc, strerror(errno));
    }
    rc = pthread_mutex_init(mutex, &attr);
    if (rc != 0)
        VLOG("ERROR: mutex_init - pthread_mutex_init returned: %d: %s", rc, strerror(errno));
    // The attributes are needed only during initialisation; destroying them does not affect the
    // mutex.
    pthread_mutexattr_destroy(&attr);
    return rc;
}
