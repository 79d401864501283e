#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mtlocaltime.h"
#include "field_bounds.h"
#include "sched_internal.h"

// Everything here allocates with malloc rather than new: the library is
// built without exceptions, and running out of memory must come back as a
// null result, not end the process.

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves *p past the digits there. Returns null when their value lies in
// [lower, upper], else the first digit. The value stops growing once it is
// past upper, so any number of digits is judged without overflow.
const char* skip_number(const char** p, int lower, int upper) {
    const char* first = *p;
    long value = 0;
    for (; is_digit(**p); ++*p)
        if (value <= upper) value = value * 10 + (**p - '0');
    return value >= lower && value <= upper ? nullptr : first;
}

// Moves *p to the end of the field that starts there. Returns null for a
// valid field, else the first character that makes it invalid (the end of
// the line when the field is missing); *p is then left alone.
const char* skip_field(const char** p, int lower, int upper) {
    const char* s = *p;
    if (*s == '\0') return s;
    if (*s == '*') {
        ++s;
        if (!is_blank(*s) && *s != '\0') return s;
        *p = s;
        return nullptr;
    }
    for (;;) {
        if (!is_digit(*s)) return s;
        if (const char* bad = skip_number(&s, lower, upper)) return bad;
        if (*s == '-') {
            ++s;
            if (!is_digit(*s)) return s;
            if (const char* bad = skip_number(&s, lower, upper)) return bad;
        }
        if (is_blank(*s)) {
            *p = s;
            return nullptr;
        }
        if (*s != ',')  // the end of the line included: a list needs a blank after it
            return s;
        ++s;
    }
}

// Finds the field after the blanks at *buf. On success points *start at
// it, moves *buf past it and returns null; else returns the offending
// character (the end of the line when the field is missing).
const char* find_field(const char** buf, int lower, int upper, const char** start) {
    const char* s = *buf;
    while (is_blank(*s))
        ++s;
    const char* end = s;
    if (const char* bad = skip_field(&end, lower, upper)) return bad;
    *start = s;
    *buf = end;
    return nullptr;
}

}  // namespace

char* next_field(const char** buf, int lower, int upper) {
    const char* pos = *buf;
    const char* start;
    if (find_field(&pos, lower, upper, &start)) return nullptr;
    size_t len = pos - start;
    char* text = static_cast<char*>(malloc(len + 1));
    if (!text) return nullptr;
    memcpy(text, start, len);
    text[len] = '\0';
    *buf = pos;
    return text;
}

// A "*" field shares the copy of the first one: most lines have two or
// three. (Sharing any equal texts would cost the parse a fifth more.)
const char* find_fields(const char* buf, FieldSpans* f, int* errfield) {
    const char* pos = buf;
    int first_star = -1;
    f->texts = 0;
    for (int i = 0; i < 5; ++i) {
        if (const char* bad = find_field(&pos, kSchFieldBounds[i].lower, kSchFieldBounds[i].upper,
                                         &f->start[i])) {
            *errfield = i;
            return bad;
        }
        f->len[i] = pos - f->start[i];
        const bool star = f->len[i] == 1 && *f->start[i] == '*';
        f->same[i] = star ? first_star : -1;
        if (star && first_star < 0) first_star = i;
        if (f->same[i] < 0) f->texts += f->len[i] + 1;
    }
    f->end = pos;
    return nullptr;
}

char* fill_event(event* e, char* text, const FieldSpans& f) {
    char** fields[5] = {&e->minute, &e->hour, &e->daymon, &e->month, &e->dayweek};
    for (int i = 0; i < 5; ++i) {
        const int same = f.same[i];
        if (same >= 0) {
            *fields[i] = *fields[same];
            continue;
        }
        memcpy(text, f.start[i], f.len[i]);
        text[f.len[i]] = '\0';
        *fields[i] = text;
        text += f.len[i] + 1;
    }
    return text;
}

