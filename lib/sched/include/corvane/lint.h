// Why a schedule line is refused, and what in an accepted one will likely
// not do what its writer meant. The daemon and corvane-check both call
// these, so that their texts never differ. Nothing here logs or throws.
#ifndef CORVANE_LINT_H
#define CORVANE_LINT_H

#include <cstddef>
#include <ctime>

#include "corvane/sched.h"

// Room for any reason sch_explain writes (a longer one would be cut).
const size_t kSchReasonSize = 384;

struct SchReason {
    char text[kSchReasonSize];  // "" on success
    int field;                  // 0 minute ... 4 day of week; -1 when no field is at fault
    int column;                 // 1-based, of the first offending byte; 0 without a field
    time_t next;                // the first run after the reference on success, else 0
};

// What a fresh start of the daemon makes of `line` as a new task:
// SCH_SUCCESS, SCH_ERR_TASK for a malformed line or one without a command,
// SCH_ERR_SCHEDULE for a line that never runs after `ref` (0: now) or a
// null line, SCH_ERR_NOMEM; `out` gets why, such as "hour field, column 3:
// 24 is out of range 0-23". For cron syntax the grammar lacks, the reason
// goes on to name what to write instead.
SchStatus sch_explain(const char* line, time_t ref, SchReason* out);

// The field names sch_explain's reasons use: "minute" ... "day-of-week".
const char* sch_field_name(int field);

// Called once per warning with its text, which is only valid during the call.
typedef void (*SchWarnFn)(const char* text, void* arg);

// The warnings for a line the grammar accepts: a program that is not an
// absolute path, a command that looks like a line with six or seven time
// fields or a system crontab's user field, shell syntax that no shell will
// read, quotes that stay in an argument, a quote that never closes. Reads only the text: no file,
// no clock. SCH_ERR_TASK, with nothing warned, when the line has no complete task or its command
// cannot be split for want of memory; else SCH_SUCCESS.
SchStatus sch_lint(const char* line, SchWarnFn warn, void* arg);

// What a look at a program found: the errno of its stat (0: found), its
// type and mode bits when found, and for a regular file the errno of an
// access(X_OK) (0: executable).
struct SchProgramLook {
    int stat_err;
    unsigned mode;
    int access_err;
};

// The warning for what a look at `program` found, when it warns: written
// to `text` (n bytes), and false. `whom` names the user the look was made
// as ("uid 33 (www-data), the user the job runs as"). A program that is
// not an absolute path is left to sch_lint (true).
bool sch_program_warning(const char* program, const SchProgramLook& look, const char* whom,
                         char* text, size_t n);

// The same warning for a look made here and now, as the user this process
// runs as. Looks at the file system, which may not answer, so the daemon
// makes its looks elsewhere.
bool sch_lint_program(const char* program, char* text, size_t n);

#endif
