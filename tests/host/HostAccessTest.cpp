// The host-access table: its slots as the device link finds them, each host
// function against the real preferences and account files, the salt and root
// record of a real repository (read without changing a byte of it), and the
// checks on names and GUIDs from the device.
#include "AppSettings.h"
#include "HostAccess.h"
#include "HostTestEnv.h"
#include "LogCapture.h"
#include "SyncCallAm.h"

#include "../fs/SyncFSFixture.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace hosttest;
using testutil::readFile;

namespace {

// The application's settings over a home of the test's own, registered for
// the host functions while the test runs.
class HostAccessTest : public ::testing::Test {
protected:
    // Both files have to be on disk before AppSettings is built over them. The member dirs_ has
    // already pointed the environment at the test's own folders by then, so the paths resolve
    // there and not in the user's home.
    void SetUp() override
    {
        // One account per line: name, GUID and the key token flag. alice starts without the token
        // (0), bob with it (1).
        testutil::writeFile(dirs_.appData("usr.cfg"), "alice " + kG1 + " 0\nbob " + kG2 + " 1\n");
        // One preference per line, key then value.
        testutil::writeFile(dirs_.appData("settings.cfg"), "4 true\n7 bob\n");
        settings_ = std::make_unique<AppSettings>();
        setHostAccessSettings(settings_.get());
    }
    // The host functions reach the settings through the registered pointer, so it is cleared
    // before the object it points at is destroyed.
    void TearDown() override
    {
        setHostAccessSettings(nullptr);
        settings_.reset();
    }
    // Read from disk on each call, so the tests compare what was written and not what the settings
    // hold in memory.
    std::string usrFile() { return readFile(dirs_.appData("usr.cfg")); }
    std::string settingsFile() { return readFile(dirs_.appData("settings.cfg")); }

