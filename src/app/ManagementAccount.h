// The management account: the account whose name the management channel's
// commands 4, 10, 11 and 21 use, and its password.
//
// The name comes from "management.cfg" in the application data folder, a
// line "1,NAME" (readSettingsFile). The file is ignored (and that logged)
// unless it is a regular file owned by this program's user that neither the
// group nor others may write: whoever could write it could point the channel
// at another account. The password comes only from the Secret Service (the
// entry of service "Vorrel" and the account's GUID), never from a file, the
// command line or a reply; it is never logged.
//
// Any thread; nothing is cached (the file is read at each use).
#pragma once

#include <string>

inline constexpr const char *kManagementFileName = "management.cfg";

// Reads lines "KEY,TOKEN" (a decimal key, a comma, one token without white
// space) up to the first empty line; the last line read gives the key and
// the value. True when a line was read; false (logged) when the file cannot
// be opened or holds no such line.
bool readSettingsFile(const std::string &path, int &key, std::string &value);
// The same over text already read.
bool parseSettingsText(const std::string &text, int &key, std::string &value);

class ManagementAccount {
public:
    // `folder`: the application data folder.
    explicit ManagementAccount(std::string folder);

    // The configured account name; empty (logged) when there is none or the
    // file is not trusted.
    std::string name() const;
    // The password of the account with this GUID; false without one.
    bool password(const std::string &guid, std::string &out) const;

private:
    std::string folder_;
};
