// The etcd client and the daemon's cluster on the real dispatcher, against
// a member that misbehaves on purpose: answers of the wrong shape, answers
// too large to hold, answers that drip, and transactions it refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "capture_log_stderr.h"
#include "cluster.h"
#include "etcd.h"
#include "support/claim_decision.h"
#include "support/etcd_env.h"
#include "support/fake_etcd.h"

namespace {

using fake_etcd::b64;
using fake_etcd::ok;

// A client of the fake member on a loop of its own, each call run to its
// answer.
struct Client {
    // With a user given, the client has to authenticate before its first request, and that is how
    // a put reaches the authenticate path. A failed create is recorded here with its reason, but
    // it does not end the constructor.
    explicit Client(const FakeEtcd& member, const std::string& user = "") {
        EtcdOptions o;
        o.endpoints = {member.url()};
        o.user = user;
        o.password = user.empty() ? "" : "pw";
        std::string error;
        etcd = Etcd::create(loop.cx, o, &error);
        EXPECT_TRUE(etcd) << error;
    }
    // A fatal assertion returns only from the function it stands in. After a timeout the calling
    // helper therefore goes on and returns its result as it then stands.
    void run() {
        loop.run();
        ASSERT_FALSE(loop.timed_out());
    }
    // The callback writes to a local by reference, which holds because run() keeps this frame
    // alive until done() ends the loop. The bound is a parameter so that the dripping test can set
    // a shorter one.
    std::string grant(long timeout_ms = 2000) {
        std::string got;
        etcd->grant(10, timeout_ms, [&](const std::string& e, long long, long) {
            got = e;
            loop.done();
        });
        run();
        return got;
    }
    std::string keepalive() {
        std::string got;
        // The answers in the tests depend on this lease number: a reply for lease 8 is refused as
        // not the one renewed, while one for 7587 passes that check and is judged by its TTL.
        etcd->keepalive(7587, 2000, [&](const std::string& e, long long, long) {
            got = e;
            loop.done();
        });
        run();
        return got;
    }
    std::string put() {
        std::string got;
        etcd->put("/p/k", "v", 0, 2000, [&](const std::string& e) {
            got = e;
            loop.done();
        });
        run();
        return got;
    }
    std::string list(size_t* count = nullptr) {
        std::string got;
        // The directory asked for sets the range that returned keys are checked against:
        // /p/nodes/a is inside it, /p/ and /p/nodez/a are not.
        etcd->list("/p/nodes/", 2000, [&](const std::string& e, std::vector<EtcdKv>& kvs) {
            got = e;
            if (count) *count = kvs.size();
            loop.done();
        });
        run();
        return got;
    }
    // Returns one outcome per key, which the tests compare by position with the keys they passed.
    // It is empty if no answer came, so callers check the size before they index it.
    std::vector<EtcdCreate> create(const std::vector<std::string>& keys) {
        std::vector<EtcdCreate> batch, out;
        for (const auto& k : keys)
            batch.push_back({k, "n1", 0, false, "", ""});
        etcd->create_absent(batch, 5000, [&](std::vector<EtcdCreate>& got) {
            out = got;
            loop.done();
        });
        run();
        return out;
    }

