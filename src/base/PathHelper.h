// Path and file-name helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PathHelper {
public:
    // The file name of a number (cluster files, per-revision registries): "."
    // followed by its base-36 digits ("0"-"9", then "a"-"z"), least significant
    // digit first. 0 gives ".0", 36 gives ".01".
    static std::string handle2Filename(uint64_t number);

    // The components of a path split at '/' (only: a backslash is an ordinary
    // name byte). Empty components and "." are dropped; ".." drops the
    // component before it and is dropped itself at the root. Appends to `out`.
    static void tokenize(const std::string &path, std::vector<std::string> &out);
    // "/" followed by the components joined by "/", no trailing slash; the
    // root is the empty string ("a//b/./c/../d" gives "/a/b/d").
    static std::string normalisePath(const std::string &path);
    // Every prefix of a normalised path that ends at a component, longest
    // first ("/a/b/c" gives "/a/b/c", "/a/b", "/a"). Appends to `out`.
    static void subpaths(const std::string &path, std::vector<std::string> &out);
    // Cuts a normalised path at its last '/': the parent is what precedes it
    // (a lone "/" when that is empty), the child what follows. False when the
    // child is empty (the root has no child).
    static bool splitParentChild(const std::string &path, std::string &parent, std::string &child);
};
