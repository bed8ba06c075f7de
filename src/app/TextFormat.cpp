/*
 * Turns sizes, progress and times into display text by plain arithmetic and C library formatting.
 * The sync line takes its number from progressPercent, and the time conversion writes into buffers
 * local to the call.
 */
#include "TextFormat.h"

#include <cstdio>
#include <ctime>

std::string formatSize(uint64_t bytes)
{
    char text[64];
    // 1,023 already goes on to kB: 1023 / 1024 is 0.999, printed as "1.0 kB".
    if (bytes <= 1022) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        return text;
    }
    const float k = float(bytes) * (1.0f / 1024.0f);
    if (k < 1023.0f) {
        std::snprintf(text, sizeof text, "%1.1f kB", double(k));
        return text;
    }
    const float m = k * (1.0f / 1024.0f);
    if (m < 1023.0f) {
        std::snprintf(text, sizeof text, "%1.1f MiB", double(m));
        return text;
    }
    std::snprintf(text, sizeof text, "%1.1f GiB", double(m * (1.0f / 1024.0f)));
    return text;
}

int progressPercent(float progress)
{
    // In float: 0.42f * 100 is 42 exactly there, 41.99... in double.
    const float percent = progress * 100.0f;
    // Written as a negation so that NaN, for which every comparison is false, also gives 0 and
    // never reaches the int conversion, which would be undefined.
    if (!(percent > 0.0f))
        return 0;
    if (percent >= 100.0f)
        return 100;
    return int(percent);
}

std::string syncProgressText(float progress)
{
    return "Synchronizing with your device: " + std::to_string(progressPercent(progress)) + "% complete";
}

std::string lastSyncText(uint64_t seconds)
{
    if (seconds == 0)
        return "(never)";
    const time_t t = time_t(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return "(never)";
    // asctime's form in any locale (strftime's names follow the locale the
    // window toolkit sets); its closing newline dropped.
    char text[64];
    // asctime_r needs room for at least 26 characters.
    if (asctime_r(&local, text) == nullptr)
        return "(never)";
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