    // Declared first, so built first and destroyed last: the environment and the folder outlast
    // the log capture and the settings.
    HostDirs dirs_;
    testutil::LogCapture log_;
    std::unique_ptr<AppSettings> settings_;
};

TEST(HostAccessTable, SlotsInTheirFixedOrder)
{
    // Two ints, then nineteen function slots, with no room between them.
    static_assert(offsetof(HostAccessUtils, deviceType) == 0);
    static_assert(offsetof(HostAccessUtils, error) == sizeof(int));
    // With 4-byte ints and 8-byte pointers the first function slot is at 8, the last at 8 + 18 * 8
    // = 152, and the whole table takes 160 bytes. A slot added, dropped or padded breaks one of
    // these at compile time.
    static_assert(offsetof(HostAccessUtils, writeKeyValNVFnPtr) == 2 * sizeof(int));
    static_assert(sizeof(HostAccessUtils) == 2 * sizeof(int) + 19 * sizeof(void *));
    static_assert(offsetof(HostAccessUtils, transferRateFnPtr) == 2 * sizeof(int) + 18 * sizeof(void *));
    static_assert(KEY_TOKEN == 256);

    HostAccessUtils h;
    // With zeroed memory a slot that initHostAccess forgot would pass for one it set to null;
    // filled with 0xAB it fails the comparison below.
    memset(&h, 0xAB, sizeof(h)); // garbage everywhere
    // Neither lambda captures anything, so each converts to a plain function pointer. The unary
    // plus in the checks below forces the same conversion, so pointer is compared with pointer.
    auto mobileDone = [](int, const char *, const char *) {};
    auto restore = [](const char *, const char *) {};
    h.mobileSyncCompleteFnPtr = mobileDone;
    h.restoreAccountFnPtr = restore;
    h.error = 7;
    initHostAccess(&h);
    EXPECT_EQ(h.deviceType, 2);
    EXPECT_EQ(h.error, 7) << "left alone";
    EXPECT_EQ(h.mobileSyncCompleteFnPtr, +mobileDone) << "left alone";
    EXPECT_EQ(h.restoreAccountFnPtr, +restore) << "left alone";

    struct Slot {
        const char *name;
        const void *value;
        const void *expected;
    };
    // The number in each name is the slot's position. 6 and 9 are absent because the two slots the
    // caller fills, checked above, are not set by initHostAccess: 17 rows and those 2 make the 19.
    // The casts to const void * let slots of different signatures share one column.
    const Slot slots[] = {
        {"1 writeKeyValNV", (const void *)h.writeKeyValNVFnPtr, (const void *)writeKeyValNV},
        {"2 lookupKeyNV", (const void *)h.lookupKeyNVFnPtr, (const void *)lookupKeyNV},
        {"3 getValueNV", (const void *)h.getValueNVFnPtr, (const void *)getValueNV},
        {"4 connectBack", (const void *)h.connectBackFnPtr, nullptr},
        {"5 startCsync", (const void *)h.startCsyncFnPtr, nullptr},
        {"7 progress", (const void *)h.progressFnPtr, nullptr},
        {"8 connect", (const void *)h.connectFnPtr, nullptr},
        {"10 getGuidForUsr", (const void *)h.getGuidForUsrFnPtr, (const void *)getGuidForUsr},
        {"11 getUsrForGuid", (const void *)h.getUsrForGuidFnPtr, (const void *)getUsrForGuid},
        {"12 getActiveUsr", (const void *)h.getActiveUsrFnPtr, (const void *)getActiveUsr},
        {"13 getUsrRepositoryPath", (const void *)h.getUsrRepositoryPathFnPtr, (const void *)getUsrRepositoryPath},
        {"14 getAuthInfoForUsr", (const void *)h.getAuthInfoForUsrFnPtr, (const void *)getAuthInfoForUsr},
        {"15 (none)", (const void *)h.reservedFnPtr, nullptr},
        {"16 syncError", (const void *)h.syncErrorFnPtr, nullptr},
        {"17 status", (const void *)h.statusFnPtr, nullptr},
        {"18 connectIsComplete", (const void *)h.connectIsCompleteFnPtr, nullptr},
        {"19 transferRate", (const void *)h.transferRateFnPtr, nullptr},
    };
    for (const Slot &s : slots)
        EXPECT_EQ(s.value, s.expected) << s.name;
}

// For KEY_TOKEN the value is no preference but a GUID: the account that owns it gets its flag set
// to 1. A null value sets the flag of the active account to 0.
TEST_F(HostAccessTest, KeyTokenLivesInTheAccountStore)
{
    const std::string settingsBefore = settingsFile();
    struct Step {
        const char *what;
        const char *value;  // nullptr: erase
        const char *active; // the active account before the step ("" none)
        std::string usr;    // "usr.cfg" afterwards
        const char *logged; // "" nothing
    };
    // The letter stands for the account and the digit for its flag, so a1 + b0 is a file in which
    // alice has the token and bob has not.
    const std::string a0 = "alice " + kG1 + " 0\n", a1 = "alice " + kG1 + " 1\n", b0 = "bob " + kG2 + " 0\n",
                      b1 = "bob " + kG2 + " 1\n";
    const std::string unknown = "99999999-2222-3333-4444-555555555555";
    // The steps build on each other, starting from a0 + b1. The first sets alice's flag and gives
    // a1 + b1; the next three fail and leave that as it is; bob's erase gives a1 + b0, carol's
    // changes nothing, and alice's ends at a0 + b0.
    const Step steps[] = {
        {"token to alice", kG1.c_str(), "", a1 + b1, ""},
        {"unknown GUID", unknown.c_str(), "", a1 + b1,
         "ERROR: writeKeyValNV - could not retrieve username for GUID: 99999999-2222-3333-4444-555555555555"},
        {"empty GUID", "", "", a1 + b1, "ERROR: writeKeyValNV - could not retrieve username for GUID: "},
        {"taken from nobody active", nullptr, "", a1 + b1, "ERROR: writeKeyValNV - could not retrieve the active user"},
        {"taken from bob, active", nullptr, "bob", a1 + b0, ""},
        {"taken from an active account without GUID", nullptr, "carol", a1 + b0,
         "ERROR: writeKeyValNV - could not retrieve GUID for the active user: carol"},
        {"taken from alice, active", nullptr, "alice", a0 + b0, ""},
    };
    for (const Step &s : steps) {
        // carol can be made active although usr.cfg has no record of her, which is how the step
        // with an active account but no GUID is reached.
        settings_->usrProfiles().setActiveUser(s.active);
        // The log grows over the whole test, so only the text after this mark belongs to the step.
        size_t logBefore = log_.text().size();
        writeKeyValNV(KEY_TOKEN, s.value);
        EXPECT_EQ(usrFile(), s.usr) << s.what;
        std::string logged = log_.text().substr(logBefore);
        // An empty expectation is strict: a step that succeeds must log nothing at all.
        if (*s.logged)
            EXPECT_NE(logged.find(s.logged), std::string::npos) << s.what << ": " << logged;
        else
            EXPECT_EQ(logged, "") << s.what;
    }
    EXPECT_EQ(settingsFile(), settingsBefore) << "the token never reaches the preferences";

    struct Look {
        const char *what;
        const char *value;
        bool expected;
    };
    // The steps ended with both flags at 0. This gives bob the token while alice is the active
    // account, so the GUID decides who gets it.
    writeKeyValNV(KEY_TOKEN, kG2.c_str());
    const Look looks[] = {
        {"bob has it", kG2.c_str(), true},
        {"alice has not", kG1.c_str(), false},
        {"unknown GUID", unknown.c_str(), false},
        {"null", nullptr, false},
    };
    for (const Look &l : looks)
        EXPECT_EQ(lookupKeyNV(KEY_TOKEN, l.value), l.expected) << l.what;
    EXPECT_TRUE(log_.contains("ERROR: lookupKeyNV - could not retrieve username for GUID: " + unknown));
    EXPECT_TRUE(log_.contains("ERROR: lookupKeyNV - should not be called for KEY_TOKEN with value=NULL"));
    // Null even though bob has the token at this point: the token can be set, erased and looked
    // up, but not fetched.
    EXPECT_EQ(getValueNV(KEY_TOKEN), nullptr);
    EXPECT_TRUE(log_.contains("ERROR: getValueNV should not be used for KEY_TOKEN"));
}

// Keys other than KEY_TOKEN are stored in settings.cfg, each change rewriting the whole file. Key
// 257 has two extra rules: its value must be a GUID, and erasing it runs the post-sync work.
TEST_F(HostAccessTest, OtherKeysArePreferences)
{
    int postSync = 0;
    std::string settingsAtPostSync;
    // The hook notes what the file holds at the moment it runs. The loop below deletes the file
    // before each write, so an empty text here means the rewrite had not happened yet.
    settings_->setPostSyncWork([&] {
        postSync++;
        settingsAtPostSync = settingsFile();
    });
    struct Step {
        const char *what;
        int key;
        const char *value;
        std::string file;
        int postSyncRuns;
    };
    // The file is written in ascending key order, so 6 lands between 4 and 7. The last column is a
    // running total: it goes to 1 when 257 is erased and stays there through the refused writes.
    const Step steps[] = {
        {"transfer starts", 257, kG3.c_str(), "4 true\n7 bob\n257 " + kG3 + "\n", 0},
        {"a preference", 6, "1765950000", "4 true\n6 1765950000\n7 bob\n257 " + kG3 + "\n", 0},
        {"a preference erased", 6, nullptr, "4 true\n7 bob\n257 " + kG3 + "\n", 0},
        {"an absent key erased still rewrites", 42, nullptr, "4 true\n7 bob\n257 " + kG3 + "\n", 0},
        {"transfer ends", 257, nullptr, "4 true\n7 bob\n", 1},
        {"a transfer GUID that is not one", 257, "../../x", "4 true\n7 bob\n", 1},
        {"a value with a line break", 7, "eve\n2 false", "4 true\n7 bob\n", 1},
        {"a value with a blank", 7, "eve mallory", "4 true\n7 bob\n", 1},
    };
    for (const Step &s : steps) {
        // With the file gone, its presence after the call shows that a write took place, and its
        // full contents must have come from the settings in memory.
        unlink(dirs_.appData("settings.cfg").c_str());
        writeKeyValNV(s.key, s.value);
        // A step counts as refused when its value does not appear in the file expected afterwards.
        // "eve mallory" is not in "4 true\n7 bob\n", so that write must leave no file; kG3 is in
        // its expected text, so it must be written. An erase is never refused.
        bool refused = s.value != nullptr && std::string(s.file).find(s.value) == std::string::npos;
        if (refused)
            EXPECT_FALSE(testutil::fileExists(dirs_.appData("settings.cfg"))) << s.what << ": nothing written";
        else
            EXPECT_EQ(settingsFile(), s.file) << s.what;
        EXPECT_EQ(postSync, s.postSyncRuns) << s.what;
        // A refused step left no file, so the expected text is put back and the disk agrees with
        // the settings again.
        testutil::writeFile(dirs_.appData("settings.cfg"), s.file);
    }
    EXPECT_EQ(settingsAtPostSync, "") << "post-sync work runs before the file is rewritten";
    EXPECT_TRUE(log_.contains("ERROR: writeKeyValNV - refused a value for key 257"));

    // The caller owns the returned string and releases it with free, which takes no const pointer;
    // hence the cast.
    char *v = const_cast<char *>(getValueNV(7));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "bob");
    free(v);
    EXPECT_EQ(getValueNV(6), nullptr);
    struct Look {
        int key;
        const char *value;
        bool expected;
    };
    // Only a whole match counts: neither the shorter "bo" nor the longer "bobb" passes for "bob".
    // A null value matches nothing, and key 6 was erased above.
    const Look looks[] = {{7, "bob", true}, {7, "bo", false}, {7, "bobb", false}, {7, nullptr, false},
                          {6, "x", false},  {4, "true", true}};
    for (const Look &l : looks)
        EXPECT_EQ(lookupKeyNV(l.key, l.value), l.expected) << l.key << " " << (l.value ? l.value : "null");
}

