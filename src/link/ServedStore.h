// The store the device link serves at the moment: none before a login, the
// account's local store after it, the mounted file system's store after a
// mount. The account controller swaps it from its own thread while the
// server thread runs store calls on it.
//
// The server thread takes a Use for each store call and keeps it until the
// call's reply is built; the store it names stays alive that long. set()
// installs the next store (null to withdraw) at once, so calls that begin
// later see it, and returns only when no call begun on an earlier store is
// still running: after set(nullptr) returns, the previous store may be
// closed. Never call set() on a thread that holds a Use (it would wait for
// itself).
#pragma once

#include "SyncIF.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ServedStore {
public:
    class Use {
    public:
        Use(Use &&other) noexcept : owner_(other.owner_), store_(other.store_), generation_(other.generation_)
        {
            other.owner_ = nullptr;
        }
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        Use &operator=(Use &&) = delete;
        ~Use();

        SyncIF *get() const { return store_; }

    private:
        friend class ServedStore;
        Use(ServedStore *owner, SyncIF *store, uint64_t generation)
            : owner_(owner), store_(store), generation_(generation)
        {
        }
        ServedStore *owner_;
        SyncIF *store_;
        uint64_t generation_;
    };

    ServedStore() = default;
    ServedStore(const ServedStore &) = delete;
    ServedStore &operator=(const ServedStore &) = delete;

    // Any thread except one holding a Use.
    void set(SyncIF *store);
    // The server thread, once per store call.
    Use use();
    // Whether a store is served now (a snapshot).
    bool present();

private:
    void release(uint64_t generation);

    std::mutex setters_; // one swap at a time
    std::mutex mutex_;
    std::condition_variable drained_;
    SyncIF *store_ = nullptr;
    uint64_t generation_ = 0;
    // Calls running per generation parity: a swap waits for the previous
    // generation only, and swaps are serialised, so two slots suffice.
    int running_[2] = {0, 0};
};
