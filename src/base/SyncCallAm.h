// Scoped lock over a POSIX mutex, with an optional busy flag and an optional
// processor yield on release.
#pragma once

#include <pthread.h>

class SyncCallAm {
public:
    SyncCallAm(volatile bool *flag, pthread_mutex_t *mutex);
    SyncCallAm(pthread_mutex_t *mutex, bool yield);
    explicit SyncCallAm(pthread_mutex_t *mutex);
    ~SyncCallAm();

    SyncCallAm(const SyncCallAm &) = delete;
    SyncCallAm &operator=(const SyncCallAm &) = delete;

private:
    void lock();

    volatile bool *flag_;
    bool yield_;
    pthread_mutex_t *mutex_;
};
