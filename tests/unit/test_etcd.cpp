// The etcd client against a real three-member cluster on loopback.
#include "etcd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "support/etcd_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// With no argument, or an empty list, the client gets the shared cluster's own endpoints, so a
// test names endpoints only to use others.
EtcdOptions options(std::vector<std::string> endpoints = {}) {
    EtcdOptions o;
    o.endpoints = endpoints.empty() ? EtcdEnvironment::cluster().endpoints() : endpoints;
    return o;
}

// A client on a loop of its own, with each call run to its answer.
class Client {
public:
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and a constructor
    // does not allow that.
    explicit Client(EtcdOptions o = options()) {
        std::string error;
        etcd = Etcd::create(loop.cx, std::move(o), &error);
        EXPECT_TRUE(etcd) << error;
    }

    // The callback writes into got and *lease by reference, so run() has to come between the
    // request and the return. The result is the error text, empty on success.
    std::string grant(long ttl, long long* lease) {
        std::string got;
        etcd->grant(ttl, 2000, [&](const std::string& e, long long id, long) {
            got = e;
            *lease = id;
            loop.done();
        });
        run();
        return got;
    }
    // Returns the renewed time to live in seconds. The start value -1 stands for no answer, which
    // keeps it apart from 0, the answer for a lease that does not exist.
    long keepalive(long long lease, std::string* error) {
        long ttl = -1;
        etcd->keepalive(lease, 2000, [&](const std::string& e, long long, long t) {
            *error = e;
            ttl = t;
            loop.done();
        });
        run();
        return ttl;
    }
    // Lease 0 ties the key to no lease, so it stays until it is deleted.
    std::string put(const std::string& key, const std::string& value, long long lease = 0,
                    long timeout_ms = 2000) {
        std::string got;
        etcd->put(key, value, lease, timeout_ms, [&](const std::string& e) {
            got = e;
            loop.done();
        });
        run();
        return got;
    }
    // An error fails the test here, as the map has no place for one. The map also makes
    // comparisons independent of the order of the reply.
    std::map<std::string, std::string> list(const std::string& prefix) {
        std::map<std::string, std::string> got;
        etcd->list(prefix, 2000, [&](const std::string& e, std::vector<EtcdKv>& kvs) {
            EXPECT_EQ(e, "");
            for (auto& kv : kvs)
                got[kv.key] = kv.value;
            loop.done();
        });
        run();
        return got;
    }
    std::vector<EtcdCreate> create(const std::vector<std::string>& keys, const std::string& value,
                                   long timeout_ms = 2000) {
        etcd->create_absent(batch(keys, value), timeout_ms, [&](std::vector<EtcdCreate>& k) {
            created = k;
            loop.done();
        });
        run();
        return created;
    }
    // Entries start as not created and with empty texts, so a created flag or an error seen
    // afterwards was set by the client.
    static std::vector<EtcdCreate> batch(const std::vector<std::string>& keys,
                                         const std::string& value) {
        std::vector<EtcdCreate> b;
        for (auto& k : keys)
            b.push_back({k, value, 0, false, "", ""});
        return b;
    }
    // The fatal assertion needs a void function and leaves only run(): after a timeout the test is
    // marked failed, but the calling helper still goes on to its return.
    void run() {
        loop.run();
        ASSERT_FALSE(loop.timed_out());
    }

    // Declared before etcd, so that the loop exists when the client is made on loop.cx and is
    // destroyed only after the client.
    TestLoop loop;
    std::unique_ptr<Etcd> etcd;
    std::vector<EtcdCreate> created;
};

// Numbers run from 0 to n - 1 without padding: 200 keys under "/claim/m/" end at "/claim/m/199".
std::vector<std::string> keys(const std::string& prefix, int n) {
    std::vector<std::string> k;
    for (int i = 0; i < n; ++i)
        k.push_back(prefix + std::to_string(i));
    return k;
}

TEST(EtcdClient, LeasedKeysLiveWhileRenewedAndListByPrefix) {
    Client c;
    long long lease = 0;
    ASSERT_EQ(c.grant(30, &lease), "");
    ASSERT_NE(lease, 0);
    std::string error;
    EXPECT_EQ(c.keepalive(lease, &error), 30);
    EXPECT_EQ(error, "");
    // Keys and values with bytes that JSON and base64 must carry unchanged.
    const std::string odd("v\0\xff\"\\\n", 6);
    ASSERT_EQ(c.put("/lease/a", odd, lease), "");
    ASSERT_EQ(c.put("/lease/b\xff", "2", lease), "");
    // Sorts after the keys that begin with "/lease/", as 'f' follows 'e', so a list that ran past
    // the end of its prefix would return it.
    ASSERT_EQ(c.put("/leasf", "outside", 0), "");
    const auto got = c.list("/lease/");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"/lease/a", odd}, {"/lease/b\xff", "2"}}));
    // A lease that does not exist renews to nothing.
    EXPECT_EQ(c.keepalive(lease + 12345, &error), 0);
}

