// Thread-safe conversion of a time to local calendar fields, with the
// contract of POSIX localtime_r, and the plain calendar arithmetic that
// code which must not take a lock (or read a zone file) needs.
#ifndef CORVANE_MTLOCALTIME_H
#define CORVANE_MTLOCALTIME_H

#include <ctime>

struct tm* mtlocaltime(const time_t* t, struct tm* out);

// A date of the proleptic Gregorian calendar.
struct mt_date {
    long long year;  // as written: 2026
    int mon;         // 0-11
    int mday;        // 1-31
};

// Days from 1 January 1970 to the date, and back: Howard Hinnant's
// days_from_civil and civil_from_days, on years that begin in March so that
// a leap day ends its year. Every date is valid input; no lock, no zone.
long long mt_days_from_date(mt_date d);
mt_date mt_date_of_days(long long days);

#endif
