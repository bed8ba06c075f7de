#include "PathHelper.h"

std::string PathHelper::handle2Filename(uint64_t number)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".";
    do {
        name.push_back(digits[number % 36]);
        number /= 36;
    } while (number != 0);
    return name;
}
