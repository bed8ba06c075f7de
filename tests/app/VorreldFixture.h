// vorreld as its own process over a fresh application data folder holding
// the account "alice" and its repository made with repotool, and devicesim
// connections from 127.0.0.x.
#pragma once

#include "Spawn.h"
#include "TestUtil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorreldtest {

const std::string kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline size_t countLines(const std::string &text, const std::string &line)
{
    size_t n = 0, at = 0;
    while ((at = text.find(line + "\n", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n')
            n++;
        at += line.size();
    }
    return n;
}

inline size_t countPrefix(const std::string &text, const std::string &prefix)
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

class Vorreld : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = dir_.file("org.vorrel.Vorrel");
        repo_ = data_ + "/Vorrel/" + kGuid;
        ASSERT_EQ(0, ::mkdir(data_.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((data_ + "/Vorrel").c_str(), 0700));
        password_ = dir_.file("pw");
        writeFile(password_, "secret\n");
        writeFile(dir_.file("wrong"), "guess\n");
        // vorreld reads only a password file that is the user's alone.
        ::chmod(password_.c_str(), 0600);
        ::chmod(dir_.file("wrong").c_str(), 0600);
        repotool({"init", repo_, "--password-file", password_});
        writeFile(dir_.file("f"), std::string(reinterpret_cast<const char *>(testutil::randomBytes(200000, 7).data()), 200000));
        repotool({"put", repo_, "/a", dir_.file("f"), "--password-file", password_});
        repotool({"mkdir", repo_, "/d", "--password-file", password_});
        writeFile(data_ + "/usr.cfg", "alice " + kGuid + " 1\n");
    }

    void TearDown() override
    {
        stopServer();
        // What the program logged, when the test failed: the reason is there.
        if (HasFailure()) {
            const std::string log = readFile(data_ + "/debug.log");
            std::cout << "--- end of " << data_ << "/debug.log\n"
                      << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "---\n";
        }
        // A volume left by a killed server.
        std::string mounts = readFile("/proc/mounts");
        if (mounts.find(" " + data_ + "/alice ") != std::string::npos)
            testutil::runCommand({"umount", "-l", data_ + "/alice"});
    }

    // Ends the server at once, as a crash would.
    void killServer()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    void repotool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/repotool/repotool")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testutil::runCommand(argv);
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    // Starts vorreld and waits for its port line.
    void startServer(std::vector<std::string> extra = {}, bool withPassword = true)
    {
        std::vector<std::string> args = {testutil::builtProgram("tools/vorreld/vorreld"), "--data", data_,
                                         "--listen", "127.0.0.1", "--port", "0", "--no-dnssd"};
        if (withPassword) {
            args.push_back("--password-file");
            args.push_back(password_);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        log_ = dir_.file("vorreld.out");
        // A fresh log and port: a second server of the same test must not be
        // taken for the first one's.
        writeFile(log_, "");
        port_ = 0;
        pid_ = testutil::spawnToFiles(args, log_);
        ASSERT_GE(pid_, 0);
        // The id line follows the port line; both are whole before anything
        // reads them (a device started between the two would have no id).
        for (int i = 0; i < 6000 && port_ == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::string out = readFile(log_);
            size_t at = out.find("port ");
            size_t id = out.find("\nid ");
            if (at != std::string::npos && id != std::string::npos && out.find('\n', id + 1) != std::string::npos)
                port_ = std::stoi(out.substr(at + 5));
        }
        ASSERT_NE(0, port_) << readFile(log_);
    }

    int stopServer()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // One devicesim connection from `from`; its output lines.
    std::string device(const std::string &from, std::vector<std::string> steps, std::vector<std::string> options = {})
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/devicesim/devicesim"), "call",
                                         "127.0.0.1:" + std::to_string(port_), "--from", from, "--account", "alice",
                                         "--guid", kGuid, "--password-file", password_};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto r = testutil::runCommand(argv);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return r.out;
    }

    std::string events() { return readFile(log_); }

    // Waits until vorreld printed `line`.
    bool waitFor(const std::string &line, int steps = 6000)
    {
        for (int i = 0; i < steps; i++) {
            if (countLines(events(), line) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testutil::TempDir dir_;
    std::string data_, repo_, password_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace vorreldtest
