// Helpers of the NFS client tests: a repotool server process (nfs-serve-folder
// or nfs-serve over a fresh repository) on loopback, a packet capture on its
// port, and a scripted ONC RPC server for replies the real one never sends.
#pragma once

#include "BigEndian.h"
#include "Spawn.h"
#include "TestUtil.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nfsclient {

inline std::string tool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

// A child process; stdout's first line is kept (the server's "port N").
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, bool readLine = true)
    {
        int out = -1;
        pid_ = testutil::spawnPiped(argv, out, true);
        if (pid_ < 0)
            return;
        if (readLine)
            line_ = testutil::readFirstLine(out, 30000);
        close(out);
    }
    ~Child() { stop(SIGKILL); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &line() const { return line_; }
    int stop(int signal = SIGTERM)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGCONT); // a stopped child acts on SIGTERM only once continued
        int status = testutil::stopProcess(pid_, signal);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    std::string line_;
};

// repotool nfs-serve-folder DIR, or nfs-serve over a new repository in DIR.
class Server {
public:
    enum Kind { Folder, Repository };

    Server(Kind kind, const std::string &dir) : kind_(kind)
    {
        std::vector<std::string> args{tool()};
        if (kind == Folder) {
            args.insert(args.end(), {"nfs-serve-folder", dir, "--port", "0"});
        } else {
            std::string password = dir + ".password";
            testutil::writeFile(password, "client password\n");
            password_ = password;
            testutil::runCommand({tool(), "init", dir, "--flags", "0x82", "--password-file", password});
            args.insert(args.end(), {"nfs-serve", dir, "--password-file", password, "--port", "0"});
        }
        child_ = std::make_unique<Child>(args);
        if (child_->line().rfind("port ", 0) == 0)
            port_ = std::stoi(child_->line().substr(5));
    }
    ~Server()
    {
        child_->stop();
        if (!password_.empty())
            unlink(password_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    const char *name() const { return kind_ == Folder ? "nfs-serve-folder" : "nfs-serve"; }

private:
    Kind kind_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    std::string password_;
};

// tshark on the loopback interface, TCP port `port`, into `file`.
class Capture {
public:
    Capture(int port, const std::string &file) : file_(file)
    {
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", file},
            false);
        // dumpcap creates the file once it captures.
        for (int i = 0; i < 500 && !testutil::fileExists(file); i++)
            usleep(10000);
        usleep(300000);
    }
    // Stops capturing; the packets are then in the file.
    void stop()
    {
        usleep(300000);
        child_->stop(SIGINT);
    }
    // tshark's lines for `filter`, with the port decoded as ONC RPC.
    std::vector<std::string> packets(int port, const std::string &filter) const
    {
        auto r = testutil::runCommand({"tshark", "-n", "-r", file_, "-d", "tcp.port==" + std::to_string(port) + ",rpc",
                                       "-Y", filter});
        if (r.exitCode != 0)
            ADD_FAILURE() << "tshark failed on filter " << filter << ": " << r.err;
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            if (end == std::string::npos)
                end = r.out.size();
            if (end > at)
                lines.push_back(r.out.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

private:
    std::string file_;
    std::unique_ptr<Child> child_;
};

// A scripted ONC RPC server on 127.0.0.1: one connection, each call record
// given to `answer` (xid, program, procedure, arguments), which returns the
// reply's fragments (each a byte string after the accepted-reply header is
// prepended to the first) or nothing to stay silent.
class ScriptedServer {
public:
    struct Call {
        uint32_t xid, program, procedure;
        std::vector<uint8_t> args;
    };
    // The reply body split into fragments at these sizes (the rest last).
    struct Answer {
        std::vector<uint8_t> body;
        std::vector<size_t> splits;
        bool silent = false;
        uint32_t xid = 0; // 0: the call's xid
    };
    using Script = std::function<Answer(const Call &)>;

    explicit ScriptedServer(Script script) : script_(std::move(script))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listen_, 4);
        socklen_t n = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

    static std::vector<uint8_t> words(std::initializer_list<uint32_t> list)
    {
        std::vector<uint8_t> b;
        for (uint32_t w : list) {
            uint8_t x[4];
            storeBE32(x, w);
            b.insert(b.end(), x, x + 4);
        }
        return b;
    }

private:
    bool readAll(int fd, uint8_t *out, size_t n)
    {
        size_t got = 0;
        while (got < n && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t r = recv(fd, out + got, n - got, 0);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return got == n;
    }
    void run()
    {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                fd = accept(listen_, nullptr, nullptr);
        }
        while (!stop_ && fd >= 0) {
            uint8_t header[4];
            if (!readAll(fd, header, 4))
                break;
            std::vector<uint8_t> record(loadBE32(header) & 0x7FFFFFFFu);
            if (!readAll(fd, record.data(), record.size()) || record.size() < 40)
                break;
            Call c{loadBE32(record.data()), loadBE32(record.data() + 12), loadBE32(record.data() + 20),
                   std::vector<uint8_t>(record.begin() + 40, record.end())};
            Answer a = script_(c);
            if (a.silent)
                continue;
            std::vector<uint8_t> body = words({a.xid ? a.xid : c.xid, 1, 0, 0, 0, 0});
            body.insert(body.end(), a.body.begin(), a.body.end());
            std::vector<uint8_t> out;
            size_t at = 0;
            std::vector<size_t> cuts = a.splits;
            cuts.push_back(body.size());
            for (size_t i = 0; i < cuts.size(); i++) {
                size_t end = std::min(cuts[i], body.size());
                bool last = i + 1 == cuts.size();
                auto h = words({uint32_t(end - at) | (last ? 0x80000000u : 0)});
                out.insert(out.end(), h.begin(), h.end());
                out.insert(out.end(), body.begin() + long(at), body.begin() + long(end));
                at = end;
            }
            send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        if (fd >= 0)
            close(fd);
    }

    Script script_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace nfsclient
