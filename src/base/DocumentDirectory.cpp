/*
 * Copies a fixed path out with its terminator, so capacity must be at least 14; a smaller buffer
 * is left untouched.
 */
#include "DocumentDirectory.h"

#include "Log.h"

#include <cstring>

bool getDocumentDirectory(char *buffer, size_t capacity)
{
    VLOG("ERROR: getDocumentDirectory(): This function should not be called from desktop implementations. Inspect call trace!");
    static const char kFolder[] = "/var/tarvenix";
    if (capacity < sizeof(kFolder))
        return false;
    memcpy(buffer, kFolder, sizeof(kFolder));
    return true;
}
