// Puts the mount path of an account's volume into the VirtualBox files on it
// while a session runs, and the placeholder "VORREL_MNT_PATH" back before the
// volume is unmounted, so that the files stored in the repository never hold
// a real mount path.
//
// Files touched, all inside the VirtualBox home (mount path + "/Virtualbox"):
// "VirtualBox.xml"; for each machine folder E, "E/E.vbox"; and every "*.sav"
// in "E/Snapshots" (rewritten by SharedFoldersVBoxSav). Saved states come
// first, then the text files; without VirtualBox.xml no text file is touched.
// Text files are rewritten line by line; a last line without "\n" gains one.
// In text files the mount path is written as an XML attribute value (& < > "
// as entities), and searched for in that form when it is taken out again.
//
// Safety: the volume comes from another computer, so nothing on it is
// trusted: no symbolic link is followed (the home, machine folders,
// Snapshots folders and files are opened relative to their folder without
// following links), so nothing outside the VirtualBox home is read or
// written. A text file's previous content is first kept as name + ".orig",
// then the file is replaced by its rewritten copy; both through the one
// atomic replacement (AtomicFile.h), so the original stays in place, whole,
// until the new file replaces it in one rename. Temporaries that a killed
// rewrite left beside a text file are removed before it is rewritten.
//
// No state is kept between calls; callers run one rewrite of a home at a time.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

constexpr char kMountPathPlaceholder[] = "VORREL_MNT_PATH";
constexpr char kVBoxHomeFolder[] = "Virtualbox";

using VBoxFileList = std::list<std::pair<std::string, std::string>>;

// What one pass over a home did.
struct VBoxPatchReport {
    bool homeOpened = false;
    bool settingsFound = false; // VirtualBox.xml was there
    int rewritten = 0;          // files replaced by a rewritten copy
    int unchanged = 0;          // saved states with nothing to do
    std::vector<std::string> errors; // one line per file that failed (left as it was)
};

// The whole rewrite over one VirtualBox home: saved states, then text files.
// `find` and `replace` are plain paths; text files get them XML-escaped.
VBoxPatchReport patchVBoxHome(const std::string &vboxHome, const std::string &find, const std::string &replace);

// Placeholder -> mount path, and back. The mount path is the account's mount
// point; its "Virtualbox" folder must be a real folder, not a link.
VBoxPatchReport patchVBoxFilesForMount(const std::string &mountPath);
VBoxPatchReport patchVBoxFilesForUnmount(const std::string &mountPath);

// Fills `files` with (Snapshots folder, name) of every saved state; false
// when the VirtualBox home cannot be opened.
bool getVboxSavFiles(const std::string &mountPoint, VBoxFileList &files);
// Fills `files` with (folder, name) of VirtualBox.xml and each machine's
// ".vbox" file; true only when VirtualBox.xml was found (else the list is empty).
bool getVBoxSettingsFiles(const std::string &mountPoint, VBoxFileList &files);

// Rewrites one text file in `folder` (opened the ordinary way; the file
// itself is not followed when it is a link). False, logged, when it failed;
// the file is then as it was.
bool searchAndReplace(const std::string &folder, const std::string &name, const std::string &find,
                      const std::string &replace);

// `out` := `line` with every occurrence of `find` replaced; the inserted text
// is never searched again.
void replaceAllInLine(const std::string &line, std::string &out, const std::string &find, const std::string &replace);
// The rewritten content of a whole text file: each line (ending at "\n", a
// "\r" stays in it) through replaceAllInLine, each ending with "\n".
std::string replaceAllInText(const std::string &text, const std::string &find, const std::string &replace);

// Replaces every `from` by `to` from `start` up to, not including, the first
// `stop` at or after `start` (to the end when there is none); true when
// anything was replaced.
bool replaceCharUntil(std::string &text, char from, char to, size_t start, char stop);
