// The daemon's answers on its control socket: what it holds (list,
// status), a run now (run), a refresh whose result comes back (reload).
// Each runs in the loop, like everything that touches the tasks.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "control.h"
#include "intake.h"
#include "policy.h"
#include "runs.h"
#include "tavlog.h"
#include "zone.h"

using nlohmann::json;

namespace {

time_t g_started = time(nullptr);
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

struct Listing {
    std::unordered_map<const Job*, std::vector<long>> pids;
    std::string* out;
};

void collect_pid(const Job* job, long pid, void* arg) {
    static_cast<Listing*>(arg)->pids[job].push_back(pid);
}

void list_task(Task* task, void* arg) {
    Listing* l = static_cast<Listing*>(arg);
    const Job* job = static_cast<const Job*>(task->user);
    const char* refused = intake_refused_edit(task->name());
    json j;
    j["name"] = task->name();
    j["line"] = task->line();
    j["state"] = refused ? "refused edit" : task->next_run() ? "scheduled" : "idle";
    if (refused) j["refused_line"] = refused;
    j["next"] = task->next_run() ? json(task->next_run()) : json(nullptr);
    j["last_start"] =
        job && job->last_start_ns ? json(job->last_start_ns / 1000000000) : json(nullptr);
    j["last_result"] = last_result(job);
    auto it = l->pids.find(job);
    j["running"] = it == l->pids.end() ? json::array() : json(it->second);
    j["options"] = json::parse(policy_describe(task->name()), nullptr, false);
    put(*l->out, j);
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
struct ControlListing {
    std::string names;
    size_t at = 0;  // the next name
};

ControlListing* control_list_begin() {
    ControlListing* l = new ControlListing;
    intake_scheduler()->forEach(
        [](Task* task, void* arg) {
            std::string& names = static_cast<ControlListing*>(arg)->names;
            names += task->name();
            names += '\0';
        },
        l);
    return l;
}

bool control_list_next(ControlListing* l, std::string& out) {
    Listing slice;
    slice.out = &out;
    // Taken again for each slice: a job record may be gone by the next.
    // Children whose task is gone are not listed: their job left the file.
    intake_runs()->each_running(collect_pid, &slice);
    for (int i = 0; i < kListSlice && l->at < l->names.size(); ++i) {
        const char* name = l->names.c_str() + l->at;
        l->at += strlen(name) + 1;
        if (Task* task = intake_scheduler()->find(name)) list_task(task, &slice);
    }
    return l->at < l->names.size();
}

void control_list_free(ControlListing* l) { delete l; }

std::string control_status(std::string& out) {
    json j;
    j["version"] = CORVANE_VERSION;
    j["pid"] = long(getpid());
    j["configuration"] = configmsg_getfile();
    j["zone"] = zone_name();
    j["started"] = g_started;
    j["jobs"] = intake_tasks();
    const IntakeRefresh& r = intake_last_refresh();
    if (r.at) {
        json last = {{"at", r.at}, {"result", verdict(r.read)}};
        if (r.read == CONFIGMSG_REFUSED)
            last["reason"] = r.reason;
        else
            last["counts"] = counts(r.counts);
        j["last_refresh"] = last;
    } else {
        j["last_refresh"] = nullptr;
    }
    put(out, j);
    return "";
}

std::string control_run(const char* name, std::string& out) {
    Task* task = intake_scheduler()->find(name);
    if (!task) return std::string("unknown job ") + name;
    tavlog_job(nullptr, 5, name, 0, "manual run of %s", name);
    intake_runs()->start(task);
    put(out, {{"name", name}, {"queued", true}});
    return "";
}

std::string control_reload(std::string& out) {
    std::string result;
    const int read = intake_refresh(result);
    // corvanectl asks again; the daemon applies the file once it holds still.
    if (read == CONFIGMSG_SETTLING) return result;
    notify_status_ready(result.c_str());
    if (read == CONFIGMSG_REFUSED) return intake_last_refresh().reason;
    json j = counts(intake_last_refresh().counts);
    j["result"] = verdict(read);
    put(out, j);
    return "";
}