event* parse_event(const char* buf, const char** opt, const char** errpos, int* errfield) {
    FieldSpans f;
    int field = 5;
    const char* bad = find_fields(buf, &f, &field);
    if (!bad) {
        // The record and its five texts in one block.
        event* e = static_cast<event*>(malloc(sizeof(event) + f.texts));
        if (e) {
            fill_event(e, reinterpret_cast<char*>(e + 1), f);
            if (opt) *opt = f.end;
            return e;
        }
    }
    if (errpos) *errpos = bad;
    if (errfield) *errfield = field;
    return nullptr;
}

event* new_event(const char* buf, const char** opt) {
    return parse_event(buf, opt, nullptr, nullptr);
}

void free_event(event* e) { free(e); }

const char* line_fields(const char* line, event* e) {
    char** fields[5] = {&e->minute, &e->hour, &e->daymon, &e->month, &e->dayweek};
    const char* p = line;
    for (char** field : fields) {
        while (is_blank(*p))
            ++p;
        *field = const_cast<char*>(p);
        while (*p && !is_blank(*p))
            ++p;
    }
    return p;
}

namespace {

// The most elements of a vector; past them the last keeps the rest of the
// text as it is.
const size_t kMaxArgs = 1022;

// Where a command text stands while it is read: quoting and escaping.
struct Quoting {
    bool literal = false, squoted = false, dquoted = false;
};

// Takes in c; true when c separates words (an unquoted, unescaped blank).
bool separates(Quoting& q, char c) {
    if (q.literal)
        q.literal = false;
    else if (c == '\\')
        q.literal = true;
    else if (q.squoted)
        q.squoted = c != '\'';
    else if (q.dquoted)
        q.dquoted = c != '"';
    else if (is_blank(c))
        return true;
    else if (c == '\'')
        q.squoted = true;
    else if (c == '"')
        q.dquoted = true;
    return false;
}

// Elements text (which starts with a word) can split into, at most: each
// run of blanks can start one more; quotes are ignored here, so this may
// count more than the split uses. Up to kMaxArgs.
size_t count_words(const char* text) {
    size_t n = 1;
    for (const char* p = text + 1; *p && n < kMaxArgs; ++p)
        if (is_blank(*p) && !is_blank(p[-1])) ++n;
    return n;
}

// Splits text (which starts with a word) at its separating blanks, writing
// a NUL over each and pointing words[i] at the i-th word; returns the count,
// up to kMaxArgs.
size_t split_words(char* text, char** words) {
    size_t n = 1;
    words[0] = text;
    Quoting q;
    bool space = false;
    for (char* p = text; *p; ++p) {
        if (space && !is_blank(*p)) {
            space = false;
            words[n] = p;
            if (++n == kMaxArgs) break;  // the last element keeps the rest of the text as it is
        }
        if (separates(q, *p)) {
            *p = '\0';
            space = true;
        }
    }
    return n;
}

// A leading quote is taken to pair with the element's last character,
// whatever that is; inner quotes stay.
void strip_quotes(char** args) {
    for (char** a = args; *a; ++a) {
        if (**a == '\'' || **a == '"') {
            (*a)[strlen(*a) - 1] = '\0';
            ++*a;
        }
    }
}

}  // namespace

const char* command_start(const char* cmdline) {
    while (is_blank(*cmdline))
        ++cmdline;
    return cmdline;
}

bool has_program(const char* cmd) {
    if (*cmd == '\0') return false;
    Quoting q;
    size_t len = 0;
    while (cmd[len] && !separates(q, cmd[len]))
        ++len;
    // strip_quotes takes a leading quote and the last character away.
    return !(*cmd == '\'' || *cmd == '"') || len > 2;
}

size_t args_size(const char* cmd, size_t* slots) {
    *slots = count_words(cmd) + 1;
    return *slots * sizeof(char*) + strlen(cmd) + 1;
}

