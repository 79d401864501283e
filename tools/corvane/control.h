// The control socket: a Unix stream socket on which root and the daemon's
// own user ask the running daemon things (corvanectl). One request line per
// connection: "list", "status", "run NAME" or "reload". The answer is zero or
// more lines of one JSON object each, then "OK" or "ERR REASON" on a line of
// its own, and the daemon closes the connection. Everything here runs in
// the dispatcher's loop and never blocks it.
#ifndef CORVANE_CONTROL_H
#define CORVANE_CONTROL_H

#include <string>

struct GDispCx;

// Listens on path (mode 0600; its directory is made, mode 0755, when
// missing) and serves clients from the loop of cx. A stale socket of a
// daemon that died is replaced; one that answers is another daemon's, and
// then, as on any other failure, a record says why and the result is false.
bool control_open(GDispCx* cx, const char* path);
// Drops every client, stops listening and removes the socket.
void control_close();

// The daemon's answers, one per command. Each appends its JSON lines (each
// ending in "\n") to out and returns "" on success or the reason it failed.
std::string control_status(std::string& out);
std::string control_run(const char* name, std::string& out);
std::string control_reload(std::string& out);

// "list" is answered a slice of jobs at a time, each made once the last has
// been sent, so that a large installation's list costs the loop no more
// than a slice per turn and a client that reads slowly holds no more than a
// slice. The jobs are those held when the listing began, less any that
// have gone by the time their slice is made.
struct ControlListing;
ControlListing* control_list_begin();
// Appends the next slice's lines to out; false once the last job is out.
bool control_list_next(ControlListing* l, std::string& out);
void control_list_free(ControlListing* l);

#endif