TEST(EtcdClient, CreateAbsentTellsEachKeyItsHolderInFewRoundTrips) {
    Client c;
    // 300 free keys: three transactions, all created.
    const auto all = keys("/claim/a/", 300);
    // requests() is a running total, so the cost of one call is the difference around it.
    unsigned long before = c.etcd->requests();
    for (const auto& k : c.create(all, "n1")) {
        EXPECT_TRUE(k.created) << k.key << " " << k.error;
        EXPECT_EQ(k.error, "");
    }
    EXPECT_EQ(c.etcd->requests() - before, 3u);

    // The same keys from another holder: every one held by n1, one round.
    before = c.etcd->requests();
    for (const auto& k : c.create(all, "n2")) {
        EXPECT_FALSE(k.created) << k.key;
        EXPECT_EQ(k.holder, "n1") << k.key;
    }
    EXPECT_EQ(c.etcd->requests() - before, 3u);

    // Mixed: every third key taken first; the free ones go in a second round.
    std::vector<std::string> mixed = keys("/claim/m/", 200);
    // Takes indexes 0, 3, ... 198: 67 keys are held by "other" and 133 stay free.
    for (size_t i = 0; i < mixed.size(); i += 3)
        ASSERT_EQ(c.put(mixed[i], "other"), "");
    before = c.etcd->requests();
    const auto out = c.create(mixed, "n1");
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].created, i % 3 != 0) << out[i].key;
        // Results are matched to the keys by position: index 3 must report "other", index 4 the
        // caller's own value "n1".
        EXPECT_EQ(out[i].holder, i % 3 ? "n1" : "other") << out[i].key;
    }
    // Room for two rounds of two requests: one for the 200 keys, one for the 133 found free.
    EXPECT_LE(c.etcd->requests() - before, 4u);

    // The holder asking again is told that it holds the key, not that it
    // made it: a node that restarted must not run a claimed run again.
    for (const auto& k : c.create({all[0]}, "n1")) {
        EXPECT_FALSE(k.created);
        EXPECT_EQ(k.holder, "n1");
    }
}

TEST(EtcdClient, RacingClaimersMakeEachKeyExactlyOnce) {
    Client a, b;
    const auto race = keys("/claim/race/", 400);
    std::vector<EtcdCreate> got_a, got_b;
    // Counts the callbacks still to come. Whichever comes second ends the loop, so the order of
    // the two answers does not matter.
    int left = 2;
    // Both clients' requests run on a's loop, so they are in flight together.
    std::string error;
    // Declared after a, so it is destroyed while a's loop still exists.
    auto other = Etcd::create(a.loop.cx, options(), &error);
    ASSERT_TRUE(other) << error;
    a.etcd->create_absent(Client::batch(race, "A"), 3000, [&](std::vector<EtcdCreate>& k) {
        got_a = k;
        if (--left == 0) a.loop.done();
    });
    other->create_absent(Client::batch(race, "B"), 3000, [&](std::vector<EtcdCreate>& k) {
        got_b = k;
        if (--left == 0) a.loop.done();
    });
    a.run();
    ASSERT_EQ(got_a.size(), race.size());
    ASSERT_EQ(got_b.size(), race.size());
    const auto held = a.list("/claim/race/");
    for (size_t i = 0; i < race.size(); ++i) {
        // Unequal flags mean exactly one creator; both claiming the key, or neither, fails.
        EXPECT_NE(got_a[i].created, got_b[i].created) << race[i];
        const std::string winner = got_a[i].created ? "A" : "B";
        // An empty holder is accepted, but one that is given must name the winner.
        EXPECT_EQ(got_a[i].holder.empty() ? winner : got_a[i].holder, winner);
        EXPECT_EQ(got_b[i].holder.empty() ? winner : got_b[i].holder, winner);
        EXPECT_EQ(held.at(race[i]), winner);
    }
}

TEST(EtcdClient, RefusedEndpointsAreSkippedAndAllRefusedIsAnError) {
    std::vector<std::string> endpoints = {dead_endpoint()};
    for (auto& e : EtcdEnvironment::cluster().endpoints())
        endpoints.push_back(e);
    Client c(options(endpoints));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.put("/failover/" + std::to_string(i), "x"), "");

    Client dead(options({dead_endpoint(), dead_endpoint()}));
    const std::string error = dead.put("/failover/x", "x");
    EXPECT_NE(error.find("http://127.0.0.1:"), std::string::npos) << error;
    // create has no error of its own to return; a failure is reported in each key's entry.
    for (const auto& k : dead.create({"/failover/y"}, "x")) {
        EXPECT_FALSE(k.created);
        EXPECT_NE(k.error, "");
    }
}

