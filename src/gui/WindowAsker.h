// The session core's questions, passwords and notices as windows: the login
// window (LoginPrompt), the yes/no window (Questions) and modeless notices
// (Notices). Asked from the session thread; the windows live on the GUI
// thread, which never waits here.
#pragma once

#include "SessionAsker.h"

#include <functional>

class LoginPrompt;
class Notices;
class Questions;

class WindowAsker : public SessionAsker {
public:
    // `openFolder` shows a folder to the person (may be empty).
    WindowAsker(LoginPrompt &prompt, Questions &questions, Notices &notices,
                std::function<void(const std::string &)> openFolder);

    void notice(int code, const std::string &caption, const std::string &text) override;
    bool question(const Question &question) override;
    std::optional<std::string> password(const std::string &account, const std::string &device,
                                        uint32_t previous) override;
    void cancel() override;
    void openFolder(const std::string &path) override;

private:
    LoginPrompt &prompt_;
    Questions &questions_;
    Notices &notices_;
    std::function<void(const std::string &)> openFolder_;
};
