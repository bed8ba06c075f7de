// The account passwords kept by the desktop's secret store: the freedesktop
// Secret Service on the session bus, through libsecret. An entry is named by
// the service "Vorrel" and the account's GUID; its secret is raw bytes.
//
// Without a session bus, or when no Secret Service answers on it, nothing is
// kept anywhere: get and delete answer not found and set fails. A secret is
// never written to a file of our own.
#pragma once

#include <string>

inline constexpr const char *kKeychainService = "Vorrel";
// A stored secret longer than this reads as not found.
inline constexpr size_t kMaxKeychainPasswordBytes = 512;

// True when an entry exists for the GUID and its secret is at most 512
// bytes; `password` is then exactly the secret, else it is left untouched.
bool getKeychainPassword(const std::string &guid, std::string &password);

// True when the entry was stored (an existing one is replaced).
bool setKeychainPassword(const std::string &guid, const std::string &password);

// True when an entry was found and deleted.
bool deleteKeychainPassword(const std::string &guid);

// A session bus is configured for this process (DBUS_SESSION_BUS_ADDRESS, or
// the socket $XDG_RUNTIME_DIR/bus). Without one the functions above do not
// try to reach the Secret Service (which could start a bus of its own).
bool hasSessionBus();
