// The daemon's cluster logic: settings, the choice of node, and claims by
// several nodes against a real three-member etcd cluster on loopback.
#include "cluster.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "capture_log_stderr.h"
#include "gdisp.h"
#include "policy.h"
#include "support/etcd_env.h"

namespace {

constexpr long long kNsPerMs = 1000000;

EtcdOptions cluster_options() {
    EtcdOptions o;
    o.endpoints = EtcdEnvironment::cluster().endpoints();
    return o;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int read_settings(const std::string& text, ClusterSettings* s, std::string* error) {
    return cluster_settings_of(toml::parse(text), s, error);
}

TEST(ClusterSettings, DefaultsAndEveryValue) {
    ClusterSettings s;
    std::string error;
    EXPECT_EQ(read_settings("[schedule]\nx = \"* * * * * /bin/true\"\n", &s, &error), 0);

    ASSERT_EQ(read_settings("[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\n", &s, &error), 1)
        << error;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(s.endpoints, std::vector<std::string>{"http://127.0.0.1:1"});
    EXPECT_EQ(s.prefix, "/corvane/");
    EXPECT_EQ(s.node, host);
    EXPECT_FALSE(s.run_when_unreachable);
    EXPECT_EQ(s.failover_delay_ms, 1000);
    EXPECT_EQ(s.claim_timeout_ms, 500);

    ASSERT_EQ(read_settings("[cluster]\n"
                            "endpoints = [\"https://a:2379\", \"https://b:2379\"]\n"
                            "prefix = \"/jobs\"\nnode = \"n1\"\nca_file = \"/ca\"\n"
                            "cert_file = \"/c\"\nkey_file = \"/k\"\nuser = \"u\"\n"
                            "password = \"p\"\nwhen_unreachable = \"run\"\n"
                            "failover_delay = 3\nclaim_timeout = 250\n"
                            "tags = [\"eu-west\", \"db\", \"db\"]\n",
                            &s, &error),
              1)
        << error;
    EXPECT_EQ(s.endpoints.size(), 2u);
    EXPECT_EQ(s.prefix, "/jobs/");  // always a directory of its own
    EXPECT_EQ(s.node, "n1");
    EXPECT_EQ(s.ca_file + s.cert_file + s.key_file + s.user + s.password, "/ca/c/kup");
    EXPECT_TRUE(s.run_when_unreachable);
    EXPECT_EQ(s.failover_delay_ms, 3000);
    EXPECT_EQ(s.claim_timeout_ms, 250);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"db", "eu-west"}));  // sorted, each once

    ASSERT_EQ(read_settings("[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\n"
                            "failover_delay = \"1m30s\"\n",
                            &s, &error),
              1)
        << error;
    EXPECT_EQ(s.failover_delay_ms, 90000);
}

std::string many_tags(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? ", \"t" : "\"t") + std::to_string(i) + "\"";
    return out;
}

const std::string kBadTags =
    "cluster.tags must be an array of at most 32 tags, each 1 to 64 letters, digits, '.', '_' "
    "or '-'";

