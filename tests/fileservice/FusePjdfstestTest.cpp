// pjdfstest, the POSIX file-system test suite of the BSDs and Linux, run on
// the volume: built from its sources once per build tree (a folder under
// tests/fixture-cache named after the sources' hash), then every test file of
// every group run, longest first and several at a time, from inside a
// `repotool mount` of a fresh repository. Each failing test must be in pjdfstest-failures.txt beside this
// file, with the volume's behaviour that makes it fail; a failure not in the
// table fails this test, and so does a tabled test that passes (unless its
// entry is marked unsteady).
//
// The suite's sources are looked for in $VORREL_PJDFSTEST_SOURCE, then in
// shared/third_party/pjdfstest beside the checkout or above it.
//
// VORREL_PJDFSTEST_COMPARE=1 also runs the suite, in the same run, on a host
// folder served through the bridge (`repotool mount-folder`) and on a tmpfs,
// and prints the counts of all three. VORREL_PJDFSTEST_RESULTS=FOLDER writes
// every failing test with the suite's message there, one file per place.
// VORREL_PJDFSTEST_PLAIN=1 runs the suite's own `expect` step (three programs
// per test instead of one; the same verdicts, slower).
#include "FuseFixture.h"
#include "Spawn.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using fusetest::MountProcess;
using testutil::runCommand;

namespace {

// ---- the suite's results ----

struct PjdFileResult {
    int planned = 0;                  // "1..N"; 0 when the file printed no plan
    std::set<int> passed;             // "ok N" (skips included)
    std::map<int, std::string> failed; // "not ok N ...", and every planned test not reported
};

using PjdResults = std::map<std::string, PjdFileResult>; // "group/NN.t" -> result

PjdFileResult parseTap(const std::string &output)
{
    PjdFileResult r;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        int n = 0;
        if (sscanf(line.c_str(), "1..%d", &n) == 1 && line.rfind("1..", 0) == 0) {
            r.planned = n;
        } else if (line.rfind("ok ", 0) == 0 && sscanf(line.c_str(), "ok %d", &n) == 1) {
            r.passed.insert(n);
        } else if (line.rfind("not ok ", 0) == 0 && sscanf(line.c_str(), "not ok %d", &n) == 1) {
            // A failure the suite itself expects on this system ("# TODO")
            // counts as passed, as TAP says.
            if (line.find("# TODO") != std::string::npos)
                r.passed.insert(n);
            else
                r.failed[n] = line;
        }
    }
    for (int t = 1; t <= r.planned; t++)
        if (r.passed.count(t) == 0 && r.failed.count(t) == 0)
            r.failed[t] = "not ok " + std::to_string(t) + " - never reported";
    // A test reported both ways (a repeated number) counts as failing.
    for (const auto &[t, message] : r.failed)
        r.passed.erase(t);
    if (r.planned == 0)
        r.failed[0] = "no plan";
    return r;
}

// ---- the table of expected failures ----

// The volume's behaviours on purpose that a test of the suite may fail on.
const std::set<std::string> kPjdReasons = {
    "chown",     // chown to an owner other than the shown one answers EPERM
    "modebits",  // the owner's permission bits are given to group and others; no sticky bit
    "owner0",    // every file shows owner and group 0, whoever made it
    "node",      // a FIFO, socket or device node is made as a regular file
    "oneuser",   // only the mounting user reaches the volume (no allow_other)
    "times",     // times move only when set or written: not as names come and go
    "seconds",   // times are whole seconds since 1970 in 32 bits
    "grow",      // a file grows by less than 2 GiB in one step
    "dirlinks",  // a folder's link count is 1
    "linkcache", // another name of a file shows its old link count for up to a second
};

struct PjdTable {
    std::map<std::string, std::map<int, std::string>> steady;   // must fail
    std::map<std::string, std::map<int, std::string>> unsteady; // may fail
    std::vector<std::string> errors;
};

// "1-3,7" -> {1, 2, 3, 7}; false on anything else.
bool parsePjdTests(const std::string &text, std::vector<int> *out)
{
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int a = 0, b = 0;
        char dash = 0;
        std::istringstream p(part);
        if (!(p >> a))
            return false;
        if (p >> dash) {
            if (dash != '-' || !(p >> b) || b < a)
                return false;
        } else {
            b = a;
        }
        for (int t = a; t <= b; t++)
            out->push_back(t);
    }
    return !out->empty();
}