    // Declared before the client because members are destroyed in reverse order: the client must
    // go before the loop whose context it was created on.
    TestLoop loop;
    std::unique_ptr<Etcd> etcd;
};

// The request a test path stands for, made by the client: its error.
std::string ask(Client& c, const std::string& path) {
    if (path == "/v3/lease/grant") return c.grant();
    if (path == "/v3/lease/keepalive") return c.keepalive();
    // Authentication has no call of its own here. A put by a client with a user triggers it, and
    // its failure comes back as the error of the put.
    if (path == "/v3/kv/put" || path == "/v3/auth/authenticate") return c.put();
    if (path == "/v3/kv/range") return c.list();
    // The path left over is the transaction. A result that is not a single key left uncreated
    // becomes "created", which matches no expected error and so fails the comparison readably.
    const auto out = c.create({"/p/runs/a/1"});
    return out.size() == 1 && !out[0].created ? out[0].error : "created";
}

// The answer a sound member gives, but at path this one.
FakeEtcd::Handler but(const std::string& path, FakeReply reply) {
    // Path and reply are captured by value, since the handler is called for later requests, after
    // the arguments of this function are gone.
    return [path, reply](const FakeRequest& r) {
        return r.path == path ? reply : fake_etcd::sound(r);
    };
}

// The JSON gateway carries keys and values in base64. This is the key ask() tries to create, so a
// transaction answer that holds it passes the key check and is judged by what follows.
const std::string kKeyA = b64("/p/runs/a/1");
const std::string kNodeA = b64("/p/nodes/a");

// zeros(3) gives "0,0,0". The 200000 values used below take 399999 bytes, well under the 4 MiB
// cap, so it is the count of values that is refused and not the size.
std::string zeros(size_t n) {
    std::string list = "0";
    for (size_t i = 1; i < n; ++i)
        list += ",0";
    return list;
}

// "succeeded" is left out and so reads as false. The client then has to look at the key the
// transaction read, which is where these cases put the damage.
std::string range_of(const std::string& kvs) {
    return "{\"responses\":[{\"response_range\":{\"kvs\":[" + kvs + "]}}]}";
}

TEST(EtcdHostile, EveryMalformedAnswerFailsItsRequestWithARecord) {
    const struct {
        std::string path, body, what;
    } cases[] = {
        {"/v3/lease/grant", "[]", "not a JSON object"},
        {"/v3/lease/grant", "{\"ID\":\"7", "not a JSON object"},
        {"/v3/lease/grant", "{\"ID\":\"x7\",\"TTL\":\"10\"}", "ID is not an integer"},
        {"/v3/lease/grant", "{\"ID\":\"0\",\"TTL\":\"10\"}", "ID is out of range"},
        {"/v3/lease/grant", "{\"ID\":\"99999999999999999999\",\"TTL\":\"10\"}",
         "ID is out of range"},
        {"/v3/lease/grant", "{\"ID\":\"5\",\"TTL\":1.5}", "TTL is not an integer"},
        {"/v3/lease/grant", "{\"ID\":\"5\"}", "TTL is out of range"},
        {"/v3/lease/grant", "{\"ID\":\"5\",\"TTL\":\"1\\u00000\"}", "TTL is not an integer"},
        // Tiny values, far more than any answer holds.
        {"/v3/lease/grant", "{\"ID\":\"5\",\"TTL\":\"10\",\"x\":[" + zeros(200000) + "]}",
         "more than 131072 values"},
        {"/v3/lease/keepalive", "{\"result\":[]}", "result is not an object"},
        {"/v3/lease/keepalive", "{}", "result is missing"},
        {"/v3/lease/keepalive", "{\"result\":{\"ID\":\"8\",\"TTL\":\"10\"}}",
         "result.ID is not the lease renewed"},
        {"/v3/lease/keepalive", "{\"result\":{\"ID\":\"7587\",\"TTL\":{}}}",
         "result.TTL is not an integer"},
        {"/v3/kv/put", "\"done\"", "not a JSON object"},
        {"/v3/kv/range", "{\"kvs\":\"x\"}", "kvs is not an array"},
        {"/v3/kv/range", "{\"kvs\":[1]}", "kvs[0] is not an object"},
        {"/v3/kv/range", "{\"kvs\":[{\"value\":\"YQ==\"}]}", "kvs[0].key is missing"},
        // Shorter than the directory listed, or beside it.
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"" + b64("/p/") + "\"}]}",
         "kvs[0].key is outside the range asked for"},
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"" + b64("/p/nodez/a") + "\"}]}",
         "kvs[0].key is outside the range asked for"},
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"!!!!\"}]}", "kvs[0].key is not base64"},
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"L3Avbm9kZXMvYQ=\"}]}", "kvs[0].key is not base64"},
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"L3Av=bm9kZXMvYQ==\"}]}", "kvs[0].key is not base64"},
        {"/v3/kv/range",
         "{\"kvs\":[{\"key\":\"" + kNodeA + "\"},{\"key\":\"" + kNodeA + "\",\"value\":7}]}",
         "kvs[1].value is not a string"},
        {"/v3/kv/range", "{\"kvs\":[{\"key\":\"" + kNodeA + "\",\"lease\":\"-\"}]}",
         "kvs[0].lease is not an integer"},
        {"/v3/kv/txn", "{\"succeeded\":false,\"responses\":\"x\"}", "responses is not an array"},
        {"/v3/kv/txn", "{\"succeeded\":\"yes\"}", "succeeded is not a boolean"},
        {"/v3/kv/txn", "{\"responses\":[]}", "responses has 0 entries, not 1"},
        {"/v3/kv/txn", "{\"responses\":[7]}", "responses[0] is not an object"},
        {"/v3/kv/txn", "{\"responses\":[{\"response_put\":{}}]}",
         "responses[0].response_range is missing"},
        {"/v3/kv/txn", "{\"responses\":[{\"response_range\":{}}]}",
         "the transaction failed but read none of its keys"},
        {"/v3/kv/txn", range_of("{\"key\":\"" + b64("/p/runs/b/1") + "\",\"value\":\"bjI=\"}"),
         "responses[0].response_range.kvs[0].key is not the key asked for"},
        {"/v3/kv/txn", range_of("{\"key\":\"" + kKeyA + "\",\"value\":\"bj%=\"}"),
         "responses[0].response_range.kvs[0].value is not base64"},
        {"/v3/kv/txn",
         range_of("{\"key\":\"" + kKeyA + "\",\"value\":\"bjI=\"},{\"key\":\"" + kKeyA + "\"}"),
         "responses[0].response_range.kvs holds more than one key"},
        {"/v3/auth/authenticate", "{\"token\":5}", "token is not a string"},
        {"/v3/auth/authenticate", "{}", "token is missing"},
        {"/v3/auth/authenticate", "{\"token\":\"t\\r\\nX-Forged: 1\"}",
         "token holds a control character"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the record of an earlier case cannot satisfy the
        // search below.
        CaptureStderr log;
        FakeEtcd member(but(c.path, ok(c.body)));
        // Only this path gets a user. With one, the other cases would have to pass authentication
        // before they reached the request under test.
        const bool auth = c.path == "/v3/auth/authenticate";
        Client client(member, auth ? "root" : "");
        const std::string bad = member.url() + ": bad answer: " + c.what;
        EXPECT_EQ(ask(client, c.path), (auth ? "authentication failed: " : "") + bad) << c.body;
        // The log holds the client's own message, without the "authentication failed: " that the
        // caller's error gets in front. The newline in the search pins the end of the record, so a
        // longer message does not match.
        EXPECT_NE(log.text().find("err: etcd at " + bad + "\n"), std::string::npos)
            << c.body << "\n"
            << log.text();
    }
}