TEST(ClusterSettings, BadValuesAreRefusedWithTheKey) {
    ClusterSettings fine;
    std::string none;
    EXPECT_EQ(
        read_settings("[cluster]\nendpoints = [\"http://a\"]\ntags = [" + many_tags(32) + "]\n",
                      &fine, &none),
        1)
        << none;
    const std::string ep = "endpoints = [\"http://127.0.0.1:1\"]\n";
    const struct {
        std::string body, error;
    } cases[] = {
        {"", "cluster.endpoints must be an array of http:// or https:// URLs"},
        {"endpoints = []\n", "cluster.endpoints must be an array of http:// or https:// URLs"},
        {"endpoints = \"http://a\"\n",
         "cluster.endpoints must be an array of http:// or https:// URLs"},
        {"endpoints = [\"a:2379\"]\n",
         "cluster.endpoints must be an array of http:// or https:// URLs"},
        {"endpoints = [1]\n", "cluster.endpoints must be an array of http:// or https:// URLs"},
        {ep + "node = \"\"\n", "cluster.node must be a non-empty string"},
        {ep + "prefix = 5\n", "cluster.prefix must be a non-empty string"},
        {ep + "when_unreachable = \"retry\"\n",
         "cluster.when_unreachable must be \"skip\" or \"run\""},
        {ep + "failover_delay = -1\n",
         "cluster.failover_delay must be seconds, or a duration such as \"90s\", \"15m\", \"2h\" "
         "or \"1h30m\", from 0 to 3600 seconds"},
        {ep + "failover_delay = 1.5\n",
         "cluster.failover_delay must be seconds, or a duration such as \"90s\", \"15m\", \"2h\" "
         "or \"1h30m\", from 0 to 3600 seconds"},
        {ep + "failover_delay = \"2h\"\n",
         "cluster.failover_delay must be seconds, or a duration such as \"90s\", \"15m\", \"2h\" "
         "or \"1h30m\", from 0 to 3600 seconds"},
        {ep + "claim_timeout = 0\n", "cluster.claim_timeout must be an integer from 1 to 60000"},
        {ep + "password = \"p\"\n", "cluster.password is set without cluster.user"},
        {ep + "tags = \"db\"\n", kBadTags},
        {ep + "tags = [\"\"]\n", kBadTags},
        {ep + "tags = [\"a b\"]\n", kBadTags},
        {ep + "tags = [\"" + std::string(65, 'x') + "\"]\n", kBadTags},
        {ep + "tags = [1]\n", kBadTags},
        {ep + "tags = [" + many_tags(33) + "]\n", kBadTags},
    };
    for (const auto& c : cases) {
        ClusterSettings s;
        std::string error;
        EXPECT_EQ(read_settings("[cluster]\n" + c.body, &s, &error), -1) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
    }
    ClusterSettings s;
    std::string error;
    EXPECT_EQ(read_settings("cluster = 1\n", &s, &error), -1);
    EXPECT_EQ(error, "cluster must be a table");
}

TEST(ClusterPreferred, SpreadsJobsAndMovesOnlyTheLostMembersJobs) {
    const std::vector<std::string> three = {"a", "b", "c"}, two = {"a", "b"};
    std::map<std::string, int> share;
    for (int i = 0; i < 3000; ++i) {
        const std::string job = "job" + std::to_string(i);
        const std::string& p = cluster_preferred(job, three);
        ++share[p];
        if (p != "c") {
            EXPECT_EQ(cluster_preferred(job, two), p) << job;
        }
    }
    for (const auto& n : three) {
        EXPECT_GT(share[n], 800) << n;
        EXPECT_LT(share[n], 1200) << n;
    }
}

// A job's delay on a node: within its bound, the same for the same names,
// spread over the bound across a fleet.
TEST(SpreadDelay, WithinTheBoundAndSpreadOverIt) {
    EXPECT_EQ(spread_delay_s("n1", "backup", 0), 0u);
    for (const unsigned bound : {1u, 60u, 3600u}) {
        std::set<unsigned> seen;
        for (int i = 0; i < 500; ++i) {
            const std::string node = "host" + std::to_string(i);
            const unsigned d = spread_delay_s(node, "backup", bound);
            EXPECT_LE(d, bound);
            EXPECT_EQ(spread_delay_s(node, "backup", bound), d);
            seen.insert(d);
        }
        EXPECT_GT(seen.size(), std::min(bound, 250u)) << bound;
    }
    EXPECT_NE(spread_delay_s("n1", "a", 3600), spread_delay_s("n1", "b", 3600));
}

// Several nodes on one loop, each with its own client.
struct Nodes {
    explicit Nodes(const std::string& prefix, std::vector<std::string> names,
                   std::vector<std::string> endpoints = {}, bool run_when_unreachable = false,
                   std::vector<std::vector<std::string>> tags = {})
        : names(names) {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& n = names[i];
            ClusterSettings s;
            if (i < tags.size()) s.tags = tags[i];
            s.endpoints = endpoints.empty() ? EtcdEnvironment::cluster().endpoints() : endpoints;
            s.prefix = prefix;
            s.node = n;
            s.run_when_unreachable = run_when_unreachable;
            std::string error;
            nodes.push_back(Cluster::start(loop.cx, s, &error));
            EXPECT_TRUE(nodes.back()) << error;
        }
    }
    ~Nodes() {
        nodes.clear();
        GDisp_Free(checker);
    }
    // Runs the loop until pred holds, checking every 20 ms; false at the limit.
    bool run_until(std::function<bool()> pred, unsigned long limit_ms = 20000) {
        check = std::move(pred);
        GDisp_Timer(checker, 0, on_check, this);
        loop.run(limit_ms);
        GDisp_Cancel(checker);
        return !loop.timed_out();
    }
    bool all_see(size_t members) {
        return run_until([&] {
            for (auto& n : nodes)
                if (n->members().size() != members) return false;
            return true;
        });
    }
    static void on_check(void* arg) {
        Nodes* n = static_cast<Nodes*>(arg);
        if (n->check()) return n->loop.done();
        GDisp_Timer(n->checker, 20, on_check, n);
    }

    std::vector<std::string> names;
    TestLoop loop;
    std::vector<std::unique_ptr<Cluster>> nodes;
    std::function<bool()> check;
    GDisp* checker = GDisp_New(loop.cx);
};

