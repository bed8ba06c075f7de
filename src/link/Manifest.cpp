/*
 * Writes one text line per handle and chunk and sorts the lines, so the order in which the lists
 * arrived does not show in the result.
 */
#include "Manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace devlink {

std::string formatManifest(const std::list<ExtHandleDesc> &handles, const std::list<ExtStoreDescID> &chunks)
{
    std::vector<std::string> lines;
    lines.reserve(handles.size() + chunks.size());
    char buf[96];
    for (const ExtHandleDesc &h : handles) {
        snprintf(buf, sizeof(buf), "handle 0x%016" PRIx64 " %u%s\n", h.handleID, h.revID, h.deleted ? " deleted" : "");
        lines.emplace_back(buf);
    }
    for (const ExtStoreDescID &c : chunks) {
        std::string line = "chunk ";
        for (uint8_t b : c.id.id) {
            snprintf(buf, sizeof(buf), "%02x", b);
            line += buf;
        }
        lines.push_back(line + "\n");
    }
    // Sorting whole lines puts the chunks before the handles; equal lines are all kept.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l;
    return out;
}

} // namespace devlink