char** fill_args(void* mem, const char* cmd, size_t slots) {
    char** args = static_cast<char**>(mem);
    char* copy = reinterpret_cast<char*>(args + slots);
    strcpy(copy, cmd);
    args[split_words(copy, args)] = nullptr;
    strip_quotes(args);
    return args[0][0] != '\0' ? args : nullptr;
}

// The vector and the text it points into are one block, released by one free.
char** get_args(const char* cmdline) {
    if (!cmdline) return nullptr;
    const char* cmd = command_start(cmdline);
    if (*cmd == '\0') return nullptr;
    size_t slots;
    void* mem = malloc(args_size(cmd, &slots));
    if (!mem) return nullptr;
    char** args = fill_args(mem, cmd, slots);
    if (!args) free(mem);
    return args;
}

void free_args(char** args) { free(args); }

size_t args_bytes(const char* cmdline) {
    const char* cmd = cmdline ? command_start(cmdline) : "";
    size_t slots;
    return *cmd ? args_size(cmd, &slots) : 0;
}

char** args_into(void* mem, const char* cmdline) {
    const char* cmd = cmdline ? command_start(cmdline) : "";
    if (!*cmd) return nullptr;
    size_t slots;
    args_size(cmd, &slots);
    return fill_args(mem, cmd, slots);
}

// ---- next run ------------------------------------------------------------

