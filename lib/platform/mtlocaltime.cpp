#include "mtlocaltime.h"

// localtime_r reads the zone named by TZ once and keeps it; callers that
// change TZ at run time call tzset() themselves.
struct tm* mtlocaltime(const time_t* t, struct tm* out) {
    return localtime_r(t, out);
}

namespace {

long long floor_div(long long a, long long b) { return a / b - (a % b < 0); }

constexpr long long kDaysPerEra = 146097;       // 400 Gregorian years
constexpr long long kEpochFromMarch0 = 719468;  // 0000-03-01 to 1970-01-01

}  // namespace

long long mt_days_from_date(mt_date d) {
    const long long year = d.year - (d.mon < 2);
    const long long era = floor_div(year, 400);
    const long long yoe = year - era * 400;
    const long long doy = (153 * ((d.mon + 10) % 12) + 2) / 5 + d.mday - 1;
    return era * kDaysPerEra + yoe * 365 + yoe / 4 - yoe / 100 + doy - kEpochFromMarch0;
}

mt_date mt_date_of_days(long long days) {
    const long long z = days + kEpochFromMarch0;
    const long long era = floor_div(z, kDaysPerEra);
    const long long doe = z - era * kDaysPerEra;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    mt_date d;
    d.mday = int(doy - (153 * mp + 2) / 5 + 1);
    d.mon = int(mp < 10 ? mp + 2 : mp - 10);
    d.year = era * 400 + yoe + (d.mon < 2);
    return d;
}
