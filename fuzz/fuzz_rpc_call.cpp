// The NFS server's call decoder on arbitrary records: every program, version,
// procedure and argument of MOUNT, NFS v2 and v3 and RQUOTA over a scratch
// host folder. The handle id words 0xFEEDFACE, 0xFEEDFACF and 0xFEEDFAD0 in the
// input stand for the root (from a real MNT), a file and a folder, at any byte
// offset (a handle's id sits 14 bytes into it), so the fuzzer reaches past the
// handle lookup into every procedure. The seeds name hostile names too.
#include "BigEndian.h"
#include "LocalClientFS.h"
#include "NFSFileServer.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class DiscardSender : public PktSender {
public:
    void sendPkt(const uint8_t *, uint32_t length) override
    {
        if (length > 16384)
            abort(); // replies must fit their budget
    }
    const std::string &peerAddress() const override { return peer_; }

private:
    std::string peer_ = "127.0.0.1";
};

struct Scratch {
    std::string root;
    LocalClientFS *fs = nullptr;
    NFSFileServer *server = nullptr;
    uint32_t rootId = 0, fileId = 0, dirId = 0;

    Scratch()
    {
        // libFuzzer may end without running exit handlers: folders of runs
        // that are gone are removed by the next run.
        std::error_code ec;
        for (auto &entry : std::filesystem::directory_iterator("/tmp", ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("fuzz_rpc_call.", 0) == 0) {
                pid_t pid = pid_t(atoi(name.c_str() + 14));
                if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
                    std::filesystem::remove_all(entry.path(), ec);
            }
        }
        root = "/tmp/fuzz_rpc_call." + std::to_string(getpid());
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(root + "/d");
        FILE *f = fopen((root + "/f").c_str(), "w");
        fputs("fuzz", f);
        fclose(f);
        fs = new LocalClientFS(root.c_str());
        server = new NFSFileServer(fs);
        rootId = mountRoot();
        fileId = server->handles().addFilehandle("/f", "f/")->id;
        dirId = server->handles().addFilehandle("/d", "d/")->id;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(instance().root, ec);
        });
    }
    // The root's handle as a MNT of "/" answers it (pinned, as a client's is).
    uint32_t mountRoot()
    {
        struct Capture : PktSender {
            std::vector<uint8_t> reply;
            std::string peer = "127.0.0.1";
            void sendPkt(const uint8_t *data, uint32_t length) override { reply.assign(data, data + length); }
            const std::string &peerAddress() const override { return peer; }
        } capture;
        // xid, CALL, RPC 2, MOUNT 3 MNT, two empty auths, the path "/".
        const uint32_t words[] = {1, 0, 2, 100005, 3, 1, 0, 0, 0, 0, 1, 0x2F000000u};
        uint8_t call[sizeof(words)];
        for (size_t i = 0; i < sizeof(words) / 4; i++)
            storeBE32(call + 4 * i, words[i]);
        server->processOncRpcCall(call, sizeof(call), &capture);
        // Reply header (24), status, length 32, then the handle with its id 14 bytes in.
        if (capture.reply.size() < 24 + 8 + 32 || loadBE32(capture.reply.data() + 24) != 0)
            abort();
        return loadBE32(capture.reply.data() + 24 + 8 + 14);
    }
    static Scratch &instance()
    {
        // Never destroyed: the exit handler above still needs its folder name.
        static Scratch *scratch = new Scratch;
        return *scratch;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    Scratch &s = Scratch::instance();
    std::vector<uint8_t> record(data, data + size);
    for (size_t i = 0; i + 4 <= record.size(); i++) {
        uint32_t word = loadBE32(record.data() + i);
        if (word == 0xFEEDFACEu)
            storeBE32(record.data() + i, s.rootId);
        else if (word == 0xFEEDFACFu)
            storeBE32(record.data() + i, s.fileId);
        else if (word == 0xFEEDFAD0u)
            storeBE32(record.data() + i, s.dirId);
    }
    // Keep the handles the placeholders name alive whatever the input removed.
    if (!s.server->handles().findByHandle(s.rootId))
        s.rootId = s.mountRoot();
    std::error_code ec;
    if (!s.server->handles().findByHandle(s.fileId)) {
        if (FILE *f = fopen((s.root + "/f").c_str(), "a"))
            fclose(f);
        s.fileId = s.server->handles().addFilehandle("/f", "f/")->id;
    }
    if (!s.server->handles().findByHandle(s.dirId)) {
        std::filesystem::create_directories(s.root + "/d", ec);
        s.dirId = s.server->handles().addFilehandle("/d", "d/")->id;
    }
    DiscardSender sender;
    s.server->processOncRpcCall(record.data(), uint32_t(record.size()), &sender);
    return 0;
}
