// Starting the program at login: an XDG autostart entry
// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/org.vorrel.Vorrel.desktop whose
// Exec line runs the installed program. An entry in that folder is this
// program's when the program its Exec line starts (the first argument,
// unquoted, or the one after "env") is the program's path, compared whole
// and case-insensitively, whatever the entry's file name: another program
// whose path merely contains ours is not ours. An entry with Hidden=true is
// switched off. A path holding "%" is written as `env "...%%..."`, the one
// form GLib loads.
#pragma once

#include <string>

// The autostart folder; empty when no home is known.
std::string getAutostartFolder();

// on: when no entry starts the program, writes ours; a hidden one of ours
// loses its Hidden line instead. off: removes every entry that starts it.
// 0 on success (nothing to do included), else an errno value.
int setLoginItem(bool on);

// The same for a given program path (the installed one, or a test's).
int setLoginItemFor(const std::string &programPath, bool on);

// The file name of the first entry (in file-name order) that starts the
// program and is not hidden; empty when none.
std::string findLoginItemFor(const std::string &programPath);
