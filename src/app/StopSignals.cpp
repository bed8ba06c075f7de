/*
 * Blocking and waiting share one signal set, so the signals held back by the mask are exactly
 * those sigwait takes.
 */
#include "StopSignals.h"

#include <pthread.h>
#include <thread>

sigset_t StopSignals::signalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGABRT);
    return set;
}

void StopSignals::block()
{
    sigset_t set = signalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignals::startWaiting(std::function<void(int)> onSignal)
{
    std::thread([onSignal = std::move(onSignal)] {
        const sigset_t set = signalSet();
        int signal = 0;
        // sigwait returns an error number on failure; `signal` is used only after a 0.
        while (sigwait(&set, &signal) != 0) {
        }
        onSignal(signal == SIGINT ? SIGTERM : signal);
    }).detach();
}
