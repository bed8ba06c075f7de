// Recency order of keys: a list with the most recently used key at the front
// and the least recently used at the back, plus an ordered map from key to its
// list node for lookup and removal. A key is at most once in the track.
// Also serves as an ordered set with fast removal. No locking inside.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>

template <typename K>
class LRUTrack {
public:
    using List = std::list<K>;
    using const_iterator = typename List::const_iterator;

    // Puts an absent key at the front; a key already present keeps its place.
    void add(const K &key)
    {
        if (index_.count(key))
            return;
        order_.push_front(key);
        index_.emplace(key, order_.begin());
    }

    // Moves a present key to the front; an absent key is ignored.
    void touch(const K &key)
    {
        auto it = index_.find(key);
        if (it == index_.end())
            return;
        order_.splice(order_.begin(), order_, it->second);
        it->second = order_.begin();
    }

    // False when absent; else copies the key into `out` (when given) and drops it.
    bool remove(const K &key, K *out = nullptr)
    {
        auto it = index_.find(key);
        if (it == index_.end())
            return false;
        if (out)
            *out = *it->second;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }

    // Removes and returns the least recently used key. The track must not be
    // empty: callers test empty() first.
    K popLRU()
    {
        K key = order_.back();
        index_.erase(key);
        order_.pop_back();
        return key;
    }

    // Appends each key of [first, last) that is not yet present at the back, in
    // range order; keys already present keep their places.
    template <typename It>
    void addAllBack(It first, It last)
    {
        for (; first != last; ++first) {
            const K &key = *first;
            if (index_.count(key))
                continue;
            order_.push_back(key);
            index_.emplace(key, std::prev(order_.end()));
        }
    }

    void clear()
    {
        order_.clear();
        index_.clear();
    }

    bool contains(const K &key) const { return index_.count(key) != 0; }
    // The stored key equal to `key` (it may carry more than the compared
    // fields), or null.
    const K *find(const K &key) const
    {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &*it->second;
    }
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }
    // Front (most recent) to back (least recent).
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

private:
    List order_;
    std::map<K, typename List::iterator> index_;
};
