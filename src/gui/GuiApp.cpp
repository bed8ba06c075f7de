/*
 * Runs the program from start-up to exit: it builds the services, turns core output into notices,
 * serves the taskbar menu and ends the session in order. OnInit creates each service after those
 * it depends on and calls the core's startUp last. Core lines then arrive in onCoreLine and menu
 * commands in onMenu. Quit, a stop signal and a dismissed start-failure notice meet in beginEnd,
 * which shuts the core down on another thread and posts finish to the GUI thread; OnExit then
 * joins and frees. stateMutex_ guards progress_, and the settings are used under their own mutex.
 */
#include "GuiApp.h"

#include "AboutWindow.h"
#include "AppPaths.h"
#include "AppSettings.h"
#include "CoreEvent.h"
#include "GuiIds.h"
#include "IconArt.h"
#include "Launcher.h"
#include "Log.h"
#include "LoginPrompt.h"
#include "ManagementService.h"
#include "MessageCatalog.h"
#include "Notices.h"
#include "PlatformUtils.h"
#include "PreferencesWindow.h"
#include "ProductInfo.h"
#include "RepositoryStruct.h"
#include "Questions.h"
#include "SessionCore.h"
#include "SyncCallAm.h"
#include "TaskbarIcon.h"
#include "TaskbarMenu.h"
#include "TarvenixFS.h"
#include "Uuid.h"
#include "VirtualBoxLaunch.h"
#include "WindowAsker.h"
#include "ZeroConf.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <wx/frame.h>
#include <wx/menu.h>

namespace {

// The start-up's progress, for the stop-signal thread.
enum class StartState { Starting, Running, Gone };
// Guards gStartState and gApp together, so the stop-signal thread never sees Running paired with
// an outdated application pointer.
std::mutex gStartMutex;
std::condition_variable gStartChanged;
StartState gStartState = StartState::Starting;
GuiApp *gApp = nullptr;

void setStartState(StartState state, GuiApp *app)
{
    std::lock_guard<std::mutex> lock(gStartMutex);
    gStartState = state;
    gApp = app;
    gStartChanged.notify_all();
}

std::mutex gPrintMutex;

void printLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gPrintMutex);
    std::printf("%s\n", line.c_str());
    // A redirected stdout is fully buffered, so without the flush a program reading these lines
    // through a pipe could wait indefinitely for the port number.
    std::fflush(stdout);
}

time_t wallClock()
{
    return time(nullptr);
}

// Makes `path` and its missing parents, each with mode 0700.
bool makeFolders(const std::string &path)
{
    // Starting at 1 keeps a leading slash from producing an empty first part. For "/a/b" the loop
    // makes "/a" at index 2 and "/a/b" at index 4, the end of the string.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        // A part that already exists is accepted whatever it is; the directory check after the
        // loop catches a plain file at the final path.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return isExistingDirectory(path);
}

// Accepts a whole decimal number from 0 to 65535 and leaves port untouched on failure. "80x" fails
// because end stops at the x, and a number too large for long is clamped by strtol and so fails
// the range test.
bool parsePort(const char *text, int &port)
{
    char *end = nullptr;
    long p = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || p < 0 || p > 65535)
        return false;
    port = int(p);
    return true;
}

} // namespace

bool GuiApp::parseArguments(int argc, char **argv, Options &options, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Checked before the options are told apart, so each ++i below has an argument to step to.
        // A trailing "--port" ends here with "--port needs a value".
        if ((a == "--port" || a == "--listen" || a == "--management") && i + 1 >= argc) {
            error = a + " needs a value";
            return false;
        }
        if (a == "--port") {
            if (!parsePort(argv[++i], options.port)) {
                error = std::string("not a port: ") + argv[i];
                return false;
            }
        } else if (a == "--management") {
            if (!parsePort(argv[++i], options.management)) {
                error = std::string("not a port: ") + argv[i];
                return false;
            }
        } else if (a == "--listen") {
            options.listen = argv[++i];
        } else if (a == "--no-dnssd") {
            options.dnssd = false;
        } else if (a == "--nfs") {
            options.nfs = true;
        } else {
            error = "usage: vorrel [--port N] [--listen ADDR] [--no-dnssd] [--nfs] [--management PORT]";
            return false;
        }
    }
    return true;
}

