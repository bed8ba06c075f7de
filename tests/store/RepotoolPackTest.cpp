// repotool pack / unpack / derive-key checked against independent tools.
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <zlib.h>

namespace {

using testutil::runCommand;

std::string repotool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

std::string asString(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// The block holds raw bytes, header included, while id and key are hex text of 64 digits each.
// Both stay empty when the tool's stderr does not have the expected shape.
struct Packed {
    std::string block;
    std::string id;
    std::string key;
};

// Failed expectations here do not stop the calling test, so the result may hold an empty block.
// Callers that index into the block need to check its size first.
Packed packWithTool(const std::string &flags, const std::string &input)
{
    testutil::CommandResult r = runCommand({repotool(), "pack", flags}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Packed p;
    p.block = r.out;
    // stderr: "id HEX\nkey HEX\n"
    size_t idPos = r.err.find("id ");
    size_t keyPos = r.err.find("\nkey ");
    EXPECT_EQ(idPos, 0u) << r.err;
    EXPECT_NE(keyPos, std::string::npos) << r.err;
    if (idPos == 0 && keyPos != std::string::npos) {
        // "id " takes 3 characters and "\nkey " takes 5. With a 64-digit id, keyPos is 67, the id
        // is characters 3 to 66 and the key starts at 72.
        p.id = r.err.substr(3, keyPos - 3);
        p.key = r.err.substr(keyPos + 5, 64);
    }
    EXPECT_EQ(p.id.size(), 64u);
    // The sum is 137 characters: two prefixes, two digests and the final newline. Extra output on
    // stderr, such as a warning, fails here.
    EXPECT_EQ(r.err.size(), 3 + 64 + 5 + 64 + 1u) << "exactly two lines";
    return p;
}

std::string sha256sum(const std::string &data)
{
    testutil::CommandResult r = runCommand({"sha256sum"}, data);
    EXPECT_EQ(r.exitCode, 0);
    // sha256sum prints the digest first and then a file name, so only the leading 64 hex digits
    // are kept.
    return r.out.substr(0, 64);
}

// The key and IV are passed in raw form, so openssl derives nothing from a password. It also
// strips the block padding, which is why callers can compare the result directly with the
// plaintext.
std::string opensslDecrypt(const std::string &cipher, const std::string &keyHex, const std::string &payload)
{
    testutil::CommandResult r = runCommand(
        {"openssl", "enc", "-d", "-" + cipher, "-K", keyHex, "-iv", "00000000000000000000000000000000"}, payload);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

std::string inflate(const std::string &z)
{
    // Output is limited to 1 MiB; a longer result makes uncompress fail instead of growing the
    // buffer. On input len is the room available, on return the number of bytes written.
    std::vector<uint8_t> out(1 << 20);
    uLongf len = out.size();
    EXPECT_EQ(uncompress(out.data(), &len, reinterpret_cast<const Bytef *>(z.data()), uLong(z.size())), Z_OK);
    return std::string(reinterpret_cast<char *>(out.data()), len);
}

// Bytes 1 to 3 of the header hold the payload length, high byte first: 00 13 90 gives 5008. The
// uint8_t casts keep a byte of 0x80 or more from being sign-extended. The block must have at least
// 4 bytes.
uint32_t payloadLength(const std::string &block)
{
    return (uint32_t(uint8_t(block[1])) << 16) | (uint32_t(uint8_t(block[2])) << 8) | uint8_t(block[3]);
}

// Hex of `openssl kdf` output ("AB:CD:...") in lower case without separators.
std::string opensslPbkdf2(const std::string &passOption, const std::string &saltHex)
{
    // The password option is passed through whole, so a caller picks "pass:" for text or
    // "hexpass:" for exact bytes. The 64 bytes asked for become 128 hex digits.
    testutil::CommandResult r =
        runCommand({"openssl", "kdf", "-keylen", "64", "-kdfopt", "digest:SHA1", "-kdfopt", passOption, "-kdfopt",
                    "hexsalt:" + saltHex, "-kdfopt", "iter:10000", "PBKDF2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string hex;
    for (char c : r.out) {
        if (isxdigit(uint8_t(c)))
            hex.push_back(char(tolower(uint8_t(c))));
    }
    EXPECT_EQ(hex.size(), 128u);
    return hex;
}

} // namespace

TEST(RepotoolPack, IdIsSha256OfTheBlockForEveryFlag)
{
    const std::string text = asString(testutil::textBytes(40000, 1));
    const std::string random = asString(testutil::randomBytes(3000, 2));
    struct Case {
        const char *flags;
        const std::string *input;
        // The flags expected in the first header byte. They differ from the request for random
        // input, which does not shrink: 0x81 is stored as 0x01, without the 0x80 compression bit.
        // "130" is 0x82 in decimal and ends as 0x02 for the same reason.
        int storedFlags;
    } cases[] = {
        {"0x00", &text, 0x00}, {"0x80", &text, 0x80}, {"0x82", &text, 0x82}, {"0x02", &text, 0x02},
        {"0x81", &random, 0x01}, {"0xC2", &text, 0xC2}, {"130", &random, 0x02},
    };
    for (const Case &c : cases) {
        Packed p = packWithTool(c.flags, *c.input);
        // This has to stop the test, because the checks below read the four header bytes.
        ASSERT_GE(p.block.size(), 4u) << c.flags;
        EXPECT_EQ(uint8_t(p.block[0]), c.storedFlags) << c.flags;
        EXPECT_EQ(payloadLength(p.block) + 4, p.block.size());
        EXPECT_EQ(sha256sum(p.block), p.id) << c.flags;
        // The low two bits select the cipher. 0x00 and 0x80 leave them clear, so the tool must
        // print a key of zeros for those blocks.
        if ((c.storedFlags & 3) == 0) {
            EXPECT_EQ(p.key, std::string(64, '0')) << "no cipher, no key";
        }

        // Unpack takes a key argument in every case, even for a block without a cipher.
        testutil::CommandResult u = runCommand({repotool(), "unpack", p.key}, p.block);
        EXPECT_EQ(u.exitCode, 0) << u.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long, partly binary
        // strings.
        EXPECT_TRUE(u.out == *c.input) << c.flags;
    }
}

TEST(RepotoolPack, Aes256PayloadDecryptsWithOpensslAndInflatesWithZlib)
{
    const std::string input = asString(testutil::textBytes(100000, 3));
    Packed p = packWithTool("0x82", input);
    ASSERT_EQ(uint8_t(p.block[0]), 0x82);
    // Packing compresses first and encrypts second, so the checks undo it in reverse: skip the
    // 4-byte header, decrypt, hash the compressed bytes, then inflate them.
    std::string compressed = opensslDecrypt("aes-256-cbc", p.key, p.block.substr(4));
    EXPECT_EQ(sha256sum(compressed), p.key) << "content key = SHA-256 of the compressed payload";
    EXPECT_TRUE(inflate(compressed) == input);
}

TEST(RepotoolPack, Aes128UsesFirstSixteenKeyBytes)
{
    const std::string input = asString(testutil::textBytes(5000, 4));
    // Both cipher values are expected to give AES-128 and, with 0x80 clear, an uncompressed
    // payload.
    for (const char *flags : {"0x01", "0x03"}) {
        Packed p = packWithTool(flags, input);
        // Padding adds 1 to 16 bytes, so the payload is the next multiple of 16 above the input.
        // For 5000 bytes that is 313 * 16 = 5008, and 5012 with the header.
        EXPECT_EQ(p.block.size(), 4 + (input.size() / 16 + 1) * 16);
        EXPECT_EQ(sha256sum(input), p.key);
        // The tool still prints the full 32-byte hash as key; its first 32 hex digits are the 16
        // bytes that AES-128 uses.
        EXPECT_TRUE(opensslDecrypt("aes-128-cbc", p.key.substr(0, 32), p.block.substr(4)) == input) << flags;
    }
}

TEST(RepotoolPack, DeriveKeyMatchesTwoRoundsOfPbkdf2)
{
    testutil::TempDir dir;
    struct Case {
        std::string password;
        std::string salt;
    } cases[] = {
        {"secret", "009e604a6e419cd6a010ed980eea3d8a"},
        {"pass: w\xc3\xb6rd with spaces", "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
    };
    for (const Case &c : cases) {
        // The newline ends the line in the file and is not part of the password: the expected
        // value below is computed without it.
        testutil::writeFile(dir.file("pw"), c.password + "\n");
        testutil::CommandResult r = runCommand({repotool(), "derive-key", c.salt, "--password-file", dir.file("pw")});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        // Passing the password as hex gives openssl its exact bytes, including the colon, the
        // spaces and the UTF-8 letter.
        std::string round1 = opensslPbkdf2("hexpass:" + testutil::toHex(reinterpret_cast<const uint8_t *>(
                                                                             c.password.data()),
                                                                         c.password.size()),
                                           c.salt);
        std::string round2 = opensslPbkdf2("hexpass:" + round1, c.salt);
        // Round two uses all 64 bytes of round one as its password, with the same salt. The halves
        // are printed in swapped order: "first" is bytes 32 to 63 and "second" is bytes 0 to 31.
        EXPECT_EQ(r.out, "first " + round2.substr(64, 64) + "\nsecond " + round2.substr(0, 64) + "\n");
    }
    // The plain pass: form gives the same first round.
    EXPECT_EQ(opensslPbkdf2("pass:secret", "009e604a6e419cd6a010ed980eea3d8a"),
              opensslPbkdf2("hexpass:736563726574", "009e604a6e419cd6a010ed980eea3d8a"));
}

TEST(RepotoolPack, FailuresAndUsageErrors)
{
    // A key of valid form, so that the unpack cases using it get past argument checking and fail
    // on the block itself.
    const std::string key(64, '0');
    Packed good = packWithTool("0x82", asString(testutil::textBytes(2000, 5)));
    std::string wrongKey = good.key;
    // The replacement is still a hex digit and differs from the old one, so the key is well formed
    // but wrong.
    wrongKey[0] = wrongKey[0] == '0' ? '1' : '0';
    // Exit code 1 stands for a command that failed on its data, 2 for bad arguments. In the
    // inputs, the literals are split before "abc" because those letters would otherwise extend the
    // hex escape. The second block has zero bytes, so its length of 7 is given explicitly.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
    } cases[] = {
        {{"unpack", key}, "\x80\xff\xff\xff" "abc", 1},          // length beyond the input
        {{"unpack", key}, std::string("\x80\x00\x00\x03" "abc", 7), 1},          // not zlib data
        {{"unpack", key}, "ab", 1},                              // shorter than a header
        {{"unpack", wrongKey}, good.block, 1},                   // wrong key
        {{"pack", "0"}, std::string(262073, 'x'), 1},            // over the limit
        {{"pack"}, "", 2},
        {{"pack", "0x100"}, "", 2},
        {{"pack", "zz"}, "", 2},
        {{"unpack"}, "", 2},
        {{"unpack", "abcd"}, "", 2},
        {{"unpack", std::string(64, 'g')}, "", 2},
        {{"derive-key", "00112233445566778899aabbccddeeff"}, "", 2},
        {{"derive-key", "0011", "--password-file", "/nonexistent"}, "", 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {repotool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testutil::CommandResult r = runCommand(argv, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        // rfind with position 0 matches only at the start, so the message must begin with "error:
        // ".
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty());
        // Only failures with code 1 are held to a single line; usage errors may print more.
        if (c.exitCode == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    // A missing password file is a failure of the command, not of its usage.
    testutil::CommandResult r =
        runCommand({repotool(), "derive-key", "00112233445566778899aabbccddeeff", "--password-file", "/nonexistent/pw"});
    EXPECT_EQ(r.exitCode, 1);
}
