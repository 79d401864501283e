// The metrics server's module (see metrics_http.h): libmicrohttpd runs the
// connections in a thread of its own; this file only decides what each
// request gets and passes the text from the loop to the connection.
#include "metrics_http.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes of one connection's pool: the request line and headers must fit,
// so a larger request is answered 431; the answer's send buffer comes from
// it too.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr size_t kReadBlock = 16 * 1024;
// Connections the kernel holds for the server while it is at its limit: a
// burst waits in order rather than having its handshakes dropped and tried
// again seconds later.
constexpr int kBacklog = 1024;
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

struct metrics_scrape {
    metrics_http* server;
    MHD_Connection* connection;
    void* user = nullptr;
    std::string text;  // the piece being sent
    size_t sent = 0;
    bool http_holds = true;  // until the server reports the request done
    bool loop_holds = true;  // until end()
    bool waiting = false;    // the loop has been asked for the next piece
    bool queued = false;     // among the scrapes next() hands out
    bool suspended = false;  // the connection waits for write()
    bool ended = false;
    bool complete = false;
    metrics_scrape* next_queued = nullptr;
    metrics_scrape* prev = nullptr;  // among every scrape alive
    metrics_scrape* next = nullptr;
};

struct metrics_http {
    MHD_Daemon* mhd = nullptr;
    unsigned port = 0;
    int event_fd = -1;  // nonzero exactly while queue holds scrapes
    unsigned max_scrapes = 0;
    std::mutex lock;
    metrics_scrape* queue = nullptr;
    metrics_scrape** queue_end = &queue;
    metrics_scrape* alive = nullptr;
    unsigned scrapes = 0;
    bool stopping = false;
};

namespace {

// With the server's lock held.
void offer(metrics_scrape* s) {
    metrics_http* server = s->server;
    s->waiting = true;
    if (s->queued) return;
    s->queued = true;
    s->next_queued = nullptr;
    const bool was_empty = server->queue == nullptr;
    *server->queue_end = s;
    server->queue_end = &s->next_queued;
    if (was_empty) {
        const uint64_t one = 1;
        while (::write(server->event_fd, &one, sizeof one) < 0 && errno == EINTR) {}
    }
}

void clear_event(metrics_http* server) {
    uint64_t n;
    while (::read(server->event_fd, &n, sizeof n) < 0 && errno == EINTR) {}
}

void unqueue(metrics_scrape* s) {
    metrics_http* server = s->server;
    metrics_scrape** at = &server->queue;
    while (*at != s)
        at = &(*at)->next_queued;
    *at = s->next_queued;
    if (server->queue_end == &s->next_queued) server->queue_end = at;
    s->queued = false;
    if (!server->queue) clear_event(server);
}

void forget(metrics_scrape* s) {
    metrics_http* server = s->server;
    if (s->prev) s->prev->next = s->next;
    if (s->next) s->next->prev = s->prev;
    if (server->alive == s) server->alive = s->next;
    --server->scrapes;
    delete s;
}

// A response that is its text alone; false when it cannot be made, which
// closes the connection.
MHD_Result answer(MHD_Connection* connection, unsigned status, const char* text,
                  const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(r, "Retry-After", "1");
    const MHD_Result rc = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return rc;
}

// Called by the server's thread whenever the connection can take more.
ssize_t read_piece(void* p, uint64_t, char* buf, size_t max) {
    metrics_scrape* s = static_cast<metrics_scrape*>(p);
    std::lock_guard<std::mutex> hold(s->server->lock);
    if (s->server->stopping || (s->ended && !s->complete)) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s->sent < s->text.size()) {
        const size_t n = std::min(max, s->text.size() - s->sent);
        memcpy(buf, s->text.data() + s->sent, n);
        s->sent += n;
        if (s->sent == s->text.size()) {
            s->text.clear();
            s->sent = 0;
            // The loop writes the next piece while this one goes out.
            if (!s->ended) offer(s);
        }
        return ssize_t(n);
    }
    if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!s->waiting) offer(s);
    // Under the lock, so that write() resumes only a connection that is
    // suspended already.
    MHD_suspend_connection(s->connection);
    s->suspended = true;
    return 0;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, size_t*, void** req) {
    metrics_http* server = static_cast<metrics_http*>(cls);
    if (strcmp(url, "/metrics") != 0) return answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
    const bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
    if (head) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
        const MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return rc;
    }
    metrics_scrape* s;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        if (server->stopping || server->scrapes >= server->max_scrapes)
            s = nullptr;
        else
            s = new (std::nothrow) metrics_scrape();
        if (s) {
            s->server = server;
            s->connection = connection;
            s->next = server->alive;
            if (s->next) s->next->prev = s;
            server->alive = s;
            ++server->scrapes;
            offer(s);
        }
    }
    if (!s) return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many scrapes at once\n");
    *req = s;
    MHD_Response* r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kReadBlock, read_piece, s, nullptr);
    MHD_Result rc = MHD_NO;
    if (r) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
        rc = MHD_queue_response(connection, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
    }
    // On MHD_NO the connection is closed and the request reported done.
    return rc;
}