static const int dom[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Local time: the local calendar and clock counted like time_t, in seconds
// from 1 January 1970 00:00 local. An instant is its local time minus the UTC
// offset in force at it.

const time_t kDaySecs = 86400;

// The span before the reference and before a run in which a change of offset
// is looked for. It is longer than the widest gap between two offsets of one
// zone (Samoa: -11 in July 2011, +14 from its skipped 30 December), so that
// changes further off pass only minutes that are not listed. Zones are taken
// to change at most once within it (since 1970, changes are at least six
// days apart).
const time_t kWindow = 2 * kDaySecs;

// More than enough stretches of one offset for any real zone (at most four
// are visited); the bound only keeps the work finite on broken zone data.
const int kMaxStretches = 8;

time_t floor_div(time_t a, time_t b) { return a / b - (a % b < 0); }

time_t floor_minute(time_t t) { return floor_div(t, 60) * 60; }

bool is_leap(int y) {
    long year = y + 1900L;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// 1 January 1970 was a Thursday.
int weekday(time_t day) { return static_cast<int>((day % 7 + 11) % 7); }

// Days from 1 January 1970 to a date (month 0-11, years since 1900).
time_t day_number(int y, int m, int d) { return mt_days_from_date({y + 1900LL, m, d}); }

struct Date {
    int year;  // since 1900
    int mon;   // 0-11
    int mday;
    int wday;
};

Date date_of(time_t day) {
    mt_date d = mt_date_of_days(day);
    return {static_cast<int>(d.year - 1900), d.mon, d.mday, weekday(day)};
}

// A field ends at its NUL or, read where it stands in a line, at a blank.
bool is_star(const char* field) {
    return field[0] == '*' && (field[1] == '\0' || is_blank(field[1]));
}

bool listed(int value, char* field) { return next_ge(value, field) == value; }

// The first day from `first` to `last` of one month that passes the day
// rule, `wday` being the weekday of `first`; 0 when there is none.
int first_day(const event* e, int first, int last, int wday) {
    if (first > last) return 0;
    bool any_mday = is_star(e->daymon);
    bool any_wday = is_star(e->dayweek);
    if (any_mday && any_wday) return first;
    int best = 0;
    if (!any_mday) {
        int d = next_ge(first, e->daymon);
        if (d >= first && d <= last) best = d;
    }
    if (!any_wday) {
        int d = first + (next_ge(wday, e->dayweek) - wday + 7) % 7;
        if (d <= last && (best == 0 || d < best)) best = d;
    }
    return best;
}

bool day_matches(const event* e, const Date& d) {
    return listed(d.mon + 1, e->month) && first_day(e, d.mday, d.mday, d.wday) != 0;
}

// The first listed time of day at or after hour:min (min may be 60).
bool time_from(const event* e, int hour, int min, int* hr, int* mn) {
    if (min < 60 && listed(hour, e->hour)) {
        int m = next_ge(min, e->minute);
        if (m >= min) {
            *hr = hour;
            *mn = m;
            return true;
        }
    }
    if (hour == 23) return false;
    int h = next_ge(hour + 1, e->hour);
    if (h <= hour) return false;
    *hr = h;
    *mn = next_ge(0, e->minute);
    return true;
}

// The first matching day after day number `day`, whose date is `d`. Months
// that lack every listed day are passed over; false when no month ever has
// one.
bool day_after(const event* e, time_t day, const Date& d, time_t* out) {
    if (listed(d.mon + 1, e->month)) {
        int md = first_day(e, d.mday + 1, days_in_mon(d.mon, d.year), (d.wday + 1) % 7);
        if (md) {
            *out = day + md - d.mday;
            return true;
        }
    }
    // Only a listed day of the month with a star weekday can miss a month.
    // A day that some listed month has comes within a year, a 29 February
    // within eight: twelve listed months cover both.
    int y = d.year;
    int m = d.mon;
    for (int i = 0; i < 12; ++i) {
        int next = next_ge(m == 11 ? 1 : m + 2, e->month) - 1;
        if (next <= m) ++y;
        m = next;
        time_t first = day_number(y, m, 1);
        int md = first_day(e, 1, days_in_mon(m, y), weekday(first));
        if (md) {
            *out = first + md - 1;
            return true;
        }
    }
    return false;
}

// The first matching local minute after the one that holds local time `after`.
bool listed_after(const event* e, time_t after, time_t* out) {
    time_t day = floor_div(after, kDaySecs);
    int sod = static_cast<int>(after - day * kDaySecs);
    Date d = date_of(day);
    int hr, mn;
    if (day_matches(e, d) && time_from(e, sod / 3600, sod / 60 % 60 + 1, &hr, &mn)) {
        *out = day * kDaySecs + hr * 3600 + mn * 60;
        return true;
    }
    time_t next;
    if (!day_after(e, day, d, &next)) return false;
    *out = next * kDaySecs + next_ge(0, e->hour) * 3600 + next_ge(0, e->minute) * 60;
    return true;
}

// The UTC offset at t (local time minus t); false when t cannot be converted.
bool offset_at(time_t t, time_t* off) {
    struct tm buf;
    struct tm* lt = mtlocaltime(&t, &buf);
    if (!lt) return false;
    // The clock shown, less t: tm_gmtoff, plus the leap seconds by which a
    // zone that counts them shows less than t (found within the day, so no
    // calendar arithmetic). A leap second counts as the last second of its
    // minute.
    int sec = lt->tm_sec < 60 ? lt->tm_sec : 59;
    time_t shown = lt->tm_hour * 3600 + lt->tm_min * 60 + sec;
    time_t lag = shown - (t + lt->tm_gmtoff - floor_div(t + lt->tm_gmtoff, kDaySecs) * kDaySecs);
    if (lag > kDaySecs / 2) lag -= kDaySecs;
    if (lag <= -kDaySecs / 2) lag += kDaySecs;
    *off = lt->tm_gmtoff + lag;
    return true;
}

// Narrows (lo, hi] down to the instant at which the offset stops being
// `olo`, the offset at lo; `ohi`, the offset at hi, differs from it.
bool change_in(time_t lo, time_t hi, time_t olo, time_t ohi, time_t* at, time_t* oat) {
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        time_t om;
        if (!offset_at(mid, &om)) return false;
        if (om == olo) {
            lo = mid;
        } else {
            hi = mid;
            ohi = om;
        }
    }
    *at = hi;
    *oat = ohi;
    return true;
}

}  // namespace

