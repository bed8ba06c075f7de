// The management channel's records, parsed and built without any state (a
// fuzz target calls these alone).
//
// Request: one ONC RPC record (record marking: GenericRpcSession), all
// integers big-endian XDR: u32 request id 0x12344321, u32 command code, then
// the command's arguments: a u32 (commands 9, 15, 21) or an XDR string
// (command 6: u32 length, the bytes, zero padding to a multiple of 4).
// Bytes after the arguments are ignored; a record shorter than its arguments
// is refused (Short), so no argument is ever taken from an earlier record.
//
// Reply: one record: u32 0x12344321, u32 the same code, then the command's
// results (u32, u64 and XDR strings).
#pragma once

#include "RepositoryStruct.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mgmt {

constexpr uint32_t kRpcId = 0x12344321u;
// The longest id command 6 keeps.
constexpr size_t kMaxComputerIdBytes = 63;
// A request record larger than this closes the connection.
constexpr uint32_t kMaxRecordBytes = 0x10000;

enum Code : uint32_t {
    kStop = 0xFFFFFFFFu,
    kGetStatus = 1,
    kTask2 = 2,
    kLogout = 3,
    kGetGuid = 4,
    kGetComputerId = 5,
    kSetComputerId = 6,
    kLaunchVirtualBox = 7,
    kIsSyncing = 8,
    kSetOption = 9,
    kGetMountPoint = 10,
    kGetRepositoryFolder = 11,
    kIsLoginRunning = 12,
    kIsLogoutRunning = 13,
    kGetTransferRate = 14,
    kTask15 = 15,
    kGetRevision = 16,
    kIsSessionActive = 17,
    kGetProperties = 18,
    kOpenCheckpoint = 19,
    kGetProgress = 20,
    kIncCheckpoints = 21,
};

struct Request {
    uint32_t code = 0;
    uint32_t number = 0; // commands 9, 15, 21
    std::string text;    // command 6
};

enum class Parse { Ok, WrongId, UnknownCode, Short };

// Whether the code is one of the table's.
bool isKnownCode(uint32_t code);
Parse parseRequest(const uint8_t *data, size_t length, Request &out);

// Builds one reply: the id and code first, then what is added.
class ReplyWriter {
public:
    explicit ReplyWriter(uint32_t code);
    ReplyWriter &u32(uint32_t value);
    ReplyWriter &u64(uint64_t value);
    ReplyWriter &str(const std::string &text);
    ReplyWriter &properties(const RepositoryStruct &p);
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Command 14's two words: the rate's whole bytes per second and its
// hundredths (the rate times 100, truncated, modulo 100). A rate below 0 or
// not a number counts as 0, one past the u32 range as the largest value.
uint32_t rateWhole(double bytesPerSecond);
uint32_t rateHundredths(double bytesPerSecond);
// Command 20's second word: the progress (0 to 1) times 100, truncated,
// computed in single precision as the engine reports it; held at 0 and 100.
uint32_t progressPercent(float fraction);

} // namespace mgmt
