// Path and file-name helpers.
#pragma once

#include <cstdint>
#include <string>

class PathHelper {
public:
    // The file name of a number (cluster files, per-revision registries): "."
    // followed by its base-36 digits ("0"-"9", then "a"-"z"), least significant
    // digit first. 0 gives ".0", 36 gives ".01".
    static std::string handle2Filename(uint64_t number);
};
