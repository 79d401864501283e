// Three real daemons on one schedule against a real three-member etcd
// cluster on loopback, over real minute boundaries. Each case has a cluster
// of its own (the cases run side by side, and some stop members). Every
// job appends "NAME INSTANT NODE" to one file; INSTANT is its start rounded
// to the minute, which is the run's scheduled instant even for a daemon
// whose clock runs seconds ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "daemon_harness.h"
#include "support/etcd_env.h"

namespace {

constexpr int kNodes = 3;

struct Node {
    std::unique_ptr<TempDir> dir;
    std::string config, log;
    std::unique_ptr<Process> proc;
};

class Rig {
public:
    explicit Rig(const std::string& when_unreachable = "skip", int jobs = 6) : job_count(jobs) {
        for (int i = 0; i < kNodes; ++i) {
            nodes[i].dir = std::make_unique<TempDir>();
            nodes[i].config = *nodes[i].dir / "corvane.toml";
            nodes[i].log = *nodes[i].dir / "corvane.log";
            write_file(nodes[i].config, config(i, when_unreachable));
        }
    }

    static std::string name(int i) { return "n" + std::to_string(i + 1); }

    std::string config(int i, const std::string& when_unreachable) const {
        std::string endpoints;
        for (const auto& e : EtcdEnvironment::cluster().endpoints())
            endpoints += (endpoints.empty() ? "\"" : ", \"") + e + "\"";
        std::string text = "[log]\nlevel = " + std::to_string(job_count > 10 ? 5 : 7) +
                           "\n[cluster]\nendpoints = [" + endpoints + "]\nnode = \"" + name(i) +
                           "\"\nwhen_unreachable = \"" + when_unreachable +
                           // Exactly once is what is judged, not speed: a loaded
                           // machine's etcd may take more than the default 500 ms.
                           "\"\nclaim_timeout = 5000\n[schedule]\n";
        for (int j = 0; j < job_count; ++j) {
            const std::string job = "job" + std::to_string(j);
            text += entry(job, "* * * * * /bin/sh -c 'echo " + job +
                                   " $(( ($(date +%s) + 30) / 60 * 60 )) " + name(i) + " >> " +
                                   out.path() + "/runs'");
        }
        return text;
    }

    void start(int i, const std::string& binary = CORVANE_BIN) {
        Launch how;
        how.dir = nodes[i].dir->path();
        how.out = *nodes[i].dir / "stdout.log";
        how.err = nodes[i].log;
        how.env = {"RUNTIME_DIRECTORY=" + nodes[i].dir->path(),
                   "STATE_DIRECTORY=" + nodes[i].dir->path() + "/state"};
        nodes[i].proc = std::make_unique<Process>(
            std::vector<std::string>{binary, "--config", nodes[i].config}, how);
    }
    void start_all() {
        for (int i = 0; i < kNodes; ++i)
            start(i);
    }
    void kill9(int i) {
        nodes[i].proc->send(SIGKILL);
        EXPECT_EQ(nodes[i].proc->wait_exit(), 128 + SIGKILL);
    }
    std::string log(int i) const { return read_file(nodes[i].log); }

    // Until every running daemon lists all three members.
    bool wait_members() {
        const Ns deadline = wall_ns() + 30 * kSecond;
        for (int i = 0; i < kNodes; ++i)
            if (wait_text(nodes[i].log, "cluster members: n1, n2, n3\n", 0, deadline) == npos)
                return false;
        return true;
    }

    // (job, instant) -> the nodes that ran it.
    std::map<std::pair<std::string, Ns>, std::vector<std::string>> runs() const {
        std::map<std::pair<std::string, Ns>, std::vector<std::string>> got;
        std::istringstream lines(read_file(out.path() + "/runs"));
        std::string job, node;
        Ns instant;
        while (lines >> job >> instant >> node)
            got[{job, instant}].push_back(node);
        return got;
    }

    // Waits until every job's run at the boundary is written (or the limit).
    void wait_boundary(Ns boundary, Ns limit = 10 * kSecond) {
        sleep_until(boundary);
        wait_until(
            [&] {
                size_t done = 0;
                const auto got = runs();
                for (int j = 0; j < job_count; ++j)
                    done += got.count({"job" + std::to_string(j), boundary / kSecond});
                return done == size_t(job_count);
            },
            boundary + limit - wall_ns());
    }

