// The metrics server's module, loaded as the daemon loads it, on loopback:
// what each request gets, answers written in pieces by a loop of the
// test's, clients that leave, hostile clients (huge headers, a slow one,
// a thousand connections), and a stop with scrapes under way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics_http.h"
#include "support/clock.h"
#include "support/fds.h"
#include "support/files.h"
#include "support/http.h"
#include "support/text.h"

namespace {

const metrics_http_ops* module_ops() {
    std::string why;
    const metrics_http_ops* ops = metrics_http_load(METRICS_MODULE, why);
    EXPECT_NE(ops, nullptr) << why;
    return ops;
}

// What a scrape is answered with: the text, in pieces of `piece` bytes, or
// nothing at all while hold is set.
struct Feed {
    std::string text;
    size_t piece = 64 * 1024;
    bool hold = false;
};

// The daemon's loop in miniature: a thread that waits on the server's
// descriptor and writes each scrape its next piece.
class Loop {
public:
    Loop(const metrics_http_ops* ops, metrics_http* server, Feed feed)
        : ops_(ops), server_(server), feed_(std::move(feed)), thread_([this] { run(); }) {}
    ~Loop() {
        done_ = true;
        thread_.join();
    }
    int scrapes_seen() const { return seen_; }
    int gone_seen() const { return gone_; }
    int held() const { return held_; }

private:
    void run() {
        pollfd p = {ops_->fd(server_), POLLIN, 0};
        while (!done_) {
            if (poll(&p, 1, 20) <= 0) continue;
            while (metrics_scrape* s = ops_->next(server_))
                serve(s);
        }
    }
    void serve(metrics_scrape* s) {
        void** user = ops_->user(s);
        if (!*user) {
            ++seen_;
            cursors_.push_back(std::make_unique<size_t>(0));
            *user = cursors_.back().get();
        }
        size_t* at = static_cast<size_t*>(*user);
        if (ops_->gone(s)) {
            ++gone_;
            ops_->end(s, 0);
            return;
        }
        if (feed_.hold) {
            ++held_;
            return;  // left with the loop, as a slow render would be
        }
        const size_t n = std::min(feed_.piece, feed_.text.size() - *at);
        if (!ops_->write(s, feed_.text.data() + *at, n)) {
            ++gone_;
            ops_->end(s, 0);
            return;
        }
        *at += n;
        if (*at == feed_.text.size()) ops_->end(s, 1);
    }

    const metrics_http_ops* ops_;
    metrics_http* server_;
    Feed feed_;
    std::atomic<bool> done_{false};
    std::atomic<int> seen_{0}, gone_{0}, held_{0};
    std::vector<std::unique_ptr<size_t>> cursors_;  // one per scrape seen
    std::thread thread_;
};

metrics_http_config loopback(sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    metrics_http_config c = {};
    c.addr = reinterpret_cast<sockaddr*>(&addr);
    c.addrlen = sizeof addr;
    c.max_connections = 16;
    c.timeout_s = 2;
    c.max_scrapes = 4;
    return c;
}

int connect_to(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        fail_setup("connect to the metrics server");
    return fd;
}

// Whether the server has closed fd (reading whatever it sent meanwhile);
// waits until limit for it.
bool closed_by_server(int fd, Ns limit, std::string* got = nullptr) {
    const Ns until = mono_ns() + limit;
    for (;;) {
        const Ns left = until - mono_ns();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left / kMs) + 1) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
        if (got) got->append(buf, size_t(n));
    }
}

