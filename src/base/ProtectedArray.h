// Typed view over fixed-size records inside a mapping (see MmapRW). Every index
// is tested against the bounds the owner set; an index out of range is logged
// and answered with a zeroed scratch record outside the file, so neither a read
// nor a write through it can reach past the mapping.
//
// The owner sets base, bounds and scratch record, and sets base and upper bound
// again after every successful MmapRW::grow, since the mapping may move.
#pragma once

#include "Log.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

template <typename T>
class ProtectedArray {
    static_assert(std::is_trivially_copyable_v<T>, "records are raw bytes of a mapped file");

public:
    ProtectedArray() = default;
    ProtectedArray(size_t lowerBound, size_t upperBound, T *scratch, T *base)
        : lwrBound_(lowerBound), numEntries_(upperBound), scratch_(scratch), base_(base)
    {
    }

    void set(size_t lowerBound, size_t upperBound, T *scratch, T *base)
    {
        lwrBound_ = lowerBound;
        numEntries_ = upperBound;
        scratch_ = scratch;
        base_ = base;
    }
    void setBounds(size_t lowerBound, size_t upperBound)
    {
        lwrBound_ = lowerBound;
        numEntries_ = upperBound;
    }
    void setBase(T *base) { base_ = base; }
    void setScratch(T *scratch) { scratch_ = scratch; }

    size_t lowerBound() const { return lwrBound_; }
    // Exclusive.
    size_t upperBound() const { return numEntries_; }
    T *base() const { return base_; }
    bool inBounds(size_t index) const { return index >= lwrBound_ && index < numEntries_ && base_; }

    T &operator[](size_t index) const
    {
        if (inBounds(index))
            return base_[index];
        VLOG("ERROR: ERROR: out of bounds array reference: lwrBound = %lu, numEntries = %lu, index = %lu\n",
             (unsigned long)lwrBound_, (unsigned long)numEntries_, (unsigned long)index);
        T *blank = scratch_ ? scratch_ : &fallbackScratch();
        std::memset(static_cast<void *>(blank), 0, sizeof(T));
        return *blank;
    }

private:
    // Used only when an owner forgot to provide its scratch record.
    static T &fallbackScratch()
    {
        thread_local T record;
        return record;
    }

    size_t lwrBound_ = 0;
    size_t numEntries_ = 0;
    T *scratch_ = nullptr;
    T *base_ = nullptr;
};