    // Each job ran exactly once at each boundary; the nodes that ran them.
    std::set<std::string> expect_once(const std::vector<Ns>& boundaries) const {
        std::set<std::string> runners;
        const auto got = runs();
        for (Ns b : boundaries)
            for (int j = 0; j < job_count; ++j) {
                const auto it = got.find({"job" + std::to_string(j), b / kSecond});
                if (it == got.end()) {
                    ADD_FAILURE() << "job" << j << " did not run at " << b / kSecond;
                    continue;
                }
                EXPECT_EQ(it->second.size(), 1u) << "job" << j << " at " << b / kSecond;
                runners.insert(it->second.begin(), it->second.end());
            }
        return runners;
    }

    void dump_logs_on_failure() const {
        if (!::testing::Test::HasFailure()) return;
        for (int i = 0; i < kNodes; ++i)
            printf("---- %s ----\n%s", name(i).c_str(), log(i).c_str());
        printf("---- runs ----\n%s", read_file(out.path() + "/runs").c_str());
    }

    const int job_count;
    TempDir out;
    Node nodes[kNodes];
};

// The first boundary at least two seconds away.
Ns first_boundary() { return next_minute(wall_ns() + 2 * kSecond); }

// Five boundaries: every run once, spread over the nodes; then one daemon
// killed: from the next boundary its runs are made by the others.
TEST(ClusterE2E, ExactlyOnceSpreadAndTakenOverAfterKill) {
    Rig rig;
    rig.start_all();
    ASSERT_TRUE(rig.wait_members());
    const Ns b0 = first_boundary();
    std::vector<Ns> before, after;
    for (int k = 0; k < 2; ++k) {
        before.push_back(b0 + k * kMinute);
        rig.wait_boundary(before.back());
    }
    EXPECT_EQ(rig.expect_once(before).size(), 3u) << "runs spread over all three nodes";
    // Killed just before a boundary, n3 is still listed at it: its runs
    // there are made by the others after the failover delay.
    sleep_until(b0 + 2 * kMinute - 3 * kSecond);
    rig.kill9(2);
    for (int k = 2; k < 5; ++k) {
        after.push_back(b0 + k * kMinute);
        rig.wait_boundary(after.back());
    }
    const auto runners = rig.expect_once(after);
    EXPECT_EQ(runners.count("n3"), 0u);
    rig.dump_logs_on_failure();
}

// Both daemons with the job down over its instant, then back one after
// the other: the first makes the missed run up, the second finds it taken.
TEST(ClusterE2E, ARunMissedByEveryHostIsMadeUpOnce) {
    Rig rig("skip", 1);
    for (int i = 0; i < 2; ++i)
        append_file(rig.nodes[i].config, "[job.job0]\ncatch_up = \"all\"\n");
    clear_of_boundary(15 * kSecond);
    const Ns missed = next_minute(wall_ns());
    for (int i = 0; i < 2; ++i)
        rig.start(i);
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(wait_text(rig.nodes[i].log, "cluster members: n1, n2\n", 0, missed), npos);
    for (int i = 0; i < 2; ++i) {
        rig.nodes[i].proc->send(SIGTERM);
        ASSERT_EQ(rig.nodes[i].proc->wait_exit(), 0);
    }
    ASSERT_LT(wall_ns(), missed) << "the daemons were still up at the instant";
    sleep_until(missed + 2 * kSecond);
    const std::string caught = "catching up job0: run of " + std::to_string(missed / kSecond);
    rig.start(0);
    ASSERT_NE(wait_text(rig.nodes[0].log, caught, 0, wall_ns() + 20 * kSecond), npos);
    ASSERT_TRUE(wait_until(
        [&] {
            return rig.runs().count({"job0", missed / kSecond}) == 1;
        },
        20 * kSecond));
    rig.start(1);
    EXPECT_NE(wait_text(rig.nodes[1].log,
                        "run of job0 at " + std::to_string(missed / kSecond) + " taken by n1\n", 0,
                        wall_ns() + 20 * kSecond),
              npos);
    EXPECT_NE(rig.log(1).find(caught), npos);
    const auto got = rig.runs();
    const auto it = got.find({"job0", missed / kSecond});
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, std::vector<std::string>{"n1"});
    rig.dump_logs_on_failure();
}

