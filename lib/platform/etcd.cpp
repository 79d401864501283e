#include "etcd.h"

#include <curl/curl.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gdisp.h"
#include "tavlog.h"

using json = nlohmann::json;

namespace {

// etcd's --max-txn-ops default: compares, successes and failures each.
constexpr size_t kMaxTxnOps = 128;
// etcd refuses a request larger than --max-request-bytes (1.5 MiB by
// default), counted as the protobuf the gateway makes of it: a claim costs
// its key three times (compare, put, read) and its value once. Batches stay
// within 1 MiB of that, which leaves room for the framing; a member set
// lower is met by the retry in halves.
constexpr size_t kMaxTxnBytes = 1 << 20;
constexpr size_t kTxnKeyOverhead = 64;
// etcd's longest lease.
constexpr long long kMaxTtl = 9000000000LL;
// A body of 4 MiB may hold a million tiny values, 130 MB as a parsed tree:
// one with more values than this is refused unparsed. A sound listing of
// 13,000 members holds 92,000; 131,072 values parse to 12 MB at most.
constexpr size_t kMaxValues = 131072;
// What a member says of a failure is cut to this, as it is copied into
// each key's error and the log.
constexpr size_t kMaxSaid = 256;
// HTTP/1.1 answers one request at a time per connection; this many run side
// by side to one member, the rest wait in curl's queue (within their bound).
constexpr long kMaxConnections = 8;

// The order is part of the format: b64encode indexes the table with a 6-bit value, and b64decode
// turns a character back into its position.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Deadlines are kept on the monotonic clock so that setting the system time neither shortens nor
// extends a request.
long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Turns each three bytes into four characters and pads the tail with '=', so the length is a
// multiple of four; empty input gives an empty string.
std::string b64encode(const std::string& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended into the bits of their
        // neighbours.
        const unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += kB64[(v >> s) & 63];
    }
    // One or two bytes are left. The single byte "a" (0x61) gives v = 0x610000, so the indexes are
    // 24 and 16 and the output is "YQ=="; with a second byte the third character carries data and
    // a single '=' follows.
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int b64digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding, and nothing else.
bool b64decode(const std::string& in, std::string* out) {
    out->clear();
    if (in.size() % 4) return false;
    out->reserve(in.size() / 4 * 3);
    unsigned v = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '=' && i + 2 >= in.size()) {
            ++pad;
            continue;
        }
        const int d = b64digit(in[i]);
        if (d < 0 || pad) return false;
        v = (v << 6 | unsigned(d)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out += char((v >> bits) & 0xff);
        }
    }
    // The bits that padding leaves over are zero.
    return (v & ((1u << bits) - 1)) == 0;
}

// The end of the range of keys that begin with prefix.
std::string prefix_end(std::string p) {
    // A trailing 0xff cannot be raised by one, so it is dropped and the byte before it is raised
    // instead: "a\xff" ends at "b".
    while (!p.empty() && (unsigned char)p.back() == 0xff)
        p.pop_back();
    if (p.empty()) return std::string(1, '\0');  // every key
    // The end is exclusive: for "a/" it is "a0", as '0' follows '/', which takes in every key that
    // starts with "a/".
    p.back() = char(p.back() + 1);
    return p;
}

// ---- reading answers ----

const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// int64 fields come as strings (and, from other gateways, as numbers). at
// is the path of the object in the answer, for the message.
std::string read_int64(const json& object, const std::string& at, const char* name, long long min,
                       long long max, long long* out) {
    const json* f = member(object, name);
    long long v = 0;
    bool range = true;
    if (!f) {
    } else if (f->is_number_unsigned()) {
        const auto u = f->get<unsigned long long>();
        range = u <= (unsigned long long)LLONG_MAX;
        v = range ? (long long)u : 0;
    } else if (f->is_number_integer()) {
        v = f->get<long long>();
    } else if (f->is_string()) {
        const std::string& t = f->get_ref<const std::string&>();
        const size_t digits = !t.empty() && t[0] == '-';
        if (t.size() == digits || t.find_first_not_of("0123456789", digits) != std::string::npos)
            return at + name + " is not an integer";
        errno = 0;
        v = strtoll(t.c_str(), nullptr, 10);
        range = errno != ERANGE;
    } else {
        return at + name + " is not an integer";
    }
    if (!range || v < min || v > max) return at + name + " is out of range";
    *out = v;
    return "";
}

