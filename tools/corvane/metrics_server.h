// The daemon's side of the metrics server: it loads the server's module
// (metrics_http.h) only when [metrics] asks for it, and answers each
// scrape from the loop a slice at a time with the daemon's own text
// (Daemon::scrape_next), so that neither a scrape of a large schedule nor
// any client holds the loop.
#ifndef CORVANE_METRICS_SERVER_H
#define CORVANE_METRICS_SERVER_H

#include <sys/socket.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "daemon.h"
#include "gdisp.h"
#include "metrics_http.h"

class MetricsServer {
public:
    // Serves on listen from the loop of cx; null, with a record of why
    // (the address, the module, the socket), when it cannot.
    static std::unique_ptr<MetricsServer> open(GDispCx* cx, const char* listen, Daemon& daemon);
    // Ends the scrapes under way and stops the server.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

private:
    MetricsServer(Daemon& daemon, const metrics_http_ops* ops) : daemon_(daemon), ops_(ops) {}
    static void on_ready(void* self, int fd, unsigned events);
    void serve(metrics_scrape* s);
    void finish(metrics_scrape* s, bool complete);

    Daemon& daemon_;
    const metrics_http_ops* ops_;
    metrics_http* server_ = nullptr;
    GDispFd* watch_ = nullptr;
    std::unordered_set<metrics_scrape*> held_;  // scrapes with a cursor of the daemon's
    std::string slice_;                         // reused: a slice's text
};

#endif
