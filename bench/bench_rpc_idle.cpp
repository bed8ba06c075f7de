// The NFS server's own CPU time while nothing is asked of it: no peers, and
// 100 slow peers (half sent one byte of a record header and nothing more,
// half trickle a byte every 100 ms into a 1 MiB record). The server thread's
// CPU clock is read over a 3 s window; the counter server_cpu_pct is the share
// of one core it used (the aim is well under 5).
#include "LocalClientFS.h"
#include "NFSFileServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double threadSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void idleServer(benchmark::State &state)
{
    const int peers = int(state.range(0));
    char folder[] = "/tmp/bench_rpc_idle.XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    LocalClientFS fs(folder);
    NFSFileServer server(&fs);
    server.tcp().setAllowAnyIp(true);
    int port = server.init(0);
    std::thread loop([&server] { server.start(); });
    while (!server.isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clockid_t clock;
    pthread_getcpuclockid(loop.native_handle(), &clock);

    std::vector<int> header, trickle;
    for (int i = 0; i < peers; i++) {
        int fd = connectTo(port);
        if (fd < 0)
            continue;
        if (i % 2 == 0) {
            const uint8_t first = 0x80;
            (void)!send(fd, &first, 1, MSG_NOSIGNAL);
            header.push_back(fd);
        } else {
            const uint8_t mark[4] = {0x80, 0x10, 0x00, 0x00}; // a last fragment of 1 MiB
            (void)!send(fd, mark, 4, MSG_NOSIGNAL);
            trickle.push_back(fd);
        }
    }
    // Let the server take the connections in before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double percent = 0;
    for (auto _ : state) {
        double start = threadSeconds(clock);
        auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(3)) {
            const uint8_t zero = 0;
            for (int fd : trickle)
                (void)!send(fd, &zero, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        percent = 100.0 * (threadSeconds(clock) - start) / wall;
    }
    state.counters["server_cpu_pct"] = percent;
    state.counters["peers"] = double(header.size() + trickle.size());
    for (int fd : header)
        close(fd);
    for (int fd : trickle)
        close(fd);
    server.stop();
    loop.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace

BENCHMARK(idleServer)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
