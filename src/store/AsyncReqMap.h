// Table of outstanding asynchronous reads that every ClientFile embeds.
#pragma once

#include <cstddef>
#include <map>

class ClientFile;

struct AsyncReq {
    long offset = 0;
    size_t length = 0;
    void *buffer = nullptr;
    int result = 0;
    bool done = false;
    bool bufferOwned = false; // the table frees the buffer when set
};

class AsyncReqMap {
public:
    AsyncReqMap() = default;
    ~AsyncReqMap();
    AsyncReqMap(const AsyncReqMap &) = delete;
    AsyncReqMap &operator=(const AsyncReqMap &) = delete;

    // Tokens run from 1 to 0x7fffffff, wrap to 1 and skip tokens in use.
    int nextRequestId();
    int addRequest(const AsyncReq &request);
    bool findRequest(int token, AsyncReq *out) const;
    bool eraseRequest(int token);
    size_t size() const { return requests_.size(); }

    // The asynchronous-read protocol every open file follows: record() files
    // a request and returns its token; serve() takes the request of `token`
    // out of the table (EINVAL when there is none), seeks `file` to its
    // offset and reads its length into `buffer`: read's result, or -1.
    int record(long offset, size_t length);
    int serve(int token, ClientFile &file, void *buffer);
    // Test hook: continue as if `token` had been the last one issued.
    void setLastToken(int token) { lastToken_ = token; }

private:
    std::map<int, AsyncReq> requests_;
    int lastToken_ = 0;
};