namespace {
// Carries an exit status out of a start that OnInit refused. OnRun does not run after OnInit
// returns false, so exitCode_ could not deliver it. The held folder lock and the unreadable
// settings set it to 1.
std::atomic<int> gRefusedStartStatus{0};
} // namespace

int GuiApp::refusedStartStatus()
{
    return gRefusedStartStatus;
}

GuiApp::GuiApp(Options options) : options_(std::move(options))
{
    // The program ends by Quit or a signal; a closed window never ends it.
    SetExitOnFrameDelete(false);
}

GuiApp::~GuiApp() = default;

bool GuiApp::OnInit()
{
    const std::string data = getAppDataPath();
    // Has to be read before makeFolders creates the folder, or no start would ever count as the
    // first.
    const bool firstRun = !isExistingDirectory(data);
    if (data.empty() || !makeFolders(data)) {
        std::fprintf(stderr, "error: cannot make the data folder %s\n", data.c_str());
        setStartState(StartState::Gone, nullptr);
        return false;
    }
    // One program per data folder, for its whole life: two would tear each
    // other's settings and logs.
    std::string lockError;
    if (folderLock_.acquire(data, lockError) != 0) {
        std::fprintf(stderr, "error: %s\n", lockError.c_str());
        gRefusedStartStatus = 1;
        setStartState(StartState::Gone, nullptr);
        return false;
    }
    openLogFile(data.c_str());
    if (platformInit() != 0) {
        VLOG("ERROR: GuiApp::OnInit - platformInit failed");
        setStartState(StartState::Gone, nullptr);
        return false;
    }
    VLOG("GuiApp::OnInit: start");
    settings_ = std::make_unique<AppSettings>();
    // Settings that exist but cannot be read stop the start: running on would
    // write them over with what little was read.
    if (!settings_->loadError().empty()) {
        std::fprintf(stderr, "error: %s\n", settings_->loadError().c_str());
        VLOG("ERROR: GuiApp::OnInit - %s", settings_->loadError().c_str());
        gRefusedStartStatus = 1;
        setStartState(StartState::Gone, nullptr);
        return false;
    }
    // The prompt, notices and questions come before the core, because WindowAsker is built on them
    // and the core is built on WindowAsker.
    notices_ = std::make_unique<Notices>(wallClock);
    questions_ = std::make_unique<Questions>();
    hidden_ = new wxFrame(nullptr, wxID_ANY, "Vorrel preferences", wxDefaultPosition, wxSize(1, 1),
                          wxDEFAULT_FRAME_STYLE, "frame");
    SetTopWindow(hidden_);
    prompt_ = std::make_unique<LoginPrompt>(hidden_, wallClock, [this](int code) { showAppNotice(code); });
    if (firstRun)
        configureFirstRun();
    // The core reads the computer id: make a missing one first.
    std::string id = settings_->getComputerId();
    // configureFirstRun has already stored an id on a first start, so this branch repairs an
    // existing data folder. CallAfter holds the notice back until the event loop runs.
    if (id.empty()) {
        id = createUUIDString();
        SyncCallAm lock(settings_->mutex());
        settings_->setPreference(AppSettings::kComputerId, id);
        CallAfter([this] { showAppNotice(MessageCatalog::kSettingsRepaired); });
    }

    SessionCore::Options coreOptions;
    coreOptions.nfs = options_.nfs;
    asker_ = std::make_unique<WindowAsker>(*prompt_, *questions_, *notices_,
                                           [](const std::string &path) { openFile(path); });
    core_ = std::make_unique<SessionCore>(*settings_, [this](const std::string &line) { onCoreLine(line); },
                                          *asker_, coreOptions);
    std::string error;
    // Bound before the advertisement, which needs the actual port. The value printed and
    // advertised is the one bind returned, not the one requested.
    const int port = core_->bind(options_.listen, options_.port, error);
    if (port < 0) {
        VLOG("ERROR: GuiApp::OnInit - could not start SyncIF server (%s). Terminating", error.c_str());
        failStart(MessageCatalog::kServerFailed);
        // Returning true although the start failed lets the main loop run, which the failure
        // notice needs in order to be shown and dismissed. OnRun then reports the failure through
        // exitCode_.
        return true;
    }
    printLine("port " + std::to_string(port));
    printLine("id " + id);
    if (options_.dnssd) {
        const int result = devlink::launchZeroConfThread(port, id);
        if (result != 0) {
            VLOG("ERROR: GuiApp::OnInit - error launching the zeroconf thread: %d", result);
            failStart(MessageCatalog::kNoZeroConf);
            return true;
        }
        printLine("advertised " + std::to_string(port));
    }

    // A negative setting leaves the management service off; parsePort never produces one. Failure
    // is signalled differently from the core's bind: start returns 0, while bind returns a
    // negative number.
    if (options_.management >= 0) {
        management_ = std::make_unique<ManagementService>(*core_, data);
        const int bound = management_->start(options_.management, error);
        if (bound == 0) {
            std::fprintf(stderr, "error: %s\n", error.c_str());
            management_.reset();
            failStart(MessageCatalog::kServerFailed);
            return true;
        }
        printLine("management port " + std::to_string(bound));
    }

    vbox_ = std::make_unique<VirtualBoxLaunch>(*settings_, [this](int code) { showAppNotice(code); });
    icon_ = new TaskbarIcon([this] { return makeMenu(); });
    icon_->SetIcon(IconArt::appIcon(), product::kTooltip);
    if (!TaskbarIcon::IsAvailable())
        VLOG("WARN: GuiApp::OnInit - no system tray is running; the icon shows once one starts");
    icon_->Bind(wxEVT_MENU, &GuiApp::onMenu, this);

    // From here a waiting stop signal may call beginEnd, which uses prompt_, questions_ and core_,
    // so all three must exist by now. Publishing before startUp lets a signal end the program
    // while sessions are starting.
    setStartState(StartState::Running, this);
    core_->startUp();
    return true;
}

