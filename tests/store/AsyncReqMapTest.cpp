/*
 * Exercises a token-keyed table of requests. addRequest stores a copy and returns a positive
 * token, which findRequest and eraseRequest accept until it is erased. The expected numbers rely
 * on each test's fresh map issuing 1 first and on setLastToken moving the counter next to the
 * point where it wraps.
 */
#include "AsyncReqMap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(AsyncReqMapTest, StoresOffsetAndLengthAndClearsTheRest)
{
    AsyncReqMap map;
    char stackBuffer[8];
    AsyncReq request;
    request.offset = 1234;
    request.length = 56;
    // A buffer handed in is not taken over: the stored copy neither keeps nor frees it.
    request.buffer = stackBuffer;
    // Result, done and bufferOwned get non-default values, so the checks below can tell that
    // addRequest cleared them.
    request.result = 9;
    request.done = true;
    request.bufferOwned = true;
    int token = map.addRequest(request);
    EXPECT_EQ(token, 1);

    AsyncReq out;
    ASSERT_TRUE(map.findRequest(token, &out));
    EXPECT_EQ(out.offset, 1234);
    EXPECT_EQ(out.length, 56u);
    EXPECT_EQ(out.buffer, nullptr);
    EXPECT_EQ(out.result, 0);
    EXPECT_FALSE(out.done);
    EXPECT_FALSE(out.bufferOwned);
    EXPECT_TRUE(map.eraseRequest(token));
}

TEST(AsyncReqMapTest, UnknownTokensAreRefused)
{
    AsyncReqMap map;
    AsyncReq out;
    EXPECT_FALSE(map.findRequest(1, &out));
    EXPECT_FALSE(map.eraseRequest(1));
    int token = map.addRequest(AsyncReq{});
    EXPECT_TRUE(map.eraseRequest(token));
    EXPECT_FALSE(map.eraseRequest(token));
    EXPECT_FALSE(map.findRequest(token, &out));
    EXPECT_EQ(map.size(), 0u);
}

TEST(AsyncReqMapTest, TokensCountUpWrapToOneAndSkipThoseInUse)
{
    AsyncReqMap map;
    EXPECT_EQ(map.nextRequestId(), 1);
    EXPECT_EQ(map.nextRequestId(), 2); // a bare id is not reserved
    int a = map.addRequest(AsyncReq{});
    int b = map.addRequest(AsyncReq{});
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);

    // Issuing resumes after 2, so 3 is the first candidate.
    map.setLastToken(2);
    EXPECT_EQ(map.addRequest(AsyncReq{}), 5); // 3 and 4 are outstanding

    map.setLastToken(0x7ffffffe);
    EXPECT_EQ(map.addRequest(AsyncReq{}), 0x7fffffff);
    EXPECT_EQ(map.nextRequestId(), 1);
    EXPECT_EQ(map.nextRequestId(), 2);
    // With the counter at 2, the requests still stored under 3, 4 and 5 are passed over.
    EXPECT_EQ(map.nextRequestId(), 6);

    map.setLastToken(0x7ffffffe);
    EXPECT_EQ(map.nextRequestId(), 1); // 0x7fffffff is outstanding itself
}

} // namespace
