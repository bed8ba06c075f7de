/*
 * Turns a yes/no window into a blocking call. A caller off the GUI thread posts show() and sleeps
 * until answer(), cancelAll() or the time limit settles the result. A caller on the GUI thread
 * gets a modal box instead, since sleeping there would stop the thread that has to show the window
 * and take the click.
 */
#include "Questions.h"

#include "Log.h"
#include "YesNoWindow.h"

#include <chrono>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>

bool Questions::ask(const Question &question, int seconds)
{
    if (wxThread::IsMain())
        return askOnGuiThread(question);
    // Held for the whole question, so a second caller queues here and the state below belongs to
    // one question at a time. The time limit starts only after this wait.
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_ || wxTheApp == nullptr)
        return false;
    const uint64_t id = ++current_;
    // 0 is open, 1 is yes and 2 is no; only 1 makes ask() return true.
    answer_ = 0;
    wxTheApp->CallAfter([this, id, question] { show(id, question); });
    auto done = [this] { return answer_ != 0 || cancelled_; };
    if (seconds > 0) {
        if (!answered_.wait_for(lock, std::chrono::seconds(seconds), done)) {
            VLOG("showYesNoMessageDlg: timed out after %d seconds", seconds);
            // The lock is held again here, so a click that comes later finds answer_ set and
            // changes nothing.
            answer_ = 2;
        }
    } else {
        answered_.wait(lock, done);
    }
    const bool yes = answer_ == 1;
    // The window closes now, whoever answered.
    wxTheApp->CallAfter([this, id] { close(id); });
    return yes;
}

bool Questions::askOnGuiThread(const Question &question)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_)
            return false;
    }
    long style = wxYES_NO | wxCENTRE | (question.noIsDefault ? wxNO_DEFAULT : wxYES_DEFAULT);
    wxMessageDialog box(nullptr, wxString::FromUTF8(question.text.c_str()),
                        wxString::FromUTF8(question.caption.c_str()), style);
    return box.ShowModal() == wxID_YES;
}

void Questions::cancelAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // A Yes already given but not yet picked up by ask() is kept.
    if (answer_ == 0)
        answer_ = 2;
    answered_.notify_all();
}

void Questions::show(uint64_t id, const Question &question)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Answered (timed out, cancelled) before the window came up.
        if (id != current_ || answer_ != 0)
            return;
    }
    close(windowId_);
    window_ = new YesNoWindow(question.caption, question.text, question.noIsDefault,
                              [this, id](bool yes) { answer(id, yes); });
    windowId_ = id;
    window_->Show();
    window_->Raise();
}

void Questions::answer(uint64_t id, bool yes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == current_ && answer_ == 0) {
            answer_ = yes ? 1 : 2;
            answered_.notify_all();
        }
    }
    close(id);
}

void Questions::close(uint64_t id)
{
    if (window_ == nullptr || windowId_ != id)
        return;
    window_->release();
    window_->Hide();
    window_->Destroy();
    window_ = nullptr;
    windowId_ = 0;
}
