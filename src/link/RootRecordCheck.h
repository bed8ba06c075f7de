// Whether a password fits an account: the key derived from the password and
// the repository's salt must open the root directory's stored record. Used by
// this computer to check a login against its local copy, and by the device
// side to check what the computer handed out.
#pragma once

#include <cstdint>
#include <string>

class SyncIF;

namespace devlink {

// The record as the store keeps it (128 bytes) and the 16-byte salt.
bool passwordFitsRootRecord(const std::string &password, const uint8_t *salt16, const uint8_t *record,
                            uint32_t length);
// Reads salt and root record from the store and checks them.
bool passwordFitsStore(const std::string &password, SyncIF &store);

} // namespace devlink
