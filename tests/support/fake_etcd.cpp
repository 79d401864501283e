/*
 * Serves HTTP on loopback from one thread, which takes a connection, reads one request, asks the
 * test's handler for a reply, sends it and closes. Its waits go through poll with the read end of
 * the stop pipe beside the socket, or alone for a pause, so the byte the destructor writes ends
 * them. That byte is never read, which keeps the pipe readable for later waits too. The request
 * list is shared with the test's threads under the mutex. The functions at the end build JSON
 * replies in the shape of etcd's gateway.
 */
#include "support/fake_etcd.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/files.h"

namespace {

// More bytes than this without the blank line that ends the head, and the connection is closed
// unanswered.
constexpr size_t kMaxHead = 65536;
// Checked against the declared Content-Length, before the rest of the body is read.
constexpr size_t kMaxBody = 64 << 20;
// A client that neither reads nor closes is given up on after this long.
constexpr int kStallMs = 10000;

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        default:
            return "Error";
    }
}

}  // namespace

FakeEtcd::FakeEtcd(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose, and getsockname reads the choice back into a for the URL.
    if (listener_ < 0 || bind(listener_, (sockaddr*)&a, sizeof a) != 0 ||
        getsockname(listener_, (sockaddr*)&a, &len) != 0 || listen(listener_, 64) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        // The close may change errno, which fail_setup reports. It throws, so the destructor will
        // not run and the socket must be closed here.
        const int e = errno;
        if (listener_ >= 0) close(listener_);
        errno = e;
        fail_setup("fake etcd member");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, since serve() uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

FakeEtcd::~FakeEtcd() {
    const char c = 0;
    (void)!write(stop_[1], &c, 1);
    // The thread polls these descriptors, so they are closed only after it has ended. A handler
    // still running is waited for.
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
}

std::vector<FakeRequest> FakeEtcd::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

// False when the stop came first, or the time ran out.
bool FakeEtcd::wait_for(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
    int n;
    while ((n = poll(p, 2, timeout_ms)) < 0 && errno == EINTR) {}
    // The stop wins when both are ready. Any event on fd counts, an error or hang-up too, so the
    // recv or send that follows may still fail.
    return n > 0 && !(p[1].revents & POLLIN) && p[0].revents;
}

// A pause of ms that the stop cuts short; true means stop.
bool FakeEtcd::stopped_within(int ms) {
    pollfd p = {stop_[0], POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {}
    return n > 0;
}

void FakeEtcd::serve() {
    while (wait_for(listener_, POLLIN, -1)) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}

// The stall limit applies to each wait, not to the whole answer: a slow client that keeps reading
// is served to the end.
bool FakeEtcd::send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        if (!wait_for(fd, POLLOUT, kStallMs)) return false;
        // MSG_DONTWAIT takes what fits and returns, where a blocking send of a large rest could
        // not be stopped. MSG_NOSIGNAL turns a closed client into an error instead of a SIGPIPE
        // that would end the test binary.
        const ssize_t k = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) return false;
        written_ += size_t(k);
        data += k;
        n -= size_t(k);
    }
    return true;
}

void FakeEtcd::answer(int fd) {
    std::string in;
    size_t head_end = std::string::npos, length = 0;
    char buf[65536];
    // Until the blank line is found the length is unknown; from then on the loop runs until head
    // and body are both in.
    while (head_end == std::string::npos || in.size() < head_end + length) {
        if (!wait_for(fd, POLLIN, kStallMs)) return;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        in.append(buf, size_t(n));
        if (head_end != std::string::npos) continue;
        const size_t at = in.find("\r\n\r\n");
        if (at == std::string::npos) {
            if (in.size() > kMaxHead) return;
            continue;
        }
        head_end = at + 4;
        // Starts after the request line. The last header's line end is at itself, so the next step
        // gives at + 2 and ends the loop. Without a Content-Length the body counts as empty.
        for (size_t line = in.find("\r\n") + 2; line < at; line = in.find("\r\n", line) + 2)
            if (strncasecmp(in.c_str() + line, "Content-Length:", 15) == 0)
                length = strtoul(in.c_str() + line + 15, nullptr, 10);
        if (length > kMaxBody) return;
    }
    FakeRequest request;
    const size_t sp = in.find(' ');
    // For "POST /v3/kv/put HTTP/1.1" the blanks are at 4 and 15, so the path is the 10 characters
    // from 5.
    request.path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    request.body = in.substr(head_end, length);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
    }
    // Called with the mutex released, so a handler may call requests(), which already includes
    // this request.
    const FakeReply r = handler_(request);
    const size_t size = r.body.size() + r.repeat.size() * r.times + r.tail.size();
    const std::string head =
        "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
        "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    if (r.drip_ms > 0) {
        // The pause comes before each byte, the first included.
        for (char c : r.body + r.tail)
            if (stopped_within(r.drip_ms) || !send_all(fd, &c, 1)) return;
        return;
    }
    if (!send_all(fd, r.body.data(), r.body.size())) return;
    // The repeats go in chunks of 64 KiB or so, not one call each.
    const size_t per_chunk = r.repeat.empty() ? 1 : std::max<size_t>(1, 65536 / r.repeat.size());
    // A repeat of 10 bytes gives 6553 per chunk, 65530 bytes. With times at 10000 the second round
    // sends the remaining 3447 from the front of the same chunk.
    std::string chunk;
    for (size_t i = 0; i < per_chunk && i < r.times; ++i)
        chunk += r.repeat;
    for (size_t sent = 0; sent < r.times; sent += per_chunk) {
        const size_t n = std::min(per_chunk, r.times - sent) * r.repeat.size();
        if (!send_all(fd, chunk.data(), n)) return;
    }
    send_all(fd, r.tail.data(), r.tail.size());
}