// A base64 field; absent, it is empty.
std::string read_b64(const json& object, const std::string& at, const char* name,
                     std::string* out) {
    const json* f = member(object, name);
    out->clear();
    if (!f) return "";
    if (!f->is_string()) return at + name + " is not a string";
    if (!b64decode(f->get_ref<const std::string&>(), out)) return at + name + " is not base64";
    return "";
}

std::string read_kv(const json& j, const std::string& at, EtcdKv* kv) {
    if (!j.is_object()) return at + " is not an object";
    const std::string in = at + ".";
    if (!member(j, "key")) return in + "key is missing";
    std::string wrong = read_b64(j, in, "key", &kv->key);
    if (wrong.empty()) wrong = read_b64(j, in, "value", &kv->value);
    if (wrong.empty()) wrong = read_int64(j, in, "lease", 0, LLONG_MAX, &kv->lease);
    return wrong;
}

// Each value but the first follows a comma or opens its container, so the
// count takes them all in (and commas in strings, which sound answers lack).
json object_of(const std::string& body, std::string* wrong) {
    const size_t values = 1 + size_t(std::count_if(body.begin(), body.end(), [](char c) {
                              return c == ',' || c == '[' || c == '{';
                          }));
    if (values > kMaxValues) {
        *wrong = "more than " + std::to_string(kMaxValues) + " values";
        return json();
    }
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) *wrong = "not a JSON object";
    return j;
}

// Errors after which another member may still answer in time.
bool try_elsewhere(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

// An empty option leaves curl's own default in place. Shared by start and revoke_now, so both
// connect with the same credentials.
void set_tls(CURL* e, const EtcdOptions& o) {
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.cert_file.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, o.cert_file.c_str());
    if (!o.key_file.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, o.key_file.c_str());
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

// ---- the answers' readers ----

std::string etcd_read_grant(const std::string& body, long long* lease, long* ttl) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    long long id = 0, t = 0;
    if (wrong.empty()) wrong = read_int64(a, "", "ID", 1, LLONG_MAX, &id);
    if (wrong.empty()) wrong = read_int64(a, "", "TTL", 1, kMaxTtl, &t);
    if (wrong.empty()) *lease = id, *ttl = long(t);
    return wrong;
}

std::string etcd_read_keepalive(const std::string& body, long long lease, long* ttl) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    if (!wrong.empty()) return wrong;
    const json* r = member(a, "result");
    if (!r) return "result is missing";
    if (!r->is_object()) return "result is not an object";
    long long id = 0, t = 0;
    wrong = read_int64(*r, "result.", "ID", LLONG_MIN, LLONG_MAX, &id);
    if (wrong.empty() && id != lease) wrong = "result.ID is not the lease renewed";
    if (wrong.empty()) wrong = read_int64(*r, "result.", "TTL", 0, kMaxTtl, &t);
    if (wrong.empty()) *ttl = long(t);
    return wrong;
}

std::string etcd_read_put(const std::string& body) {
    std::string wrong;
    object_of(body, &wrong);
    return wrong;
}

std::string etcd_read_range(const std::string& body, const std::string& prefix,
                            std::vector<EtcdKv>* kvs) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    kvs->clear();
    const json* list = wrong.empty() ? member(a, "kvs") : nullptr;
    if (!list) return wrong;
    if (!list->is_array()) return "kvs is not an array";
    kvs->resize(list->size());
    for (size_t i = 0; i < list->size() && wrong.empty(); ++i) {
        const std::string at = "kvs[" + std::to_string(i) + "]";
        wrong = read_kv((*list)[i], at, &(*kvs)[i]);
        if (wrong.empty() && (*kvs)[i].key.compare(0, prefix.size(), prefix) != 0)
            wrong = at + ".key is outside the range asked for";
    }
    return wrong;
}