// What an answer's own sound shape allows: fields left out have their zero
// value, as the gateway leaves them out.
TEST(EtcdHostile, SoundAnswersOfEveryShapeAreTaken) {
    FakeEtcd member([](const FakeRequest& r) {
        if (r.path == "/v3/kv/range") return ok("{\"kvs\":[{\"key\":\"" + kNodeA + "\"}]}");
        // A renewal may leave out its TTL, while a grant without one is refused as out of range in
        // the table above.
        if (r.path == "/v3/lease/keepalive") return ok("{\"result\":{\"ID\":\"7587\"}}");
        return fake_etcd::sound(r);
    });
    Client c(member);
    size_t listed = 0;
    EXPECT_EQ(c.list(&listed), "");
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(c.keepalive(), "");
    EXPECT_EQ(c.grant(), "");
    EXPECT_EQ(c.put(), "");
    const auto made = c.create({"/p/runs/a/1", "/p/runs/b/1"});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].created && made[1].created);
}

long long peak_rss_kb() {
    // On Linux ru_maxrss is in kilobytes and is a high-water mark that never falls, so the
    // difference of two readings is the growth of the peak between them.
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// An answer of 64 MiB is read no further than the cap, and never held.
TEST(EtcdHostile, AnAnswerLargerThanTheCapIsCutOff) {
    CaptureStderr log;
    // 768 bytes become 1024 characters of base64, which makes the entry 1062 bytes long and
    // repeats it 63191 times. The last entry has no trailing comma and closes the array, so the
    // answer is well formed and only its size can be refused.
    const std::string kv =
        "{\"key\":\"" + kNodeA + "\",\"value\":\"" + b64(std::string(768, 'v')) + "\"},";
    FakeReply huge{200, "{\"kvs\":[", kv, (64 << 20) / kv.size(), "{\"key\":\"" + kNodeA + "\"}]}"};
    FakeEtcd member(but("/v3/kv/range", huge));
    Client c(member);
    // Read once the reply is built and the member is up, so that their memory is not charged to
    // the client.
    const long long before = peak_rss_kb();
    const std::string bad = member.url() + ": bad answer: larger than 4 MiB";
    EXPECT_EQ(c.list(), bad);
    // The member can write past the 4 MiB cap into socket buffers before it notices the close, so
    // the limit is half of the answer and not the cap itself.
    EXPECT_LT(member.written(), size_t(32) << 20);
    EXPECT_LT(peak_rss_kb() - before, 32 * 1024);
    EXPECT_NE(log.text().find("err: etcd at " + bad + "\n"), std::string::npos) << log.text();
}

// A member that sends its answer a byte at a time holds the request no
// longer than its bound, and the loop runs on meanwhile.
TEST(EtcdHostile, ADrippingAnswerEndsAtTheRequestsBound) {
    // The content is that of a sound grant and only its pace is wrong. At 20 ms a byte, about 15
    // bytes go out within the 300 ms allowed.
    FakeReply drip = fake_etcd::granted();
    drip.drip_ms = 20;
    FakeEtcd member(but("/v3/lease/grant", drip));
    Client c(member);
    struct Ticks {
        GDisp* timer;
        int n = 0;
        static void on(void* arg) {
            Ticks* t = static_cast<Ticks*>(arg);
            ++t->n;
            // A timer fires once for each arming, so the callback arms it again to keep ticking.
            GDisp_Timer(t->timer, 10, on, t);
        }
    } ticks{GDisp_New(c.loop.cx)};
    // Armed on the client's own loop before the request starts, so the ticks show whether that
    // loop still turns while the answer drips in.
    GDisp_Timer(ticks.timer, 10, Ticks::on, &ticks);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.grant(300), member.url() + ": no answer within 300 ms");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // The lower limit leaves 5 ms for rounding, the upper one two seconds for a slow machine.
    EXPECT_GE(took, 295);
    EXPECT_LT(took, 2300);
    // About 30 ticks fit into 300 ms. A loop blocked on the read would give next to none.
    EXPECT_GE(ticks.n, 10);
    GDisp_Free(ticks.timer);
}