void on_done(void*, MHD_Connection*, void** req, MHD_RequestTerminationCode) {
    metrics_scrape* s = static_cast<metrics_scrape*>(*req);
    if (!s) return;
    *req = nullptr;
    std::lock_guard<std::mutex> hold(s->server->lock);
    s->http_holds = false;
    if (!s->loop_holds) return forget(s);
    // The loop learns that it has gone when it next looks.
    if (!s->queued) {
        const bool waiting = s->waiting;
        offer(s);
        s->waiting = waiting;
    }
}

metrics_http* start(const metrics_http_config* config, char* why, size_t why_len) {
    why[0] = '\0';
    metrics_http* server = new (std::nothrow) metrics_http();
    if (!server) {
        snprintf(why, why_len, "%s", strerror(ENOMEM));
        return nullptr;
    }
    server->max_scrapes = config->max_scrapes;
    server->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int family = config->addr->sa_family;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // A restart must not wait for the last one's connections to time out;
    // an IPv6 address means that address alone, never IPv4 beside it.
    if (server->event_fd < 0 || fd < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)) {
        snprintf(why, why_len, "socket: %s", strerror(errno));
    } else if (bind(fd, config->addr, config->addrlen) < 0) {
        snprintf(why, why_len, "bind: %s", strerror(errno));
    } else if (listen(fd, kBacklog) < 0) {
        snprintf(why, why_len, "listen: %s", strerror(errno));
    } else {
        sockaddr_storage bound;
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        server->port = family == AF_INET6
                           ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // The server closes the socket when it stops, or here when it does
        // not start. poll, not epoll: with epoll's edges the server misses
        // the end of a client that sent half a request and closed, and
        // holds its connection until the idle time-out; a thousand such
        // held the server two minutes.
        server->mhd = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                (family == AF_INET6 ? MHD_USE_IPv6 : 0),
            0, nullptr, nullptr, on_request, server, MHD_OPTION_LISTEN_SOCKET, fd,
            MHD_OPTION_CONNECTION_LIMIT, config->max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
            config->timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_NOTIFY_COMPLETED, on_done, server, MHD_OPTION_END);
        if (server->mhd) return server;
        snprintf(why, why_len, "the HTTP server does not start");
    }
    if (fd >= 0) close(fd);
    if (server->event_fd >= 0) close(server->event_fd);
    delete server;
    return nullptr;
}

unsigned port(const metrics_http* server) { return server->port; }
int fd(const metrics_http* server) { return server->event_fd; }

metrics_scrape* next(metrics_http* server) {
    std::lock_guard<std::mutex> hold(server->lock);
    metrics_scrape* s = server->queue;
    if (s) unqueue(s);
    return s;
}

void** user(metrics_scrape* s) { return &s->user; }

int gone(metrics_scrape* s) {
    std::lock_guard<std::mutex> hold(s->server->lock);
    return !s->http_holds;
}

int write(metrics_scrape* s, const char* text, size_t len) {
    MHD_Connection* resume = nullptr;
    {
        std::lock_guard<std::mutex> hold(s->server->lock);
        if (!s->http_holds || s->server->stopping) return 0;
        s->text.append(text, len);
        s->waiting = false;
        if (s->suspended) {
            s->suspended = false;
            resume = s->connection;
        }
    }
    // A suspended connection is left alone by the server's thread, so it
    // is still there.
    if (resume) MHD_resume_connection(resume);
    return 1;
}

void end(metrics_scrape* s, int complete) {
    MHD_Connection* resume = nullptr;
    {
        std::lock_guard<std::mutex> hold(s->server->lock);
        s->loop_holds = false;
        s->ended = true;
        s->complete = complete != 0;
        if (s->queued) unqueue(s);
        if (!s->http_holds) return forget(s);
        if (s->suspended) {
            s->suspended = false;
            resume = s->connection;
        }
    }
    if (resume) MHD_resume_connection(resume);
}

void stop(metrics_http* server) {
    // The server refuses to stop with a connection suspended: resume each,
    // and every later read ends its answer. None is suspended again once
    // stopping is set.
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        server->stopping = true;
        for (metrics_scrape* s = server->alive; s; s = s->next) {
            if (!s->suspended) continue;
            s->suspended = false;
            resume.push_back(s->connection);
        }
    }
    for (MHD_Connection* c : resume)
        MHD_resume_connection(c);
    MHD_stop_daemon(server->mhd);
    while (server->alive)
        forget(server->alive);
    close(server->event_fd);
    delete server;
}

constexpr metrics_http_ops kOps = {start, port, fd, next, user, gone, write, end, stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) const metrics_http_ops* metrics_http_module(
    unsigned abi) {
    return abi == METRICS_HTTP_ABI ? &kOps : nullptr;
}