std::string etcd_read_create(const std::string& body, const std::vector<std::string>& keys,
                             bool* made, std::vector<std::optional<std::string>>* held) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    if (!wrong.empty()) return wrong;
    const json* succeeded = member(a, "succeeded");
    const json* responses = member(a, "responses");
    if (succeeded && !succeeded->is_boolean()) return "succeeded is not a boolean";
    if (responses && !responses->is_array()) return "responses is not an array";
    *made = succeeded && succeeded->get<bool>();
    held->assign(keys.size(), std::nullopt);
    if (*made) return "";
    const size_t n = responses ? responses->size() : 0;
    if (n != keys.size())
        return "responses has " + std::to_string(n) + " entries, not " +
               std::to_string(keys.size());
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const std::string at = "responses[" + std::to_string(i) + "]";
        const json& r = (*responses)[i];
        if (!r.is_object()) return at + " is not an object";
        const json* range = member(r, "response_range");
        if (!range) return at + ".response_range is missing";
        if (!range->is_object()) return at + ".response_range is not an object";
        const json* kvs = member(*range, "kvs");
        if (!kvs || (kvs->is_array() && kvs->empty())) continue;  // absent
        const std::string in = at + ".response_range.kvs";
        if (!kvs->is_array()) return in + " is not an array";
        if (kvs->size() > 1) return in + " holds more than one key";
        EtcdKv kv;
        wrong = read_kv((*kvs)[0], in + "[0]", &kv);
        if (!wrong.empty()) return wrong;
        if (kv.key != keys[i]) return in + "[0].key is not the key asked for";
        (*held)[i] = std::move(kv.value);
        any = true;
    }
    // All compares are on these keys in one revision: one of them failed.
    return any ? "" : "the transaction failed but read none of its keys";
}

std::string etcd_read_token(const std::string& body, std::string* token) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    const json* t = wrong.empty() ? member(a, "token") : nullptr;
    if (!wrong.empty()) return wrong;
    if (!t) return "token is missing";
    if (!t->is_string()) return "token is not a string";
    const std::string& text = t->get_ref<const std::string&>();
    if (text.empty()) return "token is empty";
    // It goes into a header line of every request.
    for (char c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f) return "token holds a control character";
    *token = text;
    return "";
}

std::string etcd_read_error(long status, const std::string& body) {
    std::string wrong;
    const json a = object_of(body, &wrong);
    for (const char* name : {"message", "error"}) {
        const json* said = wrong.empty() ? member(a, name) : nullptr;
        if (said && said->is_string() && !said->get_ref<const std::string&>().empty())
            return said->get_ref<const std::string&>().substr(0, kMaxSaid);
    }
    return "HTTP status " + std::to_string(status);
}

// ---- requests ----

// Takes a sound answer's body into the caller's storage: "" or what is
// wrong with it.
using Reader = std::function<std::string(const std::string& body)>;

struct Outcome {
    std::string error;     // empty once the reader took the answer
    bool resent = false;   // an earlier try may have been applied
    bool refused = false;  // for its size or its keys: a smaller request may pass
};
using Answer = std::function<void(const Outcome&)>;