// Lines "FILE TESTS REASON [unsteady]"; "#" starts a comment.
PjdTable readPjdTable(const std::string &path)
{
    PjdTable table;
    std::ifstream in(path);
    if (!in) {
        table.errors.push_back("cannot read " + path);
        return table;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        lineNo++;
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string file, tests, reason, mark, extra;
        if (!(fields >> file))
            continue;
        std::vector<int> numbers;
        fields >> tests >> reason >> mark >> extra;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (!parsePjdTests(tests, &numbers))
            table.errors.push_back(where + "bad test list '" + tests + "'");
        else if (kPjdReasons.count(reason) == 0)
            table.errors.push_back(where + "unknown reason '" + reason + "'");
        else if (!(mark.empty() || mark == "unsteady") || !extra.empty())
            table.errors.push_back(where + "unexpected '" + mark + " " + extra + "'");
        else
            for (int t : numbers) {
                auto &into = mark.empty() ? table.steady[file] : table.unsteady[file];
                if (!into.emplace(t, reason).second || table.steady[file].count(t) + table.unsteady[file].count(t) > 1)
                    table.errors.push_back(where + file + " test " + std::to_string(t) + " is listed twice");
            }
    }
    return table;
}

// ---- running the suite ----

std::string findPjdSource()
{
    if (const char *env = getenv("VORREL_PJDFSTEST_SOURCE"))
        return env;
    std::string dir = testutil::sourcePath("");
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    for (int up = 0; up < 6 && !dir.empty(); up++) {
        const std::string candidate = dir + "/shared/third_party/pjdfstest";
        if (testutil::fileExists(candidate + "/pjdfstest.c"))
            return candidate;
        dir = dir.substr(0, dir.rfind('/'));
    }
    const std::string common = "/work/shared/third_party/pjdfstest";
    return testutil::fileExists(common + "/pjdfstest.c") ? common : "";
}

bool haveProgram(const std::string &name)
{
    return runCommand({"sh", "-c", "command -v " + name}).exitCode == 0;
}

// The suite's step `expect` runs the program, `tail -1` and `grep` for every
// test: three programs started per test, most of the suite's time. This one
// gives the same verdicts with one: the last line of the output is taken in
// the shell, and an expected result without a regular expression's special
// characters (nearly all of them) is compared as it is; any other still goes
// through grep exactly as before. Appended to misc.sh, it replaces the
// suite's own definition.
const char kPjdQuickExpect[] = R"(
expect()
{
	e="${1}"
	shift
	r=`${fstest} $* 2>/dev/null`
	r="${r##*
}"
	case "${e}" in
	*[!A-Za-z0-9_,]*)
		echo "${r}" | ${GREP} -Eq '^'${e}'$'
		;;
	*)
		[ "${r}" = "${e}" ]
		;;
	esac
	if [ $? -eq 0 ]; then
		if [ -z "${todomsg}" ]; then
			echo "ok ${ntest}"
		else
			echo "ok ${ntest} # TODO ${todomsg}"
		fi
	else
		if [ -z "${todomsg}" ]; then
			echo "not ok ${ntest} - tried '$*', expected ${e}, got ${r}"
		else
			echo "not ok ${ntest} # TODO ${todomsg}"
		fi
	fi
	todomsg=""
	: $(( ntest += 1 ))
}
)";

// VORREL_PJDFSTEST_PLAIN=1 keeps the suite's own `expect`.
bool pjdQuickExpect()
{
    const char *plain = getenv("VORREL_PJDFSTEST_PLAIN");
    return plain == nullptr || *plain == '\0' || strcmp(plain, "0") == 0;
}

// FNV-1a over every file's path and bytes below `dir`, in name order.
uint64_t hashPjdSources(const std::string &dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string &bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;
        h *= 1099511628211ull;
    };
    for (const std::string &f : files) {
        mix(f.substr(dir.size()));
        mix(testutil::readFile(f));
    }
    return h;
}

