// The program's one diagnostic log: "debug.log" in a folder given at start-up.
#pragma once

#include <string>

// Starts the log of a run: the previous "debug.log" becomes "debug.log.old".
void openLogFile(const char *folder);

// The sink. Only the message is written; the source position is for debugging.
void writeLog(const char *message, const char *sourceFile, const char *functionSignature, int line);

// Stops logging and closes the stream (used by tests and at shutdown).
void closeLogFile();

// The log's descriptor (close-on-exec), -1 while none is open: a command's
// standard error is written there, in order with the log's own lines.
int logFileDescriptor();

// The folder given to openLogFile, empty before.
std::string logFolder();

// Formats into a 1024-byte buffer, writes it and a separate "\n" to the sink,
// flushes stdout and leaves errno as it found it.
void logFormatted(const char *sourceFile, const char *functionSignature, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define VLOG(...) logFormatted(__FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
