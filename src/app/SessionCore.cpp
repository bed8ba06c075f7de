#include "SessionCore.h"

#include "AppPaths.h"
#include "AppSettings.h"
#include "HostAccess.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "RootRecordCheck.h"
#include "SessionStatus.h"
#include "SyncCallAm.h"

#include <atomic>

namespace {
std::atomic<SessionCore *> gCore{nullptr};
}

SessionCore::SessionCore(AppSettings &settings, std::function<void(const std::string &)> print,
                         std::function<std::optional<std::string>(const std::string &)> password)
    : settings_(settings), print_(std::move(print)), password_(std::move(password)), server_(&host_, &served_)
{
    gCore = this;
    setHostAccessSettings(&settings_);
    initHostAccess(&host_);
    host_.restoreAccountFnPtr = restoreAccountSlot;
    host_.connectBackFnPtr = connectBackSlot;
    host_.connectIsCompleteFnPtr = connectIsCompleteSlot;
    settings_.setPostSyncWork([this] { postSyncWork(); });
    server_.onRequest = [this](const std::string &line) { print_("request " + line); };
}

SessionCore::~SessionCore()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    closeStore();
    settings_.setPostSyncWork(nullptr);
    setHostAccessSettings(nullptr);
    gCore = nullptr;
}

int SessionCore::bind(const std::string &address, int port, std::string &error)
{
    int p = server_.bind(address, port);
    if (p < 0)
        error = server_.bindError();
    return p;
}

void SessionCore::run() { server_.run(); }

void SessionCore::stop() { server_.stop(); }

void SessionCore::restoreAccountSlot(const char *account, const char *)
{
    if (SessionCore *core = gCore.load())
        core->startLogin(account);
}

void SessionCore::connectBackSlot()
{
    SessionCore *core = gCore.load();
    devlink::RecordInfo info;
    if (core != nullptr && core->server_.recordInfo(info))
        core->startLogin(info.account);
}

void SessionCore::connectIsCompleteSlot(int status)
{
    SessionCore *core = gCore.load();
    if (core == nullptr || status == 0)
        return;
    std::string account;
    {
        SyncCallAm lock(core->settings_.mutex());
        core->settings_.usrProfiles().getActiveUser(account);
    }
    core->print_("transfer " + (account.empty() ? std::string("-") : account) + " failed");
    core->server_.removeRecord();
}

void SessionCore::startLogin(const std::string &account)
{
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.emplace_back([this, account] { login(account); });
}

void SessionCore::login(const std::string &account)
{
    std::lock_guard<std::mutex> session(sessionMutex_);
    std::string guid;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getGuid(account, guid)) {
            VLOG("ERROR: SessionCore::login - there's no account for %s", account.c_str());
            print_("login " + account + " failed");
            return;
        }
    }
    std::optional<std::string> password = password_ ? password_(account) : std::nullopt;
    if (!password) {
        print_("login " + account + " cancelled");
        server_.setAuthStatus(guid, devlink::SYNCIF_AUTH_CANCELLED);
        return;
    }
    std::lock_guard<std::mutex> storeLock(storeMutex_);
    if (!store_) {
        const std::string path = getRepositoryPath(guid);
        clientFS_ = std::make_unique<LocalClientFS>(path.c_str());
        store_ = std::make_unique<LocalSyncIF>(clientFS_.get());
        if (path.empty() || !store_->isUsable()) {
            store_.reset();
            clientFS_.reset();
            print_("login " + account + " failed");
            server_.setAuthStatus(guid, devlink::SYNCIF_AUTH_CANCELLED);
            return;
        }
    }
    if (!devlink::passwordFitsStore(*password, *store_)) {
        print_("login " + account + " wrong-password");
        server_.setAuthStatus(guid, devlink::SYNCIF_AUTH_CANCELLED);
        return;
    }
    {
        SyncCallAm lock(settings_.mutex());
        settings_.usrProfiles().setActiveUser(account);
    }
    served_.set(store_.get());
    server_.passwordChecked(guid);
    print_("login " + account + " ok");
}

void SessionCore::postSyncWork()
{
    std::string account;
    bool holdsToken = true;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getActiveUser(account) || account.empty()) {
            VLOG("ERROR: SessionCore::postSyncWork - could not retrieve active usr");
            return;
        }
        holdsToken = settings_.usrProfiles().hasKeyToken(account);
    }
    print_("transfer " + account + " ok");
    if (holdsToken)
        return;
    // The device took the newest copy: close the account here.
    closeStore();
    SyncCallAm lock(settings_.mutex());
    settings_.setPreference(7, "");
    settings_.usrProfiles().setActiveUser("");
}

void SessionCore::closeStore()
{
    served_.set(nullptr);
    std::lock_guard<std::mutex> lock(storeMutex_);
    store_.reset();
    clientFS_.reset();
}
