#pragma once

#include <pthread.h>

// Initialises a mutex, recursive when asked. Returns 0 or pthread_mutex_init's code.
int threadutils_mutex_init(pthread_mutex_t *mutex, bool recursive);
