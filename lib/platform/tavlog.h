// The installation's log. Severities are syslog's, by their names in
// <syslog.h>: LOG_ERR (3), LOG_WARNING (4), LOG_NOTICE (5), LOG_INFO (6),
// LOG_DEBUG (7).
//
// A record on stderr is one line:
//   2025-03-01T14:05:09.123+01:00 corvane[4321]: err: cannot exec /bin/x
// When stderr is the systemd journal (JOURNAL_STREAM names it) records go
// to the journal's native socket with their fields, or, when that socket
// cannot be reached, as "<3>cannot exec /bin/x" lines on stderr, so that
// the journal keeps the severity. Tab, control characters (C0, DEL, C1)
// and bytes that are not UTF-8 are written as \xHH; a message too long for
// one record is cut and ends in "...".
//
// The caller only formats: a thread of the log's own writes, so a
// destination that does not take records (a pipe nobody reads) never
// holds the caller; only while no thread can be had does the caller
// write. While the queue is full, records are dropped and counted, and
// once the destination takes records again one record says how many were
// lost. Not for a forked child: its records stay in its copy of the queue.
#ifndef CORVANE_TAVLOG_H
#define CORVANE_TAVLOG_H

#include <syslog.h>

struct TAVLOG;  // reserved; callers pass null for the process's log

// Queues one record, or nothing when the severity number is above the
// level. errno is left as it was.
void tavlog(TAVLOG* log, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The same record, about the job NAME and, when pid is not 0, its run with
// that process id. In the journal it carries CORVANE_JOB=NAME and
// CORVANE_JOB_PID=PID; elsewhere it reads exactly as tavlog's.
void tavlog_job(TAVLOG* log, int severity, const char* job, long pid, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

enum tavlog_target { TAVLOG_STDERR, TAVLOG_SYSLOG, TAVLOG_JOURNAL };
// Sets the program name in every record, where records go, and the highest
// severity number that is still written. Until it is called records go to
// stderr (or the journal, as above) under the name "corvane", every
// severity written. It may be called again at any time, also while other
// threads log; records already queued are written as they were formatted.
// A syslog or journal socket that cannot be reached is said once on stderr,
// and the records then go to stderr. CORVANE_SYSLOG_SOCKET and
// CORVANE_JOURNAL_SOCKET, when set, name other sockets than /dev/log and
// /run/systemd/journal/socket.
void tavlog_setup(const char* name, tavlog_target target, int level);

// Waits until every queued record is written, for timeout_ms at most;
// true when the queue is empty. It runs by itself at exit with a bound
// short enough for a prompt stop.
bool tavlog_flush(int timeout_ms);

#endif
