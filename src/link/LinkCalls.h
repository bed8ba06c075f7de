// Readers of the call bodies the server takes in, and the replies that carry
// more than plain words. A body is the frame from offset 12 (behind the code)
// to the frame's length; fields are read in order and bytes behind the last
// one are ignored.
//
// A reader answers nullptr when every field was read, else the log line of the
// first field that could not be (the call is then logged and not answered).
// Nothing here checks what the strings mean; see the checks below.
#pragma once

#include "StoreDescID.h"

#include <cstdint>
#include <string>

namespace devlink {

// ---- Session calls ----

// 80, 84, 88, 94, 100, 102, 104: port of the caller's own server, GUID,
// account name, device name; 94 adds the caller's address.
struct SessionRequest {
    uint32_t port = 0;
    std::string guid;
    std::string account;
    std::string device;
    std::string address; // 94 only
};
const char *parseSessionRequest(uint32_t code, const uint8_t *body, uint32_t length, SessionRequest &out);

// The GUID, the device name and (94) the address have their shapes. The
// account name is the account store's to judge.
bool sessionStringsValid(uint32_t code, const SessionRequest &request);
// What a call whose strings are refused answers: 87 for 80 and 94, else 90.
uint32_t refusalFor(uint32_t code);

// 82: the caller id (the device's GUID). 27: a GUID.
const char *parseStringCall(uint32_t code, const uint8_t *body, uint32_t length, std::string &out);
// 86: the outcome (0 authenticated).
const char *parseOutcome(const uint8_t *body, uint32_t length, uint32_t &out);

// Replies of the session calls. 81, 85, 101, 103, 105: {code, result};
// 89: {89, result} and, when the result is 0, the account's GUID as a string
// padded to a word (it ends the frame). Length of the frame, 0 when it does
// not fit.
uint32_t buildSessionReply(uint8_t *frame, uint32_t capacity, uint32_t code, uint32_t result,
                           const std::string &guid = "");
// 83: the length and that many bytes of the root handle record (at most
// 131,072); {83, 0} when none can be given.
uint32_t buildAuthReply(uint8_t *frame, uint32_t capacity, const uint8_t *record, uint32_t length);

// The device's side: a session call {code, port, GUID, account, device
// [, address for 94]}, strings unpadded as other fields follow them.
uint32_t buildSessionCall(uint8_t *frame, uint32_t capacity, uint32_t code, const SessionRequest &request);
// 82 with the caller id (padded: it ends the frame).
uint32_t buildAuthCall(uint8_t *frame, uint32_t capacity, const std::string &callerId);

// ---- Store calls ----

// Every field a store call may carry; each code fills its own.
struct StoreRequest {
    uint32_t code = 0;
    StoreDescID id;              // 7, 8, 10, 12, 13
    uint64_t handle = 0;         // 16, 18, 20
    uint32_t rev = 0;            // 8, 12, 13, 14, 16, 18, 20, 21, 28, 29
    uint64_t timestamp = 0;      // 16: of the data; 18: the wanted one
    uint32_t words[3] = {};      // 22: outcome; 29: marker, timestamp, checksum; 30: handles, chunks
    const uint8_t *data = nullptr; // 8, 16: points into the body
    uint32_t dataLength = 0;
};
// Reads the body of a store call (see isStoreCall); codes without a body
// always succeed.
const char *parseStoreRequest(uint32_t code, const uint8_t *body, uint32_t length, StoreRequest &out);

} // namespace devlink