TEST_F(HostAccessTest, AccountLookUpsNeverCutACopy)
{
    char out[512];
    struct Case {
        const char *what;
        std::function<bool(char *, int)> call;
        std::string expected; // "" fails
    };
    settings_->usrProfiles().setActiveUser("alice");
    const std::string repo = getRepositoryPath(kG2);
    // The lambdas give look-ups with different arguments one shape, buffer and size, so the loop
    // can try every case with several sizes.
    const Case cases[] = {
        {"GUID of alice", [](char *o, int n) { return getGuidForUsr("alice", o, n); }, kG1},
        {"GUID of nobody", [](char *o, int n) { return getGuidForUsr("nobody", o, n); }, ""},
        {"GUID of ..", [](char *o, int n) { return getGuidForUsr("..", o, n); }, ""},
        {"GUID of null", [](char *o, int n) { return getGuidForUsr(nullptr, o, n); }, ""},
        {"user of bob's GUID", [](char *o, int n) { return getUsrForGuid(kG2.c_str(), o, n); }, "bob"},
        {"user of an unknown GUID", [](char *o, int n) { return getUsrForGuid(kG3.c_str(), o, n); }, ""},
        {"active", [](char *o, int n) { return getActiveUsr(o, n); }, "alice"},
        {"repository of bob", [](char *o, int n) { return getUsrRepositoryPath("bob", o, n); }, repo},
        {"repository of nobody", [](char *o, int n) { return getUsrRepositoryPath("nobody", o, n); }, ""},
    };
    for (const Case &c : cases) {
        // Filled with x so that the result cannot be left over from the case before.
        memset(out, 'x', sizeof(out));
        bool ok = c.call(out, sizeof(out));
        EXPECT_EQ(ok, !c.expected.empty()) << c.what;
        if (!ok)
            continue;
        EXPECT_STREQ(out, c.expected.c_str()) << c.what;
        // Exactly length + 1 fits; one byte less fails and writes nothing.
        int n = int(c.expected.size());
        // For "bob" n is 3: a size of 4 takes the three letters and the terminator, a size of 3
        // has no room for the terminator and must fail.
        EXPECT_TRUE(c.call(out, n + 1)) << c.what;
        // The call above left the answer in the buffer. Without a refill the check of the first
        // byte could not tell an untouched buffer from a written one.
        memset(out, 'x', sizeof(out));
        EXPECT_FALSE(c.call(out, n)) << c.what;
        EXPECT_EQ(out[0], 'x') << c.what;
        EXPECT_FALSE(c.call(out, 0)) << c.what;
    }
    EXPECT_TRUE(log_.contains("getUsrForGuid: Could not find a usrname for account id " + kG3));
    // Logged by the calls in the loop that gave the active look-up too small a size.
    EXPECT_TRUE(log_.contains("ERROR: getActiveUsr: Insufficient storage to store usr alice"));
    // An empty name means no account is active. This waits until after the loop because one of its
    // cases expects alice.
    settings_->usrProfiles().setActiveUser("");
    EXPECT_FALSE(getActiveUsr(out, sizeof(out)));
    EXPECT_TRUE(log_.contains("ERROR: getActiveUsr: Could not retrieve current active user"));
}

