/*
 * Registers one DNS-SD service and keeps it registered from a background thread. start() makes the
 * first registration on the caller's thread and then gives the Impl to run(), which alternates
 * between serve(), dispatching until an error or a wake-up, and a paced new registration. stop()
 * takes the Impl out under the mutex, wakes the thread through the pipe and joins it before the
 * Impl is destroyed. The mutex guards just the pointer to the Impl; what lies inside needs no
 * lock, because one thread at a time uses it.
 */
#include "ZeroConf.h"

#include "Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dns_sd.h>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace devlink {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

struct ZeroConf::Impl {
    Impl(int p, std::string i, std::atomic<int> &count) : port(p), id(std::move(i)), registrations(count) {}

    // Runs only once the thread has been joined or was never started, so nothing polls these
    // descriptors any more. Deallocating the reference is what withdraws the service.
    ~Impl()
    {
        if (ref != nullptr)
            DNSServiceRefDeallocate(ref);
        for (int fd : wake)
            if (fd >= 0)
                ::close(fd);
    }

    // One DNSServiceRegister; on success `ref` holds the new service.
    DNSServiceErrorType registerService()
    {
        // Taken before the attempt, so a failed registration delays the next one just as a
        // successful one does.
        lastAttempt = Clock::now();
        // An error left over from the previous service would make serve() give up the new one
        // after its first dispatch.
        callbackError.store(0);
        TXTRecordRef txt;
        // The library provides the buffer; TXTRecordDeallocate frees it.
        TXTRecordCreate(&txt, 0, nullptr);
        // The length fits its one byte because start() refused longer ids.
        DNSServiceErrorType err = TXTRecordSetValue(&txt, kIdKey, uint8_t(id.size()), id.data());
        // The port goes in network byte order: 5000 (0x1388) is passed as the bytes 13 88.
        if (err == kDNSServiceErr_NoError)
            err = DNSServiceRegister(&ref, 0, 0, nullptr, kServiceType, "", nullptr, htons(uint16_t(port)),
                                     TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), &Impl::onRegistered,
                                     this);
        TXTRecordDeallocate(&txt);
        // A null reference tells run() to skip serve() and the destructor that there is nothing to
        // release.
        if (err != kDNSServiceErr_NoError)
            ref = nullptr;
        else
            registrations.fetch_add(1);
        return err;
    }

    // Called from within DNSServiceProcessResult, so it just records the error; releasing the
    // reference here would pull it from under that call. run() releases it after serve() has
    // returned.
    static void DNSSD_API onRegistered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode, const char *,
                                       const char *, const char *, void *context)
    {
        if (errorCode == kDNSServiceErr_NoError)
            return;
        VLOG("ERROR: callback returned %d\n", errorCode);
        static_cast<Impl *>(context)->callbackError.store(errorCode);
    }

    // Lets the library dispatch until it reports an error or stop() wakes us.
    void serve()
    {
        int fd = DNSServiceRefSockFD(ref);
        if (fd < 0) {
            VLOG("ERROR: ZeroConf: the service has no socket");
            return;
        }
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                VLOG("ERROR: ZeroConf: poll: %s", strerror(errno));
                return;
            }
            // The wake-up is checked first, so stop() wins even when the service's socket is ready
            // too.
            if (p[1].revents != 0)
                return;
            // A hang-up or error on the socket also sets revents and goes on to the process call,
            // which can then report it.
            if (p[0].revents == 0)
                continue;
            DNSServiceErrorType err = DNSServiceProcessResult(ref);
            if (err != kDNSServiceErr_NoError) {
                VLOG("ERROR: ZeroConf: DNSServiceProcessResult returned %d", err);
                return;
            }
            // The daemon going away shows only here: the process call above
            // still answered 0, and the old reference is dead for good.
            if (callbackError.load() != kDNSServiceErr_NoError)
                return;
        }
    }

    // Each pass serves a live reference until it fails, waits out the retry interval and registers
    // again. After a failed registration the reference is null and the pass starts with the wait.
    void run()
    {
        bool absent = false;
        for (;;) {
            if (ref != nullptr) {
                serve();
                DNSServiceRefDeallocate(ref);
                ref = nullptr;
            }
            // With the last attempt at 100 s, a failure at 103 s waits 2000 ms; one at 110 s gives
            // a negative wait, so poll gets 0 and registration follows at once. Even then poll
            // looks at the pipe, so a stop() is not missed.
            auto due = lastAttempt + std::chrono::seconds(kRetrySeconds);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            pollfd p{wake[0], POLLIN, 0};
            if (::poll(&p, 1, wait > 0 ? int(wait) : 0) > 0)
                return;
            DNSServiceErrorType err = registerService();
            if (err != kDNSServiceErr_NoError) {
                // Only the first failure of an outage is logged; `absent` stays set until a
                // registration succeeds.
                if (!absent)
                    VLOG("ERROR: ZeroConf: registering the service again failed (%d); retrying every %d s", err,
                         kRetrySeconds);
                absent = true;
            } else {
                if (absent)
                    VLOG("ZeroConf: the service is registered again");
                absent = false;
            }
        }
    }

    const int port;
    const std::string id;
    // Belongs to the ZeroConf object, whose destructor joins the thread first, so the reference
    // stays valid. The count carries on across stop() and start().
    std::atomic<int> &registrations;
    DNSServiceRef ref = nullptr;
    // Set by the library's callback; read by the thread after each dispatch.
    std::atomic<DNSServiceErrorType> callbackError{0};
    // Written by start() before the thread exists and by that thread afterwards, so it needs no
    // lock.
    Clock::time_point lastAttempt;
    // stop() writes one byte that nobody reads: the read end stays readable.
    int wake[2] = {-1, -1};
    std::thread thread;
};

