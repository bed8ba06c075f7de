/*
 * Walks a file system depth first and flattens it into one map from path to content, entering each
 * folder in the map before its children. The recursion shares the map and the error string, so a
 * failure deep down ends the whole walk and leaves what was read so far in the map.
 */
#include "RevisionTree.h"

#include "ClientFile.h"
#include "NFSEntry.h"
#include "NFSFileAttrib.h"
#include "SyncFS.h"

#include <fcntl.h>
#include <list>
#include <memory>
#include <vector>

namespace testutil {

bool readRevisionTree(SyncFS &fs, const std::string &dir, RevisionTree *out, std::string *error)
{
    std::list<NFSEntry *> entries;
    if (fs.readDir(dir.c_str(), &entries) != 0) {
        *error = "cannot list " + dir;
        return false;
    }
    std::vector<std::string> names;
    // The entries are the caller's to delete, so the names are copied out and the entries freed
    // before a later step can return early.
    for (NFSEntry *e : entries) {
        if (e->name != "." && e->name != "..")
            names.push_back(e->name);
        delete e;
    }
    for (const std::string &name : names) {
        // Dropping the root from the prefix makes "/" and "a" into "/a", not "//a".
        const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr(path.c_str()));
        if (!attr) {
            *error = "cannot stat " + path;
            return false;
        }
        if (attr->type == 2) {
            (*out)[path] = "<dir>";
            if (!readRevisionTree(fs, path, out, error))
                return false;
            continue;
        }
        std::unique_ptr<ClientFile> file(fs.open(path.c_str(), O_RDONLY, 0));
        if (!file) {
            *error = "cannot open " + path;
            return false;
        }
        std::string content;
        std::vector<char> buffer(1 << 16);
        for (int n; (n = file->read(buffer.data(), buffer.size())) != 0;) {
            if (n < 0) {
                *error = "cannot read " + path;
                return false;
            }
            content.append(buffer.data(), size_t(n));
        }
        file->close();
        (*out)[path] = content;
    }
    return true;
}

} // namespace testutil
