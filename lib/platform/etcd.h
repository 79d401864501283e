// etcd client over the v3 JSON gateway, driven by a dispatcher context: its
// sockets are descriptor watches and its time-outs a dispatcher timer, so a
// request never holds the loop. Every call and every callback runs in the
// loop's thread; a callback may start new requests but must not destroy the
// client.
//
// Every request is bounded by the time-out it is given; within it, a member
// that refuses the connection or drops it is left for the next endpoint.
// Without quorum etcd holds a request for seconds before it answers, so the
// bound is what makes a request fail in time.
//
// Every answer is read whole before any of it is used, each field it holds
// checked for its type and range: an answer that is not sound (or larger
// than kEtcdMaxAnswer) is logged, "etcd at URL: bad answer: WHAT" (severity
// 3), and the request goes to the next endpoint, or fails with
// "URL: bad answer: WHAT" when every endpoint was tried.
#ifndef CORVANE_ETCD_H
#define CORVANE_ETCD_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GDispCx;

struct EtcdOptions {
    std::vector<std::string> endpoints;        // "http://127.0.0.1:2379", "https://..."
    std::string ca_file, cert_file, key_file;  // TLS, each optional
    std::string user, password;                // authentication, when user is set
};

struct EtcdKv {
    std::string key, value;
    long long lease = 0;
};

// One key of a create-if-absent batch: filled in by the client.
struct EtcdCreate {
    std::string key, value;
    long long lease = 0;
    bool created = false;  // this call made the key
    std::string holder;    // the value the key holds (value itself when created)
    std::string error;     // and why it is not known; empty when decided
};

// What the client last heard: for an operator's view of the cluster.
struct EtcdSeen {
    std::string endpoint;      // the member that answered last; empty before any
    long long at = 0;          // when (epoch seconds)
    unsigned long errors = 0;  // requests failed since
    std::string last_error;    // the latest of them
};

class Etcd {
public:
    using Done = std::function<void(const std::string& error)>;
    using Granted = std::function<void(const std::string& error, long long lease, long ttl)>;
    using Listed = std::function<void(const std::string& error, std::vector<EtcdKv>& kvs)>;
    using Created = std::function<void(std::vector<EtcdCreate>& keys)>;

    // Null with the cause in *error when curl cannot be set up or no
    // endpoint is given.
    static std::unique_ptr<Etcd> create(GDispCx* cx, EtcdOptions options, std::string* error);
    // Requests still in flight end without their callbacks.
    ~Etcd();
    Etcd(const Etcd&) = delete;
    Etcd& operator=(const Etcd&) = delete;

    // A lease of ttl seconds.
    void grant(long ttl, long timeout_ms, Granted done);
    // Renews once; ttl 0 in the answer means the lease is gone.
    void keepalive(long long lease, long timeout_ms, Granted done);
    void put(const std::string& key, const std::string& value, long long lease, long timeout_ms,
             Done done);
    // Every key that begins with prefix.
    void list(const std::string& prefix, long timeout_ms, Listed done);
    // Creates each key that does not exist yet, and learns who holds the
    // others, in few round trips: one transaction per 128 keys (or per
    // megabyte of them) that puts them all if none exists, and otherwise
    // reads them all; keys still absent after such a read go into the next
    // round. A transaction that etcd refuses for its size or its keys, or
    // whose answer is too large, is asked again in halves, down to single
    // keys, so that one key etcd cannot take costs no other key its answer.
    // All batches of a round are in flight at once; done is called once,
    // with every key decided or carrying an error.
    void create_absent(std::vector<EtcdCreate> keys, long timeout_ms, Created done);

    // Ends the lease and its keys now, waiting up to timeout_ms for the
    // answer: only for a daemon that stops, once its loop is over. True
    // when etcd said so.
    bool revoke_now(long long lease, long timeout_ms);

    // Requests started so far, for the benchmarks' count of round trips.
    unsigned long requests() const { return started_; }
    const EtcdSeen& seen() const;

    struct Request;
    struct Impl;

private:
    explicit Etcd(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    unsigned long started_ = 0;
    friend struct Impl;
};

// ---- answers ----
//
// The readers of each kind of answer, which the client applies to a body
// that came with status 200 (public for the fuzzer). Each returns what is
// wrong with the body, or "" when every field it uses is there with its
// type and in its range; a field left out has its zero value, as the
// gateway leaves out fields that hold one.

// The largest answer body taken. The daemon never lists runs, so no answer
// grows with the number of jobs: the largest it needs is a claim batch's
// read of 128 keys held by others, 91 KB with 255-byte job names and
// 64-byte node names (measured on etcd 3.4), and a member listing takes
// 310 bytes a node of such names. 4 MiB leaves 40 times the first, or
// 13,000 nodes; at 1,000,000 jobs due at once, 7,813 batches go out and at
// most 8 answers are read at a time from a member (one per connection):
// 0.7 MB of sound answers, 32 MiB at worst. The cost: an answer that large
// holds the loop for about 20 ms while it is parsed (sound ones, well
// under a millisecond).
constexpr size_t kEtcdMaxAnswer = 4 << 20;

std::string etcd_read_grant(const std::string& body, long long* lease, long* ttl);
// ttl 0: the lease is gone.
std::string etcd_read_keepalive(const std::string& body, long long lease, long* ttl);
std::string etcd_read_put(const std::string& body);
// Every key must begin with prefix, as the range asked for.
std::string etcd_read_range(const std::string& body, const std::string& prefix,
                            std::vector<EtcdKv>* kvs);
// A create-if-absent transaction over keys: *made when it put them all;
// otherwise (*held)[i] is the value of keys[i], or nothing when the key is
// absent. At least one is present, as one made the transaction fail.
std::string etcd_read_create(const std::string& body, const std::vector<std::string>& keys,
                             bool* made, std::vector<std::optional<std::string>>* held);
std::string etcd_read_token(const std::string& body, std::string* token);
// What an answer with another status says: etcd's message (cut to 256
// bytes), or the status.
std::string etcd_read_error(long status, const std::string& body);

#endif