// Counts the keys of a transaction by the comparisons in its raw JSON, taking one quoted "target"
// for each key.
size_t keys_in(const FakeRequest& r) {
    size_t n = 0;
    for (size_t at = r.body.find("\"target\""); at != std::string::npos;
         at = r.body.find("\"target\"", at + 1))
        ++n;
    return n;
}

// A transaction the member refuses for its size or its keys is asked
// again in halves, down to single keys: only a key that fails alone fails.
TEST(EtcdHostile, RefusedBatchesAreAskedAgainInSmallerOnes) {
    const std::string bad_key = b64("/p/runs/bad/1");
    const struct {
        const char* member;
        std::function<FakeReply(const FakeRequest&)> txn;
        bool bad_fails;
        // An upper limit on the requests the member may see. It catches a client that goes
        // straight to single keys, which would take 128 requests or more.
        size_t most_requests;
    } cases[] = {
        {"set to 8 operations a transaction",
         [](const FakeRequest& r) {
             // Batches of 128, 64, 32 and 16 keys are refused and those of 8 pass: 1 + 2 + 4 + 8 +
             // 16 = 31 requests at most.
             return keys_in(r) > 8
                        ? fake_etcd::refused(400, "etcdserver: too many operations in txn request")
                        : fake_etcd::txn_made();
         },
         false, 1 + 2 + 4 + 8 + 16},
        {"refusing one key",
         [bad_key](const FakeRequest& r) {
             // Only the half with the bad key is refused and split again. From 128 keys down to
             // one takes seven halvings of two requests each, so 1 + 2 * 7 = 15.
             return r.body.find(bad_key) != std::string::npos
                        ? fake_etcd::refused(400, "etcdserver: request is too large")
                        : fake_etcd::txn_made();
         },
         true, 1 + 2 * 7},
        {"whose answers to more than 4 keys are larger than the cap",
         [](const FakeRequest& r) {
             // The status is 200 and the padding is 5 MiB of blanks, which JSON permits, so
             // nothing but the 4 MiB cap stops the answer. Batches of 8 still exceed it and those
             // of 4 pass, which adds a sixth level of 32 requests.
             return keys_in(r) > 4 ? FakeReply{200, "{\"succeeded\":true", " ", 5 << 20, "}"}
                                   : fake_etcd::txn_made();
         },
         false, 1 + 2 + 4 + 8 + 16 + 32},
    };
    for (const auto& c : cases) {
        CaptureStderr log;
        FakeEtcd member([&](const FakeRequest& r) {
            return r.path == "/v3/kv/txn" ? c.txn(r) : fake_etcd::sound(r);
        });
        Client client(member);
        std::vector<std::string> keys;
        // Key 77 has the special name in every case, but only the second member objects to it.
        // With the others it must be created like the rest.
        for (int i = 0; i < 128; ++i)
            keys.push_back(i == 77 ? "/p/runs/bad/1" : "/p/runs/j" + std::to_string(i) + "/1");
        const auto out = client.create(keys);
        ASSERT_EQ(out.size(), keys.size()) << c.member;
        for (size_t i = 0; i < out.size(); ++i) {
            const bool fails = i == 77 && c.bad_fails;
            EXPECT_EQ(out[i].created, !fails) << c.member << " " << out[i].key;
            EXPECT_EQ(out[i].error,
                      fails ? member.url() + ": etcdserver: request is too large" : "")
                << c.member << " " << out[i].key;
        }
        // This counts requests on every path, not transactions alone, so extra traffic would also
        // break the limit.
        EXPECT_LE(member.requests().size(), c.most_requests) << c.member;
    }
}

