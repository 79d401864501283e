// The installation's log. Severities are syslog's: 0 emerg ... 3 err,
// 4 warning, 5 notice, 6 info, 7 debug.
#ifndef CORVANE_TAVLOG_H
#define CORVANE_TAVLOG_H

struct TAVLOG;  // reserved; callers pass null for the process's log

// Writes one record. Safe in a freshly forked child: it takes no lock and
// allocates nothing. Failures to write are dropped.
void tavlog(TAVLOG* log, int severity, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

enum tavlog_target { TAVLOG_STDERR, TAVLOG_SYSLOG };
// Sets the program name in every record, where records go, and the highest
// severity number that is still written. Until it is called records go to
// stderr under the name "corvane", every severity written.
void tavlog_setup(const char* name, tavlog_target target, int level);

#endif
