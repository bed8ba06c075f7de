// The account store: additions, removals, key tokens and look-ups as tables
// of steps against "usr.cfg", which mirrors every change at once; names and
// GUIDs that could leave their folder or forge a line are refused.
#include "HostTestEnv.h"
#include "UsrProfiles.h"

#include <functional>
#include <gtest/gtest.h>

using namespace hosttest;
using testutil::readFile;

namespace {

// Spells out one record as the store is expected to write it, so line("bob", kG2, 1) gives "bob",
// the GUID and "1" with single blanks and a line break. Whole files are expected as sums of such
// lines, and their order counts.
std::string line(const std::string &name, const std::string &guid, int flag)
{
    return name + " " + guid + " " + std::to_string(flag) + "\n";
}

// One step: an operation, its answer, and "usr.cfg" right after it.
struct Step {
    const char *what;
    // The store comes in as an argument, so the steps capture nothing and work one after another
    // on the same store. Each step starts from what the earlier ones left.
    std::function<bool(UsrProfiles &)> op;
    bool result;
    // The whole content, not just the changed line. A refused step repeats the text of the step
    // before it, which shows that nothing was written.
    std::string file;
};

// Compares the file after each step rather than at the end, so a change kept only in memory fails
// at its own step. EXPECT lets the later steps run on, but they build on the earlier ones: read
// the first failure first.
void runSteps(UsrProfiles &u, const HostDirs &dirs, const std::vector<Step> &steps)
{
    for (const Step &s : steps) {
        EXPECT_EQ(s.op(u), s.result) << s.what;
        EXPECT_EQ(readFile(dirs.appData("usr.cfg")), s.file) << s.what;
    }
}

TEST(UsrProfiles, ChangesAreWrittenAtOnce)
{
    // UsrProfiles is given no path, yet must write to the folder that dirs names. So dirs is built
    // first, and as locals are destroyed in reverse order it also outlives the store.
    HostDirs dirs;
    UsrProfiles u;
    const std::string a = line("alice", kG1, 0), a1 = line("alice", kG1, 1), b = line("bob", kG2, 0),
                      b1 = line("bob", kG2, 1);
    // Name and GUID must both fit before an entry changes: kG1 belongs to alice, so it neither
    // gives bob a key token nor removes him. A token changes its line in place, a + b becoming a +
    // b1, and leaves the other account's line alone.
    std::vector<Step> steps = {
        {"add alice", [](UsrProfiles &u) { return u.addUser("alice", kG1); }, true, a},
        {"add bob", [](UsrProfiles &u) { return u.addUser("bob", kG2); }, true, a + b},
        {"add alice again with another GUID", [](UsrProfiles &u) { return u.addUser("alice", kG3); }, false, a + b},
        {"key token with a wrong GUID", [](UsrProfiles &u) { return u.setKeyToken("bob", kG1, true); }, false,
         a + b},
        {"key token for an unknown name", [](UsrProfiles &u) { return u.setKeyToken("carol", kG2, true); }, false,
         a + b},
        {"key token to bob", [](UsrProfiles &u) { return u.setKeyToken("bob", kG2, true); }, true, a + b1},
        {"key token to alice", [](UsrProfiles &u) { return u.setKeyToken("alice", kG1, true); }, true, a1 + b1},
        {"key token from alice", [](UsrProfiles &u) { return u.setKeyToken("alice", kG1, false); }, true, a + b1},
        {"remove bob with a wrong GUID", [](UsrProfiles &u) { return u.removeUser("bob", kG1); }, false, a + b1},
        {"remove bob", [](UsrProfiles &u) { return u.removeUser("bob", kG2); }, true, a},
        {"remove bob again", [](UsrProfiles &u) { return u.removeUser("bob", kG2); }, false, a},
    };
    runSteps(u, dirs, steps);
}

// A rename keeps the GUID and the key token in one save; a taken, unknown
// or invalid name changes nothing. The active user follows the name.
TEST(UsrProfiles, RenameKeepsGuidAndKeyToken)
{
    HostDirs dirs;
    UsrProfiles u;
    ASSERT_TRUE(u.addUser("alice", kG1));
    ASSERT_TRUE(u.setKeyToken("alice", kG1, true));
    ASSERT_TRUE(u.addUser("bob", kG2));
    ASSERT_TRUE(u.setActiveUser("alice"));
    const std::string b = line("bob", kG2, 0);
    // The refused renames come first and must leave alice's line with its 1. The last one also
    // moves the entry: alice stood before bob, carol stands after him, with kG1 and the 1
    // unchanged.
    std::vector<Step> steps = {
        {"to a taken name", [](UsrProfiles &u) { return u.renameUser("alice", "bob"); }, false,
         line("alice", kG1, 1) + b},
        {"an unknown name", [](UsrProfiles &u) { return u.renameUser("carol", "dave"); }, false,
         line("alice", kG1, 1) + b},
        {"to an invalid name", [](UsrProfiles &u) { return u.renameUser("alice", "../x"); }, false,
         line("alice", kG1, 1) + b},
        {"to a free name", [](UsrProfiles &u) { return u.renameUser("alice", "carol"); }, true,
         b + line("carol", kG1, 1)},
    };
    runSteps(u, dirs, steps);
    std::string active;
    EXPECT_TRUE(u.getActiveUser(active));
    EXPECT_EQ("carol", active);
}

TEST(UsrProfiles, LookUps)
{
    HostDirs dirs;
    // Written before the store exists, so the entries are loaded and not added. The lines are out
    // of name order and kG1 stands twice, which the checks on order below depend on.
    testutil::writeFile(dirs.appData("usr.cfg"), line("zed", kG1, 0) + line("amy", kG1, 1) + line("bob", kG2, 1) +
                                                     line("cat", kG3, 0));
    UsrProfiles u;
    EXPECT_EQ(u.getUserCount(), 4u);
    // The list starts with an entry of its own: the call has to replace the content, not append to
    // it. The names come back sorted, though zed is first in the file.
    std::list<std::string> names = {"stale"};
    EXPECT_TRUE(u.getUserList(names));
    EXPECT_EQ(names, (std::list<std::string>{"amy", "bob", "cat", "zed"}));

    struct Case {
        const char *what;
        // Every answer is turned into a string, so that one table can hold flags, counts and
        // names.
        std::function<std::string()> ask;
        std::string expected;
    };
    // A failed look-up must leave the output argument alone. "false/untouched" proves both the
    // answer and that; a call that emptied the string would give "false/".
    auto guidOf = [&](const std::string &n) {
        std::string g = "untouched";
        return u.getGuid(n, g) ? g : "false/" + g;
    };
    auto userOf = [&](const std::string &g) {
        std::string n = "untouched";
        return u.getUserForGuid(g, n) ? n : "false/" + n;
    };
    auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
    // Where several entries fit, name order decides and not file order: kG1 belongs to zed and
    // amy, zed's line comes first, and amy is still the answer. The count of 2 is amy and bob, the
    // two lines ending in 1.
    const Case cases[] = {
        {"GUID of bob", [&] { return guidOf("bob"); }, kG2},
        {"GUID of nobody", [&] { return guidOf("nobody"); }, "false/untouched"},
        {"user of a GUID under two names: the first", [&] { return userOf(kG1); }, "amy"},
        {"user of an unknown GUID", [&] { return userOf("99999999-2222-3333-4444-555555555555"); }, "false/untouched"},
        {"user of an empty GUID", [&] { return userOf(""); }, "false/untouched"},
        {"hasUser", [&] { return yes(u.hasUser("cat")); }, "true"},
        {"hasUser unknown", [&] { return yes(u.hasUser("dog")); }, "false"},
        {"hasKeyToken", [&] { return yes(u.hasKeyToken("bob")); }, "true"},
        {"hasKeyToken unknown", [&] { return yes(u.hasKeyToken("dog")); }, "false"},
        {"isKeyTokenSet", [&] { return yes(u.isKeyTokenSet("amy", kG1)); }, "true"},
        {"isKeyTokenSet with another GUID", [&] { return yes(u.isKeyTokenSet("amy", kG2)); }, "false"},
        {"countKeyTokens", [&] { return std::to_string(u.countKeyTokens()); }, "2"},
        {"first key-token user",
         [&] {
             std::string n;
             return u.getFirstKeyTokenUser(n) ? n : "none";
         },
         "amy"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ask(), c.expected) << c.what;
}

TEST(UsrProfiles, ActiveAndNewUser)
{
    HostDirs dirs;
    std::string name;
    {
        // The inner block ends this store's life before the second one is built, which stands for
        // a restart: only what reached the file can carry over.
        UsrProfiles u;
        EXPECT_FALSE(u.getActiveUser(name));
        // No account has been added yet, so the active user need not be one the store knows.
        EXPECT_TRUE(u.setActiveUser("alice"));
        EXPECT_TRUE(u.getActiveUser(name));
        EXPECT_EQ(name, "alice");
        // The empty name is accepted and means that nobody is active. After that getActiveUser
        // answers false, as it did at the start.
        EXPECT_TRUE(u.setActiveUser(""));
        EXPECT_FALSE(u.getActiveUser(name));
        EXPECT_FALSE(u.setActiveUser("..")) << "a name that is no folder of its own";
        EXPECT_FALSE(u.getActiveUser(name));

        EXPECT_TRUE(u.addUser("alice", kG1));
        EXPECT_TRUE(u.isNewUser("alice"));
        // The refused second add must not disturb the mark that the first one set.
        EXPECT_FALSE(u.addUser("alice", kG1));
        EXPECT_TRUE(u.isNewUser("alice"));
        EXPECT_TRUE(u.addUser("bob", kG2));
        EXPECT_TRUE(u.isNewUser("bob"));
        // Just one account is new at a time: adding bob takes the mark from alice.
        EXPECT_FALSE(u.isNewUser("alice"));
        // Removing another account clears the new user too.
        EXPECT_TRUE(u.removeUser("alice", kG1));
        EXPECT_FALSE(u.isNewUser("bob"));
        EXPECT_TRUE(u.addUser("carol", kG3));
        u.clearNewUser();
        EXPECT_FALSE(u.isNewUser("carol"));
        // With no new user left, an empty name must not pass as one, as a plain comparison with an
        // empty mark would let it.
        EXPECT_FALSE(u.isNewUser(""));
        // carol still holds kG3, so two names may share a GUID. dave is left marked as new when
        // the block ends, which gives the check after the restart its meaning.
        EXPECT_TRUE(u.addUser("dave", kG3));
    }
    // After a restart the added account is an ordinary one.
    UsrProfiles again;
    EXPECT_TRUE(again.hasUser("dave"));
    EXPECT_FALSE(again.isNewUser("dave"));
    // bob, carol and dave; alice was removed.
    EXPECT_EQ(again.getUserCount(), 3u);
}

// A GUID "" names the root of all repositories, ".." the home folder, an
// account "Vorrel" the repositories' folder, and a line break forges lines:
// none of them gets in.
TEST(UsrProfiles, NamesAndGuidsThatLeaveTheirFolderAreRefused)
{
    HostDirs dirs;
    UsrProfiles u;
    ASSERT_TRUE(u.addUser("alice", kG1));
    const std::string before = readFile(dirs.appData("usr.cfg"));
    struct Case {
        std::string name, guid;
    };
    // Blanks part the fields and line breaks part the records, so neither may occur inside a
    // value. With kG2 + " 1" bob's line would read name, GUID, 1, 0, and the GUID with a line
    // break would add mallory with a key token. Account folders lie beside "usr.cfg", so that name
    // is taken as well. The name of 128 bytes is refused for its length.
    const Case cases[] = {
        {"bob", ""},
        {"bob", ".."},
        {"bob", "../../.."},
        {"bob", kG2 + "\nmallory " + kG3 + " 1"},
        {"bob", kG2 + " 1"},
        {"..", kG2},
        {".", kG2},
        {"", kG2},
        {"Vorrel", kG2},
        {"usr.cfg", kG2},
        {"a/b", kG2},
        {"eve\nmallory", kG2},
        {"eve " + kG3 + " 1\nmallory", kG2},
        {std::string(128, 'n'), kG2},
    };
    // Each pair goes through all three changing calls. The hasUser check then shows that no
    // earlier case slipped in, as several of them share the name bob.
    for (const Case &c : cases) {
        EXPECT_FALSE(u.addUser(c.name, c.guid)) << "'" << c.name << "' '" << c.guid << "'";
        EXPECT_FALSE(u.removeUser(c.name, c.guid)) << "'" << c.name << "' '" << c.guid << "'";
        EXPECT_FALSE(u.setKeyToken(c.name, c.guid, true)) << "'" << c.name << "' '" << c.guid << "'";
        EXPECT_FALSE(u.hasUser(c.name)) << "'" << c.name << "'";
    }
    // alice exists, so here only the GUID can be the reason: an empty one must not count as "any".
    EXPECT_FALSE(u.removeUser("alice", ""));
    EXPECT_EQ(u.getUserCount(), 1u);
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")), before);
}

// Names that are not UTF-8 reach VirtualBox's XML files, which then are no
// XML; a GUID in upper case is the same account's.
TEST(UsrProfiles, NamesMustBeUtf8AndGuidsMatchInEitherCase)
{
    HostDirs dirs;
    UsrProfiles u;
    // In order: a lead byte without its followers, a cut two-byte sequence, an overlong form of
    // "/", a surrogate (U+D800), and U+110000, one past the last code point.
    for (const std::string &name : {std::string("caf\xE9"), std::string("\xC3"), std::string("a\xC0\xAF"),
                                    std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")})
        EXPECT_FALSE(u.addUser(name, kG2)) << testutil::toHex(reinterpret_cast<const uint8_t *>(name.data()),
                                                                  name.size());
    EXPECT_TRUE(u.addUser("caf\xC3\xA9", kG2));
    // Stored in lower case. The look-up, the key token and the removal below pass kG1 and must all
    // reach this entry.
    EXPECT_TRUE(u.addUser("zoe", "0f8a3c2e-1b2d-4e5f-8a9b-0c1d2e3f4a5b"));
    std::string name;
    EXPECT_TRUE(u.getUserForGuid(kG1, name));
    EXPECT_EQ(name, "zoe");
    EXPECT_TRUE(u.setKeyToken("zoe", kG1, true));
    EXPECT_TRUE(u.isKeyTokenSet("zoe", kG1));
    EXPECT_TRUE(u.removeUser("zoe", kG1));
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")), line("caf\xC3\xA9", kG2, 0));
}

// A change whose save failed answers false and is taken back, so the list
// and the file never part.
TEST(UsrProfilesSave, FailedSavesAnswerFalseAndChangeNothing)
{
    HostDirs dirs;
    UsrProfiles u;
    ASSERT_TRUE(u.addUser("alice", kG1));
    u.clearNewUser();
    const std::string before = readFile(dirs.appData("usr.cfg"));
    // The data folder moved away and a file in its place: no save can succeed.
    const std::string folder = dirs.appData();
    // With a plain file where the folder was, every path below it fails to open. This works for
    // root too, whom permission bits would not stop.
    ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
    testutil::writeFile(folder, "");
    // Each failed change is followed by a look at the list in memory: bob must be gone again,
    // alice's token unset, and alice herself back after the removal.
    EXPECT_FALSE(u.addUser("bob", kG2));
    EXPECT_FALSE(u.hasUser("bob"));
    EXPECT_FALSE(u.isNewUser("bob"));
    EXPECT_FALSE(u.setKeyToken("alice", kG1, true));
    EXPECT_FALSE(u.hasKeyToken("alice"));
    EXPECT_FALSE(u.removeUser("alice", kG1));
    EXPECT_TRUE(u.hasUser("alice"));
    // The file has to go first, since rename does not put a folder in the place of a plain file.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(rename((folder + ".away").c_str(), folder.c_str()), 0);
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")), before);
    // The same store saves again once the folder is back, and the file holds only this change,
    // with nothing left of the failed ones.
    EXPECT_TRUE(u.setKeyToken("alice", kG1, true));
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")), line("alice", kG1, 1));
}

} // namespace