// The suite built from `source`: copied to a folder of the build tree named
// after a hash of the sources and of how it is built, built there once (the
// program linked statically where the C library allows: it starts faster) and
// reused by later runs; processes that build at the same time wait for each
// other on a lock. The suite's folder, or "" with `error` set.
std::string cachedPjdSuite(const std::string &source, std::string *error)
{
    const bool quick = pjdQuickExpect();
    char key[64];
    snprintf(key, sizeof(key), "pjdfstest-%016llx%s",
             static_cast<unsigned long long>(hashPjdSources(source) ^ std::hash<std::string>()(kPjdQuickExpect)),
             quick ? "-quick" : "");
    const std::string root = testutil::builtProgram("tests/fixture-cache");
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const std::string dir = root + "/" + key, done = dir + "/built";
    const int lock = open((root + "/pjdfstest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        *error = std::string("lock: ") + strerror(errno);
        return "";
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};
    if (testutil::fileExists(done))
        return dir;

    const std::string building = dir + ".building";
    std::filesystem::remove_all(building, ec);
    auto r = runCommand({"cp", "-R", source, building});
    if (r.exitCode != 0) {
        *error = "copy: " + r.err;
        return "";
    }
    if (quick) {
        std::ofstream misc(building + "/tests/misc.sh", std::ios::app);
        misc << kPjdQuickExpect;
        if (!misc) {
            *error = "cannot add to misc.sh";
            return "";
        }
    }
    r = runCommand({"sh", "-c",
                    "cd '" + building + "' && autoreconf -ifs && ./configure && "
                    "{ make pjdfstest LDFLAGS=-static || { rm -f pjdfstest && make pjdfstest; }; }"});
    if (r.exitCode != 0) {
        *error = "build: " + r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) + r.err;
        return "";
    }
    testutil::writeFile(building + "/built", "");
    std::filesystem::rename(building, dir, ec);
    if (ec) {
        *error = "rename: " + ec.message();
        return "";
    }
    return dir;
}

// The number of tests a test file plans ("1..N" in its source), for
// starting the longest first; 0 when it computes the number.
int plannedPjdTests(const std::string &script)
{
    std::istringstream in(testutil::readFile(script));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (sscanf(line.c_str(), "echo \"1..%d\"", &n) == 1)
            return n;
    return 0;
}

std::vector<std::string> pjdTestFiles(const std::string &suite)
{
    std::vector<std::string> files;
    const std::string tests = suite + "/tests";
    DIR *top = opendir(tests.c_str());
    if (top == nullptr)
        return files;
    while (dirent *g = readdir(top)) {
        const std::string group = g->d_name;
        if (group[0] == '.')
            continue;
        DIR *d = opendir((tests + "/" + group).c_str());
        if (d == nullptr)
            continue;
        while (dirent *f = readdir(d)) {
            const std::string name = f->d_name;
            if (name.size() > 2 && name.compare(name.size() - 2, 2, ".t") == 0)
                files.push_back(group + "/" + name);
        }
        closedir(d);
    }
    closedir(top);
    std::sort(files.begin(), files.end());
    return files;
}

