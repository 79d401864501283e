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

#include <nlohmann/json.hpp>

#include "daemon_harness.h"
#include "policy.h"
#include "support/etcd_env.h"

namespace {

constexpr int kNodes = 3;

struct Node {
    std::unique_ptr<TempDir> dir;
    std::string config, log;
    std::unique_ptr<Process> proc;
};

// What a case adds to each node's file: its [cluster] tags, entries and
// tables. In entries, @OUT@ stands for the output directory and @NODE@ for
// the node's name.
struct Fleet {
    std::vector<std::string> tags;  // TOML arrays, one a node
    std::string entries, tables;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class Rig {
public:
    explicit Rig(const std::string& when_unreachable = "skip", int jobs = 6, Fleet fleet = {})
        : job_count(jobs), fleet(std::move(fleet)) {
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
        // The socket where the cases ask each node (a file's own default is
        // named after its path).
        std::string text = "[control]\nsocket = \"" + nodes[i].dir->path() + "/control\"\n" +
                           "[log]\nlevel = " + std::to_string(job_count > 10 ? 5 : 7) +
                           "\n[cluster]\nendpoints = [" + endpoints + "]\nnode = \"" + name(i) +
                           "\"\nwhen_unreachable = \"" + when_unreachable +
                           // Exactly once is what is judged, not speed: a loaded
                           // machine's etcd may take more than the default 500 ms.
                           "\"\nclaim_timeout = 5000\n";
        if (size_t(i) < fleet.tags.size()) text += "tags = " + fleet.tags[i] + "\n";
        text += "[schedule]\n" +
                replaced(replaced(fleet.entries, "@OUT@", out.path()), "@NODE@", name(i));
        for (int j = 0; j < job_count; ++j) {
            const std::string job = "job" + std::to_string(j);
            text += entry(job, "* * * * * /bin/sh -c 'echo " + job +
                                   " $(( ($(date +%s) + 30) / 60 * 60 )) " + name(i) + " >> " +
                                   out.path() + "/runs'");
        }
        return text + fleet.tables;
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

    // Until every running daemon lists all three members, in the log from
    // from on.
    bool wait_members(const std::string& members = "n1, n2, n3", size_t from = 0) {
        const Ns deadline = wall_ns() + 30 * kSecond;
        for (int i = 0; i < kNodes; ++i)
            if (wait_text(nodes[i].log, "cluster members: " + members + "\n", from, deadline) ==
                npos)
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
        printf("---- starts ----\n%s", read_file(out.path() + "/starts").c_str());
    }

    const int job_count;
    const Fleet fleet;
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

// `corvanectl --json list` at socket, by job.
std::map<std::string, nlohmann::json> listed(const std::string& socket) {
    std::map<std::string, nlohmann::json> jobs;
    std::istringstream lines(
        output_of(std::string(CORVANECTL_BIN) + " --json --socket " + socket + " list"));
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("name")) jobs[j["name"].get<std::string>()] = j;
    }
    return jobs;
}

// The nodes that ran job at instant (seconds).
std::vector<std::string> runners(const Rig& rig, const std::string& job, Ns instant) {
    const auto got = rig.runs();
    const auto it = got.find({job, instant});
    std::vector<std::string> nodes = it == got.end() ? std::vector<std::string>() : it->second;
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// node -> how many seconds after instant its run of "every" started.
std::map<std::string, long long> delays(const Rig& rig, Ns instant) {
    std::map<std::string, long long> got;
    std::istringstream lines(read_file(rig.out.path() + "/starts"));
    std::string node;
    long long at, start;
    while (lines >> node >> at >> start)
        if (at == instant) got[node] = start - at;
    return got;
}

// A fleet: n1 and n2 carry "db", n3 nothing. "every" runs on each live
// member once per instant, each after its own fixed delay; "dbonly" once,
// on a db member, and on the other one when the first is gone; "gpu"
// nowhere, said by every member. Then n3 restarts (its delay stays), n1
// dies: n2 and n3 go on, nobody makes n1's run.
TEST(ClusterE2E, PlacementByTagsForAllAndAFixedDelay) {
    const std::string sh = "/bin/sh -c '";
    const std::string instant = "$(( ($(date +%s) + 30) / 60 * 60 ))";
    Fleet fleet;
    fleet.tags = {"[\"db\"]", "[\"db\"]", "[]"};
    fleet.tables =
        "[job.every]\nrun_on = \"all\"\nrandom_delay = 20\n[job.dbonly]\ntags = [\"db\"]\n"
        "[job.gpu]\ntags = [\"gpu\"]\n";
    // "every" writes its start first: a run seen in runs has its start
    // written.
    for (const std::string job : {"every", "dbonly", "gpu"}) {
        const std::string start =
            job == "every" ? "echo @NODE@ " + instant + " $(date +%s) >> @OUT@/starts; " : "";
        fleet.entries += entry(job, "* * * * * " + sh + start + "echo " + job + " " + instant +
                                        " @NODE@ >> @OUT@/runs'");
    }
    Rig rig("skip", 1, fleet);
    rig.start_all();
    ASSERT_TRUE(rig.wait_members("n1 (db), n2 (db), n3"));

    const Ns b0 = first_boundary();
    rig.wait_boundary(b0);
    const Ns s0 = b0 / kSecond;
    wait_until([&] { return runners(rig, "every", s0).size() >= 3; },
               b0 + 30 * kSecond - wall_ns());
    EXPECT_EQ(runners(rig, "every", s0), (std::vector<std::string>{"n1", "n2", "n3"}));
    const auto db0 = runners(rig, "dbonly", s0);
    ASSERT_EQ(db0.size(), 1u);
    EXPECT_NE(db0[0], "n3");
    EXPECT_TRUE(runners(rig, "gpu", s0).empty());
    const std::string nowhere = "err: run of gpu at " + std::to_string(s0) +
                                " made nowhere: no live member has the tags gpu";
    for (int i = 0; i < kNodes; ++i)
        EXPECT_NE(rig.log(i).find(nowhere), npos) << Rig::name(i);
    const auto d0 = delays(rig, s0);
    for (int i = 0; i < kNodes; ++i) {
        const std::string n = Rig::name(i);
        const long long want = spread_delay_s(n, "every", 20);
        ASSERT_EQ(d0.count(n), 1u) << n;
        EXPECT_GE(d0.at(n), want) << n;
        EXPECT_LE(d0.at(n), want + 2) << n;
    }

    // The view of the cluster from n1.
    const std::string socket = rig.nodes[0].dir->path() + "/control";
    const auto status = nlohmann::json::parse(
        output_of(std::string(CORVANECTL_BIN) + " --json --socket " + socket + " status | head -1"),
        nullptr, false);
    ASSERT_TRUE(status.is_object()) << status;
    const auto& view = status["cluster"];
    EXPECT_EQ(view["node"], "n1");
    EXPECT_EQ(view["tags"], nlohmann::json::array({"db"}));
    EXPECT_EQ(view["members"], nlohmann::json::parse(R"({"n1":["db"],"n2":["db"],"n3":[]})"));
    EXPECT_TRUE(view["etcd"]["endpoint"].is_string()) << view;
    EXPECT_TRUE(view["etcd"]["at"].is_number()) << view;
    EXPECT_TRUE(view["lease_remaining_s"].is_number()) << view;
    const std::string text =
        output_of(std::string(CORVANECTL_BIN) + " --socket " + socket + " status");
    EXPECT_NE(text.find("cluster.members.n1     db\n"), npos) << text;

    // n3 restarts; n1 dies just before the next boundary, still listed.
    const size_t mark = rig.log(2).size();
    rig.nodes[2].proc->send(SIGTERM);
    EXPECT_EQ(rig.nodes[2].proc->wait_exit(), 0);
    rig.start(2);
    ASSERT_NE(wait_text(rig.nodes[2].log, "cluster members: n1 (db), n2 (db), n3\n", mark,
                        wall_ns() + 30 * kSecond),
              npos);
    const Ns b1 = b0 + kMinute;
    sleep_until(b1 - 3 * kSecond);
    rig.kill9(0);
    rig.wait_boundary(b1);
    const Ns s1 = b1 / kSecond;
    wait_until([&] { return runners(rig, "every", s1).size() >= 2; },
               b1 + 30 * kSecond - wall_ns());
    wait_until([&] { return runners(rig, "dbonly", s1).size() >= 1; },
               b1 + 10 * kSecond - wall_ns());
    EXPECT_EQ(runners(rig, "every", s1), (std::vector<std::string>{"n2", "n3"}));
    EXPECT_EQ(runners(rig, "dbonly", s1), std::vector<std::string>{"n2"});
    const auto d1 = delays(rig, s1);
    ASSERT_EQ(d1.count("n3"), 1u);
    EXPECT_NEAR(d1.at("n3"), d0.at("n3"), 2) << "the delay is the same after a restart";

    // n2's list: each job's last runs as etcd holds them, and who makes the
    // next (n1's lease has run out by then).
    const std::string socket2 = rig.nodes[1].dir->path() + "/control";
    std::map<std::string, nlohmann::json> jobs;
    const auto done = [](const nlohmann::json& runs) {
        size_t n = 0;
        for (const auto& r : runs.is_array() ? runs : nlohmann::json::array())
            n += r.contains("status");
        return n;
    };
    wait_until(
        [&] {
            jobs = listed(socket2);
            return jobs.count("every") && done(jobs["every"]["cluster"]["last_runs"]) == 2 &&
                   jobs["dbonly"]["cluster"]["next_on"] == "n2";
        },
        30 * kSecond);
    const auto every = jobs["every"]["cluster"];
    EXPECT_EQ(every["next_on"], "all");
    EXPECT_EQ(every["last_instant"], s1);
    ASSERT_EQ(every["last_runs"].size(), 2u) << every;
    for (size_t i = 0; i < 2; ++i) {
        const auto& run = every["last_runs"][i];
        EXPECT_EQ(run["node"], i == 0 ? "n2" : "n3") << run;
        EXPECT_EQ(run["status"], 0) << run;
        EXPECT_TRUE(run["duration_ms"].is_number()) << run;
    }
    EXPECT_EQ(jobs["dbonly"]["cluster"]["last_runs"][0]["node"], "n2") << jobs["dbonly"];
    EXPECT_EQ(jobs["dbonly"]["cluster"]["next_on"], "n2");
    EXPECT_TRUE(jobs["gpu"]["cluster"]["next_on"].is_null()) << jobs["gpu"];
    EXPECT_EQ(jobs["gpu"]["cluster"]["last_runs"], nlohmann::json::array()) << jobs["gpu"];
    const std::string list_text =
        output_of(std::string(CORVANECTL_BIN) + " --socket " + socket2 + " list");
    EXPECT_NE(list_text.find("  ran on   n2: status 0 after "), npos) << list_text;
    EXPECT_NE(list_text.find("  next on  (no member matches)\n"), npos) << list_text;

    // etcd without a quorum holds reads for seconds: the list answers
    // within the claim time-out (5 s here), the runs "unknown".
    EtcdCluster& etcd = EtcdEnvironment::cluster();
    etcd.stop(0);
    etcd.stop(1);
    const Ns asked = wall_ns();
    jobs = listed(socket2);
    EXPECT_LT(wall_ns() - asked, 7 * kSecond);
    EXPECT_EQ(jobs["every"]["cluster"]["last_runs"], "unknown") << jobs["every"];
    EXPECT_EQ(jobs["every"]["cluster"]["next_on"], "all");
    rig.dump_logs_on_failure();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
    return RUN_ALL_TESTS();
}
