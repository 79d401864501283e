// Client of the installation's local watcher: a TCP connection on which the
// service registers by name and process id and which stays open while the
// service lives, so that the watcher sees it end.
#ifndef CORVANE_WATCH_H
#define CORVANE_WATCH_H

#include <atomic>

struct LogCx;  // reserved; callers pass null

// The protocol: the client sends "REGISTER <name> <pid>\n"; the watcher
// answers "OK\n" or "ERR <reason>\n"; at a clean end the client sends
// "BYE\n" and closes. A connection closed without "BYE" is a service that
// died.

// Connects to address (not null: a host name or a numeric IPv4 or IPv6
// address; each of its addresses is tried in turn) and registers name, 1 to
// 255 bytes without blanks or control characters, with this process's id. 0
// once the watcher has answered "OK", within 5 seconds of the name's
// resolution. On failure one record at severity 3 names the address, the
// port and the cause, and the result is non-zero. One registration per
// process; the connection is close-on-exec. log and flags are reserved:
// pass null and 0. Not thread-safe. A stop of the caller's, *stop set from
// another thread, ends the wait within 100 ms, as a failure (ECANCELED).
int watch_connect(LogCx* log, const char* address, unsigned short port, const char* name,
                  unsigned flags, const std::atomic<bool>* stop = nullptr);
// Says goodbye and closes the connection; nothing when not registered. A
// watcher that has gone away costs a warning (severity 4), never a SIGPIPE.
void watch_shutdown(void);

#endif
