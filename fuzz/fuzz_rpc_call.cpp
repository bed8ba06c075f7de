// The NFS server's call decoder on arbitrary records: every program, version,
// procedure and argument of MOUNT, NFS v2 and v3 and RQUOTA over a scratch
// host folder. The handle id words 0xFEEDFACE and 0xFEEDFACF in the input
// stand for the root and a file, so the fuzzer reaches past the handle lookup.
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
    uint32_t rootId = 0, fileId = 0;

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
        rootId = server->handles().addFilehandle("/", "")->id;
        fileId = server->handles().addFilehandle("/f", "f/")->id;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(instance().root, ec);
        });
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
    for (size_t i = 0; i + 4 <= record.size(); i += 4) {
        uint32_t word = loadBE32(record.data() + i);
        if (word == 0xFEEDFACEu)
            storeBE32(record.data() + i, s.rootId);
        else if (word == 0xFEEDFACFu)
            storeBE32(record.data() + i, s.fileId);
    }
    // Keep the handles the placeholders name alive whatever the input removed.
    if (!s.server->handles().findByHandle(s.rootId))
        s.rootId = s.server->handles().addFilehandle("/", "")->id;
    if (!s.server->handles().findByHandle(s.fileId))
        s.fileId = s.server->handles().addFilehandle("/f", "f/")->id;
    DiscardSender sender;
    s.server->processOncRpcCall(record.data(), uint32_t(record.size()), &sender);
    return 0;
}