struct Etcd::Request {
    std::string path, body, response;
    long long deadline = 0;  // monotonic ms
    long timeout_ms = 0;
    size_t endpoint = 0;  // the one tried now
    size_t tries = 0;     // endpoints tried
    bool resent = false;
    bool raw = false;  // sent without a token (the authentication itself)
    bool reauthed = false;
    bool too_large = false;  // the answer outgrew kEtcdMaxAnswer
    Reader read;
    Answer done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Request() {
        // The handle goes first because it still refers to the header list, which curl does not
        // copy.
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

struct Etcd::Impl {
    Etcd* owner = nullptr;
    GDispCx* cx = nullptr;
    EtcdOptions options;
    CURLM* multi = nullptr;
    GDisp* timer = nullptr;
    size_t current = 0;  // the endpoint that answered last
    EtcdSeen seen;
    std::map<int, GDispFd*> watches;
    std::map<Request*, std::unique_ptr<Request>> inflight;
    std::vector<std::unique_ptr<Request>> unauthenticated;  // waiting for a token
    std::string token;
    bool authenticating = false;

    ~Impl() {
        // Handles have to leave the multi handle before they are cleaned up, and before the multi
        // handle is.
        for (auto& r : inflight)
            curl_multi_remove_handle(multi, r.first->easy);
        inflight.clear();
        if (multi) curl_multi_cleanup(multi);
        // Freed after the curl calls above, since those may still call on_socket, which looks up
        // and erases entries here.
        for (auto& w : watches)
            GDispFd_Free(w.second);
        GDisp_Free(timer);
    }

    // curl reports which events it wants on a socket; this mirrors them in one dispatcher watch
    // per socket, created at the first report, modified later and freed at CURL_POLL_REMOVE.
    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        Impl* im = static_cast<Impl*>(userp);
        auto it = im->watches.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != im->watches.end()) GDispFd_Free(it->second);
            if (it != im->watches.end()) im->watches.erase(it);
            return 0;
        }
        const unsigned events = (what & CURL_POLL_IN ? GDISP_READABLE : 0) |
                                (what & CURL_POLL_OUT ? GDISP_WRITABLE : 0);
        if (it != im->watches.end()) {
            GDispFd_Modify(it->second, events);
            return 0;
        }
        GDispFd* w = GDispFd_New(im->cx, s, events, on_fd, im);
        if (!w) return -1;
        im->watches[s] = w;
        return 0;
    }

    static void on_fd(void* arg, int fd, unsigned events) {
        Impl* im = static_cast<Impl*>(arg);
        int flags = 0;
        // A hangup is passed on as readable, so that curl reads the socket and finds the end of
        // the stream itself.
        if (events & (GDISP_READABLE | GDISP_HANGUP)) flags |= CURL_CSELECT_IN;
        if (events & GDISP_WRITABLE) flags |= CURL_CSELECT_OUT;
        if (events & GDISP_ERROR) flags |= CURL_CSELECT_ERR;
        int running;
        curl_multi_socket_action(im->multi, fd, flags, &running);
        im->collect();
    }

    // curl has one timeout at a time, and a negative value withdraws it. Even 0 ms goes through
    // the timer, because curl must not be re-entered from its own callback.
    static int on_timer(CURLM*, long ms, void* userp) {
        Impl* im = static_cast<Impl*>(userp);
        if (ms < 0)
            GDisp_Cancel(im->timer);
        else
            GDisp_Timer(im->timer, (unsigned long)ms, on_timeout, im);
        return 0;
    }

    // Lets curl act on its timeouts, which also starts newly added transfers; collect must follow,
    // as curl reports finished ones only through its message queue.
    static void on_timeout(void* arg) {
        Impl* im = static_cast<Impl*>(arg);
        int running;
        curl_multi_socket_action(im->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        im->collect();
    }

    void send(const std::string& path, const json& body, long timeout_ms, Reader read,
              Answer done) {
        auto r = std::make_unique<Request>();
        r->path = path;
        r->body = body.dump();
        r->timeout_ms = timeout_ms;
        r->deadline = mono_ms() + timeout_ms;
        r->endpoint = current;
        r->read = std::move(read);
        r->done = std::move(done);
        ++owner->started_;
        dispatch(std::move(r));
    }

    void dispatch(std::unique_ptr<Request> r) {
        if (!r->raw && !options.user.empty() && token.empty()) {
            // Queued before authenticate is called, because that takes its deadline from the front
            // of the queue. Later requests join the queue and share the one authentication under
            // way.
            unauthenticated.push_back(std::move(r));
            if (!authenticating) authenticate();
            return;
        }
        start(std::move(r));
    }

    void authenticate() {
        authenticating = true;
        auto r = std::make_unique<Request>();
        r->path = "/v3/auth/authenticate";
        r->body = json{{"name", options.user}, {"password", options.password}}.dump();
        r->raw = true;
        r->deadline = unauthenticated.front()->deadline;
        r->timeout_ms = unauthenticated.front()->timeout_ms;
        auto got = std::make_shared<std::string>();
        r->read = [got](const std::string& body) { return etcd_read_token(body, got.get()); };
        r->done = [this, got](const Outcome& o) {
            authenticating = false;
            token = o.error.empty() ? *got : "";
            std::vector<std::unique_ptr<Request>> waiting;
            waiting.swap(unauthenticated);
            for (auto& w : waiting) {
                if (token.empty())
                    finish(std::move(w), Outcome{"authentication failed: " + o.error});
                else
                    start(std::move(w));
            }
        };
        start(std::move(r));
    }

    void start(std::unique_ptr<Request> r) {
        const long long left = r->deadline - mono_ms();
        if (left <= 0) return finish(std::move(r), Outcome{timed_out(*r)});
        if (r->easy) curl_easy_cleanup(r->easy);
        curl_slist_free_all(r->headers);
        r->easy = nullptr;
        r->headers = nullptr;
        // A large batch goes at once rather than after a wait for "100
        // Continue", which a proxy may never send.
        const std::string auth = r->raw || token.empty() ? "" : "Authorization: " + token;
        for (const char* line : {"Content-Type: application/json", "Expect:", auth.c_str()}) {
            curl_slist* more = *line ? curl_slist_append(r->headers, line) : r->headers;
            if (!more) return finish(std::move(r), Outcome{"out of memory"});
            r->headers = more;
        }
        r->response.clear();
        r->too_large = false;
        r->errbuf[0] = 0;
        CURL* e = r->easy = curl_easy_init();
        if (!e) return finish(std::move(r), Outcome{"out of memory"});
        curl_easy_setopt(e, CURLOPT_URL, (options.endpoints[r->endpoint] + r->path).c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
        curl_easy_setopt(e, CURLOPT_PRIVATE, r.get());
        set_tls(e, options);
        if (curl_multi_add_handle(multi, e) != CURLM_OK)
            return finish(std::move(r), Outcome{"cannot start a request"});
        Request* key = r.get();
        inflight[key] = std::move(r);
    }

    std::string timed_out(const Request& r) {
        return "no answer within " + std::to_string(r.timeout_ms) + " ms";
    }

    // Past the cap the transfer ends (curl takes the short count for an
    // error) and nothing more is kept.
    static size_t append_body(char* data, size_t size, size_t n, void* to) {
        Request* r = static_cast<Request*>(to);
        if (r->response.size() + size * n > kEtcdMaxAnswer) {
            r->too_large = true;
            return 0;
        }
        r->response.append(data, size * n);
        return size * n;
    }

    void finish(std::unique_ptr<Request> r, Outcome o) {
        if (!o.error.empty()) {
            ++seen.errors;
            seen.last_error = o.error;
        }
        Answer done = std::move(r->done);
        o.resent = r->resent;
        r.reset();
        done(o);
    }

    // Later requests go to the next member too, unless another request has
    // moved on already; true when this one may try it.
    bool move_on(Request& r) {
        const size_t next = (r.endpoint + 1) % options.endpoints.size();
        if (current == r.endpoint) current = next;
        r.endpoint = next;
        return ++r.tries < options.endpoints.size();
    }

    // An answer that cannot be taken is said, and the request left for the
    // next member, as for a dropped connection: the first may have applied
    // it.
    void bad_answer(std::unique_ptr<Request> r, const std::string& wrong, bool refused) {
        const std::string error = options.endpoints[r->endpoint] + ": bad answer: " + wrong;
        tavlog(nullptr, LOG_ERR, "etcd at %s", error.c_str());
        if (move_on(*r)) {
            r->resent = true;
            return start(std::move(r));
        }
        finish(std::move(r), Outcome{error, false, refused});
    }

    // Drains curl's queue of finished transfers. The loop goes on using the multi handle after
    // callbacks have run, so a callback must not destroy the client.
    void collect() {
        int left;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Request* key = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &key);
            // Read before the handle is removed, because removal invalidates the message that m
            // points to.
            const CURLcode rc = m->data.result;
            curl_multi_remove_handle(multi, m->easy_handle);
            auto it = inflight.find(key);
            std::unique_ptr<Request> r = std::move(it->second);
            inflight.erase(it);
            completed(std::move(r), rc);
        }
    }

    void completed(std::unique_ptr<Request> r, CURLcode rc) {
        const std::string url = options.endpoints[r->endpoint];
        if (r->too_large) return bad_answer(std::move(r), "larger than 4 MiB", true);
        if (rc != CURLE_OK) {
            const bool elsewhere = try_elsewhere(rc);
            if (move_on(*r) && elsewhere) {
                r->resent |= rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST;
                return start(std::move(r));
            }
            const std::string why = rc == CURLE_OPERATION_TIMEDOUT
                                        ? timed_out(*r)
                                        : (r->errbuf[0] ? r->errbuf : curl_easy_strerror(rc));
            return finish(std::move(r), Outcome{url + ": " + why});
        }
        long status = 0;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            const std::string wrong = r->read(r->response);
            if (!wrong.empty()) return bad_answer(std::move(r), wrong, false);
            current = r->endpoint;
            seen = EtcdSeen{url, (long long)time(nullptr), 0, ""};
            return finish(std::move(r), Outcome{});
        }
        const std::string why = etcd_read_error(status, r->response);
        if (!r->raw && !options.user.empty() && !r->reauthed &&
            why.find("auth token") != std::string::npos) {
            // The token expired or the member restarted: once more with a new one.
            r->reauthed = true;
            token.clear();
            return dispatch(std::move(r));
        }
        // etcd says 400 for a request too large, with too many operations or
        // a key twice, 429 for a message over gRPC's limit (and for a member
        // too busy, where the retry in halves costs a few requests more);
        // 413 is a proxy's "too large".
        finish(std::move(r),
               Outcome{url + ": " + why, false, status == 400 || status == 413 || status == 429});
    }
};

