// repotool cuts: where a sequential write of a file into a chunk tree ends its leaves.
#include "RepoCommand.h"

#include "SequentialChunker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void printEnds(SequentialChunker &chunker)
{
    for (uint64_t end : chunker.takeEnds())
        printf("%llu\n", (unsigned long long)end);
}

int runCuts(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected FILE");
    // Bytes per write call; the leaf ends do not depend on it.
    unsigned long writeSize = 1 << 20;
    if (args.has("--write-size")) {
        writeSize = parseNumber(args.get("--write-size"));
        if (writeSize == 0 || writeSize > (1ul << 30))
            throw UsageError("--write-size must be between 1 and 1073741824");
    }
    const std::string &path = args.positional[0];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw CommandError("cannot open " + path + ": " + strerror(errno));
    std::vector<uint8_t> buffer(writeSize);
    SequentialChunker chunker;
    for (;;) {
        // Fill a whole write buffer (short reads are not write boundaries).
        size_t got = 0;
        while (got < buffer.size()) {
            ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int err = errno;
                close(fd);
                throw CommandError("cannot read " + path + ": " + strerror(err));
            }
            if (n == 0)
                break;
            got += size_t(n);
        }
        if (got == 0)
            break;
        chunker.write(buffer.data(), got);
        printEnds(chunker);
        if (got < buffer.size())
            break;
    }
    close(fd);
    chunker.finish();
    printEnds(chunker);
    fflush(stdout);
    return 0;
}

RegisterCommand cutsCommand({"cuts", "cuts FILE [--write-size N]",
                             "print the offsets at which a sequential write of FILE into a chunk tree ends its leaves",
                             {"--write-size"}, runCuts});

} // namespace
