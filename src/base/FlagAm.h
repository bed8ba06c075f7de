// Holds a flag set for the lifetime of a scope.
#pragma once

class FlagAm {
public:
    explicit FlagAm(bool *flag) : flag_(flag) { *flag_ = true; }
    ~FlagAm() { *flag_ = false; }

    FlagAm(const FlagAm &) = delete;
    FlagAm &operator=(const FlagAm &) = delete;

private:
    bool *flag_;
};
