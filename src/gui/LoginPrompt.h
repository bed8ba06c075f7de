// The password of a login, asked from a session thread with the login window
// (LoginDialog) made on the GUI thread.
//
// ask() posts the window to the GUI thread and waits on a condition variable:
// Ok gives the password; Cancel, Escape and the close box give nothing. Ok
// pressed more than kLoginSeconds after the window was shown raises notice 9
// (the login timed out) and counts as Cancel, whatever was typed. A newer
// ask() closes an older window as Cancel; cancelAll() (the program ends)
// closes the open one as Cancel and answers every later ask() with nothing.
//
// The password is never logged. The GUI thread never waits here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class LoginDialog;
class wxWindow;

class LoginPrompt {
public:
    static constexpr time_t kLoginSeconds = 180;

    // `parent`: the windows' parent (may be null); `clock`: seconds;
    // `showNotice`: raises an app notice by number (GUI thread).
    LoginPrompt(wxWindow *parent, std::function<time_t()> clock, std::function<void(int)> showNotice);
    LoginPrompt(const LoginPrompt &) = delete;
    LoginPrompt &operator=(const LoginPrompt &) = delete;

    // Not on the GUI thread.
    std::optional<std::string> ask(const std::string &account, const std::string &device);
    void cancelAll();

    // GUI thread: the open window, or null.
    LoginDialog *openWindow() const { return window_; }

private:
    void show(uint64_t id, const std::string &account, const std::string &device);
    void finish(uint64_t id, std::optional<std::string> password);
    void close(uint64_t id);

    wxWindow *parent_;
    std::function<time_t()> clock_;
    std::function<void(int)> showNotice_;

    std::mutex mutex_;
    std::condition_variable answered_;
    uint64_t current_ = 0;
    bool answered_flag_ = false;
    std::optional<std::string> password_;
    bool cancelled_ = false;

    // GUI thread only.
    LoginDialog *window_ = nullptr;
    uint64_t windowId_ = 0;
    time_t shownAt_ = 0;
};
