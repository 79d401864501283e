#include "mtlocaltime.h"

// localtime_r reads the zone named by TZ once and keeps it; callers that
// change TZ at run time call tzset() themselves.
struct tm* mtlocaltime(const time_t* t, struct tm* out) {
    return localtime_r(t, out);
}
