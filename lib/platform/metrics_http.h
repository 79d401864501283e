// The metrics server: an HTTP server (libmicrohttpd, in a thread of its
// own) that answers GET /metrics with text the daemon's loop writes.
//
// It lives in a shared module that the daemon loads only when it serves
// metrics, so that a daemon without them maps neither libmicrohttpd nor
// the TLS library that libmicrohttpd links. The module exports one C
// function, metrics_http_module(); the loader below finds the module and
// checks it as the configuration file is checked, since a daemon running
// as root would run whatever code the file holds.
//
// A scrape never reads the daemon's data: each request for /metrics
// becomes a scrape that the loop is asked to fill, a piece at a time.
// The loop learns of scrapes through a descriptor (fd), takes them with
// next() and writes each one piece; once the client has been sent that
// piece, the scrape is offered again for the next. So a slow client holds
// one piece of text, and the loop is never held by a client at all.
#ifndef CORVANE_METRICS_HTTP_H
#define CORVANE_METRICS_HTTP_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table below changes, so that a module of another
// build is refused rather than called wrongly.
#define METRICS_HTTP_ABI 1

struct metrics_http;    // a running server
struct metrics_scrape;  // one GET /metrics being answered

struct metrics_http_config {
    const struct sockaddr* addr;  // where to listen (IPv4 or IPv6)
    socklen_t addrlen;
    unsigned max_connections;  // beyond them a new connection is closed at once
    unsigned timeout_s;        // a connection idle this long is closed
    unsigned max_scrapes;      // at once; beyond them a request is answered 503
};

struct metrics_http_ops {
    // Binds, listens and starts the server's thread; null with the cause in
    // why (why_len bytes, at least 1).
    struct metrics_http* (*start)(const struct metrics_http_config* config, char* why,
                                  size_t why_len);
    // The port it listens on (the one the system chose for port 0).
    unsigned (*port)(const struct metrics_http* server);
    // Readable while scrapes wait for the loop; next() empties it.
    int (*fd)(const struct metrics_http* server);
    // The loop's thread: the next scrape that waits for text, or null.
    struct metrics_scrape* (*next)(struct metrics_http* server);
    // A pointer of the loop's own for the scrape (null at first).
    void** (*user)(struct metrics_scrape* scrape);
    // Whether the client has gone (it closed, timed out, or the answer
    // failed); the loop then ends the scrape. Any thread's view may be
    // late: write() says the same.
    int (*gone)(struct metrics_scrape* scrape);
    // The loop's thread: the next piece of the answer, copied. 0 when the
    // client has gone.
    int (*write)(struct metrics_scrape* scrape, const char* text, size_t len);
    // The loop is done with the scrape: complete, the answer ends after
    // what was written; else the connection is cut. The scrape is not
    // offered again, and the loop must not use it after.
    void (*end)(struct metrics_scrape* scrape, int complete);
    // Closes every connection and the listening socket and stops the
    // thread; every scrape goes with it, also those the loop holds.
    void (*stop)(struct metrics_http* server);
};

// The module's one entry point: its table, or null when abi is not the
// module's own.
const struct metrics_http_ops* metrics_http_module(unsigned abi);

#ifdef __cplusplus
}

#include <string>

// The module at path, loaded for the rest of the process (a server's
// thread may still be inside it); null with the cause in why: a file that
// cannot be opened, is not owned by root or this process's user, or is
// writable by group or others, or a module of another build.
const metrics_http_ops* metrics_http_load(const std::string& path, std::string& why);
// Where the daemon takes the module from: next to the program when it is
// there (a build tree), else the installed module directory, found from
// the program's own directory so that an install under another prefix
// uses its own module.
std::string metrics_http_module_path();

#endif

#endif