int GuiApp::OnRun()
{
    const int result = wxApp::OnRun();
    // A failed start keeps its own status even though the main loop itself ended normally.
    return exitCode_ != 0 ? exitCode_ : result;
}

int GuiApp::OnExit()
{
    // Gone is published first, so a stop signal arriving from now on returns without touching the
    // application while its members are being freed.
    setStartState(StartState::Gone, nullptr);
    if (ender_.joinable())
        ender_.join();
    // Joins the session threads: none waits for a window any more.
    if (prompt_)
        prompt_->cancelAll();
    if (questions_)
        questions_->cancelAll();
    // Torn down in reverse order of dependence: the management service was built on the core, and
    // the core and vbox_ were built on the settings.
    management_.reset();
    core_.reset();
    vbox_.reset();
    settings_.reset();
    VLOG("GuiApp::OnExit - done");
    return wxApp::OnExit();
}

void GuiApp::configureFirstRun()
{
    // A failure here is only logged and the start goes on; the preferences below are stored either
    // way.
    if (mkDir(getRepositoryPath()) != 0)
        VLOG("WARN: GuiApp::configureFirstRun - Could not create directory %s", getRepositoryPath().c_str());
    {
        SyncCallAm lock(settings_->mutex());
        settings_->setPreference(AppSettings::kStartAtLogin, "true");
        settings_->setPreference(AppSettings::kLaunchVBoxAtStart, "false");
        settings_->setPreference(AppSettings::kComputerId, createUUIDString());
    }
    openURL(product::redirectorUrl("vrlhelpwelcome"));
    if (!isVirtualBoxInstalled())
        CallAfter([this] { showAppNotice(MessageCatalog::kNoVirtualBox); });
}

void GuiApp::failStart(int notice)
{
    // Must be set before the main loop ends, since OnRun reads it afterwards. Running is published
    // next so that a stop signal can end the program while the notice is still open.
    exitCode_ = kStartFailedStatus;
    setStartState(StartState::Running, this);
    std::optional<Notice> text = MessageCatalog::appNotice(notice);
    if (!text) {
        ExitMainLoop();
        return;
    }
    // The program ends once the notice is read (or a stop signal comes).
    notices_->show(*text, [this] { beginEnd(0, false); });
}

