// The manifest of what a store hands to a device that reads both lists from
// revision 0: one line per listed handle revision and per listed chunk,
// sorted byte-wise (as `LC_ALL=C sort` would), each ending in "\n":
//   chunk <64 lowercase hex digits: the 32 id bytes in wire order>
//   handle 0x<16 hex digits> <revision in decimal>[ deleted]
// repotool writes it from a repository on disk, devicesim from what it
// fetched over the wire, so two manifests compare as plain text.
#pragma once

#include "ExtHandleDesc.h"
#include "ExtStoreDescID.h"

#include <list>
#include <string>

namespace devlink {

std::string formatManifest(const std::list<ExtHandleDesc> &handles, const std::list<ExtStoreDescID> &chunks);

} // namespace devlink
