// Several hosts on one schedule, each run made once: before a run starts,
// the daemon claims it in etcd, and only the node whose claim created the
// key launches it.
//
// A run is named by its job and its scheduled instant (epoch seconds), so
// nodes whose clocks differ still name the same run. For each run the live
// member with the highest rendezvous hash of (job, node) claims at once;
// the others try after the failover delay, and find the key taken unless
// that member is gone. Claims that fall due together go to etcd in batches.
//
// A job may be for members with some tags only: the choice and the
// failover are then among the live members that carry them. A job run on
// all members is claimed by each matching member under a key of its own,
// PREFIX/runs/JOB/INSTANT/NODE, so that one range request reads the
// fleet's results of one instant.
//
// Membership: each node keeps PREFIX/nodes/NODE under a lease that it
// renews every few seconds, and lists the members at the same time. That
// renewal is the one periodic wake-up cluster mode adds. The key's value
// is {"node": NODE, "tags": [...]}; a plain name (an older member) is a
// member without tags.
#ifndef CORVANE_CLUSTER_H
#define CORVANE_CLUSTER_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "cluster_settings.h"
#include "etcd.h"
#include "run_result.h"

struct GDispCx;
struct GDisp;

// The member of `members` that a run of job prefers: the highest hash of
// (job, member). Removing a member moves only the runs it preferred.
const std::string& cluster_preferred(const std::string& job,
                                     const std::vector<std::string>& members);

// Where a job runs: on one member or on each, of those that carry all of
// tags (null: any member). The claim reads tags before it returns.
struct Placement {
    bool all = false;
    const std::vector<std::string>* tags = nullptr;
};

class Cluster {
public:
    // Called once per claim, in the loop: how it was decided, which says
    // whether to launch (kClaimed, kUnclaimed).
    typedef void (*Decided)(void* arg, ClaimResult how);

    // Joins the cluster from the loop of cx; null with the cause in *error
    // when the client cannot be set up. etcd need not answer yet.
    static std::unique_ptr<Cluster> start(GDispCx* cx, const ClusterSettings& s,
                                          std::string* error);
    // Claims not yet decided are called back with kCancelled. Leaves the member
    // list at once (waiting half a second at most for etcd): call it once
    // the loop is over.
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Claims the run of job at instant; fn(arg, run) follows within the
    // failover delay and the claim time-out. Logs why a run is not made here.
    void claim(const char* job, long long instant, Decided fn, void* arg,
               const Placement& where = Placement());
    // Records how a run that this node claimed ended, under its claim key.
    void result(const char* job, long long instant, int status, long long duration_ms);

    // The live members as last listed, this node among them, sorted.
    const std::vector<std::string>& members() const { return live_; }
    // The tags of each member as last listed; this node's as configured.
    const std::map<std::string, std::vector<std::string>>& member_tags() const { return tags_of_; }
    const std::string& node() const { return settings_.node; }
    // The view for `corvanectl status`: this node, the members and their
    // tags, what etcd said last, the membership lease's remaining life.
    nlohmann::json status() const;
    // The runs of job at instant as their claim keys hold them, for
    // `corvanectl list`: done(runs) within the claim time-out, runs an array
    // of {"node", and once ended "status" and "duration_ms"}, or null when
    // etcd did not answer. Not called when the cluster goes first.
    void runs_of(const std::string& job, long long instant,
                 std::function<void(const nlohmann::json& runs)> done);
    // The member preferred for job's next run ("all" for a job of every
    // member); null when no live member matches.
    nlohmann::json preferred(const std::string& job, const Placement& where) const;
    long claim_timeout_ms() const { return settings_.claim_timeout_ms; }
    // etcd requests so far, for the benchmarks.
    unsigned long requests() const { return etcd_->requests(); }
    // Claims decided so far, by ClaimResult.
    const uint64_t* claims() const { return claims_; }

private:
    struct Pending {
        std::string job;
        long long instant;
        Decided fn;
        void* arg;
        long long due_ns;  // for a failover claim: when it may try
        bool all;          // one run per member, under a key of its own
    };

    Cluster(GDispCx* cx, const ClusterSettings& s);
    static void on_flush(void* self);
    static void on_failover(void* self);
    static void on_tick(void* self);
    std::string run_key(const std::string& job, long long instant) const;
    void flush();
    void send(std::shared_ptr<std::vector<Pending>> held, long long deadline_ms);
    void decide(const Pending& p, const EtcdCreate& k);
    bool carries(const std::string& member, const std::vector<std::string>& tags) const;
    void join();
    void renew();
    void list_members();
    void rotate_claim_lease();

    GDispCx* cx_;
    ClusterSettings settings_;
    std::unique_ptr<Etcd> etcd_;
    GDisp* flush_timer_ = nullptr;
    GDisp* failover_timer_ = nullptr;
    GDisp* tick_timer_ = nullptr;
    std::vector<Pending> batch_;                             // due now, sent at the next turn
    std::deque<Pending> failovers_;                          // in order of due_ns
    std::set<std::shared_ptr<std::vector<Pending>>> asked_;  // sent, not yet answered
    std::vector<std::string> live_;
    std::map<std::string, std::vector<std::string>> tags_of_;  // by member, the live ones
    bool listed_ = false;  // the first list is recorded whatever it holds
    long long member_lease_ = 0;
    long member_ttl_ = 0;          // as etcd last said, at member_ttl_at_
    long long member_ttl_at_ = 0;  // monotonic seconds
    long long claim_lease_ = 0;
    long long claim_lease_at_ = 0;          // monotonic seconds
    std::map<std::string, long long> won_;  // claim key -> its lease, until the result
    uint64_t claims_[kClaimResults] = {};
};

#endif