// ---- the daemon's cluster ----

struct Node {
    Node(const FakeEtcd& member, bool run_when_unreachable = false) {
        ClusterSettings s;
        s.endpoints = {member.url()};
        // Members are listed under this prefix, at /t/nodes/, which the fake listings below must
        // match.
        s.prefix = "/t/";
        s.node = "solo";
        s.run_when_unreachable = run_when_unreachable;
        std::string error;
        cluster = Cluster::start(loop.cx, s, &error);
        EXPECT_TRUE(cluster) << error;
    }
    // The cluster and the timer both belong to the loop's context. This body runs before the
    // members are destroyed, so both are gone while the context still exists.
    ~Node() {
        cluster.reset();
        GDisp_Free(checker);
    }
    // Runs the loop until pred holds, looking every 10 ms.
    bool run_until(std::function<bool()> pred) {
        // Kept in the object because the timer callback receives nothing but the Node pointer.
        check = std::move(pred);
        // The first look comes with no delay, so a condition that already holds ends the loop at
        // once.
        GDisp_Timer(checker, 0, on_check, this);
        loop.run();
        // After a timeout a look is still pending. Left armed, it could fire in a later run of the
        // loop and call a predicate whose captured locals are gone.
        GDisp_Cancel(checker);
        return !loop.timed_out();
    }
    static void on_check(void* arg) {
        Node* n = static_cast<Node*>(arg);
        if (n->check()) return n->loop.done();
        GDisp_Timer(n->checker, 10, on_check, n);
    }

