// Next runs: next_time on whatever new_event accepts, from a reference and
// in a zone that the input chooses, judged by a matcher and a day-by-day
// search of the target's own.
//
// Input: a first line of up to eight numbers (anything else separates
// them): zone, year, month, day, hour, minute, second (a local time in that
// zone from 1800 to 2399, each number brought into range) and seconds added
// to it; then the schedule line. «2 2023 3 26 0 59 30\n30 1 * * * x» asks
// for «30 1 * * *» from 00:59:30 on 26 March 2023 in Europe/London.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fields.h"
#include "corvane/sched.h"

using fuzz::Field;
using fuzz::require;

namespace {

// Zones whose offsets change at most once in any four days, from 1800 on:
// the search below relies on it. Among them: local mean times with offsets
// in seconds, 30- and 45-minute offsets, a 30-minute change, changes at
// midnight and at 00:01, a two-hour change (St Johns, 1988), and whole
// days skipped (Apia, 30 December 2011; Kwajalein, 21 August 1993).
const char* const kZones[] = {
    "UTC",          "America/New_York",  "Europe/London",   "Australia/Lord_Howe",
    "Asia/Kolkata", "America/Sao_Paulo", "Pacific/Chatham", "America/St_Johns",
    "Pacific/Apia", "Pacific/Kwajalein",
};
const int kZoneCount = sizeof kZones / sizeof kZones[0];

const time_t kDay = 86400;
// Far enough either side of a local time to see the offsets before and
// after any change that moves it.
const time_t kMargin = 2 * kDay;

time_t floor_div(time_t a, time_t b) { return a / b - (a % b < 0); }

// The UTC offset at instant t, as the C library reports it.
time_t offset(time_t t) {
    struct tm tm;
    require(localtime_r(&t, &tm) != nullptr, "localtime_r failed on a reference in range");
    return tm.tm_gmtoff;
}

struct Schedule {
    Field f[5];   // minute, hour, day of the month, month, day of the week
    bool reruns;  // a minute shown twice runs twice
};

// Whether local day `day` (days since 1 January 1970, local) is a matching day.
bool day_matches(const Schedule& s, time_t day) {
    time_t t = day * kDay;
    struct tm tm;
    gmtime_r(&t, &tm);
    if (!s.f[3].has(tm.tm_mon + 1)) return false;
    const Field& dm = s.f[2];
    const Field& dw = s.f[4];
    if (dm.star && dw.star) return true;
    if (dm.star) return dw.has(tm.tm_wday);
    if (dw.star) return dm.has(tm.tm_mday);
    return dm.has(tm.tm_mday) || dw.has(tm.tm_wday);
}

// Whether local time `local` (seconds, local) shows a minute the fields list.
bool minute_matches(const Schedule& s, time_t local) {
    time_t day = floor_div(local, kDay);
    time_t sod = local - day * kDay;
    return s.f[0].has(static_cast<int>(sod / 60 % 60)) &&
           s.f[1].has(static_cast<int>(sod / 3600)) && day_matches(s, day);
}

// The instants at which local minute `local` runs, earliest first; n of
// them (0 to 2). A minute shown once runs then; one shown twice runs at its
// first showing, and at its second only when the schedule reruns; one the
// clock skips runs as far past the jump as it lies past the time jumped from.
int runs_of(const Schedule& s, time_t local, time_t out[2]) {
    time_t before = offset(local - kMargin);
    time_t after = offset(local + kMargin);
    if (before == after) {
        require(offset(local - before) == before,
                "zone changes twice within days (target's assumption)");
        out[0] = local - before;
        return 1;
    }
    bool first = offset(local - before) == before;
    bool second = offset(local - after) == after;
    int n = 0;
    if (first) out[n++] = local - before;
    if (second && (!first || s.reruns)) out[n++] = local - after;
    if (!first && !second) out[n++] = local - before;
    return n;
}

// Whether t falls at second 0 of a minute: of the minute it shows, or of
// a minute skipped by a change of offset that a run stands in for. The
// two differ only where an offset has seconds (local mean time).
bool at_second_0(time_t t) {
    time_t before = offset(t - kMargin);
    return (t + offset(t)) % 60 == 0 || (before < offset(t) && (t + before) % 60 == 0);
}

// Whether t is a run of the schedule, by the rules above.
bool is_run(const Schedule& s, time_t t) {
    time_t runs[2];
    time_t shown = t + offset(t);
    if (shown % 60 == 0 && minute_matches(s, shown)) {
        int n = runs_of(s, shown, runs);
        for (int i = 0; i < n; ++i)
            if (runs[i] == t) return true;
    }
    // A skipped minute that runs at t.
    time_t before = offset(t - kMargin);
    if (before < offset(t)) {
        time_t skipped = t + before;
        if (skipped % 60 == 0 && minute_matches(s, skipped)) {
            int n = runs_of(s, skipped, runs);
            for (int i = 0; i < n; ++i)
                if (runs[i] == t) return true;
        }
    }
    return false;
}

// The earliest run of local day `day` after ref, or ref itself when there
// is none (0 may be a run).
time_t first_run_on(const Schedule& s, time_t day, time_t ref) {
    if (!day_matches(s, day)) return ref;
    time_t start = day * kDay;
    time_t off = offset(start - kMargin);
    bool steady = off == offset(start + kDay + kMargin);
    time_t best = ref;
    for (int h = 0; h < 24; ++h) {
        if (!s.f[1].has(h)) continue;
        for (int m = 0; m < 60; ++m) {
            if (!s.f[0].has(m)) continue;
            time_t local = start + h * 3600 + m * 60;
            if (steady) {
                if (local - off > ref) return local - off;
                continue;
            }
            time_t runs[2];
            int n = runs_of(s, local, runs);
            for (int i = 0; i < n; ++i)
                if (runs[i] > ref && (best == ref || runs[i] < best)) best = runs[i];
        }
    }
    return best;
}

// The earliest run after ref, searched day by day: nine years cover the
// longest wait (a 29 February across a century year that is not leap).
// ref itself when there is none.
time_t earliest_run(const Schedule& s, time_t ref) {
    time_t first = floor_div(ref + offset(ref), kDay) - 1;
    for (time_t day = first; day < first + 9 * 366; ++day) {
        time_t t = first_run_on(s, day, ref);
        if (t != ref) {
            // A change of offset near midnight can put the next day's
            // runs between this day's.
            time_t next = first_run_on(s, day + 1, ref);
            return next != ref && next < t ? next : t;
        }
    }
    return ref;
}

// Whether any listed day exists in any listed month (February taken as 29).
bool can_fire(const Schedule& s) {
    if (s.f[2].star || !s.f[4].star) return true;
    static const int length[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m)
        for (int d = 1; d <= length[m]; ++d)
            if (s.f[3].has(m) && s.f[2].has(d)) return true;
    return false;
}

// Up to eight numbers from the header line; missing ones are 0.
void read_header(const char* p, const char* end, unsigned long n[8]) {
    int k = 0;
    while (p < end && k < 8) {
        if (!fuzz::digit(*p)) {
            ++p;
            continue;
        }
        unsigned long v = 0;
        for (; p < end && fuzz::digit(*p); ++p)
            v = v > 100000000 ? v : v * 10 + static_cast<unsigned long>(*p - '0');
        n[k++] = v;
    }
}

unsigned long in_range(unsigned long v, unsigned long lo, unsigned long hi) {
    return v >= lo && v <= hi ? v : lo + v % (hi - lo + 1);
}

void use_zone(const char* zone) {
    static const char* current = nullptr;
    if (zone != current) {
        setenv("TZ", zone, 1);
        tzset();
        current = zone;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* nl = static_cast<const char*>(memchr(text, '\n', size));
    if (!nl) return 0;
    unsigned long n[8] = {};
    read_header(text, nl, n);
    const std::string line(nl + 1, text + size);  // ends at the first NUL

    event* e = new_event(line.c_str(), nullptr);
    if (!e) return 0;
    Schedule s;
    const char* fields[5] = {e->minute, e->hour, e->daymon, e->month, e->dayweek};
    for (int k = 0; k < 5; ++k) {
        const std::string alone = std::string(fields[k]) + " ";
        size_t len = strlen(fields[k]);
        require(fuzz::judge_field(alone.c_str(), len, fuzz::kBounds[k], &s.f[k]) == len + 1,
                "new_event stored a field that is not well-formed");
    }
    s.reruns = s.f[0].star || s.f[1].star;

    use_zone(kZones[n[0] % kZoneCount]);
    struct tm tm = {};
    tm.tm_year = static_cast<int>(in_range(n[1], 1800, 2399)) - 1900;
    tm.tm_mon = static_cast<int>(in_range(n[2], 1, 12)) - 1;
    tm.tm_mday = static_cast<int>(in_range(n[3], 1, 31));
    tm.tm_hour = static_cast<int>(n[4] % 24);
    tm.tm_min = static_cast<int>(n[5] % 60);
    tm.tm_sec = static_cast<int>(n[6] % 60);
    tm.tm_isdst = -1;
    const time_t base = mktime(&tm);  // -1 may also be a failure
    const time_t ref = base + static_cast<time_t>(n[7] % 200000);
    if (base == -1 || ref == 0) {  // 0 would ask for the clock
        free_event(e);
        return 0;
    }

    const time_t got = next_time(e, ref);
    free_event(e);
    // No run is a time not later than the reference; a run at the epoch
    // (from a reference before it) is 0 and a run like any other.
    if (!can_fire(s)) {
        require(got <= ref, "a run for a schedule that can never fire");
        return 0;
    }
    require(got > ref, "no run, or a run not later than the reference");
    require(at_second_0(got), "the run is not at second 0 of a minute");
    require(is_run(s, got), "the run is at a minute the schedule does not name");
    const time_t want = earliest_run(s, ref);
    require(want != ref, "the target's search found no run (target's fault)");
    if (got != want) {
        char a[64], b[64];
        struct tm lt;
        localtime_r(&got, &lt);
        strftime(a, sizeof a, "%Y-%m-%d %H:%M:%S %z", &lt);
        localtime_r(&want, &lt);
        strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S %z", &lt);
        fprintf(stderr, "ref %lld: got %s, want %s\n", static_cast<long long>(ref), a, b);
    }
    require(got == want, "an earlier run was passed over");
    return 0;
}
