// The daemon's answers on its control socket: what it holds (list,
// status), a run now (run), a refresh whose result comes back (reload).
// Each runs in the loop, like everything that touches the tasks.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster.h"
#include "cluster_module.h"
#include "config.h"
#include "corvane/sched.h"
#include "control.h"
#include "daemon.h"
#include "gdisp.h"
#include "job.h"
#include "policy.h"
#include "tavlog.h"
#include "zone.h"

using nlohmann::json;

namespace {

// Jobs per slice of a list: about 150 KB of answer and a few ms of the loop.
constexpr int kListSlice = 500;

// Written with invalid UTF-8 replaced: names and lines are the operator's
// bytes, and an answer must stay one line of valid JSON.
void put(std::string& out, const json& j) {
    out += j.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

json last_result(const Job* job) {
    if (!job || job->last_code == 0) return nullptr;  // no run has ended yet
    json r;
    if (job->last_code == -1) {
        r["error"] = strerror(job->last_status);
        return r;
    }
    if (job->last_code == CLD_EXITED) {
        r["exit"] = job->last_status;
    } else {
        const char* abbrev = sigabbrev_np(job->last_status);
        r["signal"] = std::string("SIG") + (abbrev ? abbrev : "UNKNOWN");
    }
    r["duration_ms"] = job->last_duration_ms;
    return r;
}

using Pids = std::unordered_map<const Job*, std::vector<long>>;

void collect_pid(const Job* job, long pid, void* arg) {
    (*static_cast<Pids*>(arg))[job].push_back(pid);
}

}  // namespace

// What etcd holds of the last runs of a slice's jobs, by name: an array
// of runs, or null when etcd did not answer. Shared with the requests,
// which may outlive the listing.
struct SliceRuns {
    std::unordered_map<std::string, json> runs;
    size_t waiting = 0;  // requests not yet answered
    bool armed = false;  // every request is out: the last answer wakes
    bool ready = false;
    void (*wake)(void* arg) = nullptr;
    void* arg = nullptr;

    void done() {
        if (ready) return;
        ready = true;
        wake(arg);
    }
};

namespace {

void list_task(const Task* task, const Pids& pids, std::string& out, const json& cluster) {
    const Job* job = static_cast<const Job*>(task->user);
    const RefusedEdit* refused = job ? job->refused.get() : nullptr;
    json j;
    j["name"] = task->name();
    j["line"] = task->line();
    j["state"] = refused ? "refused edit" : task->next_run() ? "scheduled" : "idle";
    if (refused) {
        j["refused_line"] = refused->line;
        j["refused_reason"] = refused->reason;
    }
    j["next"] = task->next_run() ? json(task->next_run()) : json(nullptr);
    j["last_start"] =
        job && job->last_start_ns ? json(job->last_start_ns / 1000000000) : json(nullptr);
    j["last_result"] = last_result(job);
    auto it = job ? pids.find(job) : pids.end();
    j["running"] = it == pids.end() ? json::array() : json(it->second);
    j["options"] = json(policy_json(job ? job->options() : default_policy()));
    if (!cluster.is_null()) j["cluster"] = cluster;
    j["missed"] = job && job->missed >= 0 ? json(job->missed) : json(nullptr);
    put(out, j);
}

json counts(const IntakeCounts& n) {
    return {{"added", n.added},
            {"changed", n.changed},
            {"unchanged", n.unchanged},
            {"removed", n.removed},
            {"refused", n.refused}};
}

const char* verdict(int read) {
    if (read == CONFIGMSG_REFRESHED) return "applied";
    if (read == CONFIGMSG_UNCHANGED) return "unchanged";
    return "refused";
}

}  // namespace

// The names, each ending in a NUL, in one string rather than an
// allocation a name.
struct Daemon::Listing {
    std::string names;
    size_t at = 0;  // the next name
    void (*wake)(void* arg) = nullptr;
    void* arg = nullptr;
    std::shared_ptr<SliceRuns> slice;  // on several hosts: the slice's runs, being read
    GDisp* timer = nullptr;            // the bound of that read

