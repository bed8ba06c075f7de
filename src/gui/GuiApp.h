// The desktop program: the session core (SessionCore, as vorreld runs it)
// with a status-bar icon and menu, the login window, notices and questions.
//
// Start-up, in order: the data folder (made with its missing parents on a
// first run, mode 0700) and its log; the first run's preferences and welcome
// page; a missing computer id made (notice 4) before the core, which reads
// it; the core bound to its port (else notice 5); the DNS-SD advertisement
// (else notice 21); with --management, the management channel
// (ManagementService, as vorreld runs it; its port printed as "management
// port P"; else notice 5); the icon; the start-up login. A start that fails shows
// its notice and ends with status 255 (-1) once it is dismissed or a stop
// signal comes; it never touches the icon, which does not exist yet.
//
// Threads: windows live on the GUI thread, which never takes the session
// lock and never waits for a session operation: the menu's Logout, account
// switch and Remove are posted to the core's session thread, which asks for
// passwords (LoginPrompt) and questions (Questions) and raises notices
// (Notices) through WindowAsker, all posted to the GUI thread. The menu is
// built from the core's state snapshot; the core's event lines (printed on
// standard output as vorreld prints them) raise the notices of login and
// sync outcomes.
//
// The end (Quit, or a stop signal taken by StopSignals' thread): the login
// window closes as Cancel, an open question is answered No, then the core
// ends the session on a thread of its own without questions (open files are
// unmounted by force). When that takes longer than kEndSeconds the program
// exits without it. Then the icon is removed and the program exits with 0.
#pragma once

#include "DataFolderLock.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <wx/app.h>

class AboutWindow;
class PreferencesWindow;
class AppSettings;
class LoginPrompt;
class ManagementService;
class Notices;
class Questions;
class SessionCore;
class TaskbarIcon;
class VirtualBoxLaunch;
class WindowAsker;
class wxCommandEvent;
class wxFrame;
class wxMenu;

class GuiApp : public wxApp {
public:
    static constexpr int kEndSeconds = 20;
    static constexpr int kStartFailedStatus = 255;
    // Exit status of a start refused before any window (data folder in use by
    // another instance, settings that cannot be read): 1, else 0.
    static int refusedStartStatus();

    struct Options {
        std::string listen;  // empty: every address
        int port = 32896;    // 0: any free port
        bool dnssd = true;
        bool nfs = false;
        int management = -1; // the management channel's port; -1: none, 0: any free port
    };
    // "vorrel [--port N] [--listen ADDR] [--no-dnssd] [--nfs] [--management
    // PORT]"; false with `error` for anything else.
    static bool parseArguments(int argc, char **argv, Options &options, std::string &error);

    explicit GuiApp(Options options);
    ~GuiApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

    // The stop-signal thread: the end as after Quit, logged as
    // "Terminating application from OnExitHandler(N)". Waits for the
    // start-up to finish first.
    static void stopSignal(int signal);

private:
    void configureFirstRun();
    void failStart(int notice);
    void onCoreLine(const std::string &line);
    void showAppNotice(int code, const std::string &caption = "");
    wxMenu *makeMenu();
    void onMenu(wxCommandEvent &event);
    void chooseAccount(int id);
    void openPreferences();
    std::vector<std::string> accountNames();
    void quit();
    void beginEnd(int signal, bool fromSignal);
    void finish();
    std::string activeAccount();

    Options options_;
    int exitCode_ = 0;
    DataFolderLock folderLock_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<Notices> notices_;
    std::unique_ptr<Questions> questions_;
    std::unique_ptr<LoginPrompt> prompt_;
    std::unique_ptr<WindowAsker> asker_;
    std::unique_ptr<SessionCore> core_;
    // Reads the core: declared after it, so it ends first.
    std::unique_ptr<ManagementService> management_;
    std::unique_ptr<VirtualBoxLaunch> vbox_;
    wxFrame *hidden_ = nullptr;
    TaskbarIcon *icon_ = nullptr;
    AboutWindow *about_ = nullptr;
    PreferencesWindow *preferences_ = nullptr;
    std::map<int, std::string> accountItems_;

    // The sync's progress as the core's lines tell it.
    std::mutex stateMutex_;
    float progress_ = -1;

    std::atomic<bool> ending_{false};
    std::thread ender_;
};