// Maps each regular file under root to its contents. Comparing two such maps shows a file that was
// added, removed or changed; folders and file times are not part of it.
std::map<std::string, std::string> folderBytes(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[e.path().string()] = readFile(e.path().string());
    return files;
}

// The salt and root record of a real repository, while its writer has a
// checkpoint open: read without changing a byte or closing the checkpoint.
TEST_F(HostAccessTest, AuthInfoOfARealRepositoryChangesNothing)
{
    // mkdir makes one level at a time, so the common folder comes before bob's.
    ASSERT_EQ(mkdir(getRepositoryPath().c_str(), 0775), 0);
    ASSERT_EQ(mkdir(getRepositoryPath(kG2).c_str(), 0775), 0);
    fstest::Repo live(getRepositoryPath(kG2)); // bob's, with a checkpoint open
    ASSERT_TRUE(live.fs().isValid());
    ASSERT_TRUE(fstest::putFile(live.fs(), "/f", "hello"));
    ASSERT_TRUE(live.fs().flushAllTlbHandles());
    // The look-up is to be tried against a writer in the middle of its work. Without an open
    // checkpoint the rest of the test would prove much less, so it stops here.
    ASSERT_TRUE(live.store().isDBCheckpointOpen());
    uint8_t wantSalt[16];
    ASSERT_TRUE(live.store().getSalt(wantSalt));
    std::vector<uint8_t> wantRoot(256);
    uint32_t wantLen = 0;
    // Handle 0 is the root record. The 256 bytes are only the room offered; the vector is then cut
    // to the length reported, to compare exactly.
    ASSERT_TRUE(live.store().readHandle(0, wantRoot.data(), 256, &wantLen, SyncIF::kCurrentRev, nullptr, 0));
    wantRoot.resize(wantLen);
    // Taken after the test's own writes and reads, so a difference later can only come from the
    // look-up or from the open writer.
    auto before = folderBytes(getRepositoryPath(kG2));

    uint8_t salt[16] = {};
    std::vector<uint8_t> root(0x20000, 0);
    // Goes in as the room in the buffer and comes back as the length of the record.
    uint32_t size = 0x20000;
    ASSERT_TRUE(getAuthInfoForUsr("bob", salt, root.data(), &size));
    EXPECT_EQ(memcmp(salt, wantSalt, 16), 0);
    ASSERT_EQ(size, wantLen);
    EXPECT_EQ(std::vector<uint8_t>(root.begin(), root.begin() + size), wantRoot);
    EXPECT_EQ(folderBytes(getRepositoryPath(kG2)), before) << "nothing written";
    EXPECT_TRUE(live.store().isDBCheckpointOpen());

    // A buffer too small for the record: false, the size stays.
    uint32_t small = 16;
    // The failed call does not report the room needed either: size still reads 16.
    EXPECT_FALSE(getAuthInfoForUsr("bob", salt, root.data(), &small));
    EXPECT_EQ(small, 16u);
    EXPECT_FALSE(getAuthInfoForUsr("bob", salt, root.data(), nullptr));
    EXPECT_TRUE(log_.contains("ERROR: getAuthInfoForUsr: rhandlesize is NULL"));
}

