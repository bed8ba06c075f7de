// Notices from any thread, each in a modeless NoticeWindow made on the GUI
// thread (posted with CallAfter from other threads). Every notice shown is
// logged as "notice: CAPTION: TEXT" (a script or test can follow them).
//
// Sync-error notices: while one is open another is dropped, and one that
// comes fewer than kSyncErrorPause seconds after the last was dismissed is
// dropped too (a failing transfer reports every few seconds). The dismissal
// runs the caller's follow-up (the logout after a sync error), on the GUI
// thread.
#pragma once

#include "MessageCatalog.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

class NoticeWindow;

class Notices {
public:
    static constexpr time_t kSyncErrorPause = 11;

    explicit Notices(std::function<time_t()> clock);
    Notices(const Notices &) = delete;
    Notices &operator=(const Notices &) = delete;

    // Any thread.
    void show(const Notice &notice, std::function<void()> onDismiss = nullptr);
    // Any thread; false when dropped.
    bool showSyncError(const Notice &notice, std::function<void()> onDismiss);

    // GUI thread: the open windows, oldest first; closes them all (as
    // dismissed).
    std::vector<NoticeWindow *> openWindows() const { return windows_; }
    void closeAll();

private:
    void open(const Notice &notice, std::function<void()> onDismiss);

    std::function<time_t()> clock_;
    std::mutex mutex_;
    bool syncErrorOpen_ = false;
    time_t syncErrorDismissed_ = 0;
    bool anySyncErrorDismissed_ = false;

    // GUI thread only.
    std::vector<NoticeWindow *> windows_;
};
