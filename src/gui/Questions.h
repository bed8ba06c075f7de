// Yes/no questions from any thread.
//
// On the GUI thread a question is the toolkit's modal message box, without a
// time limit. From any other thread it is a YesNoWindow made on the GUI
// thread (posted there with CallAfter); the asking thread waits on a
// condition variable for the answer, so a Yes arrives as soon as the button
// is pressed. After `seconds` (0: no limit) the question counts as answered
// No: the line "showYesNoMessageDlg: timed out after N seconds" is logged and
// the window closes. Questions of several threads come one after the other,
// each with its own window and answer.
//
// cancelAll() (the program ends) answers an open question No at once and
// every later one No without showing it.
//
// The GUI thread never waits here; the owner outlives every asking thread.
#pragma once

#include "MessageCatalog.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class YesNoWindow;

class Questions {
public:
    Questions() = default;
    Questions(const Questions &) = delete;
    Questions &operator=(const Questions &) = delete;

    // True for Yes.
    bool ask(const Question &question, int seconds = MessageCatalog::kQuestionSeconds);
    void cancelAll();

    // GUI thread: the open window, or null.
    YesNoWindow *openWindow() const { return window_; }

private:
    bool askOnGuiThread(const Question &question);
    void show(uint64_t id, const Question &question);
    void answer(uint64_t id, bool yes);
    void close(uint64_t id);

    std::mutex turn_; // one question at a time
    std::mutex mutex_;
    std::condition_variable answered_;
    uint64_t current_ = 0; // the question being asked
    int answer_ = 0;       // 0 none yet, 1 Yes, 2 No
    bool cancelled_ = false;

    // GUI thread only.
    YesNoWindow *window_ = nullptr;
    uint64_t windowId_ = 0;
};
