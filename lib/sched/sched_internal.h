// Declarations of the scheduling library that only its own tests and the
// checker use: the parser's error report, the calendar helpers under
// next_time and cron's names. Reached through the `sched_internal` target's include path.
#ifndef CORVANE_SCHED_INTERNAL_H
#define CORVANE_SCHED_INTERNAL_H

#include <cstddef>

#include "corvane/sched.h"

// Reads one time field at *buf within [lower, upper]; on success returns a
// heap copy of its text and moves *buf past it, else returns null.
char* next_field(const char** buf, int lower, int upper);

// new_event(buf, opt) is parse_event(buf, opt, nullptr, nullptr). On
// refusal, when non-null, *errpos gets the first character of buf that
// makes the line invalid (the end of the line when a field is missing) and
// *errfield the field being read, 0 (minute) to 4 (dayweek); when memory
// ran out, which happens only once all five fields are read, *errpos is
// null and *errfield 5. On success neither is written.
event* parse_event(const char* buf, const char** opt, const char** errpos, int* errfield);

// The pieces of new_event and get_args, for a caller that keeps a parsed
// line and its vector in one block of its own (a Task).

// Where the five time fields of a line lie.
struct FieldSpans {
    const char* start[5];
    size_t len[5];
    int same[5];      // an earlier field whose copy this one shares, or -1
    size_t texts;     // the bytes of the copies, their NULs included
    const char* end;  // after the fifth field, where the command text begins
};
// Null when the line's fields are valid, else the offending character, with
// *errfield the field being read, as parse_event reports them.
const char* find_fields(const char* buf, FieldSpans* f, int* errfield);
// Points e's fields at copies of their texts written from `text` on, one
// copy for all "*" fields; returns the end of what it wrote.
char* fill_event(event* e, char* text, const FieldSpans& f);

// Points e's fields at the five time fields where they stand in `line`, a
// line that find_fields accepted, each ending at the blank after it (which
// next_time reads as the field's end); returns the end of the fifth.
const char* line_fields(const char* line, event* e);

// The command text after the blanks at the start of cmdline.
const char* command_start(const char* cmdline);
// Whether the vector of cmd (as command_start leaves it) would have a
// non-empty first element, without making it.
bool has_program(const char* cmd);
// The bytes of the vector of cmd (which starts with a non-blank) and its
// text; *slots gets the number of pointers to make room for.
size_t args_size(const char* cmd, size_t* slots);
// Builds cmd's vector in mem (args_size bytes, aligned for a pointer): the
// slots, then the text they point into; null when its first element is
// empty.
char** fill_args(void* mem, const char* cmd, size_t slots);

// `current` when the field text `list` lists it, else the next listed
// value, wrapping around to the smallest one.
int next_ge(int current, char* list);
// Length of month m (0-11) in year y (years since 1900).
int days_in_mon(int m, int y);
// Whole days strictly between two dates (0 for consecutive days). The
// second is the next day d2 of month m2 after the first date, within a year;
// only a later day of the same month reads y2, and one beyond the month's
// length (29 February of a common year) counts on to the next leap year.
int days_btwn(int m1, int d1, int y1, int m2, int d2, int y2);
// Decimal value of the digits at *ptr (0 when none); moves *ptr past them.
long num(char** ptr);

// Cron syntax that the grammar lacks, for the reasons that name what to
// write instead and for the checker's crontab importer. The value a
// three-letter name at p (three characters there) stands for in any case:
// in field 3 a month (1-12), else a day of the week (0-6); -1 for none.
int cron_name_value(const char* p, int field);
// The @ forms and the five fields each stands for (null for @reboot).
struct CronShorthand {
    const char* name;
    const char* fields;
};
extern const CronShorthand kCronShorthands[8];

#endif