// ---- create-if-absent ----------------------------------------------------

namespace {

struct CreateJob {
    std::vector<EtcdCreate> keys;
    std::vector<bool> decided;
    std::vector<size_t> most;      // the largest batch each key may go in
    std::vector<bool> maybe_made;  // a try sent twice, then refused, may have made it
    long long deadline = 0;
    size_t batches = 0;  // of the current round, not yet answered
    Etcd::Created done;
};

// What a transaction's reader found.
struct Read {
    bool made = false;
    std::vector<std::optional<std::string>> held;
};

size_t txn_cost(const EtcdCreate& k) { return 3 * k.key.size() + k.value.size() + kTxnKeyOverhead; }

// Builds one transaction that creates the whole batch or nothing. The responses follow the order
// of the operations, so the n-th one belongs to batch[n].
json txn_of(const CreateJob& job, const std::vector<size_t>& batch) {
    json compare = json::array(), success = json::array(), failure = json::array();
    for (size_t i : batch) {
        const EtcdCreate& k = job.keys[i];
        const std::string key = b64encode(k.key);
        // A create revision of 0 means that the key does not exist. One existing key is enough to
        // make the comparison fail for the batch.
        compare.push_back({{"key", key}, {"target", "CREATE"}, {"create_revision", "0"}});
        json put = {{"key", key}, {"value", b64encode(k.value)}};
        if (k.lease) put["lease"] = std::to_string(k.lease);
        success.push_back({{"request_put", put}});
        // When the comparison fails, the present value of every key in the batch is read in the
        // same transaction, which shows the keys that are held and those still free.
        failure.push_back({{"request_range", {{"key", key}}}});
    }
    return {{"compare", compare}, {"success", success}, {"failure", failure}};
}

// Takes a transaction's outcome into the keys of its batch.
void settle(CreateJob& job, const std::vector<size_t>& batch, const Outcome& o, const Read& read) {
    if (!o.error.empty() && o.refused && batch.size() > 1) {
        // Its size or one of its keys: its keys go again in halves. Each
        // failure halves the batch, so a key that etcd cannot take ends
        // alone after 7 rounds, and fails alone.
        for (size_t i : batch) {
            job.most[i] = (batch.size() + 1) / 2;
            job.keys[i].error = o.error;  // unless a later round decides it
            if (o.resent) job.maybe_made[i] = true;
        }
        return;
    }
    for (size_t n = 0; n < batch.size(); ++n) {
        EtcdCreate& k = job.keys[batch[n]];
        if (!o.error.empty()) {
            k.error = o.error;
        } else if (read.made) {
            k.created = true;
            k.holder = k.value;
        } else if (read.held[n]) {
            k.holder = *read.held[n];
            // An earlier try of this very request, whose answer was lost, may
            // have made it. Only then: the same node may meet its own claim of
            // a run again (a restart, a clock set back), and must not run it twice.
            k.created = (o.resent || job.maybe_made[batch[n]]) && k.holder == k.value;
        } else {
            continue;  // gone again: next round
        }
        if (o.error.empty()) k.error.clear();
        job.decided[batch[n]] = true;
    }
}

}  // namespace