// One request on a connection of its own; the whole answer up to the
// server's close.
std::string raw_request(unsigned port, const std::string& request) {
    const int fd = connect_to(port);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        fail_setup("send a request");
    std::string got;
    closed_by_server(fd, 20 * kSecond, &got);
    close(fd);
    return got;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A real HTTP/1.1 client's GET.
HttpGot curl_get(unsigned port, const std::string& path = "/metrics") {
    return http_get("http://127.0.0.1:" + std::to_string(port) + path);
}

// Text of a given size that shows any piece out of place.
std::string numbered(size_t lines) {
    std::string t;
    for (size_t i = 0; i < lines; ++i)
        t += "corvane_test_line{n=\"" + std::to_string(i) + "\"} " + std::to_string(i * 7) + "\n";
    return t;
}

class MetricsHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ops = module_ops();
        ASSERT_NE(ops, nullptr);
    }
    void start(metrics_http_config c) {
        char why[256];
        server = ops->start(&c, why, sizeof why);
        ASSERT_NE(server, nullptr) << why;
        port = ops->port(server);
        ASSERT_NE(port, 0u);
    }
    void TearDown() override {
        loop.reset();
        if (server) ops->stop(server);
    }

    const metrics_http_ops* ops = nullptr;
    metrics_http* server = nullptr;
    unsigned port = 0;
    std::unique_ptr<Loop> loop;
    sockaddr_in addr;
};

