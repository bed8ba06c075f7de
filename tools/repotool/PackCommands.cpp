// Packed blocks and key derivation: pack, unpack, derive-key.
#include "RepoCommand.h"

#include "EncryptionDomain.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <cstdio>

namespace {

// The input is checked in full before packing. The block alone goes to stdout, so it can be
// redirected to a file, while id and key go to stderr, each as 64 hex digits; that key is what
// runUnpack takes as KEYHEX.
int runPack(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected FLAGS");
    unsigned long flags = parseNumber(args.positional[0]);
    // Must come before the cast to uint8_t below, which would turn 0x182 into 0x82 without any
    // error.
    if (flags > 0xFF)
        throw UsageError("FLAGS must be one byte: " + args.positional[0]);
    std::vector<uint8_t> data = readAllStdin();
    if (data.size() > PackedData::kMaxDataLength)
        throw CommandError("input of " + std::to_string(data.size()) + " bytes exceeds the maximum of " +
                           std::to_string(PackedData::kMaxDataLength));
    EncryptionDomain domain;
    PackedData packed;
    if (!packed.pack(data.data(), data.size(), domain, uint8_t(flags), false))
        throw CommandError("pack failed");
    writeAllStdout(packed.block, packed.blockLength);
    fprintf(stderr, "id %s\nkey %s\n", toHex(packed.id.id, 32).c_str(), toHex(packed.key.id, 32).c_str());
    return 0;
}

int runUnpack(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected KEYHEX");
    // Exactly 32 bytes, so 64 hex digits. Parsed before stdin is read, so a mistyped key exits
    // with 2 without waiting for input.
    std::vector<uint8_t> key = parseHex(args.positional[0], 32);
    std::vector<uint8_t> block = readAllStdin();
    EncryptionDomain domain;
    UnpackedData plain;
    int flags = plain.unpack(block.data(), block.size(), domain, key.data());
    // Only a negative result means failure; 0 is accepted as a flags value.
    if (flags < 0)
        throw CommandError("block does not unpack (corrupt, truncated or wrong key)");
    writeAllStdout(plain.data, plain.length);
    return 0;
}

int runDeriveKey(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected SALTHEX");
    // parseHex guarantees the 16 bytes behind the bare pointer handed to generateFromPassword,
    // which gets no length.
    std::vector<uint8_t> salt = parseHex(args.positional[0], 16);
    std::string password = readPasswordFile(args);
    EncryptionDomain domain;
    if (!domain.generateFromPassword(password, salt.data(), 0, 0))
        throw CommandError("key derivation failed");
    printf("first %s\nsecond %s\n", toHex(domain.firstKey.id, 32).c_str(), toHex(domain.secondKey.id, 32).c_str());
    return 0;
}

// Constructed before main runs, which is how the command gets into the registry. The empty option
// list makes parseArgs refuse every "--" option for pack.
RegisterCommand packCommand({"pack", "pack FLAGS", "pack stdin into a block on stdout (content key); id and key on stderr",
                             {}, runPack});
RegisterCommand unpackCommand({"unpack", "unpack KEYHEX", "unpack the block on stdin to its plain bytes on stdout",
                               {}, runUnpack});
RegisterCommand deriveKeyCommand({"derive-key", "derive-key SALTHEX --password-file F",
                                  "derive the account's two keys from a password and a 16-byte salt",
                                  {"--password-file"}, runDeriveKey});

} // namespace
