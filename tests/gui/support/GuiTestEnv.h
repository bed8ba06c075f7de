// The window tests' display and toolkit: every test program starts an X
// server of its own (Xvfb, which picks a free display and names it through
// -displayfd once it accepts clients), initialises the toolkit on it, and
// runs the tests on the main thread, which is the toolkit's GUI thread. A
// test drives the GUI thread with pumpUntil() while other threads wait.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <wx/app.h>

namespace guitest {

// The display the program's X server serves (":N").
const std::string &display();

// Runs the GUI thread's events (posted calls, window events, idle work
// including deferred deletions) until `done` holds or `limit` passes (a
// guard against hanging, never a measure). False on the limit.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        wxTheApp->ProcessIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs what is posted and pending now (and the deletions it causes).
void settle();

} // namespace guitest
