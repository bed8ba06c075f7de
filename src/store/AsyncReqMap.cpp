/*
 * Keeps pending reads as token, offset and length, and carries one out when its token is served.
 * record() stores through addRequest(); serve() copies the entry, erases it and then reads. There
 * is no locking here.
 */
#include "AsyncReqMap.h"

#include "ClientFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

AsyncReqMap::~AsyncReqMap()
{
    for (auto &[token, req] : requests_)
        if (req.bufferOwned)
            free(req.buffer);
}

int AsyncReqMap::nextRequestId()
{
    int token = lastToken_;
    do {
        // Compares before adding, so the int cannot overflow. After 0x7fffffff comes 1, or 2 when
        // 1 is still in use.
        token = (token >= 0x7fffffff) ? 1 : token + 1;
    } while (requests_.count(token) != 0);
    lastToken_ = token;
    return token;
}

int AsyncReqMap::addRequest(const AsyncReq &request)
{
    // Only offset and length are taken over, so a stored entry never owns the caller's buffer and
    // erasing it frees nothing.
    AsyncReq copy;
    copy.offset = request.offset;
    copy.length = request.length;
    int token = nextRequestId();
    requests_[token] = copy;
    return token;
}

bool AsyncReqMap::findRequest(int token, AsyncReq *out) const
{
    auto it = requests_.find(token);
    if (it == requests_.end())
        return false;
    if (out)
        *out = it->second;
    return true;
}

bool AsyncReqMap::eraseRequest(int token)
{
    auto it = requests_.find(token);
    if (it == requests_.end())
        return false;
    if (it->second.bufferOwned)
        free(it->second.buffer);
    requests_.erase(it);
    return true;
}

int AsyncReqMap::record(long offset, size_t length)
{
    AsyncReq request;
    request.offset = offset;
    request.length = length;
    return addRequest(request);
}

int AsyncReqMap::serve(int token, ClientFile &file, void *buffer)
{
    AsyncReq request;
    if (!findRequest(token, &request)) {
        errno = EINVAL;
        return -1;
    }
    // Erased before the file is touched: the token is used up even when the seek or the read
    // fails, and a retry needs a new record().
    eraseRequest(token);
    if (file.lseek(uint64_t(request.offset), SEEK_SET) == uint64_t(-1))
        return -1;
    return file.read(buffer, request.length);
}
