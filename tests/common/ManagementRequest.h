// One request over a program's management channel on 127.0.0.1 (a
// connection of its own, as any client of this user), and the reply's words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Sends the request (code and u32 arguments) and reads one reply (a guard of
// two minutes). The reply's bytes after its id and code; empty when none came.
std::vector<uint8_t> managementRequest(int port, uint32_t code, const std::vector<uint32_t> &args = {});

// The reply's u32 at word i (0xDEADBEEF past its end), u64 at words i and
// i + 1, and the string at word i (its length word first; "<short>" past
// the end).
uint32_t replyWord(const std::vector<uint8_t> &reply, size_t i);
uint64_t replyWord64(const std::vector<uint8_t> &reply, size_t i);
std::string replyText(const std::vector<uint8_t> &reply, size_t i);

} // namespace testutil