static void create_round(Etcd::Impl* im, std::shared_ptr<CreateJob> job) {
    // In order, by count and by bytes, each batch no larger than any of its
    // keys may go in.
    std::vector<std::vector<size_t>> batches;
    size_t most = 0, bytes = 0;
    for (size_t i = 0; i < job->keys.size(); ++i) {
        if (job->decided[i]) continue;
        const size_t cost = txn_cost(job->keys[i]);
        if (batches.empty() || batches.back().size() >= std::min(most, job->most[i]) ||
            bytes + cost > kMaxTxnBytes) {
            batches.emplace_back();
            most = job->most[i];
            bytes = 0;
        }
        batches.back().push_back(i);
        most = std::min(most, job->most[i]);
        bytes += cost;
    }
    const long long left = job->deadline - mono_ms();
    if (batches.empty() || left <= 0) {
        for (size_t i = 0; i < job->keys.size(); ++i)
            if (!job->decided[i] && job->keys[i].error.empty())
                job->keys[i].error = "the key changed while it was claimed";
        Etcd::Created done = std::move(job->done);
        return done(job->keys);
    }
    job->batches = batches.size();
    for (auto& batch : batches) {
        auto read = std::make_shared<Read>();
        std::vector<std::string> keys;
        for (size_t i : batch)
            keys.push_back(job->keys[i].key);
        im->send(
            "/v3/kv/txn", txn_of(*job, batch), long(left),
            [read, keys](const std::string& body) {
                return etcd_read_create(body, keys, &read->made, &read->held);
            },
            [im, job, batch, read](const Outcome& o) {
                settle(*job, batch, o, *read);
                if (--job->batches == 0) create_round(im, job);
            });
    }
}

