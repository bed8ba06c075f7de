// UUID strings: the canonical 36-character form, upper-case hexadecimal in
// the groups 8-4-4-4-12 separated by hyphens (a random, version 4 UUID).
#pragma once

#include <string>

// A new UUID string; every call a different value. Empty only when the
// random generator fails.
std::string createUUIDString();