TEST_F(HostAccessTest, AuthInfoOfAnUnknownAccountTouchesNoFolder)
{
    uint8_t salt[16];
    std::vector<uint8_t> root(0x20000);
    // None of these names has a line in usr.cfg, so each look-up must end at the missing GUID.
    for (const char *account : {"nobody", "..", "Vorrel", ""}) {
        // Set anew for each name, so a size changed by one failed call cannot hide behind the
        // next.
        uint32_t size = 0x20000;
        EXPECT_FALSE(getAuthInfoForUsr(account, salt, root.data(), &size)) << account;
        EXPECT_EQ(size, 0x20000u) << account;
        EXPECT_TRUE(log_.contains(std::string("ERROR: getAuthInfoForUsr: Could not get GUID for accname: ") +
                                  account))
            << account;
    }
    // The fixture makes the application data folder but not the repository folder, so its
    // existence would mean that a look-up created it.
    EXPECT_FALSE(testutil::fileExists(getRepositoryPath())) << "no folder made";
    // alice is known but has no repository: nothing is made for her either.
    uint32_t size = 0x20000;
    EXPECT_FALSE(getAuthInfoForUsr("alice", salt, root.data(), &size));
    EXPECT_FALSE(testutil::fileExists(getRepositoryPath()));
}

// The device link's threads and the application's write at once; every
// change lands in the files under the one lock.
TEST_F(HostAccessTest, ConcurrentWritersKeepTheFilesWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; i++) {
                // At the same i, neighbouring threads write different GUIDs, so both accounts are
                // contended for.
                writeKeyValNV(KEY_TOKEN, (i + t) % 2 ? kG1.c_str() : kG2.c_str());
                // Each thread has a key of its own, so its last write, i = 19, is the value that
                // must remain whatever the interleaving.
                writeKeyValNV(1000 + t, std::to_string(i).c_str());
                char out[64];
                getUsrForGuid(kG1.c_str(), out, sizeof(out));
            }
        });
    // Plays the application's part. The account store is changed directly here, so the settings
    // mutex is taken around it.
    threads.emplace_back([this] {
        for (int i = 0; i < 20; i++) {
            settings_->setPreference(7, i % 2 ? "alice" : "bob");
            SyncCallAm lock(settings_->mutex());
            settings_->usrProfiles().setKeyToken("alice", kG1, false);
        }
    });
    for (auto &th : threads)
        th.join();
    // The files hold exactly what the maps hold.
    PreferencesMap prefs;
    // Read afresh from the files. Which token flags are set depends on how the threads
    // interleaved, so the files are compared with the maps and not with fixed values.
    getTarvenixPreferences(prefs);
    UsrProfilesMap accounts;
    getUsrProfiles(accounts);
    SyncCallAm lock(settings_->mutex());
    EXPECT_EQ(prefs, settings_->preferencesMap());
    EXPECT_EQ(accounts, settings_->usrProfiles().accounts());
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(prefs[1000 + t], "19");
}

} // namespace