    ~Listing() { GDisp_Free(timer); }
};

// In the file's order, which is the order the latest refresh met the
// entries in: the walk and a sort of the jobs by it hold the loop 2-7 ms
// for 100,000 (7 for a file shuffled since the jobs were added). The keys
// lie beside the pointers: a sort that read them in the tasks would miss
// the cache at every comparison. A listing made during a refresh lists
// first the jobs it has not met yet.
Daemon::Listing* Daemon::list_begin(void (*wake)(void* arg), void* arg) {
    Listing* l = new Listing;
    l->wake = wake;
    l->arg = arg;
    if (cluster_) l->timer = GDisp_New(sched_->dispatcher());
    struct Walk {
        const Scheduler* sched;
        std::vector<std::pair<uint32_t, const Task*>> tasks;
    } walk{sched_.get(), {}};
    walk.tasks.reserve(tasks_);
    sched_->for_each(
        [](Task* task, void* arg) {
            Walk* w = static_cast<Walk*>(arg);
            w->tasks.emplace_back(w->sched->seen_ago(task), task);
        },
        &walk);
    std::sort(walk.tasks.begin(), walk.tasks.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [ago, task] : walk.tasks) {
        l->names += task->name();
        l->names += '\0';
    }
    return l;
}

// Asks etcd for the last run of each job of the next slice; true while
// the answers are awaited. Without a timer (out of memory) the slice is
// listed without them.
bool Daemon::fetch_slice(Listing* l) {
    auto slice = std::make_shared<SliceRuns>();
    slice->wake = l->wake;
    slice->arg = l->arg;
    l->slice = slice;
    if (!l->timer) return false;
    const std::weak_ptr<SliceRuns> weak = slice;
    size_t at = l->at;
    for (int i = 0; i < kListSlice && at < l->names.size(); ++i) {
        const std::string name = l->names.c_str() + at;
        at += name.size() + 1;
        const Task* task = sched_->find(name.c_str());
        const Job* job = task ? static_cast<const Job*>(task->user) : nullptr;
        if (!job || !job->last_instant) continue;
        ++slice->waiting;
        cluster_module_->runs_of(cluster_, name, job->last_instant, [weak, name](const json& runs) {
            const auto s = weak.lock();
            if (!s) return;  // the client went
            s->runs[name] = runs;
            if (--s->waiting == 0 && s->armed) s->done();
        });
    }
    if (slice->waiting == 0) return false;
    slice->armed = true;
    GDisp_Timer(
        l->timer, (unsigned long)cluster_->claim_timeout_ms(),
        [](void* p) { static_cast<Listing*>(p)->slice->done(); }, l);
    return true;
}

Placement Daemon::placement(const Policy* policy) {
    Placement where;
    if (policy) {
        where.all = policy->run_on_all;
        if (!policy->tags.empty()) where.tags = &policy->tags;
    }
    return where;
}

// A cluster job's view: where its last run was made and how it ended (or
// "unknown" when etcd did not answer in time), and the member preferred
// for its next run.
json Daemon::cluster_view(const Task* task, const SliceRuns& slice) const {
    const Job* job = static_cast<const Job*>(task->user);
    json view;
    view["next_on"] =
        cluster_module_->preferred(cluster_, task->name(), placement(job ? job->policy : nullptr));
    view["last_instant"] = job && job->last_instant ? json(job->last_instant) : json(nullptr);
    if (job && job->last_instant) {
        const auto it = slice.runs.find(task->name());
        view["last_runs"] =
            it == slice.runs.end() || it->second.is_null() ? json("unknown") : it->second;
    } else {
        view["last_runs"] = json::array();
    }
    return view;
}

Daemon::ListStep Daemon::list_next(Listing* l, std::string& out) {
    if (cluster_ && !l->slice && fetch_slice(l)) return kListWait;
    if (l->slice && !l->slice->ready && l->slice->armed) return kListWait;
    // Taken again for each slice: a job record may be gone by the next.
    // Children whose task is gone are not listed: their job left the file.
    Pids pids;
    runs_->each_running(collect_pid, &pids);
    for (int i = 0; i < kListSlice && l->at < l->names.size(); ++i) {
        const char* name = l->names.c_str() + l->at;
        l->at += strlen(name) + 1;
        if (const Task* task = sched_->find(name))
            list_task(task, pids, out, l->slice ? cluster_view(task, *l->slice) : json());
    }
    l->slice.reset();
    if (l->timer) GDisp_Cancel(l->timer);
    return l->at < l->names.size() ? kListMore : kListLast;
}

void Daemon::list_free(Listing* l) { delete l; }

std::string Daemon::answer_status(std::string& out) {
    json j;
    j["version"] = CORVANE_VERSION;
    j["pid"] = long(getpid());
    j["configuration"] = configmsg_getfile();
    j["zone"] = zone_name();
    j["started"] = started_;
    j["jobs"] = tasks_;
    if (cluster_) j["cluster"] = cluster_module_->status(cluster_);
    if (last_.at) {
        json last = {{"at", last_.at}, {"result", verdict(last_.read)}};
        if (last_.read == CONFIGMSG_REFUSED)
            last["reason"] = last_.reason;
        else
            last["counts"] = counts(last_.counts);
        j["last_refresh"] = last;
    } else {
        j["last_refresh"] = nullptr;
    }
    put(out, j);
    return "";
}

std::string Daemon::answer_run(const char* name, std::string& out, unsigned long long waiter) {
    Task* task = sched_->find(name);
    if (!task) return std::string("unknown job ") + name;
    Job* job = job_of(task);
    if (!job) return "out of memory";
    if (job->unresolved) {
        const std::string why = "cannot run job " + std::string(name) + ": " + *job->unresolved;
        tavlog_job(nullptr, LOG_ERR, name, 0, "%s", why.c_str());
        return why;
    }
    // Its user no longer resolves: no run, by hand either.
    if (job->unresolved) return "cannot run job " + std::string(name) + ": " + *job->unresolved;
    tavlog_job(nullptr, LOG_NOTICE, name, 0, "manual run of %s", name);
    const std::string why = runs_->start(job, 0, waiter);
    if (why != "") return why;
    if (!waiter) put(out, {{"name", name}, {"queued", true}});
    return "";
}

void Daemon::on_run_ended(void* self, unsigned long long waiter, const Job* job,
                          const char* failure) {
    Daemon* d = static_cast<Daemon*>(self);
    if (!d->control_) return;
    std::string body, err;
    if (job->task) {
        Pids pids;
        d->runs_->each_running(collect_pid, &pids);
        list_task(job->task, pids, body, json());
    }
    if (failure) {
        err = failure;
    } else if (job->last_code == -1) {
        err = std::string("cannot run it: ") + strerror(job->last_status);
    } else if (job->last_code != CLD_EXITED) {
        const char* abbrev = sigabbrev_np(job->last_status);
        err = std::string("killed by signal SIG") + (abbrev ? abbrev : "UNKNOWN");
    } else if (job->last_status != 0) {
        err = "exit status " + std::to_string(job->last_status);
    }
    d->control_->run_ended(waiter, body, err);
}

// The next refresh to begin: the one asked for now, or, while one is under
// way, the one it is folded into.
unsigned long Daemon::reload_begin() {
    if (need_refresh_.exchange(1) == 0) sched_->set_work(on_refresh, this);
    return refreshes_begun_ + 1;
}

std::string Daemon::answer_reload(std::string& out) const {
    if (last_.read == CONFIGMSG_REFUSED) return last_.reason;
    json j = counts(last_.counts);
    j["result"] = verdict(last_.read);
    json refused = json::array();
    for (const RefusedEntry& r : refused_)
        refused.push_back({{"name", r.name}, {"reason", r.reason}});
    j["refused_entries"] = refused;
    put(out, j);
    return "";
}