// A code for which the catalogue has no notice shows nothing.
void GuiApp::showAppNotice(int code, const std::string &caption)
{
    if (std::optional<Notice> notice = MessageCatalog::appNotice(code, caption))
        notices_->show(*notice);
}

// Returns a copy, so the settings mutex is released before the caller builds a notice or opens a
// folder. The result is empty when no active user was filled in.
std::string GuiApp::activeAccount()
{
    std::string account;
    SyncCallAm lock(settings_->mutex());
    settings_->usrProfiles().getActiveUser(account);
    return account;
}

// Echoes the line to stdout before parsing it, so lines without a case of their own are still
// printed. progress_ is -1 when no transfer is under way; quit reads it under the same mutex.
void GuiApp::onCoreLine(const std::string &line)
{
    printLine(line);
    const CoreEvent e = CoreEvent::parse(line);
    switch (e.kind) {
    case CoreEvent::Progress: {
        std::lock_guard<std::mutex> lock(stateMutex_);
        progress_ = e.progress;
        break;
    }
    case CoreEvent::TransferEnded: {
        std::lock_guard<std::mutex> lock(stateMutex_);
        progress_ = -1;
        break;
    }
    case CoreEvent::Status:
        if (std::optional<Notice> notice = MessageCatalog::statusNotice(e.code, activeAccount()))
            notices_->show(*notice);
        break;
    case CoreEvent::SyncError:
        // This case does not reset progress_ itself. The reset is a callback handed over with the
        // notice, so quit can still see a transfer in progress until that callback runs.
        notices_->showSyncError(MessageCatalog::syncErrorNotice(e.code, activeAccount()), [this] {
            std::lock_guard<std::mutex> lock(stateMutex_);
            progress_ = -1;
        });
        break;
    case CoreEvent::WrongPassword:
        showAppNotice(MessageCatalog::kWrongPassword);
        break;
    case CoreEvent::GivenUp:
        showAppNotice(MessageCatalog::kTooManyPasswords);
        break;
    case CoreEvent::Unreachable:
        showAppNotice(MessageCatalog::kNetworkProblem);
        break;
    case CoreEvent::LoginFailed:
        showAppNotice(MessageCatalog::kInternalError);
        break;
    default:
        break;
    }
}

// Collects everything the menu shows into one MenuState. The account list, active account and last
// session end are read under a single hold of the settings mutex, so they agree with each other.
// accountItems_ is passed along because chooseAccount later looks up the clicked id in it.
wxMenu *GuiApp::makeMenu()
{
    MenuState state;
    // The core's snapshot: never waits on a session operation.
    const SessionState session = core_->state();
    state.sessionActive = session.active;
    state.progress = session.progress;
    {
        SyncCallAm lock(settings_->mutex());
        UsrProfiles &users = settings_->usrProfiles();
        users.getActiveUser(state.activeAccount);
        for (const auto &[name, entry] : users.accounts())
            state.accounts.emplace_back(name, entry.second);
        state.lastSessionEnd = TaskbarMenu::parseLastSessionEnd(settings_->getPreference(AppSettings::kLastSessionEnd));
    }
    state.virtualBoxInstalled = isVirtualBoxInstalled();
    state.now = time(nullptr);
    return TaskbarMenu::createMenu(state, accountItems_);
}

void GuiApp::onMenu(wxCommandEvent &event)
{
    const int id = event.GetId();
    // Account entries use a range of ids instead of fixed ones, so they are sorted out before the
    // switch.
    if (id >= guiid::kAccountFirst && id <= guiid::kAccountLast) {
        chooseAccount(id);
        return;
    }
    switch (id) {
    case guiid::kOpenFolder: {
        const std::string account = activeAccount();
        if (!account.empty())
            openFile(getAppDataPath(account));
        break;
    }
    case guiid::kLaunchVBox:
        vbox_->launchVirtualBox(true);
        break;
    case guiid::kWebsite:
        openURL(product::redirectorUrl("vrlhome"));
        break;
    case guiid::kHelp:
        openURL(product::redirectorUrl("vrlhelp"));
        break;
    case guiid::kReportProblem:
        openURL(product::problemReportUrl());
        break;
    case guiid::kAbout:
        // At most one window exists: a second command raises the one already open. The close
        // callback resets the pointer, after which the next command creates a new window.
        if (about_ == nullptr)
            about_ = new AboutWindow(
                hidden_,
                [] {
                    const std::string page = getAckPagePath();
                    VLOG("GuiApp::OnAckPageOpen: opening: '%s'", page.c_str());
                    openFile(page);
                },
                [this] { about_ = nullptr; });
        about_->Show();
        about_->Raise();
        bringToFront();
        break;
    case guiid::kPreferences:
        openPreferences();
        break;
    case guiid::kQuit:
        quit();
        break;
    case guiid::kLogout:
        core_->requestLogout();
        break;
    default:
        VLOG("WARN: GuiApp::onMenu - menu item %d is not offered yet", id);
        break;
    }
}