// One member stopped: nothing changes. Two stopped: no run at all, each
// logged. Quorum back: runs resume at the next boundary.
TEST(ClusterE2E, QuorumLostSkipsEveryRunAndRunsResume) {
    EtcdCluster& etcd = EtcdEnvironment::cluster();
    Rig rig;
    rig.start_all();
    ASSERT_TRUE(rig.wait_members());
    const Ns b0 = first_boundary();
    etcd.stop(0);
    rig.wait_boundary(b0);
    rig.expect_once({b0});

    etcd.stop(1);
    const Ns b1 = b0 + kMinute;
    sleep_until(b1);
    // Each node logs each run it would have claimed.
    const std::string at = " at " + std::to_string(b1 / kSecond) + ": ";
    for (int i = 0; i < kNodes; ++i)
        for (int j = 0; j < rig.job_count; ++j) {
            const std::string head = "cannot claim run of job" + std::to_string(j) + at;
            EXPECT_NE(wait_text(rig.nodes[i].log, head, 0, b1 + 10 * kSecond), npos)
                << Rig::name(i) << " job" << j;
        }
    for (int i = 0; i < kNodes; ++i)
        EXPECT_NE(rig.log(i).find("; skipped\n"), npos);
    // Back before the next boundary (members are healthy 7-9 s after a start).
    ASSERT_TRUE(etcd.start(0));
    ASSERT_TRUE(etcd.start(1));
    const Ns b2 = next_minute(wall_ns() + 2 * kSecond);
    rig.wait_boundary(b2);
    for (const auto& run : rig.runs())
        EXPECT_NE(run.first.second, b1 / kSecond) << run.first.first;
    rig.expect_once({b2});
    rig.dump_logs_on_failure();
}

// One daemon's clock runs 2 s ahead: still once per run.
TEST(ClusterE2E, SkewedClockStillOnce) {
    Rig rig;
    rig.start(0);
    rig.start(1);
    setenv("CORVANE_TEST_CLOCK_SHIFT_MS", "2000", 1);
    rig.start(2, CORVANE_SKEWED_BIN);
    unsetenv("CORVANE_TEST_CLOCK_SHIFT_MS");
    ASSERT_TRUE(rig.wait_members());
    const Ns b0 = first_boundary();
    std::vector<Ns> boundaries;
    for (int k = 0; k < 3; ++k) {
        boundaries.push_back(b0 + k * kMinute);
        rig.wait_boundary(boundaries.back());
    }
    rig.expect_once(boundaries);
    // The shift took: n3 starts runs before second 0 of the machine's clock
    // (its records carry the machine's time, "...T15:13:58.123...").
    size_t early = 0;
    std::istringstream lines(rig.log(2));
    for (std::string line; std::getline(lines, line);)
        if (line.find(": starting ") != npos && line.size() > 19 && line[17] == '5' &&
            (line[18] == '8' || line[18] == '9'))
            ++early;
    EXPECT_GT(early, 0u);
    rig.dump_logs_on_failure();
}

// Short soak: many jobs on three daemons that are sent SIGHUP all along.
TEST(ClusterE2E, SoakManyJobsUnderRefreshes) {
    Rig rig("skip", 200);
    rig.start_all();
    ASSERT_TRUE(rig.wait_members());
    const Ns b0 = first_boundary();
    std::vector<Ns> boundaries = {b0, b0 + kMinute};
    for (Ns b : boundaries) {
        while (wall_ns() < b + 5 * kSecond) {
            for (int i = 0; i < kNodes; ++i)
                rig.nodes[i].proc->send(SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        rig.wait_boundary(b);
    }
    EXPECT_EQ(rig.expect_once(boundaries).size(), 3u);
    for (int i = 0; i < kNodes; ++i)
        EXPECT_EQ(rig.log(i).find("cannot claim"), npos);
    rig.dump_logs_on_failure();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
    return RUN_ALL_TESTS();
}
