/*
 * Carries a password from a window on the GUI thread to a session thread blocked in ask(). Each
 * request gets a number, and show(), finish() and close() check it, so a late call of theirs for
 * an older request leaves a newer one alone. The answer crosses threads under mutex_; the window
 * fields stay on the GUI thread and need no lock.
 */
#include "LoginPrompt.h"

#include "LoginDialog.h"
#include "MessageCatalog.h"

#include <wx/app.h>

LoginPrompt::LoginPrompt(wxWindow *parent, std::function<time_t()> clock, std::function<void(int)> showNotice)
    : parent_(parent), clock_(std::move(clock)), showNotice_(std::move(showNotice))
{
}

std::optional<std::string> LoginPrompt::ask(const std::string &account, const std::string &device)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_ || wxTheApp == nullptr)
        return std::nullopt;
    // A newer request: an older window still waiting is answered Cancel.
    if (current_ != 0 && !answered_flag_) {
        password_.reset();
        answered_flag_ = true;
        answered_.notify_all();
    }
    const uint64_t id = ++current_;
    answered_flag_ = false;
    password_.reset();
    wxTheApp->CallAfter([this, id, account, device] { show(id, account, device); });
    // The wait lets go of mutex_, so show() and finish() can take it. If request 2 arrives while 1
    // waits, current_ becomes 2, and 1 wakes on id != current_ and returns nothing.
    answered_.wait(lock, [this, id] { return id != current_ || answered_flag_ || cancelled_; });
    std::optional<std::string> result;
    if (id == current_ && answered_flag_ && !cancelled_)
        result = std::move(password_);
    password_.reset();
    wxTheApp->CallAfter([this, id] { close(id); });
    return result;
}

void LoginPrompt::cancelAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    password_.reset();
    answered_.notify_all();
}

void LoginPrompt::show(uint64_t id, const std::string &account, const std::string &device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id != current_ || answered_flag_ || cancelled_)
            return;
    }
    close(windowId_);
    shownAt_ = clock_();
    window_ = new LoginDialog(
        parent_, device, account,
        [this, id](const std::string &password) {
            // Checked only when Ok is pressed; no timer closes the window. An Ok 180 seconds after
            // showing still passes, one at 181 does not.
            if (clock_() - shownAt_ > kLoginSeconds) {
                if (showNotice_)
                    showNotice_(MessageCatalog::kLoginTimedOut);
                finish(id, std::nullopt);
                return;
            }
            finish(id, password);
        },
        [this, id] { finish(id, std::nullopt); });
    windowId_ = id;
    window_->Show();
    window_->Raise();
}

void LoginPrompt::finish(uint64_t id, std::optional<std::string> password)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == current_ && !answered_flag_) {
            password_ = std::move(password);
            answered_flag_ = true;
            answered_.notify_all();
        }
    }
    close(id);
}

void LoginPrompt::close(uint64_t id)
{
    if (window_ == nullptr || windowId_ != id)
        return;
    LoginDialog *w = window_;
    window_ = nullptr;
    windowId_ = 0;
    w->Hide();
    // The toolkit puts off the deletion to the event loop, which matters because this can run
    // inside the dialog's own button handler.
    w->Destroy();
}
