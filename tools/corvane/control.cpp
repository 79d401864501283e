// The control socket's server: accepts, checks the peer, reads one request
// line, answers it and closes, all in the loop on non-blocking descriptors.
// A request must be whole within kIdleMs of the connection, however it
// trickles in; an answer that its client stops reading is dropped after
// kIdleMs without progress. One that sends more than kMaxRequest bytes
// without a newline is refused, and past kMaxClients at once a newcomer is
// told so and closed: no client can hold the loop or take more than its
// share of memory.
#include "control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <nlohmann/json.hpp>

#include "gdisp.h"
#include "printable.h"
#include "rundir.h"
#include "tavlog.h"

namespace {

constexpr int kMaxClients = 64;
constexpr size_t kMaxRequest = 4096;
constexpr unsigned long kIdleMs = 5000;
constexpr unsigned long kProbeMs = 200;
constexpr unsigned long kProbeStepMs = 20;

}  // namespace

struct ControlServer::Client {
    ControlServer* server = nullptr;
    int fd = -1;
    GDispFd* watch = nullptr;
    GDisp* idle = nullptr;
    std::string in;
    std::string out;  // the answer, or its slice, written from `sent` on
    size_t sent = 0;
    Daemon::Listing* listing = nullptr;  // a list still being made
    const char* refusal = nullptr;       // the answer to whatever it asks
    unsigned long awaits = 0;            // a reload: the refresh it waits for; 0: none
    unsigned long long waits_run = 0;    // for the end of this run
    Client* prev = nullptr;
    Client* next = nullptr;
};

namespace {

// Root and the daemon's own user may ask; anyone else is told no.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return false;
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    tavlog(nullptr, LOG_WARNING, "control: refused a client with uid %u (pid %d)",
           unsigned(cred.uid), int(cred.pid));
    return false;
}

// A last word to a client that gets no place; the socket buffer of a fresh
// connection has room for it, so this never waits. What it sent is read
// first: a socket closed with unread data resets the connection, and the
// client would see the reset instead of the answer.
void refuse(int fd, const char* text) {
    char buf[1024];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    (void)send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// True when something listens at path: a live daemon whose socket this is,
// or one whose backlog stays full for kProbeMs (a hung daemon: another
// configuration may use the same path). Never a blocking connect: a
// listener that accepts nothing must not hold the start.
bool answers(const sockaddr_un& addr) {
    for (unsigned long waited = 0;; waited += kProbeStepMs) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int err = errno;
        close(fd);
        if (rc == 0) return true;
        if (err != EAGAIN) return false;  // ECONNREFUSED: a socket nobody listens on
        if (waited >= kProbeMs) return true;
        const timespec step = {0, long(kProbeStepMs) * 1000000};
        nanosleep(&step, nullptr);
    }
}

// The directory the socket is made in ("." for a bare name).
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void ControlServer::drop(Client* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        clients_ = c->next;
    if (c->next) c->next->prev = c->prev;
    --count_;
    for (auto it = slice_queue_.begin(); it != slice_queue_.end(); ++it) {
        if (*it != c) continue;
        slice_queue_.erase(it);
        break;
    }
    GDispFd_Free(c->watch);
    GDisp_Free(c->idle);
    Daemon::list_free(c->listing);
    close(c->fd);
    delete c;
}

void ControlServer::on_idle(void* p) {
    Client* c = static_cast<Client*>(p);
    c->server->drop(c);
}

void ControlServer::touch(Client* c) { GDisp_Timer(c->idle, kIdleMs, on_idle, c); }

// "run NAME" takes the rest of the line as the name, "run-json" a JSON
// string, which can hold any name (a newline too); "run-wait" and
// "run-wait-json" the same, answered once the run has ended; the others
// take nothing. A NUL would cut the name short: such a request is refused.
std::string ControlServer::answer(Client* c, const std::string& line, std::string& out) {
    if (line.find('\0') != std::string::npos) return "a request must not hold a NUL byte";
    if (line == "status") return daemon_.answer_status(out);
    std::string rest = line;
    const bool wait =
        rest.compare(0, 9, "run-wait ") == 0 || rest.compare(0, 14, "run-wait-json ") == 0;
    if (wait) rest.erase(3, 5);  // "run-wait ..." reads as "run ..."
    const unsigned long long waiter = wait ? ++next_waiter_ : 0;
    std::string err;
    if (rest.compare(0, 4, "run ") == 0 && rest.size() > 4) {
        err = daemon_.answer_run(rest.c_str() + 4, out, waiter);
    } else if (rest.compare(0, 9, "run-json ") == 0) {
        const nlohmann::json name = nlohmann::json::parse(rest.substr(9), nullptr, false);
        if (!name.is_string() || name.get_ref<const std::string&>().empty())
            return "run-json takes a name as a JSON string";
        const std::string& text = name.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) return "a name must not hold a NUL byte";
        err = daemon_.answer_run(text.c_str(), out, waiter);
    } else {
        return "unknown request";
    }
    if (err.empty()) c->waits_run = waiter;
    return err;
}