long num(char** ptr) {
    long n = 0;
    for (; is_digit(**ptr); ++*ptr)
        n = n * 10 + (**ptr - '0');
    return n;
}

int next_ge(int current, char* list) {
    if (is_star(list)) return current;
    // 100 is above every value a field holds.
    long min = 100;
    long min_gt = 100;
    char* p = list;
    for (;;) {
        long n = num(&p);
        if (n == current) return current;
        if (n < min) min = n;
        if (n > current && n < min_gt) min_gt = n;
        if (*p == '-') {
            ++p;
            long n2 = num(&p);
            if (n2 > n) {
                if (n < current && current <= n2) return current;
            } else if (current > n || current <= n2) {
                return current;
            }
        }
        if (*p != ',') break;  // the field's NUL, or the blank after it in a line
        ++p;
    }
    return static_cast<int>(min_gt != 100 ? min_gt : min);
}

int days_in_mon(int m, int y) { return dom[m] + (m == 1 && is_leap(y)); }

int days_btwn(int m1, int d1, int y1, int m2, int d2, int y2) {
    if (m1 == m2 && d1 == d2 && y1 == y2) return 0;
    if (m1 == m2 && d1 < d2) {
        if (d2 <= days_in_mon(m2, y2)) return d2 - d1 - 1;
        // A second day beyond its month: the same day in the next leap year.
        int p = 1;
        while (!is_leap(y2 + p))
            ++p;
        return d2 + 365 * p - d1 - 1;
    }
    int days = days_in_mon(m1, y1) - d1;
    int y = y1;
    for (int m = (m1 + 1) % 12; m != m2; m = (m + 1) % 12) {
        if (m == 0) ++y;
        days += days_in_mon(m, y);
    }
    return days + d2 - 1;
}

