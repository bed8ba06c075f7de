// Bounded map with least-recently-used eviction: an ordered map of at most N
// entries and an LRUTrack over the same keys. Values that leave the map
// (evicted, replaced, removed) are handed back to the caller, who owns them:
// set `out` to a null value before a call and dispose of it when it comes back set.
// No locking inside.
#pragma once

#include "LRUTrack.h"

#include <cstddef>
#include <map>

template <typename K, typename V, size_t N>
class TLBMap {
    static_assert(N > 0, "a TLBMap holds at least one entry");

public:
    // On a hit copies the value out and makes the key the most recent.
    bool find(const K &key, V &value)
    {
        auto it = map_.find(key);
        if (it == map_.end())
            return false;
        value = it->second;
        track_.touch(key);
        return true;
    }

    // Maps key to value. A new key first evicts the least recently used entry
    // when N are held (its value comes back in `out`) and then goes to the
    // front; a key already held hands back its old value in `out` and is
    // touched. False only when an eviction was due and found nothing.
    bool map(const K &key, const V &value, V &out)
    {
        bool result = true;
        auto it = map_.find(key);
        if (it == map_.end()) {
            if (map_.size() >= N)
                result = popLRU(out);
            track_.add(key);
            map_.emplace(key, value);
        } else {
            out = it->second;
            it->second = value;
            track_.touch(key);
        }
        return result;
    }

    // False on a miss; on a hit hands the value back in `out` and drops the key.
    bool remove(const K &key, V &out)
    {
        auto it = map_.find(key);
        if (it == map_.end())
            return false;
        out = it->second;
        map_.erase(it);
        track_.remove(key);
        return true;
    }

    // False when empty (`out` untouched); else evicts the least recently used
    // entry and hands its value back in `out`.
    bool popLRU(V &out)
    {
        if (track_.empty())
            return false;
        K key = track_.popLRU();
        auto it = map_.find(key);
        if (it != map_.end()) {
            out = it->second;
            map_.erase(it);
        }
        return true;
    }

    void clear()
    {
        map_.clear();
        track_.clear();
    }

    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(const K &key) const { return map_.count(key) != 0; }
    static constexpr size_t capacity() { return N; }
    // Keys from most to least recently used.
    const LRUTrack<K> &recency() const { return track_; }
    // All entries in key order (for flushing every cached value).
    const std::map<K, V> &entries() const { return map_; }

private:
    std::map<K, V> map_;
    LRUTrack<K> track_;
};