// One node's claim of one run, and what the cluster decided.
struct Claim {
    size_t node;
    std::string job;
    long long asked_ns = 0, decided_ns = 0;
    int decisions = 0;
    bool run = false;
    ClaimResult how = ClaimResult::kCancelled;
    GDispCx* cx = nullptr;
};

void on_decided(void* arg, ClaimResult how) {
    Claim* c = static_cast<Claim*>(arg);
    ++c->decisions;
    c->how = how;
    c->run = how == ClaimResult::kClaimed || how == ClaimResult::kUnclaimed;
    c->decided_ns = GDispCx_Now(c->cx);
}

// Every node claims every job's run at instant; returns the claims once all
// are decided.
std::vector<std::unique_ptr<Claim>> claim_all(Nodes& n, const std::vector<std::string>& jobs,
                                              long long instant,
                                              const Placement& where = Placement()) {
    std::vector<std::unique_ptr<Claim>> claims;
    for (size_t i = 0; i < n.nodes.size(); ++i)
        for (const auto& job : jobs) {
            claims.push_back(std::make_unique<Claim>(Claim{i, job}));
            Claim* c = claims.back().get();
            c->cx = n.loop.cx;
            c->asked_ns = GDispCx_Now(n.loop.cx);
            n.nodes[i]->claim(job.c_str(), instant, on_decided, c, where);
        }
    EXPECT_TRUE(n.run_until([&] {
        for (auto& c : claims)
            if (!c->decisions) return false;
        return true;
    }));
    return claims;
}

std::vector<std::string> jobs(int n) {
    std::vector<std::string> j;
    for (int i = 0; i < n; ++i)
        j.push_back("job" + std::to_string(i));
    return j;
}

TEST(Cluster, EveryRunIsMadeOnceByItsPreferredNode) {
    CaptureStderr log;
    Nodes n("/t/spread/", {"a", "b", "c"});
    ASSERT_TRUE(n.all_see(3));
    const long long instant = 1900000000;
    const auto all = jobs(300);
    const auto claims = claim_all(n, all, instant);
    std::map<std::string, std::vector<size_t>> runners;
    for (const auto& c : claims) {
        EXPECT_EQ(c->decisions, 1);
        if (c->run) runners[c->job].push_back(c->node);
    }
    const std::string text = log.text();
    std::map<std::string, int> share;
    for (const auto& job : all) {
        ASSERT_EQ(runners[job].size(), 1u) << job;
        const std::string& winner = n.names[runners[job][0]];
        EXPECT_EQ(winner, cluster_preferred(job, {"a", "b", "c"})) << job;
        ++share[winner];
        const std::string taken =
            "run of " + job + " at " + std::to_string(instant) + " taken by " + winner + "\n";
        EXPECT_EQ(count_of(text, taken), 2u) << job;
    }
    EXPECT_EQ(share.size(), 3u);
    EXPECT_NE(text.find("cluster members: a, b, c\n"), std::string::npos) << text;
}

// A member that listed itself and died: its runs are made by the others,
// once each, not before the failover delay.
TEST(Cluster, ADeadMembersRunsAreTakenOverAfterTheDelay) {
    CaptureStderr log;
    // The ghost's key lives on its lease while the test runs, as a dead
    // node's does until its lease runs out.
    TestLoop setup;
    std::string error;
    auto etcd = Etcd::create(setup.cx, cluster_options(), &error);
    ASSERT_TRUE(etcd) << error;
    etcd->grant(60, 2000, [&](const std::string& e, long long lease, long) {
        EXPECT_EQ(e, "");
        etcd->put("/t/failover/nodes/ghost", "ghost", lease, 2000, [&](const std::string& e2) {
            EXPECT_EQ(e2, "");
            setup.done();
        });
    });
    setup.run();
    ASSERT_FALSE(setup.timed_out());

    Nodes n("/t/failover/", {"a", "b"});
    ASSERT_TRUE(n.all_see(3));
    const auto all = jobs(60);
    const auto claims = claim_all(n, all, 1900000060);
    std::map<std::string, int> runs;
    for (const auto& c : claims) {
        runs[c->job] += c->run;
        if (cluster_preferred(c->job, {"a", "b", "ghost"}) == "ghost") {
            EXPECT_GE(c->decided_ns - c->asked_ns, 1000 * kNsPerMs) << c->job;
        }
    }
    size_t ghosts = 0;
    for (const auto& job : all) {
        EXPECT_EQ(runs[job], 1) << job;
        ghosts += cluster_preferred(job, {"a", "b", "ghost"}) == "ghost";
    }
    EXPECT_GT(ghosts, 0u);
}

