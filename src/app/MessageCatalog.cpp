/*
 * Turns message codes and account names into the titles and texts shown to the user, without
 * keeping any state or showing anything itself. Two of the notice lookups log an unknown code and
 * return no notice, so their callers must test the result; the synchronization lookup falls back
 * to a general text instead. The question builders put names into fixed sentences and leave
 * asking, and acting on the answer, to the caller.
 */
#include "MessageCatalog.h"

#include "Log.h"
#include "ProductInfo.h"

namespace {

// The title shared by status and synchronization notices: the active account's name, or "Error"
// when the name is empty.
std::string statusCaption(const std::string &activeAccount)
{
    return activeAccount.empty() ? "Error" : activeAccount;
}

// Called from the default branch of both lookups that can fail, so an unknown code leaves a log
// line even though no notice comes back.
void logUnknown(int code)
{
    VLOG("ERROR: reportMessageFn - no specified message for code %d", code);
}

} // namespace

// Picks the text by code and the title by account; the account never changes the text. Codes
// outside 1 to 5 give nullopt.
std::optional<Notice> MessageCatalog::statusNotice(int code, const std::string &activeAccount)
{
    // Each case below must set this before its break, because the pointer goes straight into the
    // Notice at the end. The default branch returns earlier, so the null value never gets there.
    const char *text = nullptr;
    switch (code) {
    case 1:
        text = "The file system has encountered an error and needs to be repaired";
        break;
    case 2:
        text = "File system repair is complete";
        break;
    // Codes 3, 4 and 5 belong together: 3 announces that the stored data will be encrypted, and 4
    // or 5 reports how that ended.
    case 3:
        text = "The files on your mobile device have been encrypted since you last synchronised it with this "
               "computer. This computer will now encrypt the data it is storing for your account. This may take "
               "some time, and you will be informed when the process is complete.";
        break;
    case 4:
        text = "Encryption succeeded. This computer will now proceed to sync normally with your mobile device.";
        break;
    case 5:
        text = "Encryption failed. This computer will remove the data it is storing your account. Please tap to "
               "connect again on your mobile device to synchronise successfully.";
        break;
    default:
        logUnknown(code);
        return std::nullopt;
    }
    return Notice{statusCaption(activeAccount), text};
}

// The two string arguments matter to a few codes only: accountCaption is the title for
// kNewestCopyOnDevice and kNeedsChecking, and conflictText is the body for kAccountConflict. For
// other codes they are ignored, and many of those notices have an empty title.
std::optional<Notice> MessageCatalog::appNotice(int code, const std::string &accountCaption,
                                                const std::string &conflictText)
{
    switch (code) {
    case kPasswordsDiffer:
        return Notice{"", "Passwords do not match"};
    // The number comes from the constant, so the message follows when the minimum changes; a
    // minimum of 8 would read "at least 8 characters".
    case kPasswordTooShort:
        return Notice{"", "Your password needs to have at least " + std::to_string(kMinPasswordLength) +
                              " characters"};
    case kNoAccountSelected:
        return Notice{"Remove a Vorrel account", "You need to first select the account you'd like to remove"};
    case kSettingsRepaired:
        return Notice{"", "Sorry, but the Vorrel settings have been corrupted. The problem has now been fixed but "
                          "you may need to connect your phone/tablet again."};
    case kServerFailed:
        return Notice{"", "There was an internal problem in the application and it will not terminate. Could not "
                          "start SyncIF server."};
    case kThreadFailed:
        return Notice{"", "There was an internal problem in the application and it will not terminate. Could not "
                          "start one of the required threads (system call thread)."};
    // The caption is used as given. Unlike statusCaption(), nothing replaces an empty one, so the
    // caller has to supply the name.
    case kNewestCopyOnDevice:
        return Notice{accountCaption, "The most recent version of files for this account are not present in this "
                                      "computer. Use your mobile device to bring the most recent version to this "
                                      "computer."};
    case kNeedsChecking:
        return Notice{accountCaption,
                      "The file system needs checking before you can connect to it from a mobile device. Please "
                      "login to your account in this computer to check the file system and then try to connect "
                      "again from your mobile device"};
    case kLoginTimedOut:
        return Notice{"", "Your session has timed out. Please try again"};
    case kWrongPassword:
        return Notice{"", "Incorrect password"};
    case kTooManyPasswords:
        return Notice{"", "You've provided incorrect passwords for too many times!"};
    case kNetworkProblem:
        return Notice{"", "Could not establish authentication with your device due to a network connection "
                          "problem"};
    // The explicit std::string makes the plus a concatenation even if the constant is a plain
    // character pointer, since two pointers cannot be added. The VirtualBox download text below
    // does the same.
    case kInternalError:
        return Notice{"", std::string("Could not authenticate due to an internal error. Please report this to ") +
                              product::kSupportAddress};
    case kPasswordChanged:
        return Notice{"", "Your password has been changed"};
    case kPasswordNotChanged:
        return Notice{"", "Your password could not be changed. Please report this error."};
    // Kept apart from kWrongPassword because its text also invites another try.
    case kOldPasswordWrong:
        return Notice{"", "Incorrect password. Please try again..."};
    case kLaunchFailed:
        return Notice{"", "Could not launch VirtualBox"};
    case kNoVirtualBox:
        return Notice{"Vorrel: VirtualBox is not installed",
                      std::string("Welcome to Vorrel! Vorrel uses VirtualBox to enable you to carry virtual "
                                  "machines across computers. It appears that VirtualBox is not installed in this "
                                  "computer. You can donwnload it from ") +
                          product::kVirtualBoxDownloads};
    case kMountFailed:
        return Notice{"", "Your Vorrel files could not be mounted in the system. Cannot continue."};
    // The body is the caller's text, unchanged; accountConflictText() builds one from an account
    // name. An empty string would leave a title with no explanation.
    case kAccountConflict:
        return Notice{"Account name conflict", conflictText};
    case kNoZeroConf:
        return Notice{"Vorrel: Zero-conf service is not running",
                      "Vorrel requires the a zero-conf service (e.g. Avahi mDNS/DNS-SD in Linux or Bonjour in "
                      "MacOS X) to be installed and running on your computer. Once you complete the "
                      "installation, try running Vorrel again."};
    case kOlderVirtualBox:
        return Notice{"", "You have previously used newer versions of VirtualBox. Use the older version here at "
                          "your own risk: it may not understand the file formats produced by newer versions."};
    // A new code needs a case above, or it ends here with a log line and no notice.
    default:
        logUnknown(code);
        return std::nullopt;
    }
}

