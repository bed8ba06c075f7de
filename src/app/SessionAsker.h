// What a session operation asks of the person at the computer: a numbered
// notice, a yes/no question, a password. The session core asks only through
// this; vorreld answers from its options, the desktop program with windows.
//
// Every call comes from the session thread. `question` and `password` may
// wait for an answer as long as the answerer wants (a window's own time
// limit); `cancel` (the program ends) makes an open and every later
// question No and every password nothing, at once, from any thread.
#pragma once

#include "MessageCatalog.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class SessionAsker {
public:
    // The result of the attempt before a password is asked again (kFirst: no
    // attempt yet).
    static constexpr uint32_t kFirst = 0;

    virtual ~SessionAsker() = default;
    // Notice `code` of the program's catalogue; `caption` for 7 and 8 (an
    // account), `text` for 20.
    virtual void notice(int code, const std::string &caption, const std::string &text) = 0;
    // True for Yes.
    virtual bool question(const Question &question) = 0;
    // The password of `account` for the device `device` ("(this computer)"
    // for a login started here); `previous` the result of the last attempt
    // of this login (161 after a wrong one). Nothing: cancelled.
    virtual std::optional<std::string> password(const std::string &account, const std::string &device,
                                                uint32_t previous) = 0;
    virtual void cancel() {}
    // A new account's volume, mounted: shown to the person (desktop only).
    virtual void openFolder(const std::string &) {}
};

// Fixed answers: `yes` to every question, the password from `password` (a
// function: a file may change) for the first attempt of a login only (the
// same password again would give the same result). Notices are passed to
// `notice`. Used by vorreld and by tests.
class FixedAsker : public SessionAsker {
public:
    FixedAsker(bool yes, std::function<std::optional<std::string>(const std::string &account)> password,
               std::function<void(int code, const std::string &caption)> notice)
        : yes_(yes), password_(std::move(password)), notice_(std::move(notice))
    {
    }
    void notice(int code, const std::string &caption, const std::string &) override
    {
        if (notice_)
            notice_(code, caption);
    }
    bool question(const Question &) override { return yes_; }
    std::optional<std::string> password(const std::string &account, const std::string &,
                                        uint32_t previous) override
    {
        if (previous != kFirst || !password_)
            return std::nullopt;
        return password_(account);
    }

private:
    bool yes_;
    std::function<std::optional<std::string>(const std::string &)> password_;
    std::function<void(int, const std::string &)> notice_;
};
