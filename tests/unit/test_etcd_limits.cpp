// Claim batches at etcd's limits, against a real three-member cluster on
// loopback: transactions larger than a request may be, keys a transaction
// may not hold, a job name too long for any request; and a broken member
// beside sound ones.
#include <gtest/gtest.h>

#include "capture_log_stderr.h"
#include "cluster.h"
#include "etcd.h"
#include "support/claim_decision.h"
#include "support/etcd_env.h"
#include "support/fake_etcd.h"

namespace {

std::vector<EtcdCreate> create(
    const std::vector<std::string>& keys, const std::string& value,
    const std::vector<std::string>& endpoints = EtcdEnvironment::cluster().endpoints()) {
    TestLoop loop;
    std::string error;
    EtcdOptions o;
    o.endpoints = endpoints;
    auto etcd = Etcd::create(loop.cx, o, &error);
    EXPECT_TRUE(etcd) << error;
    std::vector<EtcdCreate> batch, out;
    for (const auto& k : keys)
        batch.push_back({k, value, 0, false, "", ""});
    etcd->create_absent(batch, 10000, [&](std::vector<EtcdCreate>& got) {
        out = got;
        loop.done();
    });
    loop.run();
    EXPECT_FALSE(loop.timed_out());
    return out;
}

// 128 keys of 12 KiB: one transaction of them would be 4.6 MB, three times
// what etcd takes.
TEST(EtcdLimits, ClaimBatchesAreSplitByBytes) {
    std::vector<std::string> keys;
    for (int i = 0; i < 128; ++i)
        keys.push_back("/limits/bytes/" + std::string(12 << 10, 'k') + std::to_string(i));
    for (const char* holder : {"n1", "n2"}) {
        const auto out = create(keys, holder);
        ASSERT_EQ(out.size(), keys.size());
        for (const auto& k : out) {
            EXPECT_EQ(k.error, "") << holder;
            EXPECT_EQ(k.created, holder == std::string("n1"));
            EXPECT_EQ(k.holder, "n1");
        }
    }
}

// A key twice in one batch makes etcd refuse the transaction: it is asked
// again in halves until the two go apart, and every key is decided.
TEST(EtcdLimits, ARefusedBatchIsAskedAgainDownToSingleKeys) {
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i)
        keys.push_back("/limits/dup/" + std::to_string(i == 50 ? 10 : i));
    const auto out = create(keys, "n1");
    ASSERT_EQ(out.size(), keys.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].error, "") << out[i].key;
        EXPECT_EQ(out[i].holder, "n1") << out[i].key;
        if (i != 10 && i != 50) {
            EXPECT_TRUE(out[i].created) << out[i].key;
        }
    }
    EXPECT_NE(out[10].created, out[50].created);
}

// A member that answers garbage is left for the next, as one that drops
// the connection is.
TEST(EtcdLimits, ABrokenMemberIsLeftForASoundOne) {
    CaptureStderr log;
    FakeEtcd broken([](const FakeRequest&) { return fake_etcd::ok("{\"responses\":7}"); });
    std::vector<std::string> endpoints = {broken.url()};
    for (const auto& e : EtcdEnvironment::cluster().endpoints())
        endpoints.push_back(e);
    const auto out = create({"/limits/broken/a", "/limits/broken/b"}, "n1", endpoints);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& k : out) {
        EXPECT_TRUE(k.created) << k.error;
    }
    EXPECT_NE(log.text().find("err: etcd at " + broken.url() +
                              ": bad answer: responses is not an array\n"),
              std::string::npos)
        << log.text();
}

// A job name of 600 KB makes a request etcd refuses whatever it holds: that
// run alone is not claimed, and the jobs due with it run as ever.
TEST(ClusterLimits, ALongJobNameCostsNoOtherJobItsRun) {
    CaptureStderr log;
    TestLoop loop;
    ClusterSettings s;
    s.endpoints = EtcdEnvironment::cluster().endpoints();
    s.prefix = "/limits/cluster/";
    s.node = "solo";
    s.claim_timeout_ms = 5000;
    std::string error;
    auto cluster = Cluster::start(loop.cx, s, &error);
    ASSERT_TRUE(cluster) << error;
    const std::string long_name(600 << 10, 'x');
    const std::vector<std::string> jobs = {"ordinary", long_name, "nightly"};
    Decision d[3];
    for (size_t i = 0; i < jobs.size(); ++i)
        cluster->claim(jobs[i].c_str(), 1900000000, Decision::on, &d[i]);
    struct Watch {
        GDisp* timer;
        Decision* d;
        TestLoop* loop;
        static void on(void* arg) {
            Watch* w = static_cast<Watch*>(arg);
            if (w->d[0].n && w->d[1].n && w->d[2].n) return w->loop->done();
            GDisp_Timer(w->timer, 10, on, w);
        }
    } watch{GDisp_New(loop.cx), d, &loop};
    GDisp_Timer(watch.timer, 0, Watch::on, &watch);
    loop.run();
    GDisp_Free(watch.timer);
    ASSERT_FALSE(loop.timed_out());
    EXPECT_TRUE(d[0].run);
    EXPECT_FALSE(d[1].run);
    EXPECT_TRUE(d[2].run);
    for (const Decision& one : d)
        EXPECT_EQ(one.n, 1);
    // The record is cut, as the log cuts any record too long for a line.
    EXPECT_NE(log.text().find("err: cannot claim run of xxxxxxxx"), std::string::npos);
    cluster.reset();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
    return RUN_ALL_TESTS();
}
