/*
 * Keeps the account list in memory as a map from name to a pair of GUID and key-token flag, and
 * writes the whole map out after a change. Adding, renaming, removing and setting a flag share one
 * pattern: check the arguments, change the map, call save(), and put the old entry back if that
 * fails. The active and new user names live beside the map and are adjusted only once a save has
 * succeeded or through their own setters. A failed load leaves loadError_ set, which blocks saving
 * until a later reload() succeeds.
 */
#include "UsrProfiles.h"

#include "AccountNames.h"
#include "Log.h"

#include <cerrno>

UsrProfiles::UsrProfiles()
{
    reload();
}

UsrProfiles::~UsrProfiles()
{
    if (loadError_.empty())
        saveUsrProfiles(accounts_);
}

void UsrProfiles::reload()
{
    std::string error;
    int err = getUsrProfiles(accounts_, &error);
    // A missing file (ENOENT) counts as an empty list, not an error, so the first addUser can
    // create it.
    loadError_ = err == 0 || err == ENOENT ? std::string() : error;
}

bool UsrProfiles::save()
{
    // What could not be read is never written over with what little was.
    if (!loadError_.empty()) {
        VLOG("ERROR: saveUsrProfiles: not written, as it could not be read (%s)", loadError_.c_str());
        return false;
    }
    return saveUsrProfiles(accounts_);
}

bool UsrProfiles::getUserList(std::list<std::string> &names) const
{
    names.clear();
    for (const auto &entry : accounts_)
        names.push_back(entry.first);
    return true;
}

bool UsrProfiles::knownWith(const std::string &name, const std::string &guid) const
{
    auto it = accounts_.find(name);
    // Tests name and GUID together, so a known name paired with a different GUID is refused just
    // like an unknown name.
    return it != accounts_.end() && sameGuid(it->second.first, guid);
}

bool UsrProfiles::addUser(const std::string &name, const std::string &guid)
{
    if (!isValidAccountName(name) || !isValidGuid(guid) || accounts_.count(name) != 0)
        return false;
    // save() writes accounts_ itself, so the entry has to be in the map before the call and is
    // erased again on failure.
    accounts_[name] = {guid, false};
    if (!save()) {
        accounts_.erase(name);
        return false;
    }
    newUser_ = name;
    return true;
}

bool UsrProfiles::renameUser(const std::string &from, const std::string &to)
{
    auto it = accounts_.find(from);
    if (it == accounts_.end() || !isValidAccountName(to) || accounts_.count(to) != 0)
        return false;
    // Copied, not referenced: the erase below invalidates `it`, and both the new entry and the
    // rollback need the value.
    const auto entry = it->second;
    accounts_.erase(it);
    accounts_[to] = entry;
    if (!save()) {
        accounts_.erase(to);
        accounts_[from] = entry;
        return false;
    }
    if (activeUser_ == from)
        activeUser_ = to;
    if (newUser_ == from)
        newUser_ = to;
    return true;
}

bool UsrProfiles::removeUser(const std::string &name, const std::string &guid)
{
    if (!knownWith(name, guid))
        return false;
    // knownWith has just found the name, so find() cannot return end() here. The copy holds key
    // and value, ready for insert() if the save fails.
    auto kept = *accounts_.find(name);
    accounts_.erase(name);
    if (!save()) {
        accounts_.insert(kept);
        return false;
    }
    newUser_.clear();
    return true;
}

bool UsrProfiles::hasUser(const std::string &name) const
{
    return accounts_.count(name) != 0;
}

bool UsrProfiles::getGuid(const std::string &name, std::string &guid) const
{
    auto it = accounts_.find(name);
    if (it == accounts_.end())
        return false;
    guid = it->second.first;
    return true;
}

bool UsrProfiles::getUserForGuid(const std::string &guid, std::string &name) const
{
    if (!isValidGuid(guid))
        return false;
    for (const auto &[n, entry] : accounts_) {
        if (sameGuid(entry.first, guid)) {
            name = n;
            return true;
        }
    }
    return false;
}

bool UsrProfiles::setActiveUser(const std::string &name)
{
    // Checks only the form of the name; it need not be in accounts_.
    if (!name.empty() && !isValidAccountName(name))
        return false;
    activeUser_ = name;
    return true;
}

bool UsrProfiles::getActiveUser(std::string &name) const
{
    if (activeUser_.empty())
        return false;
    name = activeUser_;
    return true;
}

bool UsrProfiles::isKeyTokenSet(const std::string &name, const std::string &guid) const
{
    // The order matters: at() throws for an unknown name, and knownWith rules that out first.
    return knownWith(name, guid) && accounts_.at(name).second;
}

bool UsrProfiles::hasKeyToken(const std::string &name) const
{
    auto it = accounts_.find(name);
    return it != accounts_.end() && it->second.second;
}

bool UsrProfiles::setKeyToken(const std::string &name, const std::string &guid, bool flag)
{
    if (!knownWith(name, guid))
        return false;
    bool old = accounts_[name].second;
    accounts_[name].second = flag;
    if (!save()) {
        accounts_[name].second = old;
        return false;
    }
    return true;
}

size_t UsrProfiles::countKeyTokens() const
{
    size_t n = 0;
    for (const auto &entry : accounts_)
        if (entry.second.second)
            n++;
    return n;
}

bool UsrProfiles::getFirstKeyTokenUser(std::string &name) const
{
    for (const auto &[n, entry] : accounts_) {
        // Here `entry` is the GUID and flag pair, so `second` is the key-token flag.
        if (entry.second) {
            name = n;
            return true;
        }
    }
    return false;
}
