#include "metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tavlog.h"

namespace {

// Prometheus servers come in ones and twos; each scrape under way holds a
// cursor and a slice, each connection a socket and 32 KiB.
constexpr unsigned kMaxConnections = 64;
constexpr unsigned kMaxScrapes = 4;
// Prometheus's own scrape timeout; a connection idle this long is closed.
constexpr unsigned kIdleSeconds = 10;

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::open(GDispCx* cx, const char* listen,
                                                   Daemon& daemon) {
    sockaddr_storage addr;
    socklen_t len = 0;
    std::string why;
    const metrics_http_ops* ops = nullptr;
    if (parse_listen(listen, addr, len, why))
        ops = metrics_http_load(metrics_http_module_path(), why);
    std::unique_ptr<MetricsServer> m;
    if (ops) {
        m.reset(new MetricsServer(daemon, ops));
        const metrics_http_config config = {reinterpret_cast<sockaddr*>(&addr), len,
                                            kMaxConnections, kIdleSeconds, kMaxScrapes};
        char text[256];
        m->server_ = ops->start(&config, text, sizeof text);
        why = text;
        if (m->server_) {
            m->watch_ = GDispFd_New(cx, ops->fd(m->server_), GDISP_READABLE, on_ready, m.get());
            if (!m->watch_) why = std::string("cannot watch the server: ") + strerror(errno);
        }
        if (!m->watch_) m.reset();
    }
    if (!m) {
        tavlog(nullptr, LOG_ERR, "metrics not served on %s: %s", listen, why.c_str());
        return m;
    }
    char shown[INET6_ADDRSTRLEN + 2] = "";
    if (addr.ss_family == AF_INET6) {
        shown[0] = '[';
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, shown + 1,
                  sizeof shown - 2);
        strcat(shown, "]");
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, shown, sizeof shown);
    }
    tavlog(nullptr, LOG_NOTICE, "metrics: serving http://%s:%u/metrics", shown,
           ops->port(m->server_));
    return m;
}

MetricsServer::~MetricsServer() {
    GDispFd_Free(watch_);
    for (metrics_scrape* s : held_)
        daemon_.scrape_free(static_cast<Daemon::Scrape*>(*ops_->user(s)));
    if (server_) ops_->stop(server_);
}

// One slice for each scrape that waits, and no more in one turn: a scrape
// that is offered again at once waits for the next turn, after whatever
// else is due.
void MetricsServer::on_ready(void* self, int, unsigned) {
    MetricsServer* m = static_cast<MetricsServer*>(self);
    for (unsigned i = 0; i < kMaxScrapes; ++i) {
        metrics_scrape* s = m->ops_->next(m->server_);
        if (!s) return;
        m->serve(s);
    }
}

void MetricsServer::serve(metrics_scrape* s) {
    void** user = ops_->user(s);
    if (ops_->gone(s)) return finish(s, false);
    if (!*user) {
        *user = daemon_.scrape_begin();
        held_.insert(s);
    }
    slice_.clear();
    const bool more = daemon_.scrape_next(static_cast<Daemon::Scrape*>(*user), slice_);
    if (!ops_->write(s, slice_.data(), slice_.size())) return finish(s, false);
    if (!more) finish(s, true);
}

void MetricsServer::finish(metrics_scrape* s, bool complete) {
    void** user = ops_->user(s);
    if (*user) {
        daemon_.scrape_free(static_cast<Daemon::Scrape*>(*user));
        held_.erase(s);
    }
    ops_->end(s, complete);
}
