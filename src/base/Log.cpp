/*
 * Keeps one process-wide stream and its folder behind a mutex. VLOG calls reach logFormatted,
 * which formats before taking the lock, then writes through writeLogLocked. Messages are dropped
 * while no stream is open.
 */
#include "Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex gLogMutex;          // keeps a message and its newline together
std::string gLogFolder;
FILE *gLogStream = nullptr;
}

void openLogFile(const char *folder)
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogFolder = folder;
    char path[4096];
    char oldPath[4096];
    snprintf(path, sizeof(path), "%s/%s", folder, "debug.log");
    snprintf(oldPath, sizeof(oldPath), "%s/%s.old", folder, "debug.log");
    remove(oldPath);
    // Must come before the fopen, whose "w" mode would empty the previous run's log. A failure is
    // ignored, as on a first run with no log yet.
    rename(path, oldPath);
    if (gLogStream)
        fclose(gLogStream);
    gLogStream = fopen(path, "w+e"); // "e": close-on-exec
}

int logFileDescriptor()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLogStream ? fileno(gLogStream) : -1;
}

void closeLogFile()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogStream)
        fclose(gLogStream);
    gLogStream = nullptr;
}

std::string logFolder()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLogFolder;
}

// The caller holds gLogMutex, which is not recursive, so this must not lock it again. Flushing
// each piece keeps the order with output written straight to the descriptor.
static void writeLogLocked(const char *message)
{
    if (!gLogStream)
        return;
    fputs(message, gLogStream);
    fflush(gLogStream);
}

void writeLog(const char *message, const char *, const char *, int)
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    writeLogLocked(message);
}

void logFormatted(const char *sourceFile, const char *functionSignature, int line, const char *fmt, ...)
{
    // Saved before any library call can change it, so a caller may log first and read errno
    // afterwards.
    int savedErrno = errno;
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut to 1023 bytes and a terminator.
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        writeLogLocked(buffer);
        writeLogLocked("\n");
    }
    (void)sourceFile;
    (void)functionSignature;
    (void)line;
    fflush(stdout);
    errno = savedErrno;
}