void ControlServer::finish(Client* c, const std::string& body, const std::string& err) {
    c->waits_run = 0;
    touch(c);  // the answer's own limit, renewed while it goes out
    // A reason may name a job, whose name may hold a newline.
    const std::string shown = printable(err);
    c->out = shown.empty() ? body + "OK\n" : body + "ERR " + shown + "\n";
    GDispFd_Modify(c->watch, GDISP_WRITABLE);
    send_some(c);
}

void ControlServer::run_ended(unsigned long long waiter, const std::string& body,
                              const std::string& err) {
    for (Client* c = clients_; c; c = c->next)
        if (c->waits_run == waiter) return finish(c, body, err);
}

// The next slice of a list, and its end after the last; false while the
// daemon waits for what the slice needs (bounded by the daemon): the
// client is neither watched nor timed out meanwhile.
bool ControlServer::next_slice(Client* c) {
    c->out.clear();
    c->sent = 0;
    const Daemon::ListStep step = daemon_.list_next(c->listing, c->out);
    if (step == Daemon::kListWait) {
        GDispFd_Modify(c->watch, 0);
        GDisp_Cancel(c->idle);
        return false;
    }
    if (step == Daemon::kListLast) {
        Daemon::list_free(c->listing);
        c->listing = nullptr;
        c->out += "OK\n";
    }
    return true;
}

// The slice can be made: at the next turn, as the client's socket allows.
void ControlServer::on_list_ready(void* p) {
    Client* c = static_cast<Client*>(p);
    GDispFd_Modify(c->watch, GDISP_WRITABLE);
    c->server->touch(c);
}

// The client's next slice, when this turn's is not made yet; else it
// waits, its watch paused, until a later turn makes it. So the list work
// of a turn is one slice however many clients list: a job due waits for
// one slice at most, not one a client.
bool ControlServer::take_slice(Client* c) {
    if (!sliced_) {
        sliced_ = true;
        GDisp_Timer(turn_, 0, on_turn, this);  // the next turn's slice is free again
        return next_slice(c);                  // false: the daemon waits for the slice
    }
    GDispFd_Modify(c->watch, 0);
    slice_queue_.push_back(c);
    return false;
}

// A new turn: the first waiting client's slice, its watch back on.
void ControlServer::on_turn(void* self) {
    ControlServer* s = static_cast<ControlServer*>(self);
    s->sliced_ = false;
    if (s->slice_queue_.empty()) return;
    Client* c = s->slice_queue_.front();
    s->slice_queue_.pop_front();
    if (s->take_slice(c)) GDispFd_Modify(c->watch, GDISP_WRITABLE);
}

// Sends what it can; the watch asks for more room until all is sent. At
// most one slice of a list is made per turn, for all clients together.
void ControlServer::send_some(Client* c) {
    for (;;) {
        if (c->sent == c->out.size()) {
            if (!c->listing) break;
            if (!take_slice(c)) return;
            continue;
        }
        ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;  // the client went away: nothing more to tell it
        c->sent += size_t(n);
        touch(c);
    }
    drop(c);
}

void ControlServer::respond(Client* c, const std::string& line) {
    if (c->refusal) {
        touch(c);  // the answer's own limit, renewed while it goes out
        c->out = c->refusal;
    } else if (line == "list") {
        touch(c);
        c->listing = daemon_.list_begin(on_list_ready, c);
    } else if (line == "reload") {
        // Answered at the refresh's end, however long it takes: its read
        // and its slices are bounded, and the client is not to time out.
        c->awaits = daemon_.reload_begin();
        GDisp_Cancel(c->idle);
        GDispFd_Modify(c->watch, 0);
        return;
    } else {
        std::string body;
        const std::string err = answer(c, line, body);
        if (!c->waits_run) return finish(c, body, err);
        // It waits as long as the run takes, watched for its hang-up alone.
        GDisp_Cancel(c->idle);
        c->in.clear();
        return;
    }
    GDispFd_Modify(c->watch, GDISP_WRITABLE);
    send_some(c);
}

// Reads until the request line is whole; a request only, so anything after
// its newline is ignored. What arrives does not extend the connection's
// limit: a request is whole within it or not at all.
void ControlServer::receive(Client* c) {
    char buf[1024];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c);
        c->in.append(buf, size_t(n));
        size_t nl = c->in.find('\n');
        if (nl != std::string::npos) return respond(c, c->in.substr(0, nl));
        if (c->in.size() > kMaxRequest) {
            c->in.clear();
            c->out = "ERR request too long\n";
            GDispFd_Modify(c->watch, GDISP_WRITABLE);
            return send_some(c);
        }
    }
}

