#pragma once

#include <cstddef>

// The fixed folder that the stand-alone file server serves. Desktop code never calls it.
bool getDocumentDirectory(char *buffer, size_t capacity);
