// A repository file system over a real local store in a folder of its own:
// the store (with switches that refuse handle writes or root reads and
// counters of the calls that the file system makes), the account's key, the
// file system, and helpers to put and get whole files through it.
#pragma once

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "SyncFS.h"
#include "TestUtil.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace fstest {

constexpr uint32_t kCur = SyncIF::kCurrentRev;
constexpr uint8_t kDataFlags = 0x82;

class TestStore : public LocalSyncIF {
public:
    using LocalSyncIF::LocalSyncIF;

    bool refuseHandleWrites = false;
    bool refuseRootRead = false;
    int handleWrites = 0;
    int handleReads = 0;
    int checkpointCalls = 0; // openNewDBCheckpoint and closeDBCheckpoint
    int flushCalls = 0;
    std::vector<int64_t> deltas; // every setLogicalDelta

    bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                         uint64_t timestamp) override
    {
        if (refuseHandleWrites) {
            errno = EIO;
            return false;
        }
        handleWrites++;
        return LocalSyncIF::awriteHandleReq(handleID, data, size, revID, timestamp);
    }
    bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                    uint64_t *timestamp, uint64_t wantedTimestamp) override
    {
        if (refuseRootRead && handleID == 0) {
            errno = EIO;
            return false;
        }
        handleReads++;
        return LocalSyncIF::readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
    }
    bool openNewDBCheckpoint() override
    {
        checkpointCalls++;
        return LocalSyncIF::openNewDBCheckpoint();
    }
    bool closeDBCheckpoint() override
    {
        checkpointCalls++;
        return LocalSyncIF::closeDBCheckpoint();
    }
    bool flush() override
    {
        flushCalls++;
        return LocalSyncIF::flush();
    }
    void setLogicalDelta(int64_t delta) override
    {
        deltas.push_back(delta);
        LocalSyncIF::setLogicalDelta(delta);
    }

    // Handle records of the store (every revision, deleted markers included).
    size_t handleRecords()
    {
        std::list<ExtHandleDesc> list;
        getHandleInfo(0, &list);
        return list.size();
    }
};

// A repository folder with its store and file system, which can be closed and
// opened again (a new store object and a new file system over the folder).
class Repo {
public:
    explicit Repo(const std::string &root = "", const std::string &password = "correct horse")
        : root_(root.empty() ? dir_.path() : root), password_(password)
    {
        open();
    }
    ~Repo() { close(); }
    Repo(const Repo &) = delete;
    Repo &operator=(const Repo &) = delete;

    // Opens the store (made on first use, with the repository's data flags)
    // and the file system with the key of `password` (default: the repo's).
    void open(const std::string &password = "", bool checkpoint = true)
    {
        clientFS_ = std::make_unique<LocalClientFS>(root_.c_str());
        store_ = std::make_unique<TestStore>(clientFS_.get());
        ASSERT_TRUE(store_->isUsable());
        RepositoryStruct p;
        store_->getRepositoryProperties(&p);
        if (p.dataFlags == 0) {
            p.dataFlags = kDataFlags;
            p.usedFlags = kDataFlags;
            ASSERT_TRUE(store_->setRepositoryProperties(p));
        }
        uint8_t salt[16];
        if (!store_->getSalt(salt)) {
            auto fresh = testutil::randomBytes(16, uint32_t(reinterpret_cast<uintptr_t>(this)));
            ASSERT_TRUE(store_->setSalt(fresh.data()));
            ASSERT_TRUE(store_->getSalt(salt));
        }
        ASSERT_TRUE(domain_.generateFromPassword(password.empty() ? password_ : password, salt, kDataFlags, 0));
        openFS(checkpoint);
    }
    void openFS(bool checkpoint = true, bool singleEntry = false, int activeRev = -1)
    {
        fs_ = std::make_unique<SyncFS>(store_.get(), &domain_, singleEntry, activeRev);
        if (checkpoint && fs_->isValid())
            ASSERT_EQ(fs_->openNewCheckpoint(), 0);
    }
    void closeFS() { fs_.reset(); }
    void close()
    {
        fs_.reset();
        store_.reset();
        clientFS_.reset();
    }
    void reopen(const std::string &password = "")
    {
        close();
        open(password);
    }

    SyncFS &fs() { return *fs_; }
    TestStore &store() { return *store_; }
    EncryptionDomain &domain() { return domain_; }
    const std::string &root() const { return root_; }
    // Bytes of the files in a folder of the repository (e.g. ".chunks").
    uint64_t folderBytes(const std::string &sub) const
    {
        uint64_t total = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(root_ + "/" + sub, ec))
            if (e.is_regular_file())
                total += e.file_size();
        return total;
    }

private:
    testutil::TempDir dir_;
    std::string root_;
    std::string password_;
    std::unique_ptr<LocalClientFS> clientFS_;
    std::unique_ptr<TestStore> store_;
    EncryptionDomain domain_;
    std::unique_ptr<SyncFS> fs_;
};

// Writes a whole file (created, or truncated when present); true on success.
inline bool putFile(ClientFS &fs, const std::string &path, const std::string &data, mode_t mode = 0644)
{
    ClientFile *f = fs.open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    if (f == nullptr)
        return false;
    bool ok = true;
    for (size_t at = 0; at < data.size();) {
        size_t piece = std::min<size_t>(data.size() - at, 1 << 20);
        if (f->write(data.data() + at, piece) != int(piece)) {
            ok = false;
            break;
        }
        at += piece;
    }
    ok = f->close() == 0 && ok;
    delete f;
    return ok;
}

// The whole content, or "<error>" when the file cannot be opened or read.
inline std::string getFile(ClientFS &fs, const std::string &path)
{
    ClientFile *f = fs.open(path.c_str(), O_RDONLY, 0);
    if (f == nullptr)
        return "<error>";
    std::string out;
    std::vector<char> buf(1 << 20);
    for (;;) {
        int n = f->read(buf.data(), buf.size());
        if (n < 0) {
            out = "<error>";
            break;
        }
        if (n == 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    f->close();
    delete f;
    return out;
}

// Names of a directory without "." and "..", in listing order.
inline std::vector<std::string> listNames(ClientFS &fs, const std::string &path)
{
    std::list<NFSEntry *> entries;
    std::vector<std::string> names;
    if (fs.readDir(path.c_str(), &entries) != 0)
        return {"<error>"};
    for (NFSEntry *e : entries) {
        if (e->name != "." && e->name != "..")
            names.push_back(e->name);
        delete e;
    }
    return names;
}

inline uint64_t fileSize(ClientFS &fs, const std::string &path)
{
    NFSFileAttrib *a = fs.getAttr(path.c_str());
    uint64_t size = a ? a->size : ~uint64_t(0);
    delete a;
    return size;
}

} // namespace fstest