// ---- the client ----------------------------------------------------------

Etcd::Etcd(std::unique_ptr<Impl> i) : impl_(std::move(i)) { impl_->owner = this; }
Etcd::~Etcd() = default;

std::unique_ptr<Etcd> Etcd::create(GDispCx* cx, EtcdOptions options, std::string* error) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // curl's global setup runs once per process. Its result is kept, so every later create sees a
    // failure as well.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (options.endpoints.empty()) {
        *error = "no endpoints";
        return nullptr;
    }
    // Request paths begin with '/', so trailing slashes are cut to avoid a double one in the URL.
    for (std::string& e : options.endpoints)
        while (!e.empty() && e.back() == '/')
            e.pop_back();
    auto im = std::make_unique<Impl>();
    im->cx = cx;
    im->options = std::move(options);
    im->timer = GDisp_New(cx);
    im->multi = global == CURLE_OK ? curl_multi_init() : nullptr;
    if (!im->timer || !im->multi) {
        *error = "cannot set up the HTTP client";
        return nullptr;
    }
    curl_multi_setopt(im->multi, CURLMOPT_SOCKETFUNCTION, Impl::on_socket);
    // The raw pointer stays valid when im is moved into the Etcd, since only the ownership moves.
    curl_multi_setopt(im->multi, CURLMOPT_SOCKETDATA, im.get());
    curl_multi_setopt(im->multi, CURLMOPT_TIMERFUNCTION, Impl::on_timer);
    curl_multi_setopt(im->multi, CURLMOPT_TIMERDATA, im.get());
    curl_multi_setopt(im->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    return std::unique_ptr<Etcd>(new Etcd(std::move(im)));
}