TEST_F(MetricsHttp, TheModuleIsCheckedBeforeItIsLoaded) {
    TempDir dir;
    const std::string copy = dir / "metrics-http.so", text = dir / "text.so";
    write_file(copy, read_file(METRICS_MODULE), 0644);
    chmod(copy.c_str(), 0664);
    write_file(text, "not a module\n", 0644);
    const struct {
        std::string path, says;
    } cases[] = {
        {dir / "none.so", "cannot open: No such file or directory"},
        {copy, "writable by group or others (mode 664): refused"},
        {dir.path(), "not a regular file: refused"},
        {text, "cannot load: "},
        // A library of its own, which lacks the entry point.
        {"/lib/x86_64-linux-gnu/libm.so.6", "not the metrics module of this build"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(metrics_http_load(c.path, why), nullptr) << c.path;
        EXPECT_NE(why.find(c.path + ": " + c.says), npos) << why;
    }
    // The same copy once nobody else can write it.
    chmod(copy.c_str(), 0644);
    std::string why;
    EXPECT_NE(metrics_http_load(copy, why), nullptr) << why;
}

TEST_F(MetricsHttp, AScrapeGetsTheLoopsTextPieceByPiece) {
    const std::vector<int> before = open_fds();
    ASSERT_NO_FATAL_FAILURE(start(loopback(addr)));
    // Every descriptor the server holds is close-on-exec.
    for (int fd : open_fds()) {
        if (std::count(before.begin(), before.end(), fd)) continue;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    Feed feed;
    feed.text = numbered(100000);  // 3.7 MB
    feed.piece = 50000;            // not a multiple of anything the server uses
    loop = std::make_unique<Loop>(ops, server, feed);
    const HttpGot http11 = curl_get(port);
    EXPECT_EQ(http11.status, 200);
    EXPECT_EQ(http11.type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(http11.body == feed.text)
        << http11.body.size() << " bytes, not " << feed.text.size();
    // HTTP/1.0 has no chunks: the answer ends where the server closes.
    const std::string http10 = raw_request(port, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(http10), "HTTP/1.1 200 OK");
    const size_t body = http10.find("\r\n\r\n");
    ASSERT_NE(body, npos);
    EXPECT_TRUE(http10.substr(body + 4) == feed.text);
    EXPECT_EQ(loop->scrapes_seen(), 2);
    loop.reset();
    ops->stop(server);
    server = nullptr;
    EXPECT_EQ(open_fds(), before);
}

TEST_F(MetricsHttp, OtherPathsAndMethodsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(loopback(addr)));
    Feed feed;
    feed.text = "corvane_jobs 1\n";
    loop = std::make_unique<Loop>(ops, server, feed);
    const struct {
        std::string request, status, has;
    } cases[] = {
        {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /metricsx HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /../metrics HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
        {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"PUT /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"DELETE /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"BREW /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", "version=0.0.4"},
        {"GET /metrics?debug=1 HTTP/1.1", "HTTP/1.1 200 OK", "\r\ncorvane_jobs 1\n"},
        {"GET /metrics HTTP/9.9", "HTTP/1.1 505 HTTP Version Not Supported", ""},
        {"GET /metrics", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const auto& c : cases) {
        const std::string got =
            raw_request(port, c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(got), c.status) << c.request;
        EXPECT_NE(got.find(c.has), npos) << c.request << ": " << got;
    }
    // Only the one proper GET of /metrics reached the loop.
    EXPECT_EQ(loop->scrapes_seen(), 1);
}

TEST_F(MetricsHttp, HugeHeadersAndSlowClientsAreClosed) {
    metrics_http_config c = loopback(addr);
    c.timeout_s = 1;
    ASSERT_NO_FATAL_FAILURE(start(c));
    Feed feed;
    feed.text = numbered(400000);  // 15 MB: far more than the sockets hold
    loop = std::make_unique<Loop>(ops, server, feed);
    // 64 KiB of header: more than a connection's memory.
    const std::string huge = raw_request(
        port, "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(status_line(huge), "HTTP/1.1 431 Request Header Fields Too Large");
    // Half a request, then nothing: closed once it has been idle a second,
    // and in the meantime others are answered.
    const int slow = connect_to(port);
    ASSERT_EQ(send(slow, "GET /met", 8, MSG_NOSIGNAL), 8);
    const Ns since = mono_ns();
    EXPECT_EQ(curl_get(port).body.size(), feed.text.size());
    EXPECT_TRUE(closed_by_server(slow, 10 * kSecond));
    EXPECT_GE(mono_ns() - since, 900 * kMs);
    close(slow);
    EXPECT_EQ(loop->scrapes_seen(), 1);
    // A scrape whose client reads nothing of the answer: closed once the
    // sockets are full and it has been idle a second; the loop lets go.
    const int deaf = connect_to(port);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    send(deaf, get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(wait_until([&] { return loop->gone_seen() == 1; }, 20 * kSecond));
    close(deaf);
}

TEST_F(MetricsHttp, AThousandConnectionsNeverReachTheLoop) {
    rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < 1200) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 1200);
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    if (nofile.rlim_cur < 1100) GTEST_SKIP() << "needs 1,100 descriptors";
    metrics_http_config c = loopback(addr);
    c.max_connections = 64;
    c.timeout_s = 1;
    ASSERT_NO_FATAL_FAILURE(start(c));
    Feed feed;
    feed.text = "corvane_jobs 1\n";
    loop = std::make_unique<Loop>(ops, server, feed);
    // Each sends half a request once connected and nothing more. Past the
    // limit the server stops accepting, and the kernel's queues hold the
    // rest or drop them (then the half request is answered by a reset);
    // the server closes each it took once it has been idle a second.
    std::vector<pollfd> idle;
    sockaddr_in to = addr;
    to.sin_port = htons(port);
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        idle.push_back({fd, POLLOUT, 0});
    }
    size_t closed = 0;
    // The kernel's last retry of a dropped connection comes after 63 s.
    const Ns until = mono_ns() + 180 * kSecond;
    while (closed < idle.size() && mono_ns() < until) {
        if (poll(idle.data(), idle.size(), 100) <= 0) continue;
        for (pollfd& p : idle) {
            if (p.fd < 0 || !p.revents) continue;
            char c;
            if (p.events == POLLOUT && !(p.revents & (POLLERR | POLLHUP))) {
                send(p.fd, "GET /met", 8, MSG_NOSIGNAL);
                p.events = POLLIN;
            } else if (recv(p.fd, &c, 1, 0) <= 0) {
                close(p.fd);
                p.fd = -1;  // poll leaves it out from now on
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, idle.size());
    for (const pollfd& p : idle)
        if (p.fd >= 0) close(p.fd);
    EXPECT_EQ(loop->scrapes_seen(), 0);
    const HttpGot got = curl_get(port);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, feed.text);
}

// Clients that fill every connection with half a request and then close
// are let go at once, not held until they would have idled out: the next
// scrape is answered long before the idle time.
TEST_F(MetricsHttp, ClientsThatCloseAreLetGoAtOnce) {
    metrics_http_config c = loopback(addr);
    c.max_connections = 4;
    c.timeout_s = 60;
    ASSERT_NO_FATAL_FAILURE(start(c));
    Feed feed;
    feed.text = "corvane_jobs 1\n";
    loop = std::make_unique<Loop>(ops, server, feed);
    std::vector<int> half;
    for (unsigned i = 0; i < 2 * c.max_connections; ++i) {
        half.push_back(connect_to(port));
        send(half.back(), "GET /met", 8, MSG_NOSIGNAL);
    }
    for (int fd : half)
        close(fd);
    const Ns since = mono_ns();
    EXPECT_TRUE(wait_until([&] { return curl_get(port).body == feed.text; }, 30 * kSecond));
    EXPECT_LT(mono_ns() - since, 30 * kSecond);
}

TEST_F(MetricsHttp, ScrapesBeyondTheLimitAreAnswered503) {
    metrics_http_config c = loopback(addr);
    c.max_scrapes = 2;
    ASSERT_NO_FATAL_FAILURE(start(c));
    Feed feed;
    feed.hold = true;  // the loop keeps every scrape: two stay under way
    loop = std::make_unique<Loop>(ops, server, feed);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const int a = connect_to(port), b = connect_to(port);
    send(a, get.data(), get.size(), MSG_NOSIGNAL);
    send(b, get.data(), get.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(wait_until([&] { return loop->held() == 2; }));
    const std::string third =
        raw_request(port, get.substr(0, get.size() - 2) + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(third), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(third.find("Retry-After: 1"), npos);
    close(a);
    close(b);
    // The stop ends both, the loop still holding them.
}

TEST_F(MetricsHttp, AClientThatLeavesMidScrapeIsEndedByTheLoop) {
    ASSERT_NO_FATAL_FAILURE(start(loopback(addr)));
    Feed feed;
    feed.text = numbered(400000);  // 15 MB: far more than the sockets hold
    feed.piece = 16 * 1024;
    loop = std::make_unique<Loop>(ops, server, feed);
    const int fd = connect_to(port);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[4096];
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
    // The loop learns that it went, and lets go of it.
    EXPECT_TRUE(wait_until([&] { return loop->gone_seen() == 1; }));
    EXPECT_EQ(curl_get(port).body.size(), feed.text.size());
}

TEST_F(MetricsHttp, AStopEndsScrapesUnderWay) {
    const std::vector<int> before = open_fds();
    ASSERT_NO_FATAL_FAILURE(start(loopback(addr)));
    Feed feed;
    feed.text = numbered(400000);
    feed.piece = 16 * 1024;
    loop = std::make_unique<Loop>(ops, server, feed);
    // One scrape whose client does not read (the server waits on it), one
    // that is served as fast as it reads.
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const int stuck = connect_to(port), reading = connect_to(port);
    send(stuck, get.data(), get.size(), MSG_NOSIGNAL);
    send(reading, get.data(), get.size(), MSG_NOSIGNAL);
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] {
        char buf[65536];
        while (!stop_reading && read(reading, buf, sizeof buf) > 0) {}
    });
    ASSERT_TRUE(wait_until([&] { return loop->scrapes_seen() == 2; }));
    loop.reset();  // the loop stops holding them, as at the daemon's stop
    const Ns since = mono_ns();
    ops->stop(server);
    server = nullptr;
    EXPECT_LT(mono_ns() - since, 2 * kSecond);
    EXPECT_TRUE(closed_by_server(stuck, 5 * kSecond));
    stop_reading = true;
    shutdown(reading, SHUT_RDWR);
    reader.join();
    close(stuck);
    close(reading);
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