// A waiting client has nothing more to say: what it sends is dropped, and
// its hang-up ends its wait.
void ControlServer::wait_hangup(Client* c) {
    char buf[1024];
    for (;;) {
        const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c);
    }
}

void ControlServer::on_client(void* p, int, unsigned events) {
    Client* c = static_cast<Client*>(p);
    if (c->waits_run)
        c->server->wait_hangup(c);
    else if (!c->out.empty() || c->listing)
        c->server->send_some(c);
    else if (events & (GDISP_READABLE | GDISP_HANGUP | GDISP_ERROR))
        c->server->receive(c);
}

// A refused peer is read and answered like any client, so that it hears
// why; it holds its place no longer than an idle client.
void ControlServer::serve(int fd, const char* refusal) {
    Client* c = new (std::nothrow) Client;
    if (c) {
        c->server = this;
        c->fd = fd;
        c->refusal = refusal;
        c->idle = GDisp_New(cx_);
    }
    if (c && c->idle) c->watch = GDispFd_New(cx_, fd, GDISP_READABLE, on_client, c);
    if (!c || !c->watch) {
        if (c) GDisp_Free(c->idle);
        delete c;
        return refuse(fd, "ERR out of memory\n");
    }
    c->next = clients_;
    if (c->next) c->next->prev = c;
    clients_ = c;
    ++count_;
    touch(c);
}

void ControlServer::on_listen(void* self, int, unsigned) {
    ControlServer* s = static_cast<ControlServer*>(self);
    for (;;) {
        int fd = accept4(s->fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EAGAIN: all taken. Anything else (EMFILE, ENOBUFS, a connection
            // reset before it was taken) concerns one client; the listener
            // stays as it is.
            if (errno == EINTR) continue;
            return;
        }
        if (s->count_ >= kMaxClients)
            refuse(fd, "ERR busy, try again\n");
        else
            s->serve(fd, peer_allowed(fd) ? nullptr : "ERR permission denied\n");
    }
}

bool ControlServer::fail(const char* what) {
    tavlog(nullptr, LOG_ERR, "control socket %s: %s: %s", path_.c_str(), what, strerror(errno));
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
}

bool ControlServer::bind_socket(const sockaddr_un& addr) {
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EADDRINUSE) return false;
    struct stat st;
    if (answers(addr)) {
        errno = EADDRINUSE;
        return false;
    }
    if (lstat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        errno = EEXIST;  // never remove what is not a socket
        return false;
    }
    unlink(path_.c_str());
    return bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool ControlServer::listen_at() {
    turn_ = GDisp_New(cx_);
    if (!turn_) return fail("timer");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail("unusable path");
    }
    memcpy(addr.sun_path, path_.data(), path_.size());
    // Whoever may write to the directory could put a socket of their own
    // in the daemon's place.
    const std::string dir = parent_of(path_);
    if (!rundir_own_directory(dir)) return fail(("unsafe directory " + dir).c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    // The file bind makes takes the descriptor's mode: it is never there
    // with a wider one, and no path is followed to set it.
    if (fchmod(fd_, 0600) < 0) return fail("fchmod");
    if (!bind_socket(addr)) return fail(errno == EADDRINUSE ? "in use by another daemon" : "bind");
    if (listen(fd_, 128) < 0) {
        unlink(path_.c_str());
        return fail("listen");
    }
    watch_ = GDispFd_New(cx_, fd_, GDISP_READABLE, on_listen, this);
    if (!watch_) {
        unlink(path_.c_str());
        return fail("watch");
    }
    return true;
}

std::unique_ptr<ControlServer> ControlServer::open(GDispCx* cx, const char* path, Daemon& daemon) {
    std::unique_ptr<ControlServer> s(new ControlServer(cx, path, daemon));
    if (!s->listen_at()) s.reset();
    return s;
}

void ControlServer::refresh_done() {
    for (Client *c = clients_, *next; c; c = next) {
        next = c->next;
        if (c->awaits == 0 || c->awaits > daemon_.refreshes_done()) continue;
        c->awaits = 0;
        std::string body;
        const std::string err = daemon_.answer_reload(body);
        finish(c, body, err);
    }
}

ControlServer::~ControlServer() {
    // One that waits hears why its answer will not come; the socket's
    // buffer has room for that, its request having been read.
    static const char kStopping[] = "ERR the daemon is stopping\n";
    while (clients_) {
        if (clients_->awaits || clients_->waits_run)
            (void)send(clients_->fd, kStopping, sizeof kStopping - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(clients_);
    }
    GDisp_Free(turn_);
    if (fd_ < 0) return;
    GDispFd_Free(watch_);
    close(fd_);
    unlink(path_.c_str());
}
