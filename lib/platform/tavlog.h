// The installation's log. Severities are syslog's: 0 emerg ... 3 err,
// 4 warning, 5 notice, 6 info, 7 debug.
//
// A record on stderr is one line:
//   2025-03-01T14:05:09.123+01:00 corvane[4321]: err: cannot exec /bin/x
// When stderr is the systemd journal (JOURNAL_STREAM names it) the line is
// "<3>cannot exec /bin/x" instead, so that the journal keeps the severity.
// Control characters in the message are written as \xHH; a message too
// long for one record is cut and ends in "...".
#ifndef CORVANE_TAVLOG_H
#define CORVANE_TAVLOG_H

struct TAVLOG;  // reserved; callers pass null for the process's log

// Writes one record, or nothing when the severity number is above the
// level. Failures to write are dropped; errno is left as it was.
// Safe in a freshly forked child: there it takes no lock and allocates
// nothing, and stamps local time with the offset from UTC that its parent
// last used (the process that called tavlog_setup follows changes of the
// offset, such as daylight saving time, with localtime_r).
void tavlog(TAVLOG* log, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

enum tavlog_target { TAVLOG_STDERR, TAVLOG_SYSLOG };
// Sets the program name in every record, where records go, and the highest
// severity number that is still written. Until it is called records go to
// stderr under the name "corvane", every severity written. Call it before
// other threads log.
void tavlog_setup(const char* name, tavlog_target target, int level);

#endif