TEST(EtcdClient, TlsWithAClientCertificate) {
    EtcdCluster& cluster = EtcdEnvironment::cluster();
    EtcdOptions o = options(cluster.tls_endpoints());
    o.ca_file = cluster.ca_file();
    o.cert_file = cluster.cert_file();
    o.key_file = cluster.key_file();
    // The client takes a copy of the options, so o can be changed for the next client without
    // touching this one.
    Client c(o);
    EXPECT_EQ(c.put("/tls/a", "1"), "");
    EXPECT_EQ(c.list("/tls/"), (std::map<std::string, std::string>{{"/tls/a", "1"}}));

    // Without the client's certificate, or without trust in the server's,
    // every member refuses.
    o.cert_file = o.key_file = "";
    Client anonymous(o);
    EXPECT_NE(anonymous.put("/tls/b", "1"), "");
    // Starting afresh also drops ca_file, so this client is not told of the cluster's authority.
    o = options(cluster.tls_endpoints());
    Client untrusting(o);
    EXPECT_NE(untrusting.put("/tls/b", "1"), "");
    // Read through the accepted client, to show that neither refused put left a key behind.
    EXPECT_EQ(c.list("/tls/").count("/tls/b"), 0u);
}

// etcdctl against the shared cluster, for settings the client does not make.
int etcdctl(const std::string& args) {
    const std::string cmd = "etcdctl --endpoints=" + EtcdEnvironment::cluster().endpoints()[0] +
                            " " + args + " >/dev/null 2>&1";
    return system(cmd.c_str());
}

TEST(EtcdClient, UserAndPasswordGetATokenAndAWrongPasswordIsAnError) {
    // The order matters: etcd enables authentication only once a root user with the root role
    // exists.
    ASSERT_EQ(etcdctl("user add root:corvane-pw"), 0);
    ASSERT_EQ(etcdctl("user grant-role root root"), 0);
    ASSERT_EQ(etcdctl("auth enable"), 0);
    // Runs on early returns too, since a cluster left with authentication on would refuse the
    // later tests. Disabling needs the password; after that the user can be deleted without one.
    struct Restore {
        ~Restore() {
            etcdctl("--user root:corvane-pw auth disable");
            etcdctl("user delete root");
        }
    } restore;

    EtcdOptions o = options();
    o.user = "root";
    o.password = "corvane-pw";
    Client c(o);
    EXPECT_EQ(c.put("/auth/a", "1"), "");
    EXPECT_EQ(c.list("/auth/"), (std::map<std::string, std::string>{{"/auth/a", "1"}}));
    for (const auto& k : c.create({"/auth/b"}, "n1"))
        EXPECT_TRUE(k.created) << k.error;

    Client anonymous;
    EXPECT_NE(anonymous.put("/auth/c", "1"), "");
    o.password = "wrong";
    Client wrong(o);
    const std::string error = wrong.put("/auth/c", "1");
    // rfind from position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("authentication failed: ", 0), 0u) << error;
}

// Last, as it takes the cluster's quorum away for a while.
TEST(EtcdClient, WithoutQuorumEveryRequestEndsWithinItsBound) {
    EtcdCluster& cluster = EtcdEnvironment::cluster();
    Client c;
    // One member down: the others still answer, through the endpoint list.
    cluster.stop(0);
    EXPECT_EQ(c.put("/quorum/one-down", "x", 0, 2000), "");
    // Two of three members are a majority, one is not: from here no write can be committed.
    cluster.stop(1);
    // Two bounds show that the time follows the argument: for 300 the call must take from 295 to
    // 2299 ms.
    for (long bound : {300L, 800L}) {
        const auto t0 = Clock::now();
        const auto out = c.create(keys("/quorum/k", 130), "n1", bound);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        for (const auto& k : out) {
            EXPECT_FALSE(k.created);
            EXPECT_NE(k.error, "") << k.key;
        }
        // The bound, give or take a scheduling delay; etcd would hold it ~7 s.
        EXPECT_GE(took, bound - 5);
        EXPECT_LT(took, bound + 2000);
    }
    ASSERT_TRUE(cluster.start(0));
    ASSERT_TRUE(cluster.start(1));
    // The longer limit leaves time for the returned members to elect a leader.
    EXPECT_EQ(c.put("/quorum/back", "x", 0, 5000), "");
}

}  // namespace

// A main of its own, because the environment has to be registered before the tests run. GoogleTest
// owns the object and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
    return RUN_ALL_TESTS();
}