// Always yields a notice, so there is no result to test. Code 5 asks for the device to be
// connected again, 1 and 2 blame the network, and any other value, 0 included, gets the internal
// error text without being logged.
Notice MessageCatalog::syncErrorNotice(int code, const std::string &activeAccount)
{
    const char *text;
    if (code == 5)
        text = "Please connect your mobile device to resume synchronizing before using your account";
    else if (code == 1 || code == 2)
        text = "A network error has occured during synchronization. Please check your network and try again.";
    else
        text = "An unexpected internal error has occured. We apologise for any inconvenience.";
    return Notice{statusCaption(activeAccount), text};
}

// Builds the body for the kAccountConflict notice; the name is put between single quotes as it
// stands.
std::string MessageCatalog::accountConflictText(const std::string &account)
{
    return "Account name '" + account +
           "' is registered for another user in this computer. If the other account is not being used, remove it "
           "and try again.";
}

// The arguments are the wanted account, its device and the user now logged in. All three are
// strings, so swapped ones still compile and only the sentence comes out wrong. With "work",
// "tablet" and "home" it says that to use work (from device tablet) the current user, home, has to
// log out.
Question MessageCatalog::loginAccount(const std::string &account, const std::string &device,
                                      const std::string &active)
{
    return {"Login account", "In order to start using " + account + " (from device " + device +
                                 "), the current user, " + active +
                                 ", needs to logout. Do you want to proceeed with logout?"};
}

// Takes its names in the same order as loginAccount(), for a synchronization that needs the active
// user out first.
Question MessageCatalog::synchronizeAccount(const std::string &account, const std::string &device,
                                            const std::string &active)
{
    return {"Synchronize account", "In order to synchronize account " + account + " (from device " + device +
                                       "), the current user, " + active +
                                       ", needs to be logged out. Do you want to proceeed with logout?"};
}

// Same argument order again, but the device is the target here: the text says "to device", not
// "from device".
Question MessageCatalog::restoreAccount(const std::string &account, const std::string &device,
                                        const std::string &active)
{
    return {"Restore account", "In order to restore account " + account + " to device " + device +
                                   ", the current user, " + active +
                                   ", needs to be logged out. Do you want to proceeed with logout?"};
}

Question MessageCatalog::virtualBoxStillRunning()
{
    return {"Vorrel", "VirtualBox is still running from Vorrel. Are you sure you want to disconnect Vorrel?"};
}

Question MessageCatalog::filesStillOpen()
{
    return {"Vorrel", "Some Vorrel files or directories may still be open. Ending this session could loose data. "
                      "Continue anyway?"};
}

// The active account comes first here and the chosen one second, the reverse of the three builders
// above that also name a device.
Question MessageCatalog::confirmSwitch(const std::string &active, const std::string &chosen)
{
    return {"Confirm", "You're about to log out " + active + " and login " + chosen + ". Do you want to continue?"};
}

// The counterpart of confirmSwitch() for a logout with no account to follow, so it names only the
// active one.
Question MessageCatalog::confirmLogout(const std::string &active)
{
    return {"Confirm", "You're about to log out " + active + ". Do you want to continue?"};
}

Question MessageCatalog::quitWhileSyncing()
{
    return {"", "Files are currently synchronizing. Data may be lost when the application terminates. Are you sure "
                "you want to quit?"};
}

// The only question here that passes a third value; the others leave that field at its default.
// Its wording also differs from virtualBoxStillRunning(), which asks about disconnecting, not
// quitting.
Question MessageCatalog::quitWhileVirtualBoxRuns()
{
    return {"Message", "VirtualBox is still running from Vorrel. Are you sure you want to quit Vorrel?", true};
}

// The account name ends the sentence, so an empty name would leave the question without its
// object.
Question MessageCatalog::removeAccount(const std::string &account)
{
    return {"", "Are you sure you want to remove " + account};
}
