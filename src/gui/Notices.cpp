/*
 * Opens notices on the GUI thread and keeps a list of the windows still up. showSyncError() puts a
 * filter in front of show(): its flags and time are shared between threads under mutex_, marked
 * before the window is requested and updated by the dismissal.
 */
#include "Notices.h"

#include "Log.h"
#include "NoticeWindow.h"

#include <algorithm>
#include <wx/app.h>
#include <wx/thread.h>

Notices::Notices(std::function<time_t()> clock) : clock_(std::move(clock)) {}

void Notices::show(const Notice &notice, std::function<void()> onDismiss)
{
    VLOG("notice: %s: %s", notice.caption.c_str(), notice.text.c_str());
    if (wxThread::IsMain())
        open(notice, std::move(onDismiss));
    else if (wxTheApp != nullptr)
        wxTheApp->CallAfter([this, notice, onDismiss] { open(notice, onDismiss); });
}

bool Notices::showSyncError(const Notice &notice, std::function<void()> onDismiss)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a dismissal at 100, a notice at 110 is dropped (10 < 11) and one at 111 is shown.
        // The flag keeps the initial zero time from counting as a dismissal.
        if (syncErrorOpen_ || (anySyncErrorDismissed_ && clock_() - syncErrorDismissed_ < kSyncErrorPause))
            return false;
        syncErrorOpen_ = true;
    }
    show(notice, [this, onDismiss] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            syncErrorOpen_ = false;
            anySyncErrorDismissed_ = true;
            syncErrorDismissed_ = clock_();
        }
        // Called with mutex_ released, since a follow-up that raised another sync error would lock
        // it again.
        if (onDismiss)
            onDismiss();
    });
    return true;
}

void Notices::open(const Notice &notice, std::function<void()> onDismiss)
{
    auto *window = new NoticeWindow(notice.caption, notice.text, nullptr);
    // The dismissal forgets the window first, then runs the follow-up.
    window->setOnDismiss([this, window, onDismiss] {
        windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
        if (onDismiss)
            onDismiss();
    });
    windows_.push_back(window);
    window->Show();
    window->Raise();
}

void Notices::closeAll()
{
    // A copy, because each dismissal erases its window from windows_ during the loop.
    std::vector<NoticeWindow *> open = windows_;
    for (NoticeWindow *w : open)
        w->dismiss();
}
