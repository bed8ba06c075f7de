// The accounts known on this computer: each account's name, the GUID of its
// repository and whether this computer holds the account's key token (the
// newest copy). Also the active account (logged in or being logged in) and
// the account added last and not yet confirmed by a first login; neither is
// persisted.
//
// The account list mirrors "usr.cfg": every change (add, remove, key token)
// is written at once. Names and GUIDs come from the mobile device and become
// folder names, so every operation refuses a name or GUID that fails the
// checks of AccountNames.h; such a value never reaches the map or the file.
//
// GUIDs are compared without regard to case: an upper-case copy of a known
// GUID names the same account.
//
// When "usr.cfg" exists but cannot be read, loadError() says why, the list
// is empty, and nothing writes the file (every save answers false), so the
// accounts in it are never lost to an overwrite. A change whose save failed
// is taken back: the list always mirrors the file.
//
// No lock of its own: the application's lock (AppSettings) covers every use
// and the write that follows a change.
#pragma once

#include "DesktopUtils.h"

#include <list>
#include <string>

class UsrProfiles {
public:
    // Loads "usr.cfg".
    UsrProfiles();
    // Writes "usr.cfg".
    ~UsrProfiles();
    UsrProfiles(const UsrProfiles &) = delete;
    UsrProfiles &operator=(const UsrProfiles &) = delete;

    // Loads the accounts again, replacing the map.
    void reload();
    // False when the file could not be written (or was not readable).
    bool save();
    // Why "usr.cfg" could not be read at the last load; empty when it was
    // read or is missing.
    const std::string &loadError() const { return loadError_; }

    size_t getUserCount() const { return accounts_.size(); }
    // Clears the list, then every name in name order; true.
    bool getUserList(std::list<std::string> &names) const;

    // Only for an unknown, valid name and a valid GUID: stores (GUID, no key
    // token), makes it the new user, saves; true. A known name keeps its GUID.
    // False, and nothing changes, when the save failed.
    bool addUser(const std::string &name, const std::string &guid);
    // Only when the name is known with that GUID: erases it, clears the new
    // user (whichever account it named), saves; true. False, and nothing
    // changes, when the save failed.
    bool removeUser(const std::string &name, const std::string &guid);
    // `from` becomes `to` with its GUID and key token, in one save; only for
    // a known `from` and an unknown, valid `to`. The active and the new user
    // follow the name. False, and nothing changes, otherwise or when the
    // save failed.
    bool renameUser(const std::string &from, const std::string &to);
    bool hasUser(const std::string &name) const;
    // `guid` is untouched when the name is unknown.
    bool getGuid(const std::string &name, std::string &guid) const;
    // The first account in name order with that GUID.
    bool getUserForGuid(const std::string &guid, std::string &name) const;

    // An empty name makes no account active; a name that is not a valid
    // account name is refused (false, nothing changes).
    bool setActiveUser(const std::string &name);
    bool getActiveUser(std::string &name) const;

    bool isNewUser(const std::string &name) const { return !newUser_.empty() && name == newUser_; }
    void clearNewUser() { newUser_.clear(); }

    // The account's flag, provided the name is known with that GUID.
    bool isKeyTokenSet(const std::string &name, const std::string &guid) const;
    // The account's flag; false for an unknown name.
    bool hasKeyToken(const std::string &name) const;
    // Only when the name is known with that GUID: stores the flag, saves;
    // true. False, and nothing changes, when the save failed.
    bool setKeyToken(const std::string &name, const std::string &guid, bool flag);
    size_t countKeyTokens() const;
    bool getFirstKeyTokenUser(std::string &name) const;

    const UsrProfilesMap &accounts() const { return accounts_; }

private:
    bool knownWith(const std::string &name, const std::string &guid) const;

    std::string activeUser_;
    std::string newUser_;
    UsrProfilesMap accounts_;
    std::string loadError_;
};
