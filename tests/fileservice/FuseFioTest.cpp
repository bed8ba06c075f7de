// The virtual-machine disk pattern with fio on a real mount of a repository:
// small random reads and writes with an fsync every 64 writes run without an
// error, fio's own checksums find every byte written, and the image is whole
// after the server has been stopped and started again. (Speed is measured by
// bench/fuse_bench.sh, not here.)
#include "FuseFixture.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using fusetest::MountProcess;
using testutil::runCommand;

namespace {

// Fields of fio's terse output (version 3): read IOPS, write IOPS, error.
struct FioResult {
    int exitCode = -1;
    long readIops = -1, writeIops = -1;
    int error = -1;
    std::string text;
};

FioResult runFio(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"fio", "--output-format=terse", "--terse-version=3"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCommand(argv);
    FioResult out;
    out.exitCode = r.exitCode;
    out.text = r.out + r.err;
    std::vector<std::string> f;
    std::stringstream ss(r.out);
    for (std::string field; std::getline(ss, field, ';');)
        f.push_back(field);
    if (f.size() > 50) {
        out.error = std::stoi(f[4]);
        out.readIops = std::stol(f[7]);
        out.writeIops = std::stol(f[48]);
    }
    return out;
}

TEST(FuseFio, VmDiskPatternHeavy)
{
    FUSE_OR_SKIP();
    if (runCommand({"fio", "--version"}).exitCode != 0)
        GTEST_SKIP() << "fio is not installed";
    TMPFS_OR_SKIP(tmp, "size=2500m");
    const std::string repo = tmp.file("repo"), mnt = tmp.file("mnt"), password = tmp.file("password");
    testutil::writeFile(password, "the password\n");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    auto r = runCommand(
        {testutil::builtProgram("tools/repotool/repotool"), "init", repo, "--flags", "0x82", "--password-file", password});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string image = mnt + "/disk.img";
    {
        MountProcess server(repo, mnt, password);
        ASSERT_TRUE(server.mounted());
        // A fresh image of 1 GiB, as a new virtual disk is: zeros.
        testutil::writeFile(image, "");
        ASSERT_EQ(truncate(image.c_str(), 1 << 30), 0) << strerror(errno);
        FioResult vm = runFio({"--name=vm", "--filename=" + image, "--rw=randrw", "--rwmixread=70", "--bs=4k",
                               "--size=1g", "--fsync=64", "--runtime=10", "--time_based", "--ioengine=psync"});
        ASSERT_EQ(vm.exitCode, 0) << vm.text;
        EXPECT_EQ(vm.error, 0) << vm.text;
        EXPECT_GT(vm.readIops, 0) << vm.text;
        EXPECT_GT(vm.writeIops, 0) << vm.text;
        // Writes with checksums in every block, then read back and checked.
        FioResult check = runFio({"--name=check", "--filename=" + image, "--rw=randwrite", "--bs=4k", "--size=32m",
                                  "--offset=512m", "--fsync=64", "--ioengine=psync", "--verify=crc32c",
                                  "--do_verify=1", "--verify_fatal=1", "--verify_state_save=0"});
        ASSERT_EQ(check.exitCode, 0) << check.text;
        EXPECT_EQ(check.error, 0) << check.text;
        EXPECT_EQ(server.stop(), 0);
    }
    {
        MountProcess server(repo, mnt, password);
        ASSERT_TRUE(server.mounted());
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, off_t(1) << 30);
        // The checksummed region reads back whole from the new server.
        FioResult verify = runFio({"--name=check", "--filename=" + image, "--rw=randwrite", "--bs=4k",
                                   "--size=32m", "--offset=512m", "--ioengine=psync", "--verify=crc32c",
                                   "--verify_only", "--verify_fatal=1", "--verify_state_save=0"});
        EXPECT_EQ(verify.exitCode, 0) << verify.text;
        EXPECT_EQ(verify.error, 0) << verify.text;
        EXPECT_EQ(server.stop(), 0);
    }
}

} // namespace