// Defined here because the unique_ptr member needs the complete Impl, which the header only
// declares.
ZeroConf::ZeroConf() = default;

ZeroConf::~ZeroConf() { stop(); }

int ZeroConf::start(int port, const std::string &computerId)
{
    // Held through the whole registration, so two simultaneous starts cannot both register; stop()
    // and advertising() wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_ != nullptr)
        return 0;
    if (port <= 0 || port > 65535 || computerId.size() > kMaxIdBytes) {
        VLOG("ERROR: ZeroConf: cannot advertise port %d with an id of %zu bytes", port, computerId.size());
        return kDNSServiceErr_BadParam;
    }
    // The compatibility library otherwise prints a warning on every use.
    if (std::getenv("AVAHI_COMPAT_NOWARN") == nullptr)
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    // Stays local until everything has succeeded: each early return below destroys it, which
    // closes the pipe and withdraws a service already registered.
    auto impl = std::make_unique<Impl>(port, computerId, registrations_);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
        VLOG("ERROR: ZeroConf: pipe: %s", strerror(errno));
        return -1;
    }
    DNSServiceErrorType err = impl->registerService();
    if (err != kDNSServiceErr_NoError) {
        VLOG("ERROR: ZeroConf: DNSServiceRegister returned %d", err);
        return err;
    }
    try {
        // The thread keeps the raw pointer; moving the unique_ptr afterwards does not move the
        // Impl itself.
        impl->thread = std::thread(&Impl::run, impl.get());
    } catch (const std::system_error &) {
        VLOG("ERROR: launchZeroConfThread: Could not lanch the zeroConf thread");
        return -1;
    }
    impl_ = std::move(impl);
    return 0;
}

void ZeroConf::stop()
{
    std::unique_ptr<Impl> impl;
    {
        // Only the hand-over needs the lock. Joining outside it keeps other callers from waiting
        // for the thread, and of two simultaneous stops just one gets the Impl.
        std::lock_guard<std::mutex> lock(mutex_);
        impl = std::move(impl_);
    }
    if (impl == nullptr)
        return;
    char byte = 1;
    while (::write(impl->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Must finish before `impl` leaves scope: destroying a joinable std::thread terminates the
    // process.
    impl->thread.join();
}

bool ZeroConf::advertising() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_ != nullptr;
}

int launchZeroConfThread(int port, const std::string &computerId)
{
    // Lives until the process ends; its destructor at exit withdraws the
    // service.
    static ZeroConf advertisement;
    return advertisement.start(port, computerId);
}

} // namespace devlink
