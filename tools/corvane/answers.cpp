// The daemon's answers on its control socket: what it holds (list,
// status), a run now (run), a refresh whose result comes back (reload).
// Each runs in the loop, like everything that touches the tasks.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "corvane/sched.h"
#include "control.h"
#include "daemon.h"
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

void list_task(const Task* task, const Pids& pids, std::string& out) {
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
};

// In the order the jobs were added, the file's order for all but those a
// refresh added, which come last. The scheduler keeps the latest first.
Daemon::Listing* Daemon::list_begin() {
    Listing* l = new Listing;
    std::vector<const Task*> tasks;
    tasks.reserve(tasks_);
    sched_->for_each(
        [](Task* task, void* arg) { static_cast<std::vector<const Task*>*>(arg)->push_back(task); },
        &tasks);
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        l->names += (*it)->name();
        l->names += '\0';
    }
    return l;
}

bool Daemon::list_next(Listing* l, std::string& out) {
    // Taken again for each slice: a job record may be gone by the next.
    // Children whose task is gone are not listed: their job left the file.
    Pids pids;
    runs_->each_running(collect_pid, &pids);
    for (int i = 0; i < kListSlice && l->at < l->names.size(); ++i) {
        const char* name = l->names.c_str() + l->at;
        l->at += strlen(name) + 1;
        if (const Task* task = sched_->find(name)) list_task(task, pids, out);
    }
    return l->at < l->names.size();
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
        list_task(job->task, pids, body);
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

std::string Daemon::answer_reload(std::string& out, bool& pending) {
    // A refresh that waits for its file to settle takes this request too.
    pending = settle_timer_ != nullptr;
    if (pending) return "";
    std::string result;
    const int read = refresh(result);
    pending = read == CONFIGMSG_SETTLING;
    if (pending) return "";
    notify_status_ready(result.c_str());
    return reload_result(out);
}

std::string Daemon::reload_result(std::string& out) const {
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