// etcd out of reach: the setting decides, and each run's record says why.
TEST(Cluster, UnreachableClaimsSkipOrRunAsSet) {
    for (bool run : {false, true}) {
        CaptureStderr log;
        const std::string dead = dead_endpoint();
        ASSERT_NE(dead, "");
        Nodes n("/t/away/", {"solo"}, {dead}, run);
        const auto claims = claim_all(n, {"j1", "j2"}, 1900000120);
        // Counted as the metrics show them.
        EXPECT_EQ(n.nodes[0]->claims()[int(run ? ClaimResult::kUnclaimed : ClaimResult::kFailed)],
                  2u);
        for (const auto& c : claims) {
            EXPECT_EQ(c->decisions, 1);
            EXPECT_EQ(c->run, run);
            EXPECT_EQ(c->how, run ? ClaimResult::kUnclaimed : ClaimResult::kFailed);
            const std::string head = "cannot claim run of " + c->job + " at 1900000120: " + dead;
            const std::string tail = run ? "; running without a claim\n" : "; skipped\n";
            const std::string text = log.text();
            const size_t at = text.find(head);
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.find(tail, at), std::string::npos) << text;
            EXPECT_NE(text.find(run ? "warning: cannot claim" : "err: cannot claim"),
                      std::string::npos);
        }
    }
}

// The winner writes how its run ended under the claim key; a node that
// did not win writes nothing.
TEST(Cluster, TheWinnerRecordsTheResult) {
    Nodes n("/t/result/", {"a", "b"});
    ASSERT_TRUE(n.all_see(2));
    const auto claims = claim_all(n, {"nightly"}, 1900000180);
    for (const auto& c : claims)
        n.nodes[c->node]->result("nightly", 1900000180, c->run ? 3 : 9, 1234);
    const std::string winner = cluster_preferred("nightly", {"a", "b"});

    std::string error;
    auto etcd = Etcd::create(n.loop.cx, cluster_options(), &error);
    ASSERT_TRUE(etcd) << error;
    std::string value;
    ASSERT_TRUE(n.run_until([&] {
        etcd->list("/t/result/runs/nightly/", 1000,
                   [&](const std::string&, std::vector<EtcdKv>& kvs) {
                       if (kvs.size() == 1) value = kvs[0].value;
                   });
        return value.find("duration_ms") != std::string::npos;
    }));
    EXPECT_EQ(value, "{\"duration_ms\":1234,\"node\":\"" + winner + "\",\"status\":3}");

    // A later claim of the same run names the node from the result.
    CaptureStderr log;
    Nodes late("/t/result/", {"c"});
    claim_all(late, {"nightly"}, 1900000180);
    EXPECT_NE(log.text().find("run of nightly at 1900000180 taken by " + winner + "\n"),
              std::string::npos)
        << log.text();
}

// A node that restarts, or whose clock was set back, meets its own claim
// of a run it made: the run is not made again.
TEST(Cluster, ARunClaimedBeforeARestartIsNotMadeAgain) {
    for (int life = 0; life < 2; ++life) {
        CaptureStderr log;
        Nodes n("/t/restart/", {"solo"});
        const auto claims = claim_all(n, {"backup"}, 1900000240);
        EXPECT_EQ(claims[0]->run, life == 0);
        EXPECT_EQ(claims[0]->how, life == 0 ? ClaimResult::kClaimed : ClaimResult::kTaken);
        EXPECT_EQ(n.nodes[0]->claims()[int(claims[0]->how)], 1u);
        EXPECT_EQ(
            log.text().find("run of backup at 1900000240 taken by solo\n") != std::string::npos,
            life == 1);
    }
}

