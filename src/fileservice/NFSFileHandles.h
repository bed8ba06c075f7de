// The NFS server's file-handle table. Clients name files by opaque 32-byte
// handles (14 zero bytes, a big-endian u32 id, 14 zero bytes); the served
// ClientFS is path based, so the table maps each id to a descriptor of a path.
//
// Ids are random in 1..0x7FFFFFFF (drawn from the system's cryptographic
// generator, so they do not repeat from one run to the next) and are never
// reused while their descriptor lives. Paths are kept normalised ("/a/b": one
// leading "/", no empty, "." or trailing components), so "/a", "a" and "//a"
// share one descriptor.
//
// Bounds: at most kMaxDescriptors descriptors (the least recently used one
// without an open file and not pinned is evicted) and kMaxOpenFiles open
// files (the least recently used open one is closed; its descriptor stays).
// A descriptor with an open file is never evicted.
//
// Only the server's thread uses the table; no locks.
#pragma once

#include "ClientFS.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

struct NFSFileDesc {
    uint32_t id = 0;
    bool pinned = false;
    std::string path;         // normalised path in the served ClientFS
    std::string exportPath;   // path below the mounted directory
    std::unique_ptr<ClientFile> file; // open file or null
    std::list<NFSFileDesc *>::iterator recency;
};

class NFSFileHandles {
public:
    static constexpr size_t kMaxDescriptors = 65536;
    static constexpr size_t kMaxOpenFiles = 64;

    NFSFileHandles() = default;
    ~NFSFileHandles();
    NFSFileHandles(const NFSFileHandles &) = delete;
    NFSFileHandles &operator=(const NFSFileHandles &) = delete;

    // "/" alone, or "/" and the components joined by "/"; "." and empty
    // components dropped, ".." takes one back (never above the root).
    static std::string normalise(const std::string &path);

    // The path's descriptor (made when new), most recently used.
    NFSFileDesc *addFilehandle(const std::string &path, const std::string &exportPath);
    NFSFileDesc *findByHandle(uint32_t id);
    NFSFileDesc *findByPath(const std::string &path);
    // The descriptor of oldPath and of everything below it take the new
    // paths; a descriptor that newPath had is dropped (the file it named is
    // gone). False when oldPath has no descriptor (descendants move anyway).
    bool renamePath(const std::string &oldPath, const std::string &newPath, const std::string &newExportPath);
    void removeByPath(const std::string &path);
    void remove(NFSFileDesc *desc);
    // The descriptor's open file, opening it (read-write, else read-only, else
    // write-only) when needed. A kept open file is used only while the path
    // still names it (ClientFS::isSameFile); else the path is opened again,
    // and ESTALE answers when nothing is there any more. 0, or the error
    // number of the failed open.
    int getOpenFile(ClientFS *fs, NFSFileDesc *desc, ClientFile *&out);
    bool closeFile(NFSFileDesc *desc);
    bool closeLRU();
    // Closes every open file and drops every descriptor.
    void clear();

    size_t size() const { return byId_.size(); }
    size_t openFiles() const { return openFiles_; }

private:
    void touch(NFSFileDesc *desc);
    ClientFile *openPath(ClientFS *fs, NFSFileDesc *desc, int &err);
    void evictOne();
    uint32_t newId();

    std::map<uint32_t, std::unique_ptr<NFSFileDesc>> byId_;
    std::map<std::string, uint32_t> byPath_;
    std::list<NFSFileDesc *> recency_; // most recently used first
    size_t openFiles_ = 0;
};
