// A session bus and a Secret Service of a test's own: dbus-daemon, then
// gnome-keyring-daemon unlocked with its own HOME. The bus's address is in
// this process's environment while the object lives (programs the test
// starts inherit it, or take address()).
#pragma once

#include <string>
#include <sys/types.h>

namespace testutil {

class SecretServiceBus {
public:
    // `home`: the keyring's HOME (an empty folder of the test's).
    explicit SecretServiceBus(const std::string &home);
    // The bus ends, and the keyring daemon with it.
    ~SecretServiceBus();
    SecretServiceBus(const SecretServiceBus &) = delete;
    SecretServiceBus &operator=(const SecretServiceBus &) = delete;

    // Stores `password` as the program's item for `guid` (secret-tool, the
    // password on standard input).
    bool store(const std::string &guid, const std::string &password);
    const std::string &address() const { return address_; }
    const std::string &error() const { return error_; }
    bool ok() const { return error_.empty(); }

    // The tools it needs are installed (scripts/install-deps).
    static bool available();

private:
    std::string home_, address_, error_;
    pid_t pid_ = -1;
};

} // namespace testutil
