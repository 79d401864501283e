// Next runs of schedules: the calendar helpers, fixed cases, and agreement
// with a minute-by-minute walk over random schedules in several zones.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtlocaltime.h"
#include "sched_internal.h"

namespace {

// Sets TZ for the life of the object. localtime_r reads TZ only in tzset.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// A schedule read by the library's own parser (a list must be followed by
// a blank, so a command is added).
class Schedule {
public:
    explicit Schedule(const std::string& fields)
        : e_(new_event((fields + " x").c_str(), nullptr)) {}
    ~Schedule() {
        if (e_) free_event(e_);
    }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    event* get() const { return e_; }

private:
    event* e_;
};

// "2023-11-14 14:30:00", UTC unless an offset such as "-0500" follows.
time_t at(const char* text) {
    struct tm tm = {};
    int off = 0;
    int n = sscanf(text, "%d-%d-%d %d:%d:%d %d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                   &tm.tm_min, &tm.tm_sec, &off);
    EXPECT_GE(n, 6) << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    int sign = off < 0 ? -1 : 1;
    off *= sign;
    return timegm(&tm) - sign * (off / 100 * 3600 + off % 100 * 60);
}

// A result in the zone in force, with its offset, for failure messages.
std::string local(time_t t) {
    if (t == 0) return "0 (no run)";
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

// ---- calendar helpers ----------------------------------------------------

// The day numbers under next_time, at the edges of leap years, centuries
// and the epoch, and back again.
TEST(Calendar, DayNumbers) {
    struct Case {
        mt_date date;
        long long days;
    };
    const Case cases[] = {
        {{1970, 0, 1}, 0},         {{1969, 11, 31}, -1},     {{2000, 1, 29}, 11016},
        {{2000, 2, 1}, 11017},     {{2024, 1, 29}, 19782},   {{2100, 2, 1}, 47541},
        {{1900, 0, 1}, -25567},    {{1600, 1, 29}, -135081}, {{1, 0, 1}, -719162},
        {{9999, 11, 31}, 2932896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(mt_days_from_date(c.date), c.days);
        mt_date back = mt_date_of_days(c.days);
        EXPECT_EQ(back.year, c.date.year);
        EXPECT_EQ(back.mon, c.date.mon);
        EXPECT_EQ(back.mday, c.date.mday);
    }
    for (long long day = -800000; day < 800000; day += 37)
        ASSERT_EQ(mt_days_from_date(mt_date_of_days(day)), day);
}

TEST(Calendar, DaysInMonth) {
    struct Case {
        int m, y, days;
    };
    const Case cases[] = {
        {0, 123, 31}, {1, 123, 28}, {1, 124, 29}, {1, 100, 29},
        {1, 0, 28},   {1, 200, 28}, {3, 123, 30}, {11, 123, 31},
    };
    for (const Case& c : cases)
        EXPECT_EQ(days_in_mon(c.m, c.y), c.days) << "month " << c.m << " year " << c.y;
}

TEST(Calendar, DaysBetween) {
    struct Case {
        int m1, d1, y1, m2, d2, y2, days;
    };
    const Case cases[] = {
        {1, 10, 123, 1, 10, 123, 0},    // the same date
        {1, 10, 123, 1, 12, 123, 1},    // same month
        {11, 31, 123, 0, 1, 124, 0},    // over the year's end
        {5, 20, 123, 5, 20, 124, 365},  // a whole year around
        {1, 10, 123, 1, 29, 123, 383},  // to 29 February of the next leap year
        {1, 10, -1, 1, 29, -1, 1843},   // 1900 is no leap year: on to 1904
        {0, 31, 124, 2, 1, 124, 29},    // across a leap February
        {9, 15, 123, 2, 15, 124, 151},  // across the year's end
    };
    for (const Case& c : cases)
        EXPECT_EQ(days_btwn(c.m1, c.d1, c.y1, c.m2, c.d2, c.y2), c.days)
            << c.m1 << "/" << c.d1 << "/" << c.y1 << " to " << c.m2 << "/" << c.d2 << "/" << c.y2;
}

TEST(Calendar, NextListedValue) {
    struct Case {
        const char* list;
        int current, next;
    };
    const Case cases[] = {
        {"*", 17, 17},        {"1,3,7-9", 5, 7},     {"1,3,7-9", 8, 8}, {"1,3,7-9", 10, 1},
        {"22-2", 3, 22},      {"22-2", 23, 23},      {"22-2", 0, 0},    {"22-2", 2, 2},
        {"10,20-30,5", 0, 5}, {"10,20-30,5", 31, 5}, {"5-5", 40, 40},   {"5-5", 0, 0},
        {"30", 30, 30},       {"30", 31, 30},        {"8-17", 17, 17},  {"8-17", 18, 8},
    };
    for (const Case& c : cases) {
        std::string text = c.list;
        EXPECT_EQ(next_ge(c.current, &text[0]), c.next) << c.list << " from " << c.current;
    }
}

TEST(Calendar, NumberReading) {
    char text[] = "042-7";
    char* p = text;
    EXPECT_EQ(num(&p), 42);
    EXPECT_EQ(*p, '-');
    EXPECT_EQ(num(&p), 0);  // no digits: nothing read, nothing moved
    EXPECT_EQ(*p, '-');
}

// ---- fixed cases ---------------------------------------------------------

struct RunCase {
    const char* zone;
    const char* schedule;
    const char* ref;
    const char* next;  // null: no run at all
};

void check(const RunCase& c) {
    Zone zone(c.zone);
    Schedule s(c.schedule);
    ASSERT_NE(s.get(), nullptr) << c.schedule;
    time_t ref = at(c.ref);
    time_t want = c.next ? at(c.next) : 0;
    EXPECT_EQ(next_time(s.get(), ref), want)
        << c.zone << " «" << c.schedule << "» from " << local(ref) << ": got "
        << local(next_time(s.get(), ref)) << ", want " << local(want);
}

TEST(NextTime, CalendarCases) {
    const RunCase cases[] = {
        // The reference's own minute never counts; its seconds are dropped.
        {"UTC", "30 14 * * *", "2023-11-14 14:30:00", "2023-11-15 14:30:00"},
        {"UTC", "30 14 * * *", "2023-11-14 14:29:59", "2023-11-14 14:30:00"},
        {"UTC", "* * * * *", "2023-11-14 23:59:10", "2023-11-15 00:00:00"},
        {"UTC", "0 0 * * *", "2023-12-31 23:59:59", "2024-01-01 00:00:00"},
        {"UTC", "45 23 * * *", "2023-11-15 23:45:30", "2023-11-16 23:45:00"},
        // Minute into hour; a later listed hour starts at its first minute.
        {"UTC", "5 * * * *", "2023-11-14 10:50:20", "2023-11-14 11:05:00"},
        {"UTC", "5 14 * * *", "2023-11-14 10:50:20", "2023-11-14 14:05:00"},
        {"UTC", "5 10,14 * * *", "2023-11-14 10:50:20", "2023-11-14 14:05:00"},
        // Wrapping ranges, and equal ends that list everything.
        {"UTC", "0 22-2 * * *", "2023-11-14 03:10:00", "2023-11-14 22:00:00"},
        {"UTC", "0 22-2 * * *", "2023-11-14 23:30:00", "2023-11-15 00:00:00"},
        {"UTC", "0 5-5 * * *", "2023-11-14 10:50:20", "2023-11-14 11:00:00"},
        // Both day fields listed: either suffices.
        {"UTC", "0 12 13 * 1", "2023-10-10 09:00:00", "2023-10-13 12:00:00"},
        {"UTC", "0 12 13 * 1", "2023-10-13 12:00:00", "2023-10-16 12:00:00"},
        {"UTC", "0 12 13 * 5", "2023-10-01 08:00:00", "2023-10-06 12:00:00"},
        // Weekdays only.
        {"UTC", "0 9 * * 1-5", "2023-11-17 10:00:00", "2023-11-20 09:00:00"},
        {"UTC", "0 8 * * 5-1", "2023-11-15 10:00:00", "2023-11-17 08:00:00"},
        {"UTC", "0 0 * * 0", "2023-12-30 10:00:00", "2023-12-31 00:00:00"},
        // Later months and years.
        {"UTC", "0 0 1 * *", "2023-12-31 10:00:00", "2024-01-01 00:00:00"},
        {"UTC", "0 0 * 12 *", "2023-06-15 12:00:00", "2023-12-01 00:00:00"},
        {"UTC", "0 0 1 1 *", "2023-06-15 12:00:00", "2024-01-01 00:00:00"},
        {"UTC", "0 0 * 2 *", "2023-03-01 12:00:00", "2024-02-01 00:00:00"},
        {"UTC", "0 8 * 11-2 *", "2023-07-04 12:00:00", "2023-11-01 08:00:00"},
        {"UTC", "0 0 10 2 *", "2024-02-10 00:00:00", "2025-02-10 00:00:00"},
        {"UTC", "0 0 15 * 3", "2023-12-28 12:00:00", "2024-01-03 00:00:00"},
        {"UTC", "0 0 2 * 5", "2023-12-30 12:00:00", "2024-01-02 00:00:00"},
        {"UTC", "0 8 28-3 * *", "2023-02-28 10:00:00", "2023-03-01 08:00:00"},
        {"UTC", "0 0 29 2 *", "2024-02-10 12:00:00", "2024-02-29 00:00:00"},
        {"UTC", "0 0 29 2 *", "2023-02-10 12:00:00", "2024-02-29 00:00:00"},
        // Days a month lacks are passed over, years on when need be.
        {"UTC", "0 0 31 * *", "2023-04-15 12:00:00", "2023-05-31 00:00:00"},
        {"UTC", "0 0 31 * *", "2023-01-31 00:00:00", "2023-03-31 00:00:00"},
        {"UTC", "0 0 29 2 *", "2097-03-01 00:00:00", "2104-02-29 00:00:00"},
        {"UTC", "0 0 30 2,4 *", "2023-01-10 00:00:00", "2023-04-30 00:00:00"},
        {"UTC", "0 0 31 2 1", "2023-01-31 12:00:00", "2023-02-06 00:00:00"},
        {"UTC", "0 0 30,31 2 *", "2023-01-10 00:00:00", nullptr},
        {"UTC", "0 0 31 4,6,9,11 *", "2023-01-10 00:00:00", nullptr},
        // Half-hour offset, no daylight saving time.
        {"Asia/Kolkata", "0 9 * * *", "2023-11-14 08:59:00 +0530", "2023-11-14 09:00:00 +0530"},
    };
    for (const RunCase& c : cases)
        check(c);
}

TEST(NextTime, OffsetChanges) {
    const char* ny = "America/New_York";
    const char* lh = "Australia/Lord_Howe";
    const char* apia = "Pacific/Apia";
    const char* kwaj = "Pacific/Kwajalein";
    const RunCase cases[] = {
        // A job named for noon stays at noon on the day after a change.
        {ny, "0 12 * * *", "2023-03-11 12:00:30 -0500", "2023-03-12 12:00:00 -0400"},
        {ny, "0 12 * * *", "2023-11-04 12:00:30 -0400", "2023-11-05 12:00:00 -0500"},
        {ny, "0 12 * * *", "2023-11-05 11:00:00 -0500", "2023-11-05 12:00:00 -0500"},
        // Skipped minutes run as far past the jump as they lie past 02:00,
        // also when the reference is already past the jump.
        {ny, "30 2 * * *", "2023-03-11 12:00:00 -0500", "2023-03-12 03:30:00 -0400"},
        {ny, "20 2 * * *", "2023-03-12 03:10:00 -0400", "2023-03-12 03:20:00 -0400"},
        {ny, "20 2 * * *", "2023-03-12 03:20:00 -0400", "2023-03-13 02:20:00 -0400"},
        // Falling back: minutes shown again run again only under a star.
        {ny, "30 1 * * *", "2023-11-05 01:30:00 -0400", "2023-11-06 01:30:00 -0500"},
        {ny, "30 1 * * *", "2023-11-05 01:10:00 -0500", "2023-11-06 01:30:00 -0500"},
        {ny, "0 2 * * *", "2023-11-05 01:30:00 -0400", "2023-11-05 02:00:00 -0500"},
        {ny, "30 * * * *", "2023-11-05 01:30:00 -0400", "2023-11-05 01:30:00 -0500"},
        {ny, "30 * * * *", "2023-11-05 01:40:00 -0400", "2023-11-05 01:30:00 -0500"},
        {ny, "* * * * *", "2023-11-05 01:59:00 -0400", "2023-11-05 01:00:00 -0500"},
        {ny, "* 1 5 11 *", "2023-11-05 01:59:30 -0400", "2023-11-05 01:00:00 -0500"},
        // A run far off that lands in the hour shown twice takes its first showing.
        {ny, "30 1 5 11 *", "2023-01-10 00:00:00 -0500", "2023-11-05 01:30:00 -0400"},
        // Half-hour daylight saving time: 02:00 goes to 02:30 and back to
        // 01:30. A real 02:40 comes before the skipped 02:15, run at 02:45.
        {lh, "15,40 2 * * *", "2023-10-01 01:00:00 +1030", "2023-10-01 02:40:00 +1100"},
        {lh, "15,40 2 * * *", "2023-10-01 02:40:00 +1100", "2023-10-01 02:45:00 +1100"},
        {lh, "45 1 * * *", "2024-04-07 01:45:00 +1100", "2024-04-08 01:45:00 +1030"},
        {lh, "45 * * * *", "2024-04-07 01:45:00 +1100", "2024-04-07 01:45:00 +1030"},
        // Whole days skipped: Samoa went from -10 to +14 at the end of
        // 29 December 2011 (after -11 until September), Kwajalein from -12
        // to +12 at the end of 20 August 1993.
        {apia, "31,40 * * 2 *", "2011-07-15 12:00:00 -1100", "2012-02-01 00:31:00 +1400"},
        {apia, "0 12 30 12 *", "2011-12-29 12:00:00 -1000", "2011-12-31 12:00:00 +1400"},
        {apia, "0 12 * * *", "2011-12-29 12:00:30 -1000", "2011-12-31 12:00:00 +1400"},
        {apia, "59 23 * * *", "2011-12-29 23:59:00 -1000", "2011-12-31 23:59:00 +1400"},
        {apia, "* * * * *", "2011-12-29 23:59:10 -1000", "2011-12-31 00:00:00 +1400"},
        {kwaj, "0 6 21 8 *", "1993-08-01 00:00:00 -1200", "1993-08-22 06:00:00 +1200"},
        {kwaj, "0 6 * * *", "1993-08-20 06:00:00 -1200", "1993-08-22 06:00:00 +1200"},
        {kwaj, "0 0 1 9 *", "1993-07-01 00:00:00 -1200", "1993-09-01 00:00:00 +1200"},
    };
    for (const RunCase& c : cases)
        check(c);
}

TEST(NextTime, ZeroTakesTheClock) {
    Zone zone("UTC");
    Schedule s("* * * * *");
    ASSERT_NE(s.get(), nullptr);
    time_t before = time(nullptr);
    time_t next = next_time(s.get(), 0);
    time_t after = time(nullptr);
    EXPECT_GT(next, before);
    EXPECT_LE(next, after + 60);
    EXPECT_EQ(next % 60, 0);
}

// Before the epoch 0 is a time to come: a run there is a run, and no run
// must still give a time not later than the reference.
TEST(NextTime, ReferenceBeforeTheEpoch) {
    {
        Zone zone("Europe/London");  // +01:00 all through 1970
        Schedule s("* 1 * * *");
        EXPECT_EQ(next_time(s.get(), at("1970-01-01 00:00:00 +0100")), 0);
    }
    Zone zone("UTC");
    Schedule never("0 0 31 4,6,9,11 *");
    for (const char* ref : {"1800-01-01 00:00:00", "1969-12-31 23:59:59", "2023-01-10 00:00:00"}) {
        time_t r = at(ref);
        EXPECT_LE(next_time(never.get(), r), r) << ref;
    }
}

// ---- against a brute-force walk ------------------------------------------

// Does a field text list v? Read afresh here, item by item.
bool lists(const std::string& field, int v) {
    if (field == "*") return true;
    const char* p = field.c_str();
    for (;;) {
        char* end;
        long a = strtol(p, &end, 10);
        if (*end == '-') {
            long b = strtol(end + 1, &end, 10);
            // A range whose end is not above its start wraps around.
            if (b > a ? (v >= a && v <= b) : (v >= a || v <= b)) return true;
        } else if (v == a) {
            return true;
        }
        if (*end == '\0') return false;
        p = end + 1;
    }
}

// What one schedule lists, value by value.
struct Listed {
    bool minute[60], hour[24], mday[32], month[13], wday[7];
    bool any_mday, any_wday, reruns;

    explicit Listed(const std::string f[5]) {
        for (int v = 0; v < 60; ++v)
            minute[v] = lists(f[0], v);
        for (int v = 0; v < 24; ++v)
            hour[v] = lists(f[1], v);
        for (int v = 1; v < 32; ++v)
            mday[v] = lists(f[2], v);
        for (int v = 1; v < 13; ++v)
            month[v] = lists(f[3], v);
        for (int v = 0; v < 7; ++v)
            wday[v] = lists(f[4], v);
        any_mday = f[2] == "*";
        any_wday = f[4] == "*";
        reruns = f[0] == "*" || f[1] == "*";
    }

    bool day(const struct tm& t) const {
        if (!month[t.tm_mon + 1]) return false;
        if (any_mday && any_wday) return true;
        if (any_mday) return wday[t.tm_wday];
        if (any_wday) return mday[t.tm_mday];
        return mday[t.tm_mday] || wday[t.tm_wday];
    }
    bool minute_of(const struct tm& t) const {
        return day(t) && hour[t.tm_hour] && minute[t.tm_min];
    }
};

// The earliest run after ref, found by trying every minute. The zones here
// have whole-minute offsets, so runs fall on whole minutes of UTC too.
// Rules: a run is an instant whose wall minute is listed; a minute shown
// again after falling back counts only when the schedule reruns; a minute
// skipped by springing forward runs where the old offset would have shown
// it. 0 when nothing runs within nine years (the longest wait, for a
// 29 February, is eight). It starts `lead` seconds early, longer than any
// change of the zone, so that a change just before ref is seen.
time_t walk(const Listed& s, time_t ref, time_t lead) {
    time_t t = ref - ref % 60 - lead;
    struct tm lt;
    localtime_r(&t, &lt);
    long prev_off = lt.tm_gmtoff;
    time_t shown = 0;  // the latest wall time shown so far (0: none yet)
    bool any_shown = false;
    // Wall times [skip_from, skip_to) skipped by the last jump forward,
    // the offset before it.
    time_t skip_from = 0, skip_to = 0;
    long skip_off = 0;
    const time_t end = ref + 9 * 366 * 86400L;
    while (t <= end) {
        localtime_r(&t, &lt);
        const time_t wall = t + lt.tm_gmtoff;
        if (lt.tm_gmtoff > prev_off) {
            skip_from = t + prev_off;
            skip_to = wall;
            skip_off = prev_off;
        }
        bool run = s.minute_of(lt) && (s.reruns || !any_shown || wall > shown);
        time_t skipped = t + skip_off;
        if (skipped >= skip_from && skipped < skip_to) {
            struct tm st;
            gmtime_r(&skipped, &st);
            run = run || s.minute_of(st);
        }
        if (run && t > ref) return t;
        if (!any_shown || wall > shown) shown = wall;
        any_shown = true;
        prev_off = lt.tm_gmtoff;
        // Pass over the rest of an unlisted day or hour at once when no
        // skipped minute is still due and the offset is the same at the
        // other end: these zones never change twice within a day, so every
        // minute between is unlisted too.
        if (t >= skip_to - skip_off && (!s.day(lt) || !s.hour[lt.tm_hour])) {
            time_t next = !s.day(lt) ? t + 86400 : t + (60 - lt.tm_min) * 60;
            struct tm nt;
            localtime_r(&next, &nt);
            if (nt.tm_gmtoff == lt.tm_gmtoff && (s.day(lt) || !s.day(nt))) {
                t = next;
                continue;
            }
        }
        t += 60;
    }
    return 0;
}

// The instants in [from, to) at which the zone's offset changes.
std::vector<time_t> changes(time_t from, time_t to) {
    std::vector<time_t> found;
    struct tm tm;
    localtime_r(&from, &tm);
    long off = tm.tm_gmtoff;
    for (time_t t = from + 86400; t < to; t += 86400) {
        localtime_r(&t, &tm);
        if (tm.tm_gmtoff == off) continue;
        time_t lo = t - 86400, hi = t;
        while (hi - lo > 1) {
            time_t mid = lo + (hi - lo) / 2;
            localtime_r(&mid, &tm);
            (tm.tm_gmtoff == off ? lo : hi) = mid;
        }
        found.push_back(hi);
        localtime_r(&t, &tm);
        off = tm.tm_gmtoff;
    }
    return found;
}

class Random {
public:
    explicit Random(unsigned seed) : rng_(seed) {}
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return in(1, 100) <= percent; }
    template <size_t N>
    int pick(const int (&values)[N]) {
        return values[in(0, N - 1)];
    }

    // A value of a field, often one of the values that matter for it.
    int value(int field, int lo, int hi) {
        static const int minutes[] = {0, 1, 15, 29, 30, 31, 45, 59};
        static const int hours[] = {0, 1, 2, 3, 23};
        static const int mdays[] = {1, 28, 29, 30, 31};
        static const int months[] = {2, 4, 6, 9, 11, 12};
        if (chance(50)) {
            switch (field) {
                case 0:
                    return pick(minutes);
                case 1:
                    return pick(hours);
                case 2:
                    return pick(mdays);
                case 3:
                    return pick(months);
                default:
                    break;
            }
        }
        return in(lo, hi);
    }

    // A field text: a star, a number, or a list of numbers and ranges
    // (normal, wrapping or with equal ends). Its first item is `aim` when
    // that is not negative.
    std::string field(int field, int lo, int hi, int aim) {
        static const int star_percent[] = {30, 35, 45, 55, 60};
        if (chance(aim >= 0 ? 15 : star_percent[field])) return "*";
        std::string text;
        int items = chance(50) ? 1 : in(2, 3);
        for (int i = 0; i < items; ++i) {
            if (i) text += ',';
            int a = i == 0 && aim >= 0 ? aim : value(field, lo, hi);
            text += std::to_string(a);
            if (chance(30)) {
                int b = chance(15) ? a : value(field, lo, hi);
                text += '-' + std::to_string(b);
            }
        }
        return text;
    }

    // A reference: near a change of offset, at the end of a month or year,
    // or anywhere from 1972 to 2099.
    time_t reference(const std::vector<time_t>& changes) {
        int kind = in(1, 100);
        if (!changes.empty() && kind <= 40) {
            time_t c = changes[in(0, static_cast<int>(changes.size()) - 1)];
            return kind <= 30 ? c + in(-3 * 3600, 3 * 3600) : c + in(-2 * 86400, 2 * 86400);
        }
        struct tm tm = {};
        tm.tm_year = in(72, 199);
        tm.tm_mon = in(0, 11);
        tm.tm_isdst = -1;
        if (kind <= 75) {
            if (kind <= 55) tm.tm_mon = chance(50) ? 11 : 1;  // year's end, February's end
            tm.tm_mday = days_in_mon(tm.tm_mon, tm.tm_year) - in(0, 1);
            tm.tm_hour = in(20, 23);
        } else {
            tm.tm_mday = in(1, 28);
            tm.tm_hour = in(0, 23);
        }
        tm.tm_min = in(0, 59);
        tm.tm_sec = in(0, 59);
        return mktime(&tm);
    }

private:
    std::mt19937 rng_;
};

void agree_with_walk(const char* tz, unsigned seed, time_t lead = 3 * 3600) {
    Zone zone(tz);
    const std::vector<time_t> zone_changes =
        changes(at("1972-01-01 00:00:00"), at("2100-01-01 00:00:00"));
    Random random(seed);
    static const int lo[] = {0, 0, 1, 1, 0};
    static const int hi[] = {59, 23, 31, 12, 6};
    int failures = 0;
    for (int i = 0; i < 2000 && failures < 10; ++i) {
        // A quarter of the schedules aim at the hour and day of a change of
        // offset, with a reference up to a year before it.
        int aim[5] = {-1, -1, -1, -1, -1};
        time_t ref;
        if (!zone_changes.empty() && random.chance(25)) {
            time_t change = zone_changes[random.in(0, static_cast<int>(zone_changes.size()) - 1)];
            time_t side = change - random.in(0, 1);
            struct tm tm;
            localtime_r(&side, &tm);
            int values[5] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
            for (int k = 1; k < 5; ++k)
                aim[k] = random.chance(k == 4 ? 30 : 80) ? values[k] : -1;
            ref = change - random.in(0, 366 * 86400);
        } else {
            ref = random.reference(zone_changes);
        }
        std::string f[5];
        std::string line;
        for (int k = 0; k < 5; ++k) {
            f[k] = random.field(k, lo[k], hi[k], aim[k]);
            line += (k ? " " : "") + f[k];
        }
        Schedule s(line);
        ASSERT_NE(s.get(), nullptr) << line;
        const Listed listed(f);
        const time_t want = walk(listed, ref, lead);
        const time_t got = next_time(s.get(), ref);
        if (got != want) {
            ++failures;
            ADD_FAILURE() << tz << " «" << line << "» from " << local(ref) << " (" << ref
                          << "): got " << local(got) << ", want " << local(want);
        }
    }
}

TEST(NextTimeWalk, UTC) { agree_with_walk("UTC", 1); }
TEST(NextTimeWalk, NewYork) { agree_with_walk("America/New_York", 2); }
TEST(NextTimeWalk, London) { agree_with_walk("Europe/London", 3); }
TEST(NextTimeWalk, LordHowe) { agree_with_walk("Australia/Lord_Howe", 4); }
TEST(NextTimeWalk, Kolkata) { agree_with_walk("Asia/Kolkata", 5); }
// Zones that skipped a whole day.
TEST(NextTimeWalk, Apia) { agree_with_walk("Pacific/Apia", 6, 26 * 3600); }
TEST(NextTimeWalk, Kwajalein) { agree_with_walk("Pacific/Kwajalein", 7, 26 * 3600); }

}  // namespace