void GuiApp::chooseAccount(int id)
{
    auto it = accountItems_.find(id);
    if (it == accountItems_.end()) {
        VLOG("ERROR: GuiApp::chooseAccount - could not find entry for accKey=%d", id);
        return;
    }
    // Message 7, "Confirm" and the login window come from the session thread.
    core_->requestSwitch(it->second);
}

// The order of this list gives meaning to the indexes the preferences window reports, so the
// handlers below must index this same list.
std::vector<std::string> GuiApp::accountNames()
{
    std::vector<std::string> names;
    SyncCallAm lock(settings_->mutex());
    for (const auto &entry : settings_->usrProfiles().accounts())
        names.push_back(entry.first);
    return names;
}

void GuiApp::openPreferences()
{
    if (preferences_ == nullptr) {
        bool startAtLogin, launchVirtualBox;
        {
            SyncCallAm lock(settings_->mutex());
            startAtLogin = settings_->getPreference(AppSettings::kStartAtLogin) == "true";
            launchVirtualBox = settings_->getPreference(AppSettings::kLaunchVBoxAtStart) == "true";
        }
        // The handlers run long after this method has returned, so they capture this and take the
        // settings mutex anew on each call. h itself is handed over to the window.
        PreferencesWindow::Handlers h;
        h.startAtLogin = [this](bool on) {
            SyncCallAm lock(settings_->mutex());
            settings_->setPreference(AppSettings::kStartAtLogin, on ? "true" : "false");
        };
        h.launchVirtualBox = [this](bool on) {
            SyncCallAm lock(settings_->mutex());
            settings_->setPreference(AppSettings::kLaunchVBoxAtStart, on ? "true" : "false");
        };
        h.select = [this](int index) {
            // The names of this moment: the list may be older.
            const std::vector<std::string> names = accountNames();
            // An index can be negative, or past the end if accounts have gone since the window's
            // list was filled; both are ignored here, while the remove handler answers them with a
            // notice.
            if (index < 0 || size_t(index) >= names.size() || preferences_ == nullptr)
                return;
            std::string guid;
            {
                SyncCallAm lock(settings_->mutex());
                if (!settings_->usrProfiles().getGuid(names[size_t(index)], guid))
                    return;
            }
            RepositoryStruct props;
            if (TarvenixFS::readRepositoryProperties(getRepositoryPath(guid), &props))
                preferences_->showSizes(props.referencedBytes, props.logicalSize);
        };
        h.remove = [this](int index) {
            if (index < 0 || size_t(index) >= accountNames().size()) {
                showAppNotice(MessageCatalog::kNoAccountSelected);
                return;
            }
            const std::string name = accountNames()[size_t(index)];
            if (!questions_->ask(MessageCatalog::removeAccount(name)))
                return;
            // The list is read again once the removal ended, whatever it did:
            // an account whose session was kept keeps its line.
            core_->requestRemove(name, [this](bool) {
                // Posted to the GUI thread, because the core may call back from another one. The
                // window may have been closed in the meantime, so the pointer is tested when the
                // posted call runs, not when it is queued.
                CallAfter([this] {
                    if (preferences_ != nullptr)
                        preferences_->setAccounts(accountNames());
                });
            });
        };
        h.help = [] { openURL(product::redirectorUrl("vrldesktopprefs")); };
        h.closed = [this] { preferences_ = nullptr; };
        preferences_ = new PreferencesWindow(startAtLogin, launchVirtualBox, accountNames(), h);
    }
    preferences_->Show();
    preferences_->Raise();
    bringToFront();
}

