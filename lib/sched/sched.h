// The scheduling library: schedule lines, their next run, command vectors,
// and the tasks and scheduler that arm one dispatcher timer per task.
// Nothing here logs or throws; failures are SchStatus codes or null pointers.
#ifndef CORVANE_SCHED_H
#define CORVANE_SCHED_H

#include <ctime>

#include "gdisp.h"

// The numbers appear in the daemon's log records; never renumber.
enum SchStatus {
    SCH_SUCCESS = 0,
    SCH_ERR_PARSE = 1,
    SCH_ERR_SCHEDULE = 2,
    SCH_ERR_NOMEM = 3,
    SCH_ERR_TASK = 4,
    SCH_ERR_NOTFOUND = 5,
};

typedef void (*schedulerCallbackFn)(void*);

// A parsed schedule line: the exact text of each of the five time fields,
// either "*" or a comma list of numbers and ranges within the field's
// bounds. Made by new_event, released whole by free_event.
struct event {
    char* minute;   // 0-59
    char* hour;     // 0-23
    char* daymon;   // 1-31
    char* month;    // 1-12
    char* dayweek;  // 0-6, 0 = Sunday
};

// ---- schedule lines ------------------------------------------------------

// Reads the five time fields of `buf` (not null). On success returns a new
// record and, when `opt` is non-null, points *opt at the first character
// after the fifth field, where the command text begins. Returns null for a
// malformed line, leaving *opt untouched.
event* new_event(const char* buf, const char** opt);
void free_event(event* e);

// Reads one time field at *buf within [lower, upper]; on success returns a
// heap copy of its text and moves *buf past it, else returns null.
char* next_field(const char** buf, int lower, int upper);

// Internal, for tools that report where a line fails: new_event(buf, opt)
// is parse_event(buf, opt, nullptr, nullptr). On refusal, when non-null,
// *errpos gets the first character of buf that makes the line invalid (the
// end of the line when a field is missing; null when memory ran out) and
// *errfield the field being read, 0 (minute) to 4 (dayweek). On success
// neither is written.
event* parse_event(const char* buf, const char** opt, const char** errpos, int* errfield);

// ---- next run ------------------------------------------------------------

// The earliest instant after the reference `tflag` (0: the current time) at
// second 0 of a minute at which the local wall clock shows a minute that
// `e` lists. Across a change of UTC offset, wall-clock minutes that the
// clock skips run once, right after the jump; a wall-clock minute shown
// twice when the clock falls back runs again only when the schedule's
// minute or hour field is a star.
// A schedule that can never fire (it lists only days its months lack, such
// as the 30th of February) has no next run: the result is then 0, which is
// never later than the reference.
time_t next_time(event* e, time_t tflag);

// `current` when the field text `list` lists it, else the next listed
// value, wrapping around to the smallest one.
int next_ge(int current, char* list);
// Length of month m (0-11) in year y (years since 1900).
int days_in_mon(int m, int y);
// Whole days strictly between two dates (0 for consecutive days).
int days_btwn(int m1, int d1, int y1, int m2, int d2, int y2);
// Decimal value of the digits at *ptr (0 when none); moves *ptr past them.
long num(char** ptr);

// ---- command vectors -----------------------------------------------------

// Splits a command text into a null-terminated argument vector (blanks
// separate; single and double quotes group; a backslash escapes the next
// character and stays in the text). At most 1022 elements. Returns null for
// a null, empty or all-blank text, for an empty first element, and when
// memory runs out. Release with free_args only.
char** get_args(const char* cmdline);
void free_args(char** args);

#endif
