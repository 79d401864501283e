// Claims in cluster mode against a real three-member etcd cluster on
// loopback: three nodes, each on a loop and thread of its own, as three
// daemons would be. Prints tab-separated rows: figure, target, measured.
//
//   bench_cluster [--quick]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cluster.h"
#include "gdisp.h"
#include "support/etcd_cluster.h"
#include "support/process.h"
#include "tavlog.h"

namespace {

constexpr long long kNsPerMs = 1000000;
constexpr int kNodes = 3;

struct Node;

// One run's claim on one node: when it was decided and whether it runs.
struct Claim {
    Node* node;
    long long decided_ns = 0;
    bool run = false;
};

struct Node {
    GDispCx* cx = GDispCx_New(0, 0, 0);
    GDisp* fire = GDisp_New(cx);
    std::unique_ptr<Cluster> cluster;
    std::thread loop;
    // The round the work function arms: its jobs, instant and start.
    std::vector<std::string>* jobs = nullptr;
    long long instant = 0, at_ns = 0;
    std::vector<Claim> claims;
    std::atomic<size_t> open{0};

    static void on_decided(void* arg, bool run) {
        Claim* c = static_cast<Claim*>(arg);
        c->decided_ns = GDispCx_Now(c->node->cx);
        c->run = run;
        c->node->open--;
    }
    static void on_fire(void* arg) {
        Node* n = static_cast<Node*>(arg);
        for (size_t i = 0; i < n->jobs->size(); ++i)
            n->cluster->claim((*n->jobs)[i].c_str(), n->instant, on_decided, &n->claims[i]);
    }
    static void arm(void* arg) {
        Node* n = static_cast<Node*>(arg);
        GDispCx_SetWorkFunction(n->cx, nullptr, nullptr);
        GDisp_TimerAt(n->fire, n->at_ns, on_fire, n);
    }
};

long long wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Every node claims every job's run at the same wall-clock moment; returns
// the delays (ms after that moment) of the decisions that launch.
std::vector<double> round_of(std::vector<Node>& nodes, std::vector<std::string>& jobs,
                             long long instant) {
    const long long at = wall_ns() + 200 * kNsPerMs;
    for (Node& n : nodes) {
        n.jobs = &jobs;
        n.instant = instant;
        n.at_ns = at;
        n.claims.assign(jobs.size(), Claim{&n});
        n.open = jobs.size();
        GDispCx_SetWorkFunction(n.cx, Node::arm, &n);
        GDispCx_Interrupt(n.cx);
    }
    for (Node& n : nodes)
        while (n.open)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<double> won;
    for (Node& n : nodes)
        for (const Claim& c : n.claims)
            if (c.run) won.push_back(double(c.decided_ns - at) / kNsPerMs);
    std::sort(won.begin(), won.end());
    return won;
}

double at(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[size_t(q * (sorted.size() - 1) + 0.5)];
}

// CPU time of the three members together, in ns.
long long etcd_cpu_ns(const EtcdCluster& etcd) {
    long long n = 0;
    for (int i = 0; i < EtcdCluster::kMembers; ++i)
        if (etcd.pid(i)) n += cpu_ns(etcd.pid(i));
    return n;
}

unsigned long requests(const std::vector<Node>& nodes) {
    unsigned long n = 0;
    for (const Node& node : nodes)
        n += node.cluster->requests();
    return n;
}

// Three nodes on loops of their own, listing each other once this returns.
bool start_nodes(std::vector<Node>& nodes, const EtcdCluster& etcd, const std::string& prefix,
                 long claim_timeout_ms) {
    for (int i = 0; i < kNodes; ++i) {
        ClusterSettings s;
        s.endpoints = etcd.endpoints();
        s.prefix = prefix;
        s.node = "node" + std::to_string(i);
        s.claim_timeout_ms = claim_timeout_ms;
        std::string error;
        nodes[i].cluster = Cluster::start(nodes[i].cx, s, &error);
        if (!nodes[i].cluster) {
            fprintf(stderr, "bench_cluster: %s\n", error.c_str());
            return false;
        }
        nodes[i].loop = std::thread(GDispCx_DispatchLoop, nodes[i].cx);
    }
    // Until all three list each other (a renewal or two).
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    return true;
}

void stop_nodes(std::vector<Node>& nodes) {
    for (Node& n : nodes)
        GDispCx_Shutdown(n.cx);
    for (Node& n : nodes)
        n.loop.join();
    for (Node& n : nodes) {
        n.cluster.reset();
        GDisp_Free(n.fire);
        GDispCx_Free(n.cx);
    }
}

// One minute's claims of n every-minute jobs on the three nodes, with what
// etcd spends on them.
void capacity(std::vector<Node>& nodes, const EtcdCluster& etcd, int n, long claim_timeout_ms,
              long long instant) {
    std::vector<std::string> fleet;
    for (int i = 0; i < n; ++i)
        fleet.push_back("capacity" + std::to_string(i));
    const unsigned long before = requests(nodes);
    const long long cpu = etcd_cpu_ns(etcd);
    const auto won = round_of(nodes, fleet, instant);
    const unsigned long txns = requests(nodes) - before;
    const double cpu_s = double(etcd_cpu_ns(etcd) - cpu) / 1e9;
    printf(
        "Capacity, %d every-minute jobs on 3 nodes, claim_timeout %ld ms: claim transactions a "
        "minute / runs made / last claim decided after the instant / etcd CPU a minute (3 "
        "members)\t-\t%lu / %zu / %.0f ms / %.2f s\t-\n",
        n, claim_timeout_ms, txns, won.size(), won.empty() ? 0 : won.back(), cpu_s);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    tavlog_setup("bench_cluster", TAVLOG_STDERR, 5);  // not the claims' own records
    EtcdCluster etcd;
    if (!etcd.error().empty()) {
        fprintf(stderr, "bench_cluster: %s\n", etcd.error().c_str());
        return 1;
    }
    std::vector<Node> nodes(kNodes);
    if (!start_nodes(nodes, etcd, "/bench/", 500)) return 1;

    long long instant = 2000000000;
    std::vector<double> one;
    std::vector<std::string> solo = {"solo"};
    for (int r = 0; r < (quick ? 10 : 40); ++r) {
        const auto won = round_of(nodes, solo, instant++);
        one.insert(one.end(), won.begin(), won.end());
    }
    std::sort(one.begin(), one.end());
    const bool one_met = at(one, 0.99) <= 10;
    printf(
        "Cluster claim, 1 job, decided after its moment: median / p99 (%zu runs)\tp99 <= 10 ms"
        "\t%.1f / %.1f ms\t%s\n",
        one.size(), at(one, 0.5), at(one, 0.99), one_met ? "yes" : "NO");

    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back("job" + std::to_string(i));
    std::vector<double> last;
    unsigned long per_round = 0;
    for (int r = 0; r < (quick ? 2 : 5); ++r) {
        const unsigned long before = requests(nodes);
        const auto won = round_of(nodes, many, instant++);
        per_round = requests(nodes) - before;
        last.push_back(won.empty() ? 0 : won.back());
    }
    std::sort(last.begin(), last.end());
    const bool last_met = at(last, 0.5) <= 300;
    printf(
        "Cluster claim, last of 1,000 jobs due at once (median of %zu rounds)\t<= 300 ms"
        "\t%.1f ms (worst %.1f)\t%s\n",
        last.size(), at(last, 0.5), last.back(), last_met ? "yes" : "NO");
    // Membership: every node renews its lease and lists the members once
    // per renewal, 20 times a minute.
    printf(
        "etcd requests per minute, 1,000 every-minute jobs on 3 nodes\t-"
        "\t%lu claim transactions + %d membership requests\t-\n",
        per_round, kNodes * 20 * 2);

    // Capacity, with the default claim time-out, then with 5 s.
    capacity(nodes, etcd, 10000, 500, instant++);
    if (!quick) capacity(nodes, etcd, 100000, 500, instant++);
    stop_nodes(nodes);
    if (!quick) {
        std::vector<Node> patient(kNodes);
        if (!start_nodes(patient, etcd, "/bench-patient/", 5000)) return 1;
        capacity(patient, etcd, 100000, 5000, instant++);
        stop_nodes(patient);
    }
    return one_met && last_met ? 0 : 1;
}
