// How a device on the local network finds this computer: one DNS-SD service
// of type "_kvrl._tcp." under the computer's default name, on every
// interface, in the default domains, whose port is the device-link server's
// and whose TXT record holds the one key "id" = this computer's id. A TXT
// string is at most 255 bytes and holds "id=" too, so an id may have at most
// 252 bytes. The device connects to that port.
//
// The service goes through the dns_sd interface (on Linux Avahi's
// compatibility library, which talks to avahi-daemon over the system D-Bus).
// start() registers on the caller's thread, so a daemon that is not there is
// reported at once (the library answers kDNSServiceErr_Unknown, -65537),
// and then hands the service to a thread of its own that keeps it
// registered: the thread waits on the service's socket and a wake-up pipe,
// lets the library dispatch its callbacks, and when the library reports an
// error (the daemon went away: the error reaches only the callback, the
// process call itself goes on answering 0) it drops the reference and
// registers afresh, at once, then every kRetrySeconds while the daemon is
// absent. No two registrations start closer than kRetrySeconds apart, so an
// error that repeats cannot spin.
//
// Thread use: start(), stop() and the accessors from any thread; the
// service reference belongs to the caller until start() hands it over, then
// to the advertisement thread alone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace devlink {

class ZeroConf {
public:
    static constexpr const char *kServiceType = "_kvrl._tcp.";
    static constexpr const char *kIdKey = "id";
    // A TXT string's length is one byte, and it carries "id=" before the id.
    static constexpr size_t kMaxIdBytes = 255 - 3;
    static constexpr int kRetrySeconds = 5;

    ZeroConf();
    // Stops the advertisement: the service is withdrawn.
    ~ZeroConf();
    ZeroConf(const ZeroConf &) = delete;
    ZeroConf &operator=(const ZeroConf &) = delete;

    // Advertises `port` with `computerId`. 0 when the service was handed to
    // the daemon and the advertisement thread runs, or when this object
    // already advertises (the second start registers nothing). Otherwise the
    // library's error code (kDNSServiceErr_BadParam for a port outside
    // 1..65535 or an id over kMaxIdBytes), or -1 when the thread could not be
    // made; nothing keeps running then and a later start may try again.
    int start(int port, const std::string &computerId);

    // Ends the advertisement thread and withdraws the service (idempotent).
    void stop();

    // True from a successful start() until stop().
    bool advertising() const;
    // Calls of DNSServiceRegister the library accepted, the first included.
    int registrations() const { return registrations_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
    std::atomic<int> registrations_{0};
};

// The process's one advertisement: start() on an object that lives until the
// process ends. Returns start()'s result; a second call while it advertises
// registers nothing and returns 0. Sets AVAHI_COMPAT_NOWARN=1 (when unset)
// before the library's first use, so call it before other threads read the
// environment.
int launchZeroConfThread(int port, const std::string &computerId);

} // namespace devlink