// A daemon that stops with claims still open hears of each once, as not
// made, so that nothing waits on them forever.
TEST(Cluster, ClaimsOpenAtTheStopAreNotMade) {
    std::vector<std::unique_ptr<Claim>> claims;
    {
        Nodes n("/t/stop/", {"solo"});
        for (const char* job : {"a", "b", "c"}) {
            claims.push_back(std::make_unique<Claim>(Claim{0, job}));
            claims.back()->cx = n.loop.cx;
            n.nodes[0]->claim(job, 1900000300, on_decided, claims.back().get());
        }
        // One turn of the loop: the claims are sent, not yet answered.
        n.run_until([] { return true; });
    }
    for (const auto& c : claims) {
        EXPECT_EQ(c->decisions, 1) << c->job;
        EXPECT_FALSE(c->run) << c->job;
        EXPECT_EQ(c->how, ClaimResult::kCancelled) << c->job;
    }
}

// Members that come and go are listed as they change.
TEST(Cluster, MembershipChangesAreRecorded) {
    CaptureStderr log;
    Nodes n("/t/members/", {"a"});
    ASSERT_TRUE(
        n.run_until([&] { return log.text().find("cluster members: a\n") != std::string::npos; }));
    {
        Nodes more("/t/members/", {"b"});
        ASSERT_TRUE(more.run_until([&] { return more.nodes[0]->members().size() == 2; }));
        // a's own record too, at its next listing.
        ASSERT_TRUE(
            n.run_until([&] { return count_of(log.text(), "cluster members: a, b\n") == 2; }));
    }
    // b left as it stopped: its key is gone at once, and a sees it go.
    std::string error;
    auto etcd = Etcd::create(n.loop.cx, cluster_options(), &error);
    ASSERT_TRUE(etcd) << error;
    size_t listed = 99;
    etcd->list("/t/members/nodes/", 2000, [&](const std::string& e, std::vector<EtcdKv>& kvs) {
        EXPECT_EQ(e, "");
        listed = kvs.size();
        n.loop.done();
    });
    n.loop.run();
    EXPECT_EQ(listed, 1u);
    ASSERT_TRUE(n.run_until([&] { return count_of(log.text(), "cluster members: a\n") == 2; }))
        << log.text();
}

// Puts key = value on a lease of ttl seconds, as a member that is gone
// (or an older one) would have left it.
void put_leased(const std::string& key, const std::string& value, long ttl) {
    TestLoop setup;
    std::string error;
    auto etcd = Etcd::create(setup.cx, cluster_options(), &error);
    ASSERT_TRUE(etcd) << error;
    etcd->grant(ttl, 2000, [&](const std::string& e, long long lease, long) {
        EXPECT_EQ(e, "");
        etcd->put(key, value, lease, 2000, [&](const std::string& e2) {
            EXPECT_EQ(e2, "");
            setup.done();
        });
    });
    setup.run();
    ASSERT_FALSE(setup.timed_out());
}

// The keys under dir and their values, read in one range request.
std::map<std::string, std::string> read_dir(Nodes& n, const std::string& dir) {
    std::string error;
    auto etcd = Etcd::create(n.loop.cx, cluster_options(), &error);
    EXPECT_TRUE(etcd) << error;
    std::map<std::string, std::string> out;
    if (!etcd) return out;
    etcd->list(dir, 2000, [&](const std::string& e, std::vector<EtcdKv>& kvs) {
        EXPECT_EQ(e, "");
        for (const EtcdKv& kv : kvs)
            out[kv.key] = kv.value;
        n.loop.done();
    });
    n.loop.run();
    return out;
}

// A job for all: each member claims and makes its own run of each instant,
// under its own key, and records its result there; a member that left
// makes nothing and nobody makes its run.
TEST(Cluster, AJobForAllRunsOnceOnEachLiveMember) {
    Nodes n("/t/all/", {"a", "b", "c"});
    ASSERT_TRUE(n.all_see(3));
    Placement all;
    all.all = true;
    const long long instant = 1900000360;
    auto claims = claim_all(n, {"rotate"}, instant, all);
    for (const auto& c : claims) {
        EXPECT_TRUE(c->run) << n.names[c->node];
        n.nodes[c->node]->result("rotate", instant, int(c->node), 10);
    }
    const std::string dir = "/t/all/runs/rotate/" + std::to_string(instant) + "/";
    std::map<std::string, std::string> got;
    ASSERT_TRUE(n.run_until([&] {
        got = read_dir(n, dir);
        size_t done = 0;
        for (const auto& [key, value] : got)
            done += value.find("duration_ms") != std::string::npos;
        return done == 3;
    }));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[dir + n.names[i]], "{\"duration_ms\":10,\"node\":\"" + n.names[i] +
                                             "\",\"status\":" + std::to_string(i) + "}");

    // A second claim of the same instant (a restart) makes nothing again.
    claims = claim_all(n, {"rotate"}, instant, all);
    for (const auto& c : claims)
        EXPECT_FALSE(c->run) << n.names[c->node];

    n.nodes.pop_back();  // c stops, and leaves
    n.names.pop_back();
    ASSERT_TRUE(n.all_see(2));
    claims = claim_all(n, {"rotate"}, instant + 60, all);
    for (const auto& c : claims)
        EXPECT_TRUE(c->run) << n.names[c->node];
    got = read_dir(n, "/t/all/runs/rotate/" + std::to_string(instant + 60) + "/");
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.count("/t/all/runs/rotate/" + std::to_string(instant + 60) + "/c"), 0u);
}

