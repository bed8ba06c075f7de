/*
 * Takes the first non-empty base folder and has mkdtemp create a uniquely named folder there.
 */
#include "BenchDir.h"

#include <cstdlib>
#include <vector>

std::string BenchDir::make(const char *tag, const char *fallback)
{
    const char *base = getenv("VORREL_BENCH_DIR");
    if (base == nullptr || *base == '\0')
        base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : fallback) + "/vorrel-bench-" + tag + "-XXXXXX";
    // mkdtemp rewrites the Xs in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char *made = mkdtemp(buf.data());
    return made ? made : "";
}
