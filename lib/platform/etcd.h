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
#ifndef CORVANE_ETCD_H
#define CORVANE_ETCD_H

#include <functional>
#include <memory>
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
    // others, in few round trips: one transaction per 128 keys that puts
    // them all if none exists, and otherwise reads them all; keys still
    // absent after such a read go into the next round. All batches are in
    // flight at once; done is called once, with every key decided or
    // carrying an error.
    void create_absent(std::vector<EtcdCreate> keys, long timeout_ms, Created done);

    // Ends the lease and its keys now, waiting up to timeout_ms for the
    // answer: only for a daemon that stops, once its loop is over. True
    // when etcd said so.
    bool revoke_now(long long lease, long timeout_ms);

    // Requests started so far, for the benchmarks' count of round trips.
    unsigned long requests() const { return started; }

    struct Request;
    struct Impl;

private:
    explicit Etcd(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
    unsigned long started = 0;
    friend struct Impl;
};

#endif