// Runs every test file under `sh`, `jobs` at a time, each in a folder of its
// own inside `place`, its output in a file under `outputs`. Waits on the
// children's ends only.
PjdResults runPjd(const std::string &suite, const std::string &place, const std::string &outputs, int jobs)
{
    const std::vector<std::string> files = pjdTestFiles(suite);
    // Longest first, so that no long file starts last.
    std::vector<std::pair<int, std::string>> order;
    for (const std::string &file : files)
        order.emplace_back(-plannedPjdTests(suite + "/tests/" + file), file);
    std::sort(order.begin(), order.end());
    std::map<pid_t, std::string> running;
    std::map<std::string, std::string> outputOf;
    size_t next = 0;
    auto start = [&](const std::string &file) {
        std::string flat = file;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string cwd = place + "/" + flat;
        const std::string out = outputs + "/" + flat + ".tap";
        outputOf[file] = out;
        mkdir(cwd.c_str(), 0755);
        const std::string script = suite + "/tests/" + file;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0 || null < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(null, 2);
            execl("/bin/sh", "sh", script.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (pid > 0)
            running[pid] = file;
    };
    while (next < files.size() || !running.empty()) {
        while (next < files.size() && int(running.size()) < jobs)
            start(order[next++].second);
        int status = 0;
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        running.erase(done);
    }
    PjdResults results;
    for (const std::string &file : files)
        results[file] = parseTap(testutil::readFile(outputOf[file]));
    return results;
}

struct PjdCounts {
    int files = 0, filesWhole = 0, tests = 0, passed = 0, failed = 0;
};

PjdCounts countPjd(const PjdResults &results)
{
    PjdCounts c;
    for (const auto &[file, r] : results) {
        c.files++;
        c.filesWhole += r.failed.empty();
        c.passed += int(r.passed.size());
        c.failed += int(r.failed.size());
    }
    c.tests = c.passed + c.failed;
    return c;
}

std::string describePjd(const std::string &where, const PjdCounts &c)
{
    return where + ": " + std::to_string(c.filesWhole) + " of " + std::to_string(c.files) +
           " test files pass whole; " + std::to_string(c.passed) + " of " + std::to_string(c.tests) +
           " tests pass, " + std::to_string(c.failed) + " fail";
}

void savePjdFailures(const PjdResults &results, const std::string &name)
{
    const char *dir = getenv("VORREL_PJDFSTEST_RESULTS");
    if (dir == nullptr)
        return;
    std::ofstream out(std::string(dir) + "/" + name + ".txt");
    for (const auto &[file, r] : results)
        for (const auto &[t, message] : r.failed)
            out << file << ' ' << t << ' ' << message << '\n';
}

// A folder mounted by `repotool mount-folder` while the object lives.
class PjdFolderMount {
public:
    PjdFolderMount(const std::string &folder, const std::string &mountPoint) : mountPoint_(mountPoint)
    {
        int fd = -1;
        pid_ = testutil::spawnPiped({testutil::builtProgram("tools/repotool/repotool"), "mount-folder", folder,
                                     mountPoint},
                                    fd, true);
        if (pid_ > 0) {
            mounted_ = testutil::readFirstLine(fd, 60000).rfind("mounted ", 0) == 0;
            close(fd);
        }
    }
    ~PjdFolderMount()
    {
        if (pid_ > 0)
            testutil::stopProcess(pid_, SIGTERM);
        umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string mountPoint_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

// Test files run at once: the suite's time is spent starting programs (and
// in a few files' `sleep 1`), not in the mount, so as many as there are
// cores to run on and two more, between 4 and 8.
int pjdJobs()
{
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return std::clamp(n + 2, 4, 8);
}

double pjdSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(FusePjdfstest, RepositoryMountFailsOnlyAsTabledHeavy)
{
    FUSE_OR_SKIP();
    // The suite starts hundreds of thousands of programs: on two busy cores it
    // runs close to the watchdog's 600 s. Its own limit is ctest's, less the
    // time the watchdog needs to print where it stands.
    if (const char *env = getenv("VORREL_TEST_WATCHDOG"); env == nullptr || atoi(env) > 0)
        ::alarm(870);
    const std::string source = findPjdSource();
    if (source.empty())
        GTEST_SKIP() << "the pjdfstest sources were not found (set VORREL_PJDFSTEST_SOURCE)";
    for (const char *tool : {"autoreconf", "automake", "make", "cc"})
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    const PjdTable table = readPjdTable(testutil::sourcePath("tests/fileservice/pjdfstest-failures.txt"));
    for (const std::string &e : table.errors)
        ADD_FAILURE() << "pjdfstest-failures.txt: " << e;

    testutil::TempDir scratch;
    std::string error;
    const std::string suite = cachedPjdSuite(source, &error);
    ASSERT_FALSE(suite.empty()) << error;
    const int jobs = pjdJobs();
    const std::string outputs = scratch.file("outputs");
    ASSERT_EQ(mkdir(outputs.c_str(), 0755), 0);

    // The repository and whatever the suite writes stay on a tmpfs of their own.
    TMPFS_OR_SKIP(tmp, "size=2g");
    const std::string repo = tmp.file("repo"), mnt = tmp.file("mnt"), password = tmp.file("password");
    testutil::writeFile(password, "the password\n");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    auto init = runCommand({testutil::builtProgram("tools/repotool/repotool"), "init", repo, "--flags", "0x82",
                            "--password-file", password});
    ASSERT_EQ(init.exitCode, 0) << init.err;

    PjdResults results;
    double repoSeconds = 0;
    {
        MountProcess mount(repo, mnt, password);
        ASSERT_TRUE(mount.mounted());
        const std::string repoOutputs = outputs + "/repository";
        ASSERT_EQ(mkdir(repoOutputs.c_str(), 0755), 0);
        const auto started = std::chrono::steady_clock::now();
        results = runPjd(suite, mnt, repoOutputs, jobs);
        repoSeconds = pjdSecondsSince(started);
        EXPECT_EQ(mount.stop(), 0) << "the volume unmounts and the repository is written";
    }
    ASSERT_FALSE(results.empty()) << "no test files in " << suite;
    savePjdFailures(results, "repository");

    // Every failure tabled; every steady entry still failing.
    std::ostringstream unexpected, nowPassing;
    int unexpectedCount = 0, nowPassingCount = 0;
    std::map<std::string, int> byReason;
    for (const auto &[file, r] : results) {
        const auto steady = table.steady.find(file);
        const auto unsteady = table.unsteady.find(file);
        for (const auto &[t, message] : r.failed) {
            if (steady != table.steady.end() && steady->second.count(t) != 0) {
                byReason[steady->second.at(t)]++;
            } else if (unsteady != table.unsteady.end() && unsteady->second.count(t) != 0) {
                byReason[unsteady->second.at(t) + " (unsteady)"]++;
            } else if (unexpectedCount++ < 60) {
                unexpected << "  " << file << ' ' << t << ": " << message << '\n';
            }
        }
        if (steady != table.steady.end())
            for (const auto &[t, reason] : steady->second)
                if (r.failed.count(t) == 0 && nowPassingCount++ < 60)
                    nowPassing << "  " << file << ' ' << t << " (" << reason << ")\n";
    }
    for (const auto &[file, tests] : table.steady)
        if (results.count(file) == 0)
            ADD_FAILURE() << "pjdfstest-failures.txt names " << file << ", which the suite does not have";
    EXPECT_EQ(unexpectedCount, 0) << "failures not in pjdfstest-failures.txt:\n" << unexpected.str();
    EXPECT_EQ(nowPassingCount, 0) << "tabled failures that pass now (take them out of the table):\n"
                                  << nowPassing.str();

    std::ostringstream summary;
    summary << describePjd("repository mount", countPjd(results)) << " (" << int(repoSeconds) << " s, " << jobs
            << " at a time); failing by reason:";
    for (const auto &[reason, n] : byReason)
        summary << ' ' << reason << ' ' << n;
    printf("%s\n", summary.str().c_str());

    if (getenv("VORREL_PJDFSTEST_COMPARE") == nullptr)
        return;
    {
        const std::string folder = tmp.file("folder"), folderMnt = tmp.file("folder-mnt");
        const std::string folderOutputs = outputs + "/folder";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folderMnt.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folderOutputs.c_str(), 0755), 0);
        PjdFolderMount mount(folder, folderMnt);
        ASSERT_TRUE(mount.mounted());
        const auto started = std::chrono::steady_clock::now();
        const PjdResults folderResults = runPjd(suite, folderMnt, folderOutputs, jobs);
        const int seconds = int(pjdSecondsSince(started));
        savePjdFailures(folderResults, "folder");
        printf("%s (%d s)\n", describePjd("host folder through the bridge", countPjd(folderResults)).c_str(),
               seconds);
    }
    {
        const std::string plain = tmp.file("plain"), plainOutputs = outputs + "/tmpfs";
        ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(plainOutputs.c_str(), 0755), 0);
        const auto started = std::chrono::steady_clock::now();
        const PjdResults plainResults = runPjd(suite, plain, plainOutputs, jobs);
        const int seconds = int(pjdSecondsSince(started));
        savePjdFailures(plainResults, "tmpfs");
        printf("%s (%d s)\n", describePjd("tmpfs", countPjd(plainResults)).c_str(), seconds);
    }
}

