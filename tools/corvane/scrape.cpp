// The daemon's metrics for a scrape: its own series, then each per-job
// family over the jobs, a slice at a time. A scrape walks the scheduler's
// tasks where they stand, holding no copy of them: a task that a refresh
// removes is stepped past, and one it adds comes in the next scrape.
#include <algorithm>
#include <cstring>

#include "cluster.h"
#include "corvane/sched.h"
#include "daemon.h"
#include "job.h"
#include "metrics.h"
#include "tavlog.h"

namespace {

// A slice is about this much text: a fraction of a millisecond of the loop.
constexpr size_t kSliceBytes = 128 * 1024;

}  // namespace

struct Daemon::Scrape {
    int family = -1;     // -1: the daemon's series come next
    bool head = false;   // the family's head is out
    Task* at = nullptr;  // the next task of the family's walk
};

Daemon::Scrape* Daemon::scrape_begin() {
    Scrape* s = new Scrape;
    scrapes_.push_back(s);
    return s;
}

void Daemon::scrape_free(Scrape* s) {
    scrapes_.erase(std::find(scrapes_.begin(), scrapes_.end(), s));
    delete s;
}

// Called for each task a refresh removes, before it goes.
void Daemon::scrape_forget(Task* task) {
    for (Scrape* s : scrapes_)
        if (s->at == task) s->at = Scheduler::next_task(task);
}

DaemonSample Daemon::metrics_sample() const {
    DaemonSample d;
    d.version = CORVANE_VERSION;
    d.jobs = tasks_;
    std::copy(refreshes_, refreshes_ + kRefreshResults, d.refreshes);
    d.last_refresh_s = last_.at;
    d.log_dropped = tavlog_dropped();
    std::copy(runs_->hook_results(), runs_->hook_results() + kHookResults, d.hooks);
    if (cluster_) {
        d.cluster = true;
        d.cluster_members = cluster_->members().size();
        std::copy(cluster_->claims(), cluster_->claims() + kClaimResults, d.claims);
    }
    d.delays = &runs_->launch_delays();
    return d;
}

bool Daemon::scrape_next(Scrape* s, std::string& out) {
    if (s->family < 0) {
        metrics_daemon_text(out, metrics_sample());
        s->family = 0;
        return per_job_;
    }
    static const JobCounters kNone;
    while (out.size() < kSliceBytes) {
        const JobFamily family = JobFamily(s->family);
        if (!s->head) {
            metrics_family_head(out, family);
            s->head = true;
            s->at = sched_->first_task();
        }
        if (!s->at) {
            s->head = false;
            if (++s->family == kJobFamilies) return false;
            continue;
        }
        const Task* task = s->at;
        s->at = Scheduler::next_task(task);
        const Job* job = static_cast<const Job*>(task->user);
        JobSample j = {task->name(), &kNone, 0, task->next_run(), 0, 0};
        if (job) {
            j.counters = &job->counters;
            j.last_start_s = job->last_start_ns / 1000000000;
            j.last_duration_ms = job->last_duration_ms;
            j.running = job->running;
        }
        metrics_job_text(out, family, j);
    }
    return true;
}
