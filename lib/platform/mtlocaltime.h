// Thread-safe conversion of a time to local calendar fields, with the
// contract of POSIX localtime_r.
#ifndef CORVANE_MTLOCALTIME_H
#define CORVANE_MTLOCALTIME_H

#include <ctime>

struct tm* mtlocaltime(const time_t* t, struct tm* out);

#endif
