// A hostile etcd member for tests: an HTTP server on a free loopback port
// that answers each request as the test's handler says (wrong types, huge
// bodies, slow drips), from a thread of its own. One connection at a time,
// each closed after its answer, which the client's connection pool takes
// in its stride.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeReply {
    int status = 200;
    std::string body;
    // Then `repeat` sent `times` times, then `tail`: an answer of any size,
    // made as it is sent.
    std::string repeat;
    size_t times = 0;
    std::string tail;
    // The body one byte at a time, this far apart (0: at once).
    int drip_ms = 0;
};

struct FakeRequest {
    std::string path, body;
};

class FakeEtcd {
public:
    // Called in the server's thread for each request.
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // Throws SupportError when no port can be had.
    explicit FakeEtcd(Handler handler);
    // Ends an answer under way and stops.
    ~FakeEtcd();
    FakeEtcd(const FakeEtcd&) = delete;
    FakeEtcd& operator=(const FakeEtcd&) = delete;

    // "http://127.0.0.1:PORT"
    const std::string& url() const { return url_; }
    // Bytes of answers the client has taken so far (the socket's buffers
    // included).
    size_t written() const { return written_; }
    // The requests so far, in order.
    std::vector<FakeRequest> requests() const;

private:
    void serve();
    void answer(int fd);
    bool send_all(int fd, const char* data, size_t n);
    bool wait_for(int fd, short events, int timeout_ms);
    bool stopped_within(int ms);

    Handler handler_;
    std::string url_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};  // written once to stop the thread
    std::atomic<size_t> written_{0};
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::thread thread_;
};

// The answers a sound member gives, for handlers that misbehave in one
// place only.
namespace fake_etcd {
std::string b64(const std::string& raw);
// A 200 answer with this body.
FakeReply ok(const std::string& body);
// A lease granted, a renewal, a put.
FakeReply granted(long long id = 7587, long ttl = 10);
FakeReply renewed(long long id, long ttl = 10);
FakeReply put_done();
// A listing of these keys, each with its value.
FakeReply listing(const std::vector<std::pair<std::string, std::string>>& kvs);
// A create-if-absent transaction that made all its keys.
FakeReply txn_made();
// An error answer as the gateway gives it.
FakeReply refused(int status, const std::string& message);
// What a sound member of an empty cluster answers to each request.
FakeReply sound(const FakeRequest& request);
}  // namespace fake_etcd