void GuiApp::quit()
{
    // Copied so that stateMutex_ is not held while the question is open; otherwise onCoreLine
    // would block on the next progress line until the user answered. A progress of 0 already
    // counts as a running transfer.
    float progress;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        progress = progress_;
    }
    if (progress >= 0 && !questions_->ask(MessageCatalog::quitWhileSyncing()))
        return;
    if (isVirtualBoxRunning() && !questions_->ask(MessageCatalog::quitWhileVirtualBoxRuns()))
        return;
    VLOG("GuiApp::OnQuit - terminating");
    beginEnd(0, false);
}

// Called on the stop-signal thread, so it may block. A signal during start-up waits until OnInit
// either refuses the start, when nothing remains to be ended, or publishes Running.
void GuiApp::stopSignal(int signal)
{
    std::unique_lock<std::mutex> lock(gStartMutex);
    gStartChanged.wait(lock, [] { return gStartState != StartState::Starting; });
    if (gStartState == StartState::Gone || gApp == nullptr)
        return;
    GuiApp *app = gApp;
    // Released before beginEnd because setStartState needs this mutex when OnExit publishes Gone.
    lock.unlock();
    app->beginEnd(signal, true);
}

void GuiApp::beginEnd(int signal, bool fromSignal)
{
    // The first caller wins. A signal after Quit, or a second signal, returns here; otherwise
    // assigning to the still joinable ender_ would terminate the process.
    if (ending_.exchange(true))
        return;
    if (fromSignal)
        VLOG("Terminating application from OnExitHandler(%d)", signal);
    // Nothing may wait for a window from here on.
    prompt_->cancelAll();
    questions_->cancelAll();
    // Runs off the GUI thread so that windows keep responding while the session ends. A second,
    // detached thread makes the possibly slow shutdown call, and this one only waits for it with a
    // time limit.
    ender_ = std::thread([this] {
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        // Shared ownership keeps the mutex and condition variable alive for whichever of the two
        // threads finishes last.
        auto done = std::make_shared<Done>();
        SessionCore *core = core_.get();
        std::thread([core, done] {
            if (core != nullptr && !core->shutdown()) {
                // A session operation that did not give way: its volume was
                // taken off by force; the program ends without it.
                VLOG("ERROR: GuiApp - the session did not end; exiting without it");
                std::fflush(nullptr);
                std::_Exit(0);
            }
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(done->mutex);
        // The predicate covers a shutdown that finished before the wait began, when the
        // notification would already be past. On a timeout _Exit skips destructors and exit
        // handlers, which could block on the stuck session; it does not flush streams either,
        // hence the fflush.
        if (!done->cv.wait_for(lock, std::chrono::seconds(kEndSeconds), [&] { return done->done; })) {
            VLOG("ERROR: GuiApp - the session did not end within %d s; exiting without it", kEndSeconds);
            std::fflush(nullptr);
            std::_Exit(exitCode_);
        }
        lock.unlock();
        // wxWidgets windows belong to the GUI thread, so the rest is posted there. This is the
        // thread's last step, which keeps the join in OnExit short.
        CallAfter([this] { finish(); });
    });
}

// Runs on the GUI thread once the core has shut down. Destroy sends no close event, so the
// windows' closed callbacks do not run and the pointers are cleared by hand.
void GuiApp::finish()
{
    notices_->closeAll();
    if (about_ != nullptr) {
        about_->Destroy();
        about_ = nullptr;
    }
    if (preferences_ != nullptr) {
        preferences_->Destroy();
        preferences_ = nullptr;
    }
    // Only an icon that exists: a failed start has none.
    if (icon_ != nullptr) {
        icon_->RemoveIcon();
        icon_->Destroy();
        icon_ = nullptr;
    }
    // Destroyed after the about window, whose parent it is; the other order would delete that
    // child first and leave about_ dangling.
    if (hidden_ != nullptr) {
        hidden_->Destroy();
        hidden_ = nullptr;
    }
    ExitMainLoop();
}