// The runner's reading of the suite's output and of the table.
TEST(FusePjdfstest, ReadsTheSuitesOutputAndTheTable)
{
    const PjdFileResult r = parseTap(
        "1..6\nok 1\nnot ok 2 - tried 'x', expected 0, got EPERM\nok 3 # SKIP\nok 2\nnot ok 4 # TODO Linux does\n");
    EXPECT_EQ(r.planned, 6);
    EXPECT_EQ(r.passed, (std::set<int>{1, 3, 4}));
    ASSERT_EQ(r.failed.size(), 3u) << "2 failed (also reported ok), 5 and 6 never reported";
    EXPECT_NE(r.failed.at(2).find("EPERM"), std::string::npos);
    EXPECT_NE(r.failed.at(6).find("never reported"), std::string::npos);
    EXPECT_EQ(parseTap("").failed.count(0), 1u) << "a file that printed nothing fails";

    testutil::TempDir dir;
    testutil::writeFile(dir.file("t"), "# comment\n"
                                       "chmod/00.t 1-3,7 modebits\n"
                                       "link/00.t 5 linkcache unsteady  # why\n"
                                       "open/00.t 2 because\n"
                                       "open/01.t 3-1 owner0\n"
                                       "open/02.t 1 owner0 maybe\n"
                                       "chmod/00.t 2 owner0\n");
    const PjdTable table = readPjdTable(dir.file("t"));
    EXPECT_EQ(table.steady.at("chmod/00.t").size(), 4u);
    EXPECT_EQ(table.steady.at("chmod/00.t").at(7), "modebits");
    EXPECT_EQ(table.unsteady.at("link/00.t").at(5), "linkcache");
    ASSERT_EQ(table.errors.size(), 4u);
    EXPECT_NE(table.errors[0].find("unknown reason 'because'"), std::string::npos);
    EXPECT_NE(table.errors[1].find("bad test list '3-1'"), std::string::npos);
    EXPECT_NE(table.errors[2].find("unexpected 'maybe"), std::string::npos);
    EXPECT_NE(table.errors[3].find("listed twice"), std::string::npos);
}

