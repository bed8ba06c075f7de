// The headless session core: the device link server, the served store and
// the logins that device requests start, without any window toolkit. The
// desktop program wraps it; vorreld runs it alone.
//
// A login checks the account password against the account's local copy
// before the device is told anything: the password comes from a provider
// (vorreld: the first line of a file; none: the login is cancelled). Events
// are reported as lines through `print`.
//
// One instance per process (the host-access table's slots are plain
// functions).
#pragma once

#include "HostAccessUtils.h"
#include "LinkServer.h"
#include "ServedStore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class AppSettings;
class LocalClientFS;
class LocalSyncIF;

class SessionCore {
public:
    // `password`: the password for an account, or nothing (cancelled).
    SessionCore(AppSettings &settings, std::function<void(const std::string &)> print,
                std::function<std::optional<std::string>(const std::string &account)> password);
    ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    // Binds the listener; the port, or -1 with `error`.
    int bind(const std::string &address, int port, std::string &error);
    // Serves until stop(); then closes what is open.
    void run();
    void stop();

    devlink::LinkServer &server() { return server_; }

private:
    static void restoreAccountSlot(const char *account, const char *device);
    static void connectBackSlot();
    static void connectIsCompleteSlot(int status);
    void startLogin(const std::string &account);
    void login(const std::string &account);
    void postSyncWork();
    void closeStore();

    AppSettings &settings_;
    std::function<void(const std::string &)> print_;
    std::function<std::optional<std::string>(const std::string &)> password_;
    HostAccessUtils host_{};
    ServedStore served_;
    devlink::LinkServer server_;
    std::mutex sessionMutex_; // one session operation at a time
    std::mutex storeMutex_;
    std::unique_ptr<LocalClientFS> clientFS_;
    std::unique_ptr<LocalSyncIF> store_;
    std::string transferAccount_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};