    TestLoop loop;
    std::unique_ptr<Cluster> cluster;
    std::function<bool()> check;
    // Members are initialised in the order they are declared, so this has to stand after the loop
    // whose context it uses.
    GDisp* checker = GDisp_New(loop.cx);
};

// A claim whose answer is broken is a claim etcd did not decide: the
// setting says whether the run is made, and the daemon lives on.
TEST(ClusterHostile, ABrokenClaimAnswerIsTreatedAsUnreachable) {
    for (bool run : {false, true}) {
        CaptureStderr log;
        FakeEtcd member(but("/v3/kv/txn", ok("{\"succeeded\":false,\"responses\":\"x\"}")));
        Node n(member, run);
        Decision d;
        n.cluster->claim("j1", 1900000000, Decision::on, &d);
        // Waits for the first decision. The count checked next shows that the callback was not
        // called twice by then.
        ASSERT_TRUE(n.run_until([&] { return d.n > 0; }));
        EXPECT_EQ(d.n, 1);
        EXPECT_EQ(d.run, run);
        const std::string bad = member.url() + ": bad answer: responses is not an array";
        const std::string text = log.text();
        // Two records are expected: the client's, about the answer, and the daemon's, which gives
        // the same reason and says what became of the run.
        EXPECT_NE(text.find("err: etcd at " + bad + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("cannot claim run of j1 at 1900000000: " + bad +
                            (run ? "; running without a claim\n" : "; skipped\n")),
                  std::string::npos)
            << text;
    }
}

// A broken member listing, whole or in part, leaves the members as they
// were, with a record; once the member answers soundly again, the list
// follows it.
TEST(ClusterHostile, ABrokenMemberListingKeepsTheLastList) {
    const struct {
        std::string kvs, what;
    } cases[] = {
        {"{\"key\":\"" + b64("/t/") + "\"}", "kvs[0].key is outside the range asked for"},
        {"{\"key\":\"" + b64("/t/nodes/peer") + "\"},{\"key\":\"L3Qvbm9kZX%vYQ==\"}",
         "kvs[1].key is not base64"},
    };
    for (const auto& c : cases) {
        CaptureStderr log;
        // Atomic because the test changes it while the member may be answering a request.
        std::atomic<int> phase{0};  // sound, broken, sound again
        FakeEtcd member([&](const FakeRequest& r) {
            if (r.path != "/v3/kv/range") return fake_etcd::sound(r);
            if (phase == 0) return fake_etcd::listing({{"/t/nodes/peer", "peer"}});
            if (phase == 1) return ok("{\"kvs\":[" + c.kvs + "]}");
            // A key that names no member is no member.
            return fake_etcd::listing({{"/t/nodes/other", "other"}, {"/t/nodes/", ""}});
        });
        Node n(member);
        // The fake listing never holds solo: the node adds itself. The comparison is exact, so the
        // order of the names counts too.
        const std::vector<std::string> listed = {"peer", "solo"}, relisted = {"other", "solo"};
        // The sound list must be in place before the member turns bad, or there would be no last
        // list to keep.
        ASSERT_TRUE(n.run_until([&] { return n.cluster->members() == listed; }));
        phase = 1;
        const std::string bad = "err: etcd at " + member.url() + ": bad answer: " + c.what + "\n";
        // The record proves that a broken listing has arrived. Without this wait the next check
        // could pass before the client had seen one.
        ASSERT_TRUE(n.run_until([&] { return log.text().find(bad) != std::string::npos; }))
            << log.text();
        EXPECT_EQ(n.cluster->members(), listed);
        phase = 2;
        // The new list replaces the old one: peer is gone, and the key that ends at the directory,
        // with no name after it, adds nobody.
        ASSERT_TRUE(n.run_until([&] { return n.cluster->members() == relisted; }));
    }
}

}  // namespace