// The quicker `expect` gives the suite's own verdicts: both run over the same
// program outputs, literal and regular-expression results, several lines,
// empty output.
TEST(FusePjdfstest, QuickExpectGivesTheSuitesVerdicts)
{
    const std::string source = findPjdSource();
    if (source.empty())
        GTEST_SKIP() << "the pjdfstest sources were not found (set VORREL_PJDFSTEST_SOURCE)";
    const std::string misc = testutil::readFile(source + "/tests/misc.sh");
    const size_t from = misc.find("\nexpect()\n{\n"), to = misc.find("\n}\n", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string suites = misc.substr(from, to + 3 - from);

    // The "program" prints its arguments' escapes as printf does.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0"},
        {"0", "1"},
        {"0", "10"},
        {"ENOENT", "ENOENT"},
        {"ENOENT", "xENOENT"},
        {"EACCES|EPERM", "EPERM"},
        {"EACCES|EPERM", "EROFS"},
        {"65534,6553[34]", "65534,65533"},
        {"65534,6553[34]", "65534,65535"},
        {"(06555|0555),0,0", "0555,0,0"},
        {"0644,65534,65534", "0644,65534,65534"},
        {"0", "first\\n0"},
        {"0", "0\\nlast"},
        {"0", "0\\n"},
        {"0", ""},
        {"dir,0755", "dir,0755"},
        {"1234.5", "1234x5"},
    };
    std::string body;
    for (const auto &[expected, output] : cases)
        body += "expect '" + expected + "' '" + output + "'\n";
    testutil::TempDir dir;
    auto run = [&](const std::string &definition) {
        testutil::writeFile(dir.file("t.sh"), "fstest=printf\nGREP=grep\nntest=1\n" + definition + "\n" + body);
        auto r = runCommand({"sh", dir.file("t.sh")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    const std::string theirs = run(suites), ours = run(kPjdQuickExpect);
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(theirs.find("ok 1\nnot ok 2"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("ok 17"), std::string::npos) << theirs;
}

} // namespace
