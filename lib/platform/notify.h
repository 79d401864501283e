// Service manager notices: tells systemd (Type=notify) when the daemon is
// ready, reloading or stopping, and what it is doing. Each call sends one
// datagram to $NOTIFY_SOCKET and does nothing when that is unset.
//
// Each returns 1 sent, 0 no service manager, or a negative errno (-EAGAIN:
// the manager's queue is full, the notice is lost; a send never waits). The
// daemon may ignore the result: a lost notice costs the manager's view of
// the state, never a job.
#pragma once

// The first intake or a refresh is done; status (may be null) becomes the
// STATUS= line beside READY=1.
int notify_ready(const char* status);

// A refresh begins; the manager takes the daemon as reloading until the
// next notify_ready.
int notify_reloading();

// The daemon is stopping.
int notify_stopping();

// A free-form STATUS= line, printf-style.
int notify_status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
