// Scratch folders for the benchmarks' stores: made under $VORREL_BENCH_DIR,
// else $TMPDIR, else a fallback (/var/tmp unless the benchmark names one).
#pragma once

#include <string>

class BenchDir {
public:
    // A new folder named "vorrel-bench-<tag>-XXXXXX"; empty when none could be made.
    static std::string make(const char *tag, const char *fallback = "/var/tmp");
};