void Etcd::grant(long ttl, long timeout_ms, Granted done) {
    auto got = std::make_shared<std::pair<long long, long>>();
    impl_->send(
        "/v3/lease/grant", {{"TTL", std::to_string(ttl)}}, timeout_ms,
        [got](const std::string& body) { return etcd_read_grant(body, &got->first, &got->second); },
        [done, got](const Outcome& o) {
            if (!o.error.empty()) return done(o.error, 0, 0);
            done("", got->first, got->second);
        });
}

void Etcd::keepalive(long long lease, long timeout_ms, Granted done) {
    auto ttl = std::make_shared<long>(0);
    impl_->send(
        "/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, timeout_ms,
        [lease, ttl](const std::string& body) {
            return etcd_read_keepalive(body, lease, ttl.get());
        },
        [done, lease, ttl](const Outcome& o) { done(o.error, lease, o.error.empty() ? *ttl : 0); });
}

void Etcd::put(const std::string& key, const std::string& value, long long lease, long timeout_ms,
               Done done) {
    json body = {{"key", b64encode(key)}, {"value", b64encode(value)}};
    if (lease) body["lease"] = std::to_string(lease);
    impl_->send("/v3/kv/put", body, timeout_ms, etcd_read_put,
                [done](const Outcome& o) { done(o.error); });
}

const EtcdSeen& Etcd::seen() const { return impl_->seen; }

void Etcd::list(const std::string& prefix, long timeout_ms, Listed done) {
    json body = {{"key", b64encode(prefix)}, {"range_end", b64encode(prefix_end(prefix))}};
    auto kvs = std::make_shared<std::vector<EtcdKv>>();
    impl_->send(
        "/v3/kv/range", body, timeout_ms,
        [prefix, kvs](const std::string& answer) {
            return etcd_read_range(answer, prefix, kvs.get());
        },
        [done, kvs](const Outcome& o) {
            if (!o.error.empty()) kvs->clear();
            done(o.error, *kvs);
        });
}

bool Etcd::revoke_now(long long lease, long timeout_ms) {
    const long long deadline = mono_ms() + timeout_ms;
    const std::string body = json{{"ID", std::to_string(lease)}}.dump();
    const EtcdOptions& o = impl_->options;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!impl_->token.empty())
        headers = curl_slist_append(headers, ("Authorization: " + impl_->token).c_str());
    bool done = false;
    for (size_t i = 0; i < o.endpoints.size() && !done && headers; ++i) {
        const long long left = deadline - mono_ms();
        CURL* e = left > 0 ? curl_easy_init() : nullptr;
        if (!e) break;
        const size_t at = (impl_->current + i) % o.endpoints.size();
        curl_easy_setopt(e, CURLOPT_URL, (o.endpoints[at] + "/v3/lease/revoke").c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body);
        set_tls(e, o);
        long status = 0;
        const CURLcode rc = curl_easy_perform(e);
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(e);
        done = rc == CURLE_OK && status == 200;
        if (rc == CURLE_OK || !try_elsewhere(rc)) break;  // an answer, or no time left
    }
    curl_slist_free_all(headers);
    return done;
}

void Etcd::create_absent(std::vector<EtcdCreate> keys, long timeout_ms, Created done) {
    auto job = std::make_shared<CreateJob>();
    job->keys = std::move(keys);
    job->decided.assign(job->keys.size(), false);
    job->most.assign(job->keys.size(), kMaxTxnOps);
    job->maybe_made.assign(job->keys.size(), false);
    job->deadline = mono_ms() + timeout_ms;
    job->done = std::move(done);
    create_round(impl_.get(), job);
}