namespace fake_etcd {

// Base64 with padding. "Hi" gives S and G from its first 12 bits; the 4 left over are shifted up
// by 2 to make k, and one = fills the group of four: "SGk=".
std::string b64(const std::string& raw) {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    // Unsigned, since a negative char would set all the higher bits of v. Old bits that overflow
    // out of v have been written by then.
    for (unsigned char c : raw) {
        v = v << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kB64[(v >> bits) & 63];
        }
    }
    if (bits > 0) out += kB64[(v << (6 - bits)) & 63];
    while (out.size() % 4)
        out += '=';
    return out;
}

namespace {
// Without outer braces, so that the replies can put more fields after it.
const char kHeader[] =
    "\"header\":{\"cluster_id\":\"1\",\"member_id\":\"2\",\"revision\":\"3\",\"raft_term\":\"4\"}";
}  // namespace

FakeReply ok(const std::string& body) {
    FakeReply r;
    r.body = body;
    return r;
}

// The 64-bit numbers are quoted, as JSON made from protobuf has them.
FakeReply granted(long long id, long ttl) {
    return ok(std::string("{") + kHeader + ",\"ID\":\"" + std::to_string(id) + "\",\"TTL\":\"" +
              std::to_string(ttl) + "\"}");
}

// Wrapped in "result", as the gateway does for messages of a stream.
FakeReply renewed(long long id, long ttl) {
    return ok(std::string("{\"result\":{") + kHeader + ",\"ID\":\"" + std::to_string(id) +
              "\",\"TTL\":\"" + std::to_string(ttl) + "\"}}");
}

FakeReply put_done() { return ok(std::string("{") + kHeader + "}"); }

FakeReply listing(const std::vector<std::pair<std::string, std::string>>& kvs) {
    std::string body = std::string("{") + kHeader + ",\"kvs\":[";
    for (size_t i = 0; i < kvs.size(); ++i)
        body += std::string(i ? "," : "") + "{\"key\":\"" + b64(kvs[i].first) +
                "\",\"create_revision\":\"2\",\"mod_revision\":\"2\",\"version\":\"1\","
                "\"value\":\"" +
                b64(kvs[i].second) + "\"}";
    return ok(body + "],\"count\":\"" + std::to_string(kvs.size()) + "\"}");
}

FakeReply txn_made() { return ok(std::string("{") + kHeader + ",\"succeeded\":true}"); }

// The message goes into the JSON as it stands, so it must hold no quotes or backslashes.
FakeReply refused(int status, const std::string& message) {
    FakeReply r = ok("{\"error\":\"" + message + "\",\"message\":\"" + message + "\"}");
    r.status = status;
    return r;
}

// Keeps no state: a range is empty even after a put. A renewal echoes the lease's ID, read from
// just after the 6 characters of "ID":" in the body, or 0 when they are absent.
FakeReply sound(const FakeRequest& request) {
    if (request.path == "/v3/lease/grant") return granted();
    if (request.path == "/v3/lease/keepalive") {
        const size_t at = request.body.find("\"ID\":\"");
        return renewed(at == std::string::npos ? 0 : atoll(request.body.c_str() + at + 6));
    }
    if (request.path == "/v3/kv/put") return put_done();
    if (request.path == "/v3/kv/range") return listing({});
    if (request.path == "/v3/kv/txn") return txn_made();
    if (request.path == "/v3/lease/revoke") return put_done();
    return refused(404, "Not Found");
}

}  // namespace fake_etcd
