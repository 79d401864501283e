// The control socket: a Unix stream socket on which root and the daemon's
// own user ask the running daemon things (corvanectl). One request line per
// connection: "list", "status", "run NAME", "run-wait NAME" (answered at
// the run's end) or "reload" (answered once the refresh it caused, or the
// one under way, is done). The answer is zero or more lines of one JSON
// object each, then "OK" or "ERR REASON" on a line of its own, and the
// daemon closes the connection. Everything here runs in the dispatcher's
// loop and never blocks it: a client that waits holds its descriptor and
// its place among kMaxClients, nothing more.
#ifndef CORVANE_CONTROL_H
#define CORVANE_CONTROL_H

#include <deque>
#include <memory>
#include <string>

#include <sys/un.h>

#include "daemon.h"
#include "gdisp.h"

class ControlServer {
public:
    // Listens on path (mode 0600; its directory is made, mode 0755, when
    // missing, and must be the daemon user's, writable by no one else, not
    // a symlink) and serves clients from the loop of cx with the daemon's
    // answers. A stale socket of a daemon that died is replaced; one that
    // answers is another daemon's, and then, as on any other failure, a
    // record says why and the result is null.
    static std::unique_ptr<ControlServer> open(GDispCx* cx, const char* path, Daemon& daemon);
    // Drops every client, stops listening and removes the socket.
    ~ControlServer();
    // A refresh is over: every reload waiting for it gets its answer.
    void refresh_done();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // The run that waiter waits for has ended: body, then "OK" or "ERR err".
    void run_ended(unsigned long long waiter, const std::string& body, const std::string& err);

    struct Client;

private:
    ControlServer(GDispCx* cx, const char* path, Daemon& daemon)
        : cx_(cx), daemon_(daemon), path_(path) {}
    bool listen_at();
    bool fail(const char* what);
    bool bind_socket(const struct sockaddr_un& addr);
    static void on_listen(void* self, int fd, unsigned events);
    static void on_client(void* client, int fd, unsigned events);
    static void on_idle(void* client);
    void serve(int fd, const char* refusal);
    void drop(Client* c);
    void touch(Client* c);
    void receive(Client* c);
    void wait_hangup(Client* c);
    void respond(Client* c, const std::string& line);
    void send_some(Client* c);
    bool take_slice(Client* c);
    static void on_turn(void* self);
    bool next_slice(Client* c);
    static void on_list_ready(void* client);
    std::string answer(Client* c, const std::string& line, std::string& out);
    void finish(Client* c, const std::string& body, const std::string& err);

    GDispCx* cx_;
    Daemon& daemon_;
    std::string path_;
    int fd_ = -1;
    GDispFd* watch_ = nullptr;
    Client* clients_ = nullptr;  // every connection being served
    int count_ = 0;
    unsigned long long next_waiter_ = 0;
    // One slice of a list is made per turn of the loop, for all clients
    // together: the others wait their turn in order, their watches paused.
    GDisp* turn_ = nullptr;
    bool sliced_ = false;  // this turn's slice is made
    std::deque<Client*> slice_queue_;
};

#endif
