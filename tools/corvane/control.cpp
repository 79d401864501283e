// The control socket's server: accepts, checks the peer, reads one request
// line, answers it and closes, all in the loop on non-blocking descriptors.
// A client that stops reading or writing is dropped after kIdleMs, one that
// sends more than kMaxRequest bytes without a newline is refused, and past
// kMaxClients at once a newcomer is told so and closed: no client can hold
// the loop or take more than its share of memory.
#include "control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gdisp.h"
#include "tavlog.h"

namespace {

constexpr int kMaxClients = 64;
constexpr size_t kMaxRequest = 4096;
constexpr unsigned long kIdleMs = 5000;

struct Client {
    int fd = -1;
    GDispFd* watch = nullptr;
    GDisp* idle = nullptr;
    std::string in;
    std::string out;  // the answer, or its slice, written from `sent` on
    size_t sent = 0;
    ControlListing* listing = nullptr;  // a list still being made
    const char* refusal = nullptr;      // the answer to whatever it asks
    Client* prev = nullptr;
    Client* next = nullptr;
};

struct Server {
    GDispCx* cx = nullptr;
    int fd = -1;
    GDispFd* watch = nullptr;
    std::string path;
    Client* clients = nullptr;  // every connection being served
    int count = 0;
};

Server g_server;

void drop(Client* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        g_server.clients = c->next;
    if (c->next) c->next->prev = c->prev;
    --g_server.count;
    GDispFd_Free(c->watch);
    GDisp_Free(c->idle);
    control_list_free(c->listing);
    close(c->fd);
    delete c;
}

void on_idle(void* p) { drop(static_cast<Client*>(p)); }

void touch(Client* c) { GDisp_Timer(c->idle, kIdleMs, on_idle, c); }

// "run NAME" takes the rest of the line as the name; the others take nothing.
std::string answer(const std::string& line, std::string& out) {
    if (line == "status") return control_status(out);
    if (line == "reload") return control_reload(out);
    if (line.compare(0, 4, "run ") == 0 && line.size() > 4)
        return control_run(line.c_str() + 4, out);
    return "unknown request";
}

// The next slice of a list, and its end after the last.
void next_slice(Client* c) {
    c->out.clear();
    c->sent = 0;
    if (!control_list_next(c->listing, c->out)) {
        control_list_free(c->listing);
        c->listing = nullptr;
        c->out += "OK\n";
    }
}

// Sends what it can; the watch asks for more room until all is sent. At
// most one slice of a list is made per turn, however fast the client reads.
void send_some(Client* c) {
    bool made = false;
    for (;;) {
        if (c->sent == c->out.size()) {
            if (!c->listing) break;
            if (made) return;
            next_slice(c);
            made = true;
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

void respond(Client* c, const std::string& line) {
    if (c->refusal) {
        c->out = c->refusal;
    } else if (line == "list") {
        c->listing = control_list_begin();
    } else {
        std::string body;
        std::string err = answer(line, body);
        c->out = err.empty() ? body + "OK\n" : body + "ERR " + err + "\n";
    }
    GDispFd_Modify(c->watch, GDISP_WRITABLE);
    send_some(c);
}

// Reads until the request line is whole; a request only, so anything after
// its newline is ignored.
void receive(Client* c) {
    char buf[1024];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c);
        touch(c);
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

void on_client(void* p, int, unsigned events) {
    Client* c = static_cast<Client*>(p);
    if (!c->out.empty() || c->listing)
        send_some(c);
    else if (events & (GDISP_READABLE | GDISP_HANGUP | GDISP_ERROR))
        receive(c);
}

// Root and the daemon's own user may ask; anyone else is told no.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return false;
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    tavlog(nullptr, 4, "control: refused a client with uid %u (pid %d)", unsigned(cred.uid),
           int(cred.pid));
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

// A refused peer is read and answered like any client, so that it hears
// why; it holds its place no longer than an idle client.
void serve(int fd, const char* refusal) {
    Client* c = new (std::nothrow) Client;
    if (c) c->fd = fd;
    if (c) c->refusal = refusal;
    if (c) c->idle = GDisp_New(g_server.cx);
    if (c && c->idle) c->watch = GDispFd_New(g_server.cx, fd, GDISP_READABLE, on_client, c);
    if (!c || !c->watch) {
        if (c) GDisp_Free(c->idle);
        delete c;
        return refuse(fd, "ERR out of memory\n");
    }
    c->next = g_server.clients;
    if (c->next) c->next->prev = c;
    g_server.clients = c;
    ++g_server.count;
    touch(c);
}

void on_listen(void*, int, unsigned) {
    for (;;) {
        int fd = accept4(g_server.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EAGAIN: all taken. Anything else (EMFILE, ENOBUFS, a connection
            // reset before it was taken) concerns one client; the listener
            // stays as it is.
            if (errno == EINTR) continue;
            return;
        }
        if (g_server.count >= kMaxClients)
            refuse(fd, "ERR busy, try again\n");
        else
            serve(fd, peer_allowed(fd) ? nullptr : "ERR permission denied\n");
    }
}

// True when something listens at path: a live daemon whose socket this is.
bool answers(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

bool make_parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool fail(const std::string& path, const char* what) {
    tavlog(nullptr, 3, "control socket %s: %s: %s", path.c_str(), what, strerror(errno));
    if (g_server.fd >= 0) close(g_server.fd);
    g_server.fd = -1;
    return false;
}

bool bind_socket(const std::string& path, const sockaddr_un& addr) {
    if (bind(g_server.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EADDRINUSE) return false;
    struct stat st;
    if (answers(addr)) {
        errno = EADDRINUSE;
        return false;
    }
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        errno = EEXIST;  // never remove what is not a socket
        return false;
    }
    unlink(path.c_str());
    return bind(g_server.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool control_open(GDispCx* cx, const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    g_server.path = path;
    if (g_server.path.empty() || g_server.path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail(g_server.path, "unusable path");
    }
    memcpy(addr.sun_path, path, g_server.path.size());
    if (!make_parent(g_server.path)) return fail(g_server.path, "cannot make its directory");
    g_server.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (g_server.fd < 0) return fail(g_server.path, "socket");
    if (!bind_socket(g_server.path, addr))
        return fail(g_server.path, errno == EADDRINUSE ? "in use by another daemon" : "bind");
    if (chmod(path, 0600) < 0 || listen(g_server.fd, 128) < 0) {
        unlink(path);
        return fail(g_server.path, "listen");
    }
    g_server.cx = cx;
    g_server.watch = GDispFd_New(cx, g_server.fd, GDISP_READABLE, on_listen, nullptr);
    if (!g_server.watch) {
        unlink(path);
        return fail(g_server.path, "watch");
    }
    return true;
}

void control_close() {
    while (g_server.clients)
        drop(g_server.clients);
    if (g_server.fd < 0) return;
    GDispFd_Free(g_server.watch);
    g_server.watch = nullptr;
    close(g_server.fd);
    g_server.fd = -1;
    unlink(g_server.path.c_str());
}
