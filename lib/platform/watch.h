// Client of the installation's local watcher: a TCP connection on which the
// service registers by name and process id and which stays open while the
// service lives, so that the watcher sees it end.
#ifndef CORVANE_WATCH_H
#define CORVANE_WATCH_H

struct LogCx;  // reserved; callers pass null

// Connects and registers; 0 once the watcher has acknowledged. On failure
// the cause is logged and the result is non-zero.
int watch_connect(LogCx* log, const char* address, unsigned short port, const char* name,
                  unsigned flags);
// Ends the registration and closes the connection.
void watch_shutdown(void);

#endif
