/*
 * Hashes data into a 32-byte id and turns an id into a file name by repeated division by 36.
 */
#include "StoreDescID.h"

#include "BlockCrypto.h"

void StoreDescID::calcHash(const void *data, size_t len)
{
    blockSha256(data, len, id);
}

bool StoreDescID::isZero() const
{
    for (uint8_t b : id) {
        if (b)
            return false;
    }
    return true;
}

std::string StoreDescID::getFilename() const
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint8_t n[32];
    // Worked on as a copy, since the division uses the number up.
    memcpy(n, id, sizeof(n));
    std::string name = ".";
    bool nonZero = !isZero();
    if (!nonZero)
        return ".0";
    // With id[0] = 40 and all other bytes 0, 40 = 1 x 36 + 4 gives "4", then "1": the name is
    // ".41".
    while (nonZero) {
        // Divide the 256-bit number by 36, most significant byte (31) first.
        unsigned rem = 0;
        nonZero = false;
        for (int i = 31; i >= 0; i--) {
            unsigned cur = rem * 256 + n[i];
            n[i] = uint8_t(cur / 36);
            rem = cur % 36;
            nonZero |= n[i] != 0;
        }
        name.push_back(digits[rem]);
    }
    return name;
}
