/*
 * Decides which node of a cluster makes a scheduled run, through keys created in etcd. A claim is
 * put in a batch at once if this node is the preferred one, or waits in a queue for the failover
 * delay; a flush sends the batch, and whether etcd created the key settles the answer given to the
 * caller. A periodic tick keeps the member lease alive, reads the member list that the choice
 * depends on and replaces the ageing claim lease. Answers from etcd arrive as callbacks that use
 * the object, so the destructor drops the client before anything else they touch.
 */
#include "cluster.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "gdisp.h"
#include "hash.h"
#include "placement.h"
#include "tavlog.h"

namespace {

// With a renewal every 3 s, a lease of 10 s outlives two renewals that fail in a row.
constexpr long kMemberTtlS = 10;        // a dead node leaves the member list this late
constexpr long kRenewMs = 3000;         // renewal and listing; well inside the TTL
constexpr long kRequestMs = 2000;       // bound of every request but claims
constexpr long kLeaveMs = 500;          // a stopping daemon waits this long at most
constexpr long kClaimTtlS = 86400;      // claim keys outlive any skew, then expire
constexpr long kClaimLeaseAgeS = 3600;  // so every claim key lives 23 hours at least
constexpr long long kNsPerMs = 1000000;

// Whole seconds of the monotonic clock, used for the age of leases, so that setting the wall clock
// neither ages nor rejuvenates one.
long long mono_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// FNV-1a of job, NUL, node, then a finaliser that spreads every input bit
// over the result.
unsigned long long rendezvous(const std::string& job, const std::string& node) {
    // The size plus one takes in the string's closing NUL, which keeps the two names apart:
    // without it job "ab" on node "c" would hash like job "a" on node "bc".
    uint64_t h = fnv1a(job.c_str(), job.size() + 1);
    return hash_mix(fnv1a(node.data(), node.size(), h));
}

// A claim key holds the node's name, and after the run its result.
std::string holder_name(const std::string& value) {
    // A claim is first written as the bare node name and becomes an object once its result is
    // recorded, so the first character tells the two forms apart. A value that cannot be read as
    // such an object is returned whole.
    if (value.empty() || value[0] != '{') return value;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so falls through to the plain value.
    const auto j = nlohmann::json::parse(value, nullptr, false);
    const auto it = j.is_object() ? j.find("node") : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : value;
}

// A member's tags from its key's value. A value that is not ours (an
// older member's plain name, a malformed one) names no tag: such a member
// runs no job that wants tags.
std::vector<std::string> tags_in(const std::string& value) {
    std::vector<std::string> tags;
    if (value.empty() || value[0] != '{') return tags;
    const auto j = nlohmann::json::parse(value, nullptr, false);
    const auto it = j.is_object() ? j.find("tags") : j.end();
    if (it == j.end() || !it->is_array() || it->size() > kMaxTags) return tags;
    for (const auto& t : *it) {
        // One bad tag voids the whole list, including the tags already read, so a member is never
        // matched on part of what it wrote.
        if (!t.is_string() || !tag_valid(t.get<std::string>())) return {};
        tags.push_back(t.get<std::string>());
    }
    // carries() runs std::includes on this list, which needs it sorted, and list_members()
    // compares it with the previous one, so order and duplicates must not count as a change.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Members must not be empty, since the first one is the starting choice. The result refers into
// the list passed in and lives no longer than it. On equal hashes the earlier member stays, so
// nodes that hold the same sorted list agree.
const std::string& cluster_preferred(const std::string& job,
                                     const std::vector<std::string>& members) {
    size_t best = 0;
    for (size_t i = 1; i < members.size(); ++i)
        if (rendezvous(job, members[i]) > rendezvous(job, members[best])) best = i;
    return members[best];
}

// ---- the cluster ----

Cluster::Cluster(GDispCx* c, const ClusterSettings& s) : cx_(c), settings_(s), live_{s.node} {
    // Matching wants them sorted, whoever made the settings.
    std::vector<std::string>& tags = settings_.tags;
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    // Until the first listing this node knows itself alone, so it is the preferred member for
    // whatever its tags allow and claims without delay; the key in etcd still decides.
    tags_of_[s.node] = tags;
}

std::unique_ptr<Cluster> Cluster::start(GDispCx* cx, const ClusterSettings& s, std::string* error) {
    std::unique_ptr<Cluster> c(new Cluster(cx, s));
    EtcdOptions o;
    o.endpoints = s.endpoints;
    o.ca_file = s.ca_file;
    o.cert_file = s.cert_file;
    o.key_file = s.key_file;
    o.user = s.user;
    o.password = s.password;
    c->etcd_ = Etcd::create(cx, std::move(o), error);
    c->flush_timer_ = GDisp_New(cx);
    c->failover_timer_ = GDisp_New(cx);
    c->tick_timer_ = GDisp_New(cx);
    if (!c->etcd_ || !c->flush_timer_ || !c->failover_timer_ || !c->tick_timer_) {
        // A cause reported by the client is kept; an empty one means that a timer could not be
        // made.
        if (error->empty()) *error = "out of memory";
        return nullptr;
    }
    tavlog(nullptr, LOG_NOTICE, "cluster node %s, members under %snodes/", s.node.c_str(),
           s.prefix.c_str());
    // This and the next call only send requests, whose answers come later through the loop. A
    // lease that is not granted now is asked for again by a later tick or claim.
    c->join();
    c->rotate_claim_lease();
    GDisp_Timer(c->tick_timer_, kRenewMs, on_tick, c.get());
    return c;
}

// A claim sits in exactly one of asked_, batch_ and failovers_ until it is decided, so going
// through all three calls each owner back once. The revocation needs the client and therefore
// precedes its reset.
Cluster::~Cluster() {
    // The others need not wait out the lease to take this node's runs.
    if (member_lease_) etcd_->revoke_now(member_lease_, kLeaveMs);
    etcd_.reset();  // first: no answer may reach a half-destroyed cluster
    // Runs still waiting for a decision are not made, so that their owners
    // can let go of them.
    for (const auto& held : asked_)
        for (const Pending& p : *held)
            p.fn(p.arg, ClaimResult::kCancelled);
    for (const Pending& p : batch_)
        p.fn(p.arg, ClaimResult::kCancelled);
    for (const Pending& p : failovers_)
        p.fn(p.arg, ClaimResult::kCancelled);
    GDisp_Free(flush_timer_);
    GDisp_Free(failover_timer_);
    GDisp_Free(tick_timer_);
}

// With prefix "p/", job "backup" and instant 1700000000 the key is "p/runs/backup/1700000000". The
// prefix is joined as it is, so it has to bring its own slash.
std::string Cluster::run_key(const std::string& job, long long instant) const {
    return settings_.prefix + "runs/" + job + "/" + std::to_string(instant);
}

bool Cluster::carries(const std::string& member, const std::vector<std::string>& tags) const {
    const auto it = tags_of_.find(member);
    // A member that is not in the last listing matches nothing, not even an empty list of tags.
    if (it == tags_of_.end()) return false;
    // Both ranges must be sorted, so the job's tags have to arrive in order; the members' are
    // sorted when they are read.
    return std::includes(it->second.begin(), it->second.end(), tags.begin(), tags.end());
}

// May call fn before it returns, when no live member matches or this node does not; a caller must
// be ready for that. Those two answers do not pass through decide(), so claims_ does not count
// them.
void Cluster::claim(const char* job, long long instant, Decided fn, void* arg,
                    const Placement& where) {
    Pending p{job, instant, fn, arg, 0, where.all};
    const std::vector<std::string>* fit = &live_;
    std::vector<std::string> matching;  // only for a job with tags
    if (where.tags) {
        for (const std::string& m : live_)
            if (carries(m, *where.tags)) matching.push_back(m);
        fit = &matching;
        if (matching.empty()) {
            tavlog(nullptr, LOG_ERR,
                   "run of %s at %lld made nowhere: no live member has the tags %s", job, instant,
                   joined(*where.tags).c_str());
            return fn(arg, ClaimResult::kFailed);
        }
        if (!carries(settings_.node, *where.tags)) {
            tavlog(nullptr, LOG_DEBUG, "run of %s at %lld is for members with the tags %s", job,
                   instant, joined(*where.tags).c_str());
            return fn(arg, ClaimResult::kTaken);  // another member's
        }
    }
    // Each member of a job for all claims its own run at once: there is no
    // one to wait for.
    if (where.all || cluster_preferred(p.job, *fit) == settings_.node) {
        // Claims of one turn go out together, in the next.
        if (batch_.empty()) GDisp_Timer(flush_timer_, 0, on_flush, this);
        // Only the claim that found the batch empty has armed the timer; later ones of the same
        // turn join it and share one request.
        batch_.push_back(std::move(p));
        return;
    }
    // Every claim gets the same delay on top of the loop's clock, so appending keeps the queue in
    // order of due time. A delay of 5000 ms adds 5,000,000,000 ns.
    p.due_ns = GDispCx_Now(cx_) + settings_.failover_delay_ms * kNsPerMs;
    // The timer follows the head of the queue alone; on_failover() arms it again for the next one.
    if (failovers_.empty()) GDisp_TimerAt(failover_timer_, p.due_ns, on_failover, this);
    failovers_.push_back(std::move(p));
}

void Cluster::on_flush(void* self) { static_cast<Cluster*>(self)->flush(); }

void Cluster::on_failover(void* self) {
    Cluster* c = static_cast<Cluster*>(self);
    const long long now = GDispCx_Now(c->cx_);
    // Several claims may have fallen due by now, and they leave in one batch, along with any that
    // claim() has already put there.
    while (!c->failovers_.empty() && c->failovers_.front().due_ns <= now) {
        c->batch_.push_back(std::move(c->failovers_.front()));
        c->failovers_.pop_front();
    }
    if (!c->failovers_.empty())
        GDisp_TimerAt(c->failover_timer_, c->failovers_.front().due_ns, on_failover, c);
    if (!c->batch_.empty()) c->flush();
}

void Cluster::flush() {
    // on_failover() may come here while the timer for the next turn is still armed; left alone, it
    // would fire on an empty batch.
    GDisp_Cancel(flush_timer_);
    auto held = std::make_shared<std::vector<Pending>>();
    held->swap(batch_);
    // The callbacks hold the batch too, but they go with the client. This set is what lets the
    // destructor still find the claims and cancel them.
    asked_.insert(held);
    // One deadline covers both the grant of a lease and the claim itself: with a time-out of 5000
    // ms and a grant that took 1200, send() has 3800 left.
    const long long deadline = mono_ms() + settings_.claim_timeout_ms;
    if (claim_lease_) return send(held, deadline);
    // No claim lease yet (etcd was away): a key without one would never go.
    etcd_->grant(kClaimTtlS, settings_.claim_timeout_ms,
                 [this, held, deadline](const std::string& error, long long lease, long) {
                     if (error.empty()) {
                         claim_lease_ = lease;
                         claim_lease_at_ = mono_s();
                         return send(held, deadline);
                     }
                     // Without a lease no key is written, so each claim is decided as if its own
                     // request had failed, and the setting for an unreachable etcd applies.
                     asked_.erase(held);
                     for (const Pending& p : *held) {
                         EtcdCreate failed;
                         failed.error = error;
                         decide(p, failed);
                     }
                 });
}

void Cluster::send(std::shared_ptr<std::vector<Pending>> held, long long deadline) {
    std::vector<EtcdCreate> keys;
    for (const Pending& p : *held) {
        EtcdCreate k;
        k.key = run_key(p.job, p.instant);
        // With the node in the key, members of a job for all do not compete: each creates a key of
        // its own.
        if (p.all) k.key += "/" + settings_.node;
        k.value = settings_.node;
        k.lease = claim_lease_;
        keys.push_back(std::move(k));
    }
    // A deadline already passed still leaves 1 ms, so the time-out handed on is never zero or
    // negative.
    const long left = long(std::max(1LL, deadline - mono_ms()));
    etcd_->create_absent(std::move(keys), left, [this, held](std::vector<EtcdCreate>& got) {
        // The batch leaves the set before its claims are decided, so none can be both decided and
        // cancelled. The captured pointer keeps the vector alive for the loop below, which pairs
        // answers with claims by index.
        asked_.erase(held);
        for (size_t i = 0; i < got.size(); ++i)
            decide((*held)[i], got[i]);
    });
}

void Cluster::decide(const Pending& p, const EtcdCreate& k) {
    const char* job = p.job.c_str();
    ClaimResult how = ClaimResult::kClaimed;
    if (k.created) {
        // The lease is remembered with the key because claim_lease_ may have been replaced by the
        // time the run ends.
        won_[k.key] = k.lease;
    } else if (k.error.empty()) {
        tavlog(nullptr, LOG_DEBUG, "run of %s at %lld taken by %s", job, p.instant,
               holder_name(k.holder).c_str());
        // The existence of the key is enough: the holder's name is logged but not compared with
        // this node's.
        how = ClaimResult::kTaken;
    } else if (settings_.run_when_unreachable) {
        tavlog(nullptr, LOG_WARNING, "cannot claim run of %s at %lld: %s; running without a claim",
               job, p.instant, k.error.c_str());
        // Nothing keeps other nodes that cannot reach etcd from doing the same, so a run may then
        // be made more than once. No key enters won_, so result() has nothing to record for it.
        how = ClaimResult::kUnclaimed;
    } else {
        tavlog(nullptr, LOG_ERR, "cannot claim run of %s at %lld: %s; skipped", job, p.instant,
               k.error.c_str());
        how = ClaimResult::kFailed;
    }
    ++claims_[int(how)];
    p.fn(p.arg, how);
}

void Cluster::result(const char* job, long long instant, int status, long long duration_ms) {
    const std::string one = run_key(job, instant);
    auto it = won_.find(one);
    if (it == won_.end()) it = won_.find(one + "/" + settings_.node);  // a job for all
    if (it == won_.end()) return;  // made without a claim, or not here
    // Copied out, since the erase below invalidates the iterator.
    const std::string key = it->first;
    const long long lease = it->second;
    won_.erase(it);
    // Replaces the bare node name under the claim key, for example with
    // {"node":"a","status":0,"duration_ms":1500}, the form that runs_of() reads back.
    const nlohmann::json value = {
        {"node", settings_.node}, {"status", status}, {"duration_ms", duration_ms}};
    // The answer comes after this call has returned, when the caller's job string may be gone, so
    // the callback owns a copy.
    const std::string name = job;
    etcd_->put(key, value.dump(), lease, kRequestMs, [name, instant](const std::string& error) {
        if (!error.empty())
            tavlog(nullptr, LOG_WARNING, "cannot record the result of %s at %lld: %s", name.c_str(),
                   instant, error.c_str());
    });
}

// ---- membership ----

void Cluster::join() {
    // Three requests in a chain: the lease, the member key under it, then the list, which is read
    // only once the key is written so that it can include it. If the grant fails, member_lease_
    // stays 0 and the next tick starts over.
    etcd_->grant(kMemberTtlS, kRequestMs, [this](const std::string& error, long long lease, long) {
        if (!error.empty()) {
            tavlog(nullptr, LOG_WARNING, "cannot join the cluster: %s", error.c_str());
            return;
        }
        member_lease_ = lease;
        member_ttl_ = kMemberTtlS;
        member_ttl_at_ = mono_s();
        const nlohmann::json value = {{"node", settings_.node}, {"tags", settings_.tags}};
        etcd_->put(settings_.prefix + "nodes/" + settings_.node, value.dump(), lease, kRequestMs,
                   [this](const std::string& e) {
                       if (!e.empty())
                           tavlog(nullptr, LOG_WARNING, "cannot join the cluster: %s", e.c_str());
                       if (e.empty()) list_members();
                   });
    });
}

void Cluster::on_tick(void* self) {
    Cluster* c = static_cast<Cluster*>(self);
    c->renew();
    if (mono_s() - c->claim_lease_at_ >= kClaimLeaseAgeS) c->rotate_claim_lease();
    GDisp_Timer(c->tick_timer_, kRenewMs, on_tick, c);
}

void Cluster::renew() {
    if (!member_lease_) return join();
    etcd_->keepalive(member_lease_, kRequestMs,
                     [this](const std::string& error, long long lease, long ttl) {
                         // Gone (etcd was away longer than the TTL): join anew.
                         if (error.empty() && ttl == 0 && lease == member_lease_) {
                             // Cleared before joining, so that if the new grant fails too the next
                             // tick joins again and does not renew a dead lease. The comparison
                             // above ignores an answer about a lease already replaced.
                             member_lease_ = 0;
                             return join();
                         }
                         if (error.empty()) {
                             member_ttl_ = ttl;
                             member_ttl_at_ = mono_s();
                         }
                         list_members();
                     });
}

void Cluster::list_members() {
    const std::string dir = settings_.prefix + "nodes/";
    etcd_->list(dir, kRequestMs, [this, dir](const std::string& error, std::vector<EtcdKv>& kvs) {
        if (!error.empty()) return;  // keep the last list until etcd answers
        // Built aside and compared with the current view, so an unchanged listing neither touches
        // live_ nor logs.
        std::map<std::string, std::vector<std::string>> tags;
        // The directory's own key names no member.
        for (const EtcdKv& kv : kvs)
            if (kv.key.size() > dir.size() && kv.key.compare(0, dir.size(), dir) == 0)
                tags[kv.key.substr(dir.size())] = tags_in(kv.value);
        // This also keeps the node in the list when its key has expired, so live_ is never empty,
        // as cluster_preferred() requires.
        tags[settings_.node] = settings_.tags;  // its own, whatever its key says
        if (tags == tags_of_ && listed_) return;
        tags_of_ = std::move(tags);
        live_.clear();
        std::string names;
        // The map is walked in order of name, so live_ comes out sorted and nodes with the same
        // members break ties alike.
        for (const auto& [name, has] : tags_of_) {
            live_.push_back(name);
            names += (names.empty() ? "" : ", ") + name;
            if (!has.empty()) names += " (" + joined(has) + ")";
        }
        listed_ = true;
        tavlog(nullptr, LOG_NOTICE, "cluster members: %s", names.c_str());
    });
}

nlohmann::json Cluster::status() const {
    nlohmann::json members = nlohmann::json::object();
    for (const auto& [name, tags] : tags_of_)
        members[name] = tags;
    const EtcdSeen& seen = etcd_->seen();
    nlohmann::json last = {
        {"endpoint", seen.endpoint.empty() ? nlohmann::json() : nlohmann::json(seen.endpoint)},
        {"at", seen.at ? nlohmann::json(seen.at) : nlohmann::json()},
        {"errors", seen.errors},
        {"last_error",
         seen.last_error.empty() ? nlohmann::json() : nlohmann::json(seen.last_error)}};
    // Counts down from what etcd last said: a TTL of 10 heard 4 s ago gives 6, and never less than
    // 0. The -1 stands for no lease and is shown as null below.
    const long left =
        member_lease_ ? long(std::max(0LL, member_ttl_ - (mono_s() - member_ttl_at_))) : -1;
    return {{"node", settings_.node},
            {"tags", settings_.tags},
            {"members", members},
            {"etcd", last},
            {"lease_remaining_s", left < 0 ? nlohmann::json() : nlohmann::json(left)}};
}

void Cluster::runs_of(const std::string& job, long long instant,
                      std::function<void(const nlohmann::json& runs)> done) {
    const std::string key = run_key(job, instant);
    // The key serves as a prefix, so one request finds both the single claim and the keys of each
    // member below it. It also finds instants that merely start with the same digits, 170 and 1700
    // for example, which the loop drops.
    etcd_->list(key, settings_.claim_timeout_ms,
                [key, done](const std::string& error, std::vector<EtcdKv>& kvs) {
                    if (!error.empty()) return done(nullptr);
                    nlohmann::json runs = nlohmann::json::array();
                    for (const EtcdKv& kv : kvs) {
                        // A key that only begins with this one is another run's.
                        if (kv.key.size() != key.size() && kv.key[key.size()] != '/') continue;
                        nlohmann::json run = {{"node", holder_name(kv.value)}};
                        // A run that has not ended holds a bare name, which does not parse as an
                        // object, so its entry has the node alone.
                        const auto v = nlohmann::json::parse(kv.value, nullptr, false);
                        if (v.is_object()) {
                            for (const char* field : {"status", "duration_ms"}) {
                                const auto it = v.find(field);
                                if (it != v.end() && it->is_number_integer()) run[field] = *it;
                            }
                        }
                        runs.push_back(std::move(run));
                    }
                    done(runs);
                });
}

// Makes the same choice as claim(), from the last listing, but claims nothing; the answer can
// change with the next listing.
nlohmann::json Cluster::preferred(const std::string& job, const Placement& where) const {
    std::vector<std::string> matching;
    for (const std::string& m : live_)
        if (!where.tags || carries(m, *where.tags)) matching.push_back(m);
    if (matching.empty()) return nullptr;
    return where.all ? "all" : cluster_preferred(job, matching);
}

void Cluster::rotate_claim_lease() {
    etcd_->grant(kClaimTtlS, kRequestMs, [this](const std::string& error, long long lease, long) {
        if (!error.empty()) return;  // the next tick, or the next claim, tries again
        // The old lease is left to run out. Revoking it would delete the claim keys attached to
        // it, and runs already made could be claimed again.
        claim_lease_ = lease;
        claim_lease_at_ = mono_s();
    });
}
