/*
 * Passes each request of the session core on to the object that serves it, and keeps no state
 * beyond three references and the folder callback. The three objects must outlive this one.
 */
#include "WindowAsker.h"

#include "LoginPrompt.h"
#include "Notices.h"
#include "Questions.h"

WindowAsker::WindowAsker(LoginPrompt &prompt, Questions &questions, Notices &notices,
                         std::function<void(const std::string &)> openFolder)
    : prompt_(prompt), questions_(questions), notices_(notices), openFolder_(std::move(openFolder))
{
}

void WindowAsker::notice(int code, const std::string &caption, const std::string &text)
{
    // A code for which appNotice gives no Notice is dropped without a window.
    if (std::optional<Notice> shown = MessageCatalog::appNotice(code, caption, text))
        notices_.show(*shown);
}

bool WindowAsker::question(const Question &question)
{
    return questions_.ask(question);
}

std::optional<std::string> WindowAsker::password(const std::string &account, const std::string &device,
                                                 uint32_t)
{
    // After a wrong password (its notice raised by the core's line) the
    // window is offered again for another try.
    return prompt_.ask(account, device.empty() ? std::string("(this computer)") : device);
}

void WindowAsker::cancel()
{
    // Both are cancelled, since the asking thread may be waiting for a password or for a yes/no
    // answer.
    prompt_.cancelAll();
    questions_.cancelAll();
}

void WindowAsker::openFolder(const std::string &path)
{
    if (openFolder_)
        openFolder_(path);
}
