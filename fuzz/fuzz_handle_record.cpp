// Handle records as they come out of decryption (the device writes them too):
// the input is the plain record, stored through a real local store in a
// temporary folder and opened like any handle. Whatever the bytes, opening
// either fails cleanly or gives an entry that can be listed and dropped.
#include "DirEntry.h"
#include "EncryptionDomain.h"
#include "FileEntry.h"
#include "HandleEntry.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NodeCache.h"
#include "SymlinkEntry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>

namespace {

struct Repo {
    std::string dir;
    LocalClientFS *fs = nullptr;
    LocalSyncIF *store = nullptr;
    NodeCache *cache = nullptr;
    EncryptionDomain data, meta;

    Repo()
    {
        char tmpl[] = "/tmp/fuzz_handle_record.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        fs = new LocalClientFS(dir.c_str());
        store = new LocalSyncIF(fs);
        store->openNewDBCheckpoint();
        cache = new NodeCache(store);
        for (int i = 0; i < 32; i++)
            data.secondKey.id[i] = uint8_t(i * 5 + 1);
        data.flags = 0x82;
        meta = data;
        meta.flags = 0x42;
    }
    // Only the folder goes: the store would close its checkpoint after the
    // crypto library has already shut down at exit.
    ~Repo()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

Repo &repo()
{
    static Repo r;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    Repo &r = repo();
    uint8_t plain[HandleEntry::kPlainRecordSize] = {};
    memcpy(plain, input, size < sizeof(plain) ? size : sizeof(plain));
    // The handle id comes from the bytes too, so that inline link ids can match.
    uint64_t handle = 0;
    for (int i = 0; i < 8; i++)
        handle = (handle << 8) | plain[42 + i];
    uint8_t stored[HandleEntry::kStoredRecordSize];
    if (!HandleEntry::internalPackHandle(plain, stored, &r.meta))
        return 0;
    if (!r.store->awriteHandleReq(handle, stored, sizeof(stored), SyncIF::kCurrentRev, 0) ||
        !r.store->awriteHandleRsp(handle, SyncIF::kCurrentRev))
        return 0;
    HandleEntry *e = HandleEntry::open(r.store, handle, &r.data, &r.meta, r.cache, SyncIF::kCurrentRev, 0);
    if (e != nullptr) {
        std::list<StoreDescID> ids;
        e->listChunks(&ids);
        NFSFileAttrib attr;
        e->getAttr(&attr);
        if (e->isFile()) {
            uint8_t buf[64];
            static_cast<FileEntry *>(e)->read(0, buf, sizeof(buf));
        }
        delete e;
    }
    r.store->deleteHandle(handle, SyncIF::kCurrentRev);
    return 0;
}
