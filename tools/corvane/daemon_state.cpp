// The Daemon's side of the state kept across restarts: the instants of
// its runs go to the state before a launcher gets them, their results
// after; at the first intake the state gives each job its last run back
// and says which runs were missed while the daemon was down.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "catchup.h"
#include "config.h"
#include "corvane/sched.h"
#include "daemon.h"
#include "gdisp.h"
#include "job.h"
#include "state.h"
#include "tavlog.h"

namespace {

constexpr long long kNsPerS = 1000000000LL;
// The least life of a claim key on several hosts (cluster.h).
constexpr long long kClaimKeyLife = 23 * 3600;

// A run that waits for its instant to be on disk before it goes on.
struct StateWait {
    Daemon* daemon;
    std::string job;
    long long instant;
    Runs::Claims::Decided fn;
    void* run;
};

bool makes_up(const Job* job) {
    const CatchUp mode = job ? job->options().catch_up.mode : CatchUp::kUnset;
    return mode == CatchUp::kLast || mode == CatchUp::kAll;
}

Job* job_named(Scheduler& sched, const char* name) {
    Task* task = sched.find(name);
    return task ? static_cast<Job*>(task->user) : nullptr;
}

}  // namespace

// directory = "" keeps no state: no thread, no file.
// Once the lock is held: no other daemon of this file reads the state.
void Daemon::begin_state() {
    const std::string dir = state_dir_configured(
        config_get_string(config_getdefaultcache(), "state.directory", nullptr), CORVANE_STATE_DIR);
    if (!dir.empty()) state_opening_.emplace(StateStore::begin(dir));
}

void Daemon::open_state() {
    if (state_opening_)
        state_ = StateStore::finish(sched_->dispatcher(), std::move(*state_opening_));
    state_opening_.reset();
}

void Daemon::line_in_force(const char* name, const char* line) {
    if (!state_ || !state_restored_) return;
    state_->line(name, state_line_hash(line), GDispCx_Now(sched_->dispatcher()) / kNsPerS);
}

// A job that makes up missed runs holds its run until the instant is on
// disk, so that a crash can lose that run but never make it twice; the
// others only queue it.
void Daemon::record_due(const char* job, long long instant, Runs::Claims::Decided fn, void* run) {
    Job* j = job_named(*sched_, job);
    const long long ran = fn ? instant : j ? j->run_instant : 0;
    if (j) j->run_instant = ran;
    state_->due(job, instant, ran);
    if (!fn) return;
    if (!makes_up(j)) return claim_go(job, instant, fn, run);
    state_->sync(on_state_synced, new StateWait{this, job, instant, fn, run});
}

void Daemon::on_state_synced(void* arg, bool) {
    StateWait* w = static_cast<StateWait*>(arg);
    // At the stop the run is not made; its instant goes to the state as
    // made all the same, so it is lost rather than made twice.
    if (w->daemon->state_closing_)
        w->fn(w->run, ClaimResult::kCancelled);
    else
        w->daemon->claim_go(w->job.c_str(), w->instant, w->fn, w->run);
    delete w;
}

void Daemon::record_result(const char* job) {
    if (const Job* j = job_named(*sched_, job))
        state_->result(job, j->last_code, j->last_status, j->last_duration_ms);
}

namespace {

void log_missed(const char* name, const CatchUpPlan& p, const CatchUpSettings& s) {
    for (const Missed& m : p.listed) {
        tavlog_job(nullptr, LOG_WARNING, name, 0,
                   "missed run of %s at %lld: the daemon was down, not made up (%s)", name,
                   (long long)m.at, miss_reason_text(m.why, s).c_str());
    }
    if (p.missed > p.listed.size()) {
        tavlog_job(nullptr, LOG_WARNING, name, 0,
                   "missed %s%llu more runs of %s from %lld: the daemon was down, not made up",
                   p.counted_all ? "" : "at least ", p.missed - p.listed.size(), name,
                   (long long)p.first);
    }
}

}  // namespace

// At the first intake, as each task is made: the job gets back its line's
// moment and its last run, and a job that makes up missed runs starts them
// at once (through the same claim as any run).
void Daemon::restore_task(Task* task) {
    if (!state_) return;
    const StateMap& was = state_->recorded();
    const long long now = GDispCx_Now(sched_->dispatcher()) / kNsPerS;
    const char* name = task->name();
    const uint64_t hash = state_line_hash(task->line());
    auto it = was.find(name);
    const bool known = it != was.end();
    // A line changed while the daemon was down counts from now.
    const bool same = known && it->second.line_hash == hash;
    long long since = same ? it->second.since : now;
    if (!same) state_->line(name, hash, since);
    if (!known) return;
    const JobState& s = it->second;
    Job* job = s.run || task->user ? job_of(task) : nullptr;
    if (!job) return;
    if (s.run && s.run <= now) {
        job->run_instant = s.run;
        job->last_start_ns = s.run * kNsPerS;
        job->last_code = s.code;
        job->last_status = s.status;
        job->last_duration_ms = s.duration_ms;
    }
    CatchUpSettings settings = job->options().catch_up;
    if (settings.mode == CatchUp::kUnset) return;
    // On several hosts no claim key lives longer: an older run could
    // be made again by a host that finds no key.
    if (cluster_ && settings.within_s > kClaimKeyLife) settings.within_s = kClaimKeyLife;
    const long long next = task->next_run();
    const long long until = next && next - 1 < now ? next - 1 : now;
    // The task keeps its line alone; its fields are read for this.
    event* fields = new_event(task->line(), nullptr);
    const CatchUpPlan plan =
        fields ? plan_catch_up(fields, s.due, since, until, settings) : CatchUpPlan{};
    free_event(fields);
    if (plan.future) {
        tavlog_job(nullptr, LOG_WARNING, name, 0,
                   "state of %s: its last instant %lld lies ahead of the clock (was it set "
                   "back?): ignored",
                   name, s.due > s.since ? s.due : s.since);
        job->run_instant = 0;
        job->last_start_ns = 0;
        job->last_code = 0;
        state_->line(name, hash, now);
        state_->due(name, 0, 0);
        return;
    }
    job->missed = (long long)plan.missed;
    log_missed(name, plan, settings);
    if (plan.missed)
        runs_->missed(job, plan.listed.empty() ? plan.first : plan.listed.back().at, plan.missed);
    // Those not made up are dealt with too: a restart at once says
    // nothing of them again.
    if (!plan.listed.empty() && (plan.runs.empty() || plan.listed.back().at > plan.runs.back()))
        state_->due(name, plan.listed.back().at, job->run_instant);
    for (time_t at : plan.runs) {
        tavlog_job(nullptr, LOG_NOTICE, name, 0,
                   "catching up %s: run of %lld missed while the daemon was down", name,
                   (long long)at);
        // One its overlap rule keeps back is dealt with all the same.
        const unsigned held = job->refs;
        runs_->start(job, at);
        if (job->refs == held) record_due(name, at, nullptr, nullptr);
    }
}

// After the first intake, a slice at a time: the records of jobs no longer
// configured leave the state, and the rest are let go. True while some are
// left.
bool Daemon::forget_state_some(long long until_ns) {
    if (!state_) return false;
    return state_->forget_recorded(
        until_ns,
        [](const std::string& job, void* self) {
            return static_cast<Daemon*>(self)->sched_->find(job.c_str()) != nullptr;
        },
        this);
}

void Daemon::restore_state() {
    if (!state_) return;
    state_restored_ = true;
    // The start's own records go with the start, not a second into the
    // idle that follows it.
    state_->push();
}
