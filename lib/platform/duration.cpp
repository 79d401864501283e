#include "duration.h"

#include <cstring>

namespace {

// Seconds per unit, in the order they may follow one another.
struct Unit {
    char name;
    long long seconds;
};
constexpr Unit kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
// Past this a sum could overflow; no duration option goes near it.
constexpr long long kMax = 1LL << 40;

}  // namespace

bool duration_parse(const char* text, long long* seconds) {
    long long total = 0;
    size_t next_unit = 0;  // units before it have been used, or skipped
    const char* p = text;
    if (!*p) return false;
    while (*p) {
        if (*p < '0' || *p > '9') return false;
        long long n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + (*p - '0');
            if (n > kMax) return false;
        }
        size_t u = next_unit;
        while (u < sizeof kUnits / sizeof kUnits[0] && kUnits[u].name != *p)
            ++u;
        if (u == sizeof kUnits / sizeof kUnits[0]) return false;  // no unit, or out of order
        total += n * kUnits[u].seconds;
        if (total > kMax) return false;
        next_unit = u + 1;
        ++p;
    }
    *seconds = total;
    return true;
}
