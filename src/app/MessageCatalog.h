// The program's numbered notices and its yes/no questions, as text only (no
// window toolkit): the windows of the desktop program show what these give.
//
// Three catalogues of notices:
//   status notices  codes 1-5, raised by the account controller (repair and
//                   re-encryption); caption: the active account, else "Error";
//   app notices     codes 1-22, raised by the program itself; 7 and 8 take an
//                   account name as caption, 20 a whole text (see
//                   accountConflictText);
//   sync errors     any code; 5 (a sync interval still open), 1 and 2 (network),
//                   anything else (internal); caption as for status notices.
// An unknown code of the first two gives nothing and logs
// "ERROR: reportMessageFn - no specified message for code N".
//
// Questions carry their caption, text and default button; every one is asked
// with the same time limit (kQuestionSeconds) when asked off the window
// thread. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>

struct Notice {
    std::string caption;
    std::string text;
};

struct Question {
    std::string caption;
    std::string text;
    bool noIsDefault = false;
};

class MessageCatalog {
public:
    static constexpr int kQuestionSeconds = 180;
    // Numbers of the app notices the program raises by name.
    enum AppNotice : int {
        kPasswordsDiffer = 1,
        kPasswordTooShort = 2,
        kNoAccountSelected = 3,
        kSettingsRepaired = 4,
        kServerFailed = 5,
        kThreadFailed = 6,
        kNewestCopyOnDevice = 7,
        kNeedsChecking = 8,
        kLoginTimedOut = 9,
        kWrongPassword = 10,
        kTooManyPasswords = 11,
        kNetworkProblem = 12,
        kInternalError = 13,
        kPasswordChanged = 14,
        kPasswordNotChanged = 15,
        kOldPasswordWrong = 16,
        kLaunchFailed = 17,
        kNoVirtualBox = 18,
        kMountFailed = 19,
        kAccountConflict = 20,
        kNoZeroConf = 21,
        kOlderVirtualBox = 22,
    };
    static constexpr int kMinPasswordLength = 6;

    static std::optional<Notice> statusNotice(int code, const std::string &activeAccount);
    // `accountCaption`: the caption of 7 and 8; `conflictText`: the text of 20.
    static std::optional<Notice> appNotice(int code, const std::string &accountCaption = "",
                                           const std::string &conflictText = "");
    static Notice syncErrorNotice(int code, const std::string &activeAccount);
    // The text of notice 20 for an account name.
    static std::string accountConflictText(const std::string &account);

    // A device asks for `account` while `active` has a session.
    static Question loginAccount(const std::string &account, const std::string &device, const std::string &active);
    static Question synchronizeAccount(const std::string &account, const std::string &device,
                                       const std::string &active);
    static Question restoreAccount(const std::string &account, const std::string &device,
                                   const std::string &active);
    // The end of a session while the VirtualBox this program started runs.
    static Question virtualBoxStillRunning();
    // The volume still has open files.
    static Question filesStillOpen();
    // The account menu: from `active` to `chosen`.
    static Question confirmSwitch(const std::string &active, const std::string &chosen);
    // `active` may be empty.
    static Question confirmLogout(const std::string &active);
    static Question quitWhileSyncing();
    // No is the default.
    static Question quitWhileVirtualBoxRuns();
    static Question removeAccount(const std::string &account);
};
