// Starting the program at login: an XDG autostart entry
// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/org.vorrel.Vorrel.desktop whose
// Exec line runs the installed program. An entry in that folder counts as
// this program's when its Exec line names the program's path, compared
// case-insensitively, whatever the entry's file name.
#pragma once

#include <string>

// The autostart folder; empty when no home is known.
std::string getAutostartFolder();

// on: when no entry names the program, writes ours; off: removes the first
// entry (in file-name order) that names it. 0 on success (nothing to do
// included), else an errno value.
int setLoginItem(bool on);

// The same for a given program path (the installed one, or a test's).
int setLoginItemFor(const std::string &programPath, bool on);

// The file name of the first entry that names the program; empty when none.
std::string findLoginItemFor(const std::string &programPath);