// A job for tagged members runs on one of them, fails over among them
// only, and is made nowhere (said by every member) when none is live. An
// older member's plain value is a member without tags.
TEST(Cluster, TaggedJobsRunOnlyOnMembersWithTheTags) {
    CaptureStderr log;
    // The ghost carries db and is gone (its lease outlives the test): its
    // runs go to the other db member after the failover delay.
    put_leased("/t/tags/nodes/ghost", R"({"node":"ghost","tags":["db","eu"]})", 60);
    put_leased("/t/tags/nodes/old", "old", 60);
    Nodes n("/t/tags/", {"a", "b", "c"}, {}, false, {{"db"}, {}, {"eu", "db"}});
    ASSERT_TRUE(n.all_see(5));
    const std::vector<std::string> db = {"db"};
    Placement tagged;
    tagged.tags = &db;
    const auto all = jobs(60);
    const auto claims = claim_all(n, all, 1900000420, tagged);
    std::map<std::string, std::vector<std::string>> runners;
    size_t ghosts = 0;
    for (const auto& c : claims) {
        if (c->run) runners[c->job].push_back(n.names[c->node]);
        const bool ghost = cluster_preferred(c->job, {"a", "c", "ghost"}) == "ghost";
        if (c->run && ghost) {
            EXPECT_GE(c->decided_ns - c->asked_ns, 1000 * kNsPerMs) << c->job;
        }
        ghosts += ghost && c->node == 0;
    }
    EXPECT_GT(ghosts, 0u);
    for (const auto& job : all) {
        ASSERT_EQ(runners[job].size(), 1u) << job;
        const std::string preferred = cluster_preferred(job, {"a", "c", "ghost"});
        if (preferred != "ghost") {
            EXPECT_EQ(runners[job][0], preferred) << job;
        }
        EXPECT_NE(runners[job][0], "b") << job;
    }

    // A tag that no member carries: every member says so, none runs it.
    const std::vector<std::string> none = {"gpu"};
    Placement nowhere;
    nowhere.tags = &none;
    for (const auto& c : claim_all(n, {"train"}, 1900000480, nowhere))
        EXPECT_FALSE(c->run);
    EXPECT_EQ(
        count_of(log.text(),
                 "err: run of train at 1900000480 made nowhere: no live member has the tags gpu"),
        3u)
        << log.text();
    EXPECT_NE(log.text().find("cluster members: a (db), b, c (db, eu), ghost (db, eu), old\n"),
              std::string::npos)
        << log.text();
}

// A member that comes back with other tags is seen with them.
TEST(Cluster, AMemberThatRestartsWithOtherTagsIsSeenWithThem) {
    CaptureStderr log;
    Nodes watcher("/t/retag/", {"w"});
    ASSERT_TRUE(watcher.run_until(
        [&] { return log.text().find("cluster members: w\n") != std::string::npos; }));
    {
        Nodes a("/t/retag/", {"a"}, {}, false, {{"db"}});
        ASSERT_TRUE(a.all_see(2));  // a's own loop: it has joined
        ASSERT_TRUE(watcher.run_until([&] {
            const auto it = watcher.nodes[0]->member_tags().find("a");
            return it != watcher.nodes[0]->member_tags().end() &&
                   it->second == std::vector<std::string>{"db"};
        }));
    }
    Nodes a("/t/retag/", {"a"}, {}, false, {{"eu"}});
    ASSERT_TRUE(a.all_see(2));
    ASSERT_TRUE(watcher.run_until([&] {
        const auto it = watcher.nodes[0]->member_tags().find("a");
        return it != watcher.nodes[0]->member_tags().end() &&
               it->second == std::vector<std::string>{"eu"};
    }));
    EXPECT_NE(log.text().find("cluster members: a (eu), w\n"), std::string::npos) << log.text();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
    return RUN_ALL_TESTS();
}