namespace {

// A stretch of the timeline in one UTC offset, from `start` on.
struct Stretch {
    enum Begins { kAtReference, kAtChange, kBeforeRun };
    time_t start;
    time_t off;
    time_t after;  // runs come after this local minute
    Begins begins;
    // Local minutes that the clock skipped when it last sprang forward lie in
    // (skip_after, skip_end); each runs at its local time minus skip_off.
    time_t skip_after, skip_end, skip_off;
};

// Where a change of offset is to be found: the offset is olo at lo, ohi at hi.
struct Span {
    time_t lo, olo, hi, ohi;
};

enum Step { kDone, kNext, kFind, kFail };

// The stretch that holds the reference. A change in the window before it
// still counts: minutes it skipped may run after the reference, minutes shown
// before it (*shown, the latest) may not run again.
bool first_stretch(time_t ref, Stretch* s, time_t* shown) {
    time_t off;
    if (!offset_at(ref, &off)) return false;
    *s = {ref, off, floor_minute(ref + off), Stretch::kAtReference, 0, 0, 0};
    *shown = s->after;
    time_t prev, at, oat;
    if (!offset_at(ref - kWindow, &prev)) return false;
    if (prev == s->off) return true;
    if (!change_in(ref - kWindow, ref, prev, s->off, &at, &oat)) return false;
    if (prev > s->off) {
        time_t last = floor_minute(at - 1 + prev);
        if (last > *shown) *shown = last;
    } else {
        s->skip_after = floor_minute(ref + prev);
        s->skip_end = at + oat;
        s->skip_off = prev;
    }
    return true;
}

// The run of the first listed minute that the clock skipped at the stretch's
// start; false when there is none.
bool skipped_run(const event* e, const Stretch& s, time_t* run) {
    time_t local;
    if (s.skip_after >= s.skip_end || !listed_after(e, s.skip_after, &local)) return false;
    if (local >= s.skip_end) return false;
    *run = local - s.skip_off;
    return true;
}

// The stretch continues after the change at `at` to offset oat.
void enter_change(Stretch* s, time_t at, time_t olo, time_t oat) {
    bool sprang = oat > olo;
    *s = {at,
          oat,
          floor_minute(at - 1 + oat),
          Stretch::kAtChange,
          sprang ? floor_minute(at - 1 + olo) : 0,
          sprang ? at + oat : 0,
          sprang ? olo : 0};
}

// A run more than a window past the stretch's start: kDone when no change can
// alter it, kFind with the span of a change that can, or kNext with the
// stretch moved to a window before the run.
Step far_run(Stretch* s, bool reruns, time_t run, Span* span) {
    // Falling back soon after the reference could show listed minutes again.
    time_t soon = s->off;
    if (s->begins == Stretch::kAtReference && reruns && !offset_at(s->start + kWindow, &soon))
        return kFail;
    if (soon != s->off) {
        *span = {s->start, s->off, s->start + kWindow, soon};
        return kFind;
    }
    time_t before, at_run;
    if (!offset_at(run - kWindow, &before) || !offset_at(run, &at_run)) return kFail;
    if (before == s->off && at_run == s->off) return kDone;
    if (before != at_run) {
        *span = {run - kWindow, before, run, at_run};
        return kFind;
    }
    // The offset changed well before the run; only minutes that are not
    // listed lie between, so go on from a window before it.
    time_t start = run - kWindow;
    *s = {start, before, floor_minute(start - 1 + before), Stretch::kBeforeRun, 0, 0, 0};
    return kNext;
}

// Whether the stretch lasts until the run at local minute `local`: kDone with
// *run set when it does, or when the run comes before the change that ends
// the stretch; else kNext with the stretch moved past that change.
Step settle(Stretch* s, bool reruns, time_t local, time_t* run) {
    *run = local - s->off;
    Span span = {s->start, s->off, *run, 0};
    if (*run - s->start <= kWindow) {
        if (s->begins == Stretch::kAtChange) return kDone;
        if (!offset_at(*run, &span.ohi)) return kFail;
        if (span.ohi == s->off) return kDone;
    } else {
        Step step = far_run(s, reruns, *run, &span);
        if (step != kFind) return step;
    }
    time_t at, oat;
    if (!change_in(span.lo, span.hi, span.olo, span.ohi, &at, &oat)) return kFail;
    // The run's minute may come before a change shortly before the run: the
    // first of its two showings when the clock falls back there.
    if (local < at + span.olo) {
        *run = local - span.olo;
        return kDone;
    }
    enter_change(s, at, span.olo, oat);
    return kNext;
}

}  // namespace

// The timeline after the reference is walked in stretches of one UTC offset.
// In each, the first matching local minute is found on the calendar and taken
// back to an instant; only a change of offset near the reference or near that
// instant can alter the answer, so only there is one looked for.
time_t next_time(event* e, time_t tflag) {
    // The system's real-time (wall) clock: seconds since the epoch.
    const time_t ref = tflag ? tflag : time(nullptr);
    // No run is a time not later than the reference: 0, except before the
    // epoch, where 0 would be a run to come and the reference itself serves.
    const time_t no_run = ref < 0 ? ref : 0;
    // A minute the clock shows again after falling back runs again only
    // when the schedule names every minute or every hour.
    const bool reruns = is_star(e->minute) || is_star(e->hour);
    Stretch s;
    time_t shown;
    if (!first_stretch(ref, &s, &shown)) return no_run;
    time_t run = no_run;
    for (int stretch = 0; stretch < kMaxStretches; ++stretch) {
        time_t local, skipped;
        if (!listed_after(e, !reruns && shown > s.after ? shown : s.after, &local)) return no_run;
        if (skipped_run(e, s, &skipped)) return std::min(local - s.off, skipped);
        Step step = settle(&s, reruns, local, &run);
        if (step == kDone) return run;
        if (step == kFail) return no_run;
    }
    return run;
}
