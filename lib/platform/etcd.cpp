/*
 * Talks to etcd members through their JSON gateway over HTTP, asynchronously apart from
 * revoke_now, which blocks. The other calls hand a JSON body to Impl::send; dispatch holds it back
 * while a token is needed, and start adds it as a transfer to the shared curl multi handle.
 * Descriptor and timer events from the dispatcher drive curl, after which collect takes out the
 * finished transfers, and completed retries at another member, authenticates anew or ends the
 * request through its callback. create_absent builds on send, repeating rounds of transactions
 * until its keys are decided or the deadline passes.
 */
#include "etcd.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gdisp.h"

using json = nlohmann::json;

namespace {

// etcd's --max-txn-ops default: compares, successes and failures each.
constexpr size_t kMaxTxnOps = 128;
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

// Collects 6 bits per character and emits a byte whenever 8 are there. For "YQ==", 24 then 16 make
// 1552 with 12 bits; shifting out the lower 4 leaves 97, "a", and those 4 bits are never emitted.
// High bits that overflow v belong to bytes already written.
std::string b64decode(const std::string& in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        // strchr also finds the terminating NUL, so a NUL in the input must be kept away from it
        // or it would count as position 64.
        const char* at = c ? strchr(kB64, c) : nullptr;
        if (!at) continue;  // padding; the gateway sends nothing else
        v = v << 6 | unsigned(at - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    return out;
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

// Readers of answer fields that take a missing or mistyped field for its
// zero value: json's own accessors throw.
const json& field(const json& j, const char* name) {
    // Static, so that the reference handed back for a missing field outlives the call; being null,
    // it also lets calls to field be nested without a check in between.
    static const json none;
    if (!j.is_object()) return none;
    auto it = j.find(name);
    return it == j.end() ? none : *it;
}

std::string string_of(const json& j, const char* name) {
    const json& f = field(j, name);
    return f.is_string() ? f.get<std::string>() : std::string();
}

// int64 fields come as strings.
long long int64_of(const json& j, const char* name) {
    const json& f = field(j, name);
    if (f.is_number_integer()) return f.get<long long>();
    // A string that does not start with a number yields 0, the same as a missing field.
    return f.is_string() ? strtoll(f.get_ref<const std::string&>().c_str(), nullptr, 10) : 0;
}

// Keys and values travel as base64 in the JSON. A key without a lease comes out with lease 0.
EtcdKv kv_of(const json& j) {
    EtcdKv kv;
    kv.key = b64decode(string_of(j, "key"));
    kv.value = b64decode(string_of(j, "value"));
    kv.lease = int64_of(j, "lease");
    return kv;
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

// curl may deliver a body in several pieces, hence the append. Returning anything but the full
// count would make curl abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
}

}  // namespace

// resent: an earlier try of the request may have been applied.
using Answer = std::function<void(const std::string& error, const json& answer, bool resent)>;

// One request through all its tries. curl keeps pointers to body, response, errbuf and headers, so
// the object must stay at its address while a transfer runs; ownership moves between containers by
// unique_ptr, which leaves it in place.
struct Etcd::Request {
    std::string path, body, response;
    long long deadline = 0;  // monotonic ms
    long timeout_ms = 0;
    size_t endpoint = 0;  // the one tried now
    size_t tries = 0;     // endpoints tried
    bool resent = false;
    bool raw = false;  // sent without a token (the authentication itself)
    bool reauthed = false;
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

// The state behind one client. A pending request is owned by inflight or by unauthenticated, and
// destroying the client drops both without calling the callbacks.
struct Etcd::Impl {
    Etcd* owner = nullptr;
    GDispCx* cx = nullptr;
    EtcdOptions options;
    CURLM* multi = nullptr;
    GDisp* timer = nullptr;
    size_t current = 0;  // the endpoint that answered last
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

    // Fixes the deadline once for all tries, the wait for a token included. Starting can fail at
    // once, so done may run before send returns.
    void send(const std::string& path, json body, long timeout_ms, Answer done) {
        auto r = std::make_unique<Request>();
        r->path = path;
        r->body = body.dump();
        r->timeout_ms = timeout_ms;
        r->deadline = mono_ms() + timeout_ms;
        r->endpoint = current;
        r->done = std::move(done);
        // Counts calls to send; retries and authentication requests do not pass here. It needs
        // owner, which the Etcd constructor sets.
        ++owner->started;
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
        // The authentication may take no longer than the oldest waiting request has left.
        r->deadline = unauthenticated.front()->deadline;
        r->timeout_ms = unauthenticated.front()->timeout_ms;
        r->done = [this](const std::string& error, const json& answer, bool) {
            // Cleared before any waiting request is ended, so that a callback that sends again can
            // begin a new authentication.
            authenticating = false;
            token = error.empty() ? string_of(answer, "token") : "";
            std::vector<std::unique_ptr<Request>> waiting;
            // Taken out as a whole: callbacks run in the loop may queue new requests, which must
            // not change the list being walked.
            waiting.swap(unauthenticated);
            for (auto& w : waiting) {
                if (token.empty())
                    finish(std::move(w), "authentication failed: " + error, json());
                else
                    start(std::move(w));
            }
        };
        start(std::move(r));
    }

    // Begins a try at r->endpoint with a new handle and new headers, so a repeat carries the token
    // held now. On success inflight owns the request; on failure finish ends it.
    void start(std::unique_ptr<Request> r) {
        const long long left = r->deadline - mono_ms();
        if (left <= 0) return finish(std::move(r), timed_out(*r), json());
        if (r->easy) curl_easy_cleanup(r->easy);
        curl_slist_free_all(r->headers);
        r->headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (!r->raw && !token.empty())
            r->headers = curl_slist_append(r->headers, ("Authorization: " + token).c_str());
        // What a failed try received must not be joined to the next answer, nor its error text
        // reported for the next failure.
        r->response.clear();
        r->errbuf[0] = 0;
        CURL* e = r->easy = curl_easy_init();
        if (!e || !r->headers) return finish(std::move(r), "out of memory", json());
        curl_easy_setopt(e, CURLOPT_URL, (options.endpoints[r->endpoint] + r->path).c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
        // Only what remains is granted: with a timeout of 5000 ms and a first try that failed
        // after 1200 ms, the next member gets 3800 ms.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &r->response);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
        // Lets collect get from a finished curl handle back to the request, whose address is its
        // key in inflight.
        curl_easy_setopt(e, CURLOPT_PRIVATE, r.get());
        set_tls(e, options);
        if (curl_multi_add_handle(multi, e) != CURLM_OK)
            return finish(std::move(r), "cannot start a request", json());
        // The address is taken beforehand, since r is empty after the move.
        Request* key = r.get();
        inflight[key] = std::move(r);
    }

    std::string timed_out(const Request& r) {
        return "no answer within " + std::to_string(r.timeout_ms) + " ms";
    }

    // Ends a request: the callback and the resent flag are taken out, the request is destroyed,
    // and then the callback runs. It may therefore send new requests with nothing of the old one
    // left.
    void finish(std::unique_ptr<Request> r, const std::string& error, const json& answer) {
        Answer done = std::move(r->done);
        const bool resent = r->resent;
        r.reset();
        done(error, answer, resent);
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

    // Decides what follows a finished transfer: another member after certain transport errors,
    // success for status 200 with a JSON object, one repeat with a new token, or failure.
    void completed(std::unique_ptr<Request> r, CURLcode rc) {
        // Bound before the endpoint is advanced below, so the error names the member that failed.
        // It refers into options, not into r, and stays valid when r is moved away.
        const std::string& url = options.endpoints[r->endpoint];
        if (rc != CURLE_OK) {
            // Later requests go to the next member too, unless another
            // request has moved on already.
            const size_t next = (r->endpoint + 1) % options.endpoints.size();
            if (current == r->endpoint) current = next;
            r->endpoint = next;
            // tries is raised before the comparison, so three endpoints allow two moves and the
            // third failure is final. A timeout does not qualify, as the deadline has been used
            // up.
            if (try_elsewhere(rc) && ++r->tries < options.endpoints.size()) {
                // If no connection was made or the name was not found, nothing reached the member.
                // After the other errors the request may have been carried out, which settle needs
                // to know.
                r->resent |= rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST;
                return start(std::move(r));
            }
            const std::string why = rc == CURLE_OPERATION_TIMEDOUT
                                        ? timed_out(*r)
                                        : (r->errbuf[0] ? r->errbuf : curl_easy_strerror(rc));
            return finish(std::move(r), url + ": " + why, json());
        }
        long status = 0;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
        // Without exceptions, a body that is not JSON gives a discarded value; it is not an
        // object, and string_of reads it as empty, leaving the status as the error text.
        json answer = json::parse(r->response, nullptr, false);
        if (status == 200 && answer.is_object()) {
            // New requests start at the member that just answered.
            current = r->endpoint;
            return finish(std::move(r), "", answer);
        }
        std::string why = "HTTP status " + std::to_string(status);
        std::string said = string_of(answer, "message");
        if (said.empty()) said = string_of(answer, "error");
        if (!said.empty()) why = said;
        if (!r->raw && !options.user.empty() && !r->reauthed &&
            why.find("auth token") != std::string::npos) {
            // The token expired or the member restarted: once more with a new one.
            r->reauthed = true;
            // The empty token makes dispatch queue the request and authenticate. reauthed allows
            // this once per request, so a member that keeps refusing cannot cause an endless loop.
            token.clear();
            return dispatch(std::move(r));
        }
        finish(std::move(r), url + ": " + why, json());
    }
};

// ---- create-if-absent ----------------------------------------------------

namespace {

// The state of one create_absent call, shared by the callbacks of its transactions. decided runs
// parallel to keys; an entry is set once its key has been created, found held or failed, and later
// rounds skip it.
struct CreateJob {
    std::vector<EtcdCreate> keys;
    std::vector<bool> decided;
    long long deadline = 0;
    size_t batches = 0;  // of the current round, not yet answered
    Etcd::Created done;
};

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

// Reads a transaction's answer into the keys of its batch.
void settle(CreateJob& job, const std::vector<size_t>& batch, const std::string& error,
            const json& answer, bool resent) {
    // A failed request decides its keys too: they carry the error and are not tried again in a
    // later round.
    if (!error.empty()) {
        for (size_t i : batch)
            job.keys[i].error = error;
        for (size_t i : batch)
            job.decided[i] = true;
        return;
    }
    if (field(answer, "succeeded").is_boolean() && field(answer, "succeeded").get<bool>()) {
        for (size_t i : batch) {
            job.keys[i].created = job.decided[i] = true;
            job.keys[i].holder = job.keys[i].value;
        }
        return;
    }
    const json& responses = field(answer, "responses");
    // Keys found here are held and thus decided; absent ones stay open. If 3 of 128 keys exist,
    // the next round tries the other 125.
    for (size_t n = 0; n < batch.size() && n < responses.size(); ++n) {
        const json& kvs = field(field(responses[n], "response_range"), "kvs");
        if (!kvs.is_array() || kvs.empty()) continue;  // gone again: next round
        EtcdCreate& k = job.keys[batch[n]];
        k.holder = kv_of(kvs[0]).value;
        // An earlier try of this very request, whose answer was lost, may
        // have made it. Only then: the same node may meet its own claim of
        // a run again (a restart, a clock set back), and must not run it twice.
        k.created = resent && k.holder == k.value;
        job.decided[batch[n]] = true;
    }
}

}  // namespace

// Runs one round over the undecided keys and is called again by the last answer of the round. It
// ends when no key is open or the time is up; an empty key list therefore reports at once.
static void create_round(Etcd::Impl* im, std::shared_ptr<CreateJob> job) {
    std::vector<std::vector<size_t>> batches;
    for (size_t i = 0; i < job->keys.size(); ++i) {
        if (job->decided[i]) continue;
        // Starts a new batch when the last is full: 300 open keys make batches of 128, 128 and 44.
        if (batches.empty() || batches.back().size() == kMaxTxnOps) batches.emplace_back();
        batches.back().push_back(i);
    }
    const long long left = job->deadline - mono_ms();
    if (batches.empty() || left <= 0) {
        for (size_t i = 0; i < job->keys.size(); ++i)
            if (!job->decided[i]) job->keys[i].error = "the key changed while it was claimed";
        Etcd::Created done = std::move(job->done);
        return done(job->keys);
    }
    // Set before the first send, because a send that fails at once calls back inside the loop;
    // counting up there could reach 0 early and begin the next round too soon.
    job->batches = batches.size();
    for (auto& batch : batches) {
        json txn = txn_of(*job, batch);
        // The callback holds a share of job, keeping it alive between rounds, and its own copy of
        // batch, as the local list is gone when the answer comes.
        im->send("/v3/kv/txn", std::move(txn), long(left),
                 [im, job, batch](const std::string& error, const json& answer, bool resent) {
                     settle(*job, batch, error, answer, resent);
                     if (--job->batches == 0) create_round(im, job);
                 });
    }
}

// ---- the client ----------------------------------------------------------

Etcd::Etcd(std::unique_ptr<Impl> i) : impl(std::move(i)) { impl->owner = this; }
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

// Reports the lease ID and the TTL from the answer, which may differ from the one asked for; both
// are 0 on error.
void Etcd::grant(long ttl, long timeout_ms, Granted done) {
    impl->send("/v3/lease/grant", {{"TTL", std::to_string(ttl)}}, timeout_ms,
               [done](const std::string& error, const json& a, bool) {
                   if (!error.empty()) return done(error, 0, 0);
                   done("", int64_of(a, "ID"), long(int64_of(a, "TTL")));
               });
}

// The TTL sits one level deeper than in grant, under "result". A lease that has expired shows as
// TTL 0 with an empty error, so callers must check both.
void Etcd::keepalive(long long lease, long timeout_ms, Granted done) {
    impl->send("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, timeout_ms,
               [done, lease](const std::string& error, const json& a, bool) {
                   if (!error.empty()) return done(error, lease, 0);
                   done("", lease, long(int64_of(field(a, "result"), "TTL")));
               });
}

// Overwrites any existing value, unlike create_absent. A lease of 0 means that the key is bound to
// none.
void Etcd::put(const std::string& key, const std::string& value, long long lease, long timeout_ms,
               Done done) {
    json body = {{"key", b64encode(key)}, {"value", b64encode(value)}};
    if (lease) body["lease"] = std::to_string(lease);
    impl->send("/v3/kv/put", std::move(body), timeout_ms,
               [done](const std::string& error, const json&, bool) { done(error); });
}

// Asks for the range from prefix up to prefix_end. On error the callback gets the error and an
// empty list.
void Etcd::list(const std::string& prefix, long timeout_ms, Listed done) {
    json body = {{"key", b64encode(prefix)}, {"range_end", b64encode(prefix_end(prefix))}};
    impl->send("/v3/kv/range", std::move(body), timeout_ms,
               [done](const std::string& error, const json& a, bool) {
                   std::vector<EtcdKv> kvs;
                   const json& got = field(a, "kvs");
                   if (error.empty() && got.is_array())
                       for (const json& kv : got)
                           kvs.push_back(kv_of(kv));
                   done(error, kvs);
               });
}

// Blocks the caller until a member answers or timeout_ms is used up, with its own curl handles
// instead of the multi handle, so it needs no running dispatcher. True only for status 200.
bool Etcd::revoke_now(long long lease, long timeout_ms) {
    const long long deadline = mono_ms() + timeout_ms;
    const std::string body = json{{"ID", std::to_string(lease)}}.dump();
    const EtcdOptions& o = impl->options;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Uses the token at hand; there is no authentication here, so a refused token makes the call
    // return false.
    if (!impl->token.empty())
        headers = curl_slist_append(headers, ("Authorization: " + impl->token).c_str());
    bool done = false;
    // Starts at the member that answered last and wraps around: with current = 2 of 3 the order is
    // 2, 0, 1. The tries share one deadline.
    for (size_t i = 0; i < o.endpoints.size() && !done && headers; ++i) {
        const long long left = deadline - mono_ms();
        CURL* e = left > 0 ? curl_easy_init() : nullptr;
        if (!e) break;
        std::string answer;
        const size_t at = (impl->current + i) % o.endpoints.size();
        curl_easy_setopt(e, CURLOPT_URL, (o.endpoints[at] + "/v3/lease/revoke").c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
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

// The callback receives every key with its outcome: created, holder or error. It may run before
// this call returns, for instance when keys is empty.
void Etcd::create_absent(std::vector<EtcdCreate> keys, long timeout_ms, Created done) {
    auto job = std::make_shared<CreateJob>();
    job->keys = std::move(keys);
    job->decided.assign(job->keys.size(), false);
    job->deadline = mono_ms() + timeout_ms;
    job->done = std::move(done);
    create_round(impl.get(), job);
}
