#include "runs.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <signal.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "corvane/sched.h"
#include "hooks.h"
#include "job.h"
#include "launchers.h"
#include "run.h"
#include "tavlog.h"

extern char** environ;

namespace {

constexpr size_t kReadPerWake = 16 * 1024;  // bytes read from one run per turn of the loop
constexpr size_t kDrainAtExit = 1024 * 1024;
constexpr unsigned long kWaitCheckMs = 1000;
constexpr long long kNsPerS = 1000000000LL;
// How often a stopped run whose leader has gone looks whether its group
// has followed: only while such a run waits to be gone.
constexpr long long kGroupCheckNs = 100 * 1000000LL;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// One allocation: the record, the argument vector split from the command
// (a task's line keeps none), the line buffer, the name.
Run* new_run(Runs* owner, Job* job, const char* cmd, const char* job_name, bool with_line) {
    const size_t vec = args_bytes(cmd);
    const size_t line = with_line ? LineSplitter::kMax : 0;
    const size_t name = strlen(job_name) + 1;
    static_assert(sizeof(Run) % alignof(char*) == 0, "the vector follows the record");
    char* block = static_cast<char*>(malloc(sizeof(Run) + vec + line + name));
    if (!block) return nullptr;
    Run* run = new (block) Run();
    run->owner = owner;
    run->job = job;
    run->pidfd = run->outfd = run->stop_fd = -1;
    run->argv = args_into(block + sizeof(Run), cmd);
    char* at = block + sizeof(Run) + vec;
    if (with_line) run->lines.attach(at);
    at += line;
    run->name = at;
    memcpy(at, job_name, name);
    return run;
}

// What the records call the run: the job's name, or its hook.
std::string label(const Run* run) {
    if (!run->hook) return run->name;
    return std::string(run->hook->kind()) + " hook of " + run->name;
}

// "job NAME", or its hook.
std::string what(const Run* run) { return run->hook ? label(run) : "job " + label(run); }

// A job whose hook may be wanted keeps the tail of its runs' output.
bool wants_hook(const Job* job, const Runs::Hooks& hooks) {
    const Policy& p = job->options();
    const bool failure =
        p.on_failure.set ? !p.on_failure.command.empty() : !hooks.on_failure.empty();
    const bool success =
        p.on_success.set ? !p.on_success.command.empty() : !hooks.on_success.empty();
    return failure || success;
}

// What a hook is told of a run's instant: a run asked for by hand has
// none, and is told the moment it started.
long long told_instant(const Run* run) {
    return run->instant ? run->instant : run->start_wall_ns / kNsPerS;
}

unsigned kill_after_of(const Run* run) {
    return (run->policy ? *run->policy : default_policy()).kill_after_s;
}

// A run the daemon may stop runs in a process group of its own: a job with
// a timeout or one to replace, and every hook (which has its timeout).
bool own_group(const Run* run) { return run->hook || (run->policy && run->policy->stoppable()); }

void log_failed_step(const Run* run);

// A run a launcher is still inside a clone for at the stop: it keeps the
// run, without the job.
void detach_job(Run* run) {
    if (run->hook) run->job->hook.ended();
    if (--run->job->refs == 0 && !run->job->task) delete run->job;
    run->job = nullptr;
}

}  // namespace

Runs* Runs::create(GDispCx* cx, const Options& options, const Claims& claims) {
    Runs* runs = new (std::nothrow) Runs(cx, options, claims);
    if (runs && !runs->open()) {
        delete runs;
        runs = nullptr;
    }
    return runs;
}

bool Runs::open() {
    pool_ = LauncherPool::create(options_.threads, options_.log_output, options_.envp);
    if (!pool_) return false;
    wait_timer_ = GDisp_New(cx_);
    delay_timer_ = GDisp_New(cx_);
    results_watch_ = wait_timer_ && delay_timer_
                         ? GDispFd_New(cx_, pool_->results_fd(), GDISP_READABLE, on_results, this)
                         : nullptr;
    if (!results_watch_) {
        tavlog(nullptr, LOG_ERR, "cannot set up the launchers: %s",
               strerror(errno ? errno : ENOMEM));
        return false;
    }
    return true;
}

Runs::~Runs() {
    closing_ = true;
    GDispFd_Free(results_watch_);
    GDisp_Free(wait_timer_);
    GDisp_Free(delay_timer_);
    for (const auto& [at, run] : delayed_) {
        tavlog_job(nullptr, LOG_WARNING, run->name, 0L,
                   "run of %s at %lld not made: stopping during its random_delay", run->name,
                   run->instant);
        release(run);
    }
    delayed_.clear();
    while (running_)
        release(running_);
    if (!pool_) return;
    // A run that began while the loop was stopping is told of all the same:
    // its process exists, though nothing watches it from here on.
    bool abandoned;
    for (Run* left = pool_->stop(detach_job, abandoned); left;) {
        Run* run = left;
        left = run->next;
        if (run->outcome == Outcome::kStarted && run->hook)
            tavlog_job(nullptr, LOG_INFO, run->name, long(run->pid), "running %s (pid %ld)",
                       label(run).c_str(), long(run->pid));
        else if (run->outcome == Outcome::kStarted)
            tavlog_job(nullptr, LOG_DEBUG, run->name, long(run->pid),
                       "starting %s (job %s, pid %ld)", run->argv[0], run->name, long(run->pid));
        else if (run->outcome == Outcome::kExecFailed)
            log_failed_step(run);
        release(run);
    }
    pool_->dispose(abandoned);
}

// ---- queueing ------------------------------------------------------------

std::string Runs::start(Job* job, long long instant, unsigned long long waiter) {
    // A replacing run that waited for the last of those may start now, and
    // this one is folded into it; one waited for is told so rather than
    // left waiting for a run that is not its own. Only a job with runs in
    // flight looks.
    if (instant) job->last_instant = instant;
    if (job->refs > 0 && drop_gone(job))
        return waiter ? "folded into the run that replaced the earlier ones" : "";
    const Task* task = job->task;
    Policy* policy = policy_hold(job->policy);
    if (policy) {
        const std::string why = admit(job, policy, instant, waiter);
        if (why != "queued") {
            policy_drop(policy);
            return why;
        }
    }
    Run* run = new_run(this, job, task->command_text(), task->name(), options_.log_output);
    if (run && options_.log_output && wants_hook(job, hooks_)) {
        run->tail = new (std::nothrow) OutputTail();
        if (!run->tail) {
            free_run(run);
            run = nullptr;
        }
    }
    if (!run) {
        policy_drop(policy);
        char** argv = task->command();  // null too once memory ran out
        tavlog(nullptr, LOG_ERR, "cannot fork for %s: %s", argv ? argv[0] : task->name(),
               strerror(ENOMEM));
        HookFacts facts;
        facts.instant = instant ? instant : GDispCx_Now(cx_) / kNsPerS;
        conclude(job, RunResult::kExecFailed, facts, nullptr);
        return std::string("cannot fork: ") + strerror(ENOMEM);
    }
    run->policy = policy;
    run->waiter = waiter;
    ++job->refs;
    ++active_;
    run->instant = instant;
    // On several hosts, only the one whose claim holds launches it.
    if (claims_.claim && instant) {
        claims_.claim(claims_.ctx, run->name, run->instant, on_claimed, run);
        return "";
    }
    after_delay(run);
    return "";
}

namespace {

// Whether any process is left in the group of a run whose leader has been
// reaped. The id stays the group's while a member lives, so it names no
// one else's group then.
bool group_alive(const Run* run) { return kill(-run->pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Releases the job's runs whose leader and group are both gone; true when
// that started the run that waited to replace them.
bool Runs::drop_gone(Job* job) {
    const bool waited = job->replace_waits;
    for (Run* run = running_; run;) {
        Run* next = run->next;
        if (run->job == job && run->reaped && !group_alive(run)) release(run);
        run = next;
    }
    return waited && !job->replace_waits;
}

// Only the node that would have made the run sets off its hook: not one
// that found it taken, nor any at the stop.
void Runs::on_claimed(void* arg, ClaimResult how) {
    Run* run = static_cast<Run*>(arg);
    if (how == ClaimResult::kClaimed || how == ClaimResult::kUnclaimed)
        return run->owner->after_delay(run);
    if (how == ClaimResult::kFailed) {
        HookFacts facts;
        facts.instant = run->instant;
        run->owner->conclude(run->job, RunResult::kClaimFailed, facts, nullptr);
    }
    run->owner->release(run);
}

// A run asked for by hand starts at once; a run whose start is past
// (a late claim, a busy loop) too.
void Runs::after_delay(Run* run) {
    const unsigned delay_s = run->policy ? run->policy->start_delay_s : 0;
    if (delay_s == 0 || run->instant == 0) return queue(run);
    const long long at = (run->instant + delay_s) * kNsPerS;
    if (at <= GDispCx_Now(cx_)) return queue(run);
    const bool earliest = delayed_.empty() || at < delayed_.begin()->first;
    delayed_.emplace(at, run);
    if (earliest) GDisp_TimerAt(delay_timer_, at, on_delay, this);
}

void Runs::on_delay(void* self) {
    Runs* r = static_cast<Runs*>(self);
    const long long now = GDispCx_Now(r->cx_);
    while (!r->delayed_.empty() && r->delayed_.begin()->first <= now) {
        Run* run = r->delayed_.begin()->second;
        r->delayed_.erase(r->delayed_.begin());
        r->queue(run);
    }
    if (!r->delayed_.empty())
        GDisp_TimerAt(r->delay_timer_, r->delayed_.begin()->first, on_delay, r);
}

void Runs::queue(Run* run) {
    const bool waits = pool_->push(run);
    // Only while runs wait for a launcher: a check a second later says
    // which, should the launchers be stuck.
    if (waits && !wait_armed_) {
        GDisp_Timer(wait_timer_, kWaitCheckMs, on_wait_check, this);
        wait_armed_ = true;
    }
}

// Whether a run due may start beside the job's earlier ones: "queued"
// when it may, "" when it waits to replace them, else why not. One to
// replace them starts once they have all ended: two at once is what the
// job's owner asked never to happen. The job's hook is none of its runs.
std::string Runs::admit(Job* job, const Policy* policy, long long instant,
                        unsigned long long waiter) {
    if (job->runs_held() == 0 || policy->overlap == Overlap::kAllow) return "queued";
    const Run* earlier = running_;
    while (earlier && (earlier->job != job || earlier->hook))
        earlier = earlier->next;
    const char* name = job->task->name();
    if (policy->overlap == Overlap::kSkip) {
        char why[96];
        if (earlier)
            snprintf(why, sizeof why, "skipped: previous run (pid %ld) still running",
                     long(earlier->pid));
        else
            snprintf(why, sizeof why, "skipped: previous run still waiting to start");
        tavlog_job(nullptr, LOG_WARNING, name, earlier ? long(earlier->pid) : 0L, "skipped %s: %s",
                   name, why + strlen("skipped: "));
        HookFacts facts;
        facts.instant = instant ? instant : GDispCx_Now(cx_) / kNsPerS;
        conclude(job, RunResult::kSkippedOverlap, facts, nullptr);
        return why;
    }
    // A later request to replace them takes the place of an earlier one
    // that waits still: one run follows them, not two.
    if (job->replace_waits && job->replace_waiter && ended_.fn)
        ended_.fn(ended_.ctx, job->replace_waiter, job, "superseded by a later run");
    job->replace_waits = true;
    job->replace_instant = instant;
    job->replace_waiter = waiter;
    job->replace_kill_after_s = policy->kill_after_s;
    for (Run* run = running_; run; run = run->next)
        if (run->job == job && !run->hook) stop(run, "replace", policy->kill_after_s);
    return "";
}

// ---- what a run came to, and its hook -----------------------------------

// Counts the result in the job's record and sets off the hook it calls
// for. facts has the run's instant and what else applies.
void Runs::conclude(Job* job, RunResult result, HookFacts& facts, OutputTail* tail) {
    ++job->counters.runs[int(result)];
    // The loop's clock, which fired the run: time() reads a coarser one
    // that can still show the second before the run's start.
    if (result == RunResult::kSuccess) job->counters.last_success_s = GDispCx_Now(cx_) / kNsPerS;
    if (closing_ || !job->task) return;  // the daemon stops, or the entry left the file
    facts.result = result;
    start_hook(job, result != RunResult::kSuccess, facts, tail);
}

void Runs::missed(Job* job, long long instant, unsigned long long count) {
    if (count == 0) return;
    job->counters.runs[int(RunResult::kMissed)] += uint32_t(count - 1);
    HookFacts facts;
    facts.instant = instant;
    conclude(job, RunResult::kMissed, facts, nullptr);
}

void Runs::start_hook(Job* job, bool failure, const HookFacts& given, OutputTail* tail) {
    const Policy& p = job->options();
    const HookCommand& own = failure ? p.on_failure : p.on_success;
    const std::string& command = own.set   ? own.command
                                 : failure ? hooks_.on_failure
                                           : hooks_.on_success;
    if (command.empty()) return;
    const char* name = job->task->name();
    const char* kind = failure ? "on_failure" : "on_success";
    unsigned dropped;
    if (!job->hook.admit(&dropped)) {
        ++hook_results_[kHookDropped];
        if (job->hook.pid > 0) {
            tavlog_job(nullptr, LOG_WARNING, name, long(job->hook.pid),
                       "%s hook of %s dropped: previous hook (pid %ld) still running", kind, name,
                       long(job->hook.pid));
        } else {
            tavlog_job(nullptr, LOG_WARNING, name, 0L,
                       "%s hook of %s dropped: previous hook still waiting to start", kind, name);
        }
        return;
    }
    HookFacts facts = given;
    facts.job = name;
    facts.dropped = dropped;
    if (!hooks_.node.empty()) facts.node = hooks_.node.c_str();
    Run* run = new_run(this, job, command.c_str(), name, options_.log_output);
    HookRun* hook = run ? new (std::nothrow) HookRun() : nullptr;
    if (!hook) {
        if (run) free_run(run);
        job->hook.ended();
        tavlog_job(nullptr, LOG_ERR, name, 0L, "cannot run the %s hook of %s: %s", kind, name,
                   strerror(ENOMEM));
        return;
    }
    run->hook = hook;
    hook->failure = failure;
    hook->timeout_s = hooks_.timeout_s;
    // The job's own environment, as its runs get it.
    char* const* base = !p.envp.empty() ? p.envp.data() : options_.envp ? options_.envp : environ;
    hook->env = hook_environment(base, facts);
    if (tail) {
        hook->has_output = true;
        hook->output = tail->text();
        hook->output_dir = hooks_.output_dir;
    }
    run->policy = policy_hold(job->policy);
    run->instant = facts.instant;
    ++job->refs;
    ++active_;
    queue(run);
}

void Runs::on_wait_check(void* self) {
    Runs* runs = static_cast<Runs*>(self);
    runs->wait_armed_ = false;
    runs->note_waiting();
}

// One record for the runs that wait while every launcher is stuck, naming
// those not named before; checked again each second while any wait.
void Runs::note_waiting() {
    bool fresh, waiting;
    const std::string names = pool_->stuck_names(kWaitCheckMs, 1024, fresh, waiting);
    if (fresh) {
        tavlog(nullptr, LOG_WARNING, "every launcher is busy (%d); waiting to start: %s",
               pool_->threads(), names.c_str());
    }
    if (waiting) {
        GDisp_Timer(wait_timer_, kWaitCheckMs, on_wait_check, this);
        wait_armed_ = true;
    }
}

// ---- results -------------------------------------------------------------

void Runs::on_results(void* self, int, unsigned) {
    Runs* runs = static_cast<Runs*>(self);
    Run* list = runs->pool_->take_results();
    while (list) {
        Run* run = list;
        list = run->next;
        run->next = nullptr;
        runs->take(run);
    }
}

namespace {

// To the job's process group when it has one of its own (a run started
// under an earlier policy may not). While the run is listed its leader is
// not yet reaped, or its group was seen alive: neither id names anyone
// else. The cost admitted: a group whose last member ends just before a
// signal, and whose id a new group takes at once, would get it.
void signal_run(const Run* run, int sig) { kill(own_group(run) ? -run->pid : run->pid, sig); }

void log_failed_step(const Run* run) {
    static const char* const kCalls[] = {"execve", "chdir", "setgroups", "setgid", "setuid"};
    const char* reason = strerror(run->err);
    const std::string w = what(run);
    switch (run->step) {
        case Step::kExec:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot exec %s for %s: %s", run->argv[0],
                       w.c_str(), reason);
            break;
        case Step::kFds:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot set up the descriptors of %s: %s",
                       w.c_str(), reason);
            break;
        case Step::kCaps:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L,
                       "cannot clear the inheritable capabilities of %s: %s", w.c_str(), reason);
            break;
        case Step::kChdir:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot change to %s for %s: %s",
                       run->policy->workdir.c_str(), w.c_str(), reason);
            break;
        default:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot run %s as uid %ld, gid %ld: %s: %s",
                       w.c_str(), long(run->policy->uid), long(run->policy->gid),
                       kCalls[int(run->step)], reason);
            break;
    }
}

}  // namespace

void Runs::take(Run* run) {
    if (run->hook && !run->hook->output_error.empty()) {
        tavlog_job(nullptr, LOG_ERR, run->name, 0L, "%s: its run's output is not passed on: %s",
                   label(run).c_str(), run->hook->output_error.c_str());
    }
    if (run->outcome == Outcome::kStarted) return started(run);
    if (run->outcome == Outcome::kExecFailed) {
        log_failed_step(run);
    } else {
        tavlog(nullptr, LOG_ERR, "cannot fork for %s: %s", run->argv[0], strerror(run->err));
    }
    if (run->hook) {
        hook_ended(run, RunResult::kExecFailed);
    } else {
        if (run->outcome == Outcome::kExecFailed) {
            run->job->last_code = -1;
            run->job->last_status = run->err;
            if (claims_.result && run->instant)
                claims_.result(claims_.ctx, run->name, run->instant, -1, 0);
        }
        HookFacts facts;
        facts.instant = told_instant(run);
        conclude(run->job, RunResult::kExecFailed, facts, nullptr);
    }
    release(run);
}

void Runs::started(Run* run) {
    run->listed = true;
    run->next = running_;
    if (running_) running_->prev = run;
    running_ = run;
    run->exit_watch = GDispFd_New(cx_, run->pidfd, GDISP_READABLE, on_exit, run);
    if (!run->exit_watch) {
        tavlog(nullptr, LOG_ERR, "cannot watch %s (pid %ld): %s", what(run).c_str(), long(run->pid),
               strerror(errno));
    }
    if (run->outfd >= 0) {
        run->out_watch = GDispFd_New(cx_, run->outfd, GDISP_READABLE, on_output, run);
        if (!run->out_watch) close_fd(run->outfd);
    }
    if (run->hook) {
        tavlog_job(nullptr, LOG_INFO, run->name, long(run->pid), "running %s (pid %ld)",
                   label(run).c_str(), long(run->pid));
        run->job->hook.pid = int32_t(run->pid);
        arm_stop(run, run->start_mono_ns + run->hook->timeout_s * kNsPerS);
        return;
    }
    tavlog_job(nullptr, LOG_DEBUG, run->name, long(run->pid), "starting %s (job %s, pid %ld)",
               run->argv[0], run->name, long(run->pid));
    run->job->last_start_ns = run->start_wall_ns;
    ++run->job->running;
    if (run->instant) delays_.add(run->exec_wall_ns - run->instant * kNsPerS);
    if (run->job->replace_waits) {
        // It was queued before a later run came to replace it.
        stop(run, "replace", run->job->replace_kill_after_s);
    } else if (run->policy && run->policy->timeout_s > 0) {
        arm_stop(run, run->start_mono_ns + run->policy->timeout_s * 1000000000LL);
    }
}

// The run's one timer, at an instant of CLOCK_MONOTONIC: its timeout, then
// its SIGKILL after a SIGTERM, and once its leader is gone the checks for
// its group. On the monotonic clock, unlike the schedule: setting the wall
// clock must not cut a run short.
void Runs::arm_stop(Run* run, long long at_ns) {
    if (run->stop_fd < 0) {
        run->stop_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (run->stop_fd >= 0)
            run->stop_watch = GDispFd_New(cx_, run->stop_fd, GDISP_READABLE, on_stop_timer, run);
    }
    itimerspec at = {};
    at.it_value.tv_sec = at_ns / 1000000000LL;
    at.it_value.tv_nsec = at_ns % 1000000000LL + (at_ns <= 0);  // all zero would disarm it
    if (!run->stop_watch || timerfd_settime(run->stop_fd, TFD_TIMER_ABSTIME, &at, nullptr) < 0) {
        tavlog_job(nullptr, LOG_ERR, run->name, long(run->pid), "cannot time %s (pid %ld): %s",
                   what(run).c_str(), long(run->pid), strerror(errno));
    }
}

// SIGTERM, then SIGKILL kill_after seconds later unless the run has ended
// by then.
void Runs::stop(Run* run, const char* why, unsigned kill_after_s) {
    if (run->stop_why) return;  // on its way out already
    run->stop_why = why;
    run->kill_after_s = kill_after_s;
    signal_run(run, SIGTERM);
    if (strcmp(why, "timeout") == 0) {
        tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
                   "timeout: sent SIGTERM to %s (pid %ld) after %u s", label(run).c_str(),
                   long(run->pid), run->hook ? run->hook->timeout_s : run->policy->timeout_s);
    } else {
        tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
                   "replace: sent SIGTERM to %s (pid %ld), a new run is due", run->name,
                   long(run->pid));
    }
    run->kill_at_ns = clock_ns(CLOCK_MONOTONIC) + kill_after_s * 1000000000LL;
    check_group(run);
}

// The next look at a stopped run: its SIGKILL at kill_after, and while its
// leader is gone, its group every kGroupCheckNs until then and after.
void Runs::check_group(Run* run) {
    const long long next = clock_ns(CLOCK_MONOTONIC) + kGroupCheckNs;
    if (run->killed)
        arm_stop(run, next);
    else
        arm_stop(run, run->reaped && next < run->kill_at_ns ? next : run->kill_at_ns);
}

// The SIGKILL goes to the group whether or not its leader is still there:
// what the job started and that ignores SIGTERM goes with it.
void Runs::on_stop_timer(void* p, int fd, unsigned) {
    Run* run = static_cast<Run*>(p);
    Runs* runs = run->owner;
    uint64_t expiries;
    if (read(fd, &expiries, sizeof expiries) < 0) return;  // not yet
    if (run->reaped && !group_alive(run)) return runs->release(run);
    if (!run->stop_why) return runs->stop(run, "timeout", kill_after_of(run));
    if (!run->killed && clock_ns(CLOCK_MONOTONIC) >= run->kill_at_ns) {
        signal_run(run, SIGKILL);
        run->killed = true;
        tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
                   "%s: sent SIGKILL to %s (pid %ld), still running %u s after SIGTERM",
                   run->stop_why, label(run).c_str(), long(run->pid), run->kill_after_s);
    }
    // A leader still there is reaped through its pidfd, which then looks.
    if (run->reaped) runs->check_group(run);
}

void Runs::each_running(void (*fn)(const Job*, long, void*), void* arg) const {
    for (const Run* run = running_; run; run = run->next)
        if (!run->hook) fn(run->job, run->pid, arg);
}

// ---- output --------------------------------------------------------------

namespace {

void emit_line(void* p, const char* text, size_t len) {
    const Run* run = static_cast<const Run*>(p);
    if (run->hook) {
        tavlog_job(nullptr, LOG_INFO, run->name, long(run->pid), "%s hook of %s[%ld]: %.*s",
                   run->hook->kind(), run->name, long(run->pid), int(len), text);
        return;
    }
    tavlog_job(nullptr, LOG_INFO, run->name, long(run->pid), "%s[%ld]: %.*s", run->name,
               long(run->pid), int(len), text);
}

// Reads at most budget bytes; true once the output has ended.
bool read_output(Run* run, size_t budget) {
    char buf[4096];
    while (budget > 0) {
        const ssize_t n = read(run->outfd, buf, budget < sizeof buf ? budget : sizeof buf);
        if (n > 0) {
            run->lines.feed(buf, size_t(n), emit_line, run);
            if (run->tail) run->tail->append(buf, size_t(n));
            budget -= size_t(n);
        } else if (n == 0 || errno != EINTR) {
            return n == 0 || errno != EAGAIN;
        }
    }
    return false;
}

void close_output(Run* run) {
    run->lines.flush(emit_line, run);
    GDispFd_Free(run->out_watch);
    run->out_watch = nullptr;
    close_fd(run->outfd);
}

}  // namespace

// A job that writes faster than this reads fills its pipe and waits on it;
// the loop goes on to everything else between two turns.
void Runs::on_output(void* p, int, unsigned) {
    Run* run = static_cast<Run*>(p);
    if (read_output(run, kReadPerWake)) close_output(run);
}

// ---- the end of a run ----------------------------------------------------

void Runs::on_exit(void* p, int fd, unsigned) {
    Run* run = static_cast<Run*>(p);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PIDFD, fd, &info, WEXITED | WNOHANG) < 0) {
        if (errno == EINTR) return;
        tavlog(nullptr, LOG_ERR, "cannot reap %s (pid %ld): %s", what(run).c_str(), long(run->pid),
               strerror(errno));
        run->owner->tell(run, "cannot reap it");
        run->owner->release(run);
        return;
    }
    if (info.si_pid == 0) return;  // not yet
    run->owner->finished(run, info);
}

void Runs::finished(Run* run, const siginfo_t& info) {
    // What it wrote before it ended comes first. A child of its own that
    // still holds the pipe loses it here.
    if (run->out_watch) {
        read_output(run, kDrainAtExit);
        close_output(run);
    }
    const long long ms = (clock_ns(CLOCK_MONOTONIC) - run->start_mono_ns) / 1000000;
    const bool exited = info.si_code == CLD_EXITED;
    const bool timed_out = run->stop_why && strcmp(run->stop_why, "timeout") == 0;
    const RunResult result = timed_out             ? RunResult::kTimeout
                             : !exited             ? RunResult::kSignal
                             : info.si_status == 0 ? RunResult::kSuccess
                                                   : RunResult::kExit;
    const char* abbrev = exited ? nullptr : sigabbrev_np(info.si_status);
    if (run->hook) {
        if (exited) {
            tavlog_job(nullptr, info.si_status == 0 ? LOG_INFO : LOG_WARNING, run->name,
                       long(run->pid), "%s (pid %ld): exit status %d after %lld ms",
                       label(run).c_str(), long(run->pid), info.si_status, ms);
        } else {
            tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
                       "%s (pid %ld): killed by signal SIG%s after %lld ms", label(run).c_str(),
                       long(run->pid), abbrev ? abbrev : "UNKNOWN", ms);
        }
        hook_ended(run, result);
    } else {
        if (exited) {
            tavlog_job(nullptr, info.si_status == 0 ? LOG_INFO : LOG_WARNING, run->name,
                       long(run->pid), "finished %s (pid %ld): exit status %d after %lld ms",
                       run->name, long(run->pid), info.si_status, ms);
        } else {
            tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
                       "finished %s (pid %ld): killed by signal SIG%s after %lld ms", run->name,
                       long(run->pid), abbrev ? abbrev : "UNKNOWN", ms);
        }
        run->job->last_code = info.si_code;
        run->job->last_status = info.si_status;
        run->job->last_duration_ms = ms;
        // A signal counts as 128 + its number, as a shell reports it.
        const int status = exited ? info.si_status : 128 + info.si_status;
        if (claims_.result && run->instant)
            claims_.result(claims_.ctx, run->name, run->instant, status, ms);
        HookFacts facts;
        facts.instant = told_instant(run);
        facts.duration_ms = ms;
        facts.pid = long(run->pid);
        if (exited) {
            facts.exit_status = info.si_status;
        } else {
            facts.signal = info.si_status;
        }
        conclude(run->job, result, facts, run->tail);
    }
    // A run in a group of its own lasts until the group is gone: whatever
    // it left behind keeps a run that replaces or skips it (or the job's
    // next hook) waiting, and still gets its timeout's signals.
    if (!own_group(run) || !group_alive(run)) return release(run);
    run->reaped = true;
    GDispFd_Free(run->exit_watch);
    run->exit_watch = nullptr;
    close_fd(run->pidfd);
    if (run->stop_why) check_group(run);
}

// A hook's end: counted, its output file gone.
void Runs::hook_ended(Run* run, RunResult result) {
    ++hook_results_[int(result)];
    // The runtime directory is a tmpfs where systemd or the login session
    // makes it; only the fallback under /tmp may be a disk, where an
    // unlink costs the loop a journal update.
    if (!run->hook->output_path.empty()) unlink(run->hook->output_path.c_str());
    run->hook->output_path.clear();
}

// Once: the waiter is forgotten as soon as it is told.
void Runs::tell(Run* run, const char* failure) {
    const unsigned long long waiter = run->waiter;
    run->waiter = 0;
    if (waiter && ended_.fn && run->job) ended_.fn(ended_.ctx, waiter, run->job, failure);
}

void Runs::release(Run* run) {
    tell(run, closing_ ? "the daemon is stopping"
              : run->outcome == Outcome::kStarted || run->outcome == Outcome::kExecFailed
                  ? nullptr
                  : "it did not start");
    if (run->listed) {
        if (run->next) run->next->prev = run->prev;
        if (run->prev) {
            run->prev->next = run->next;
        } else if (running_ == run) {
            running_ = run->next;
        }
        if (!run->hook) --run->job->running;
    }
    GDispFd_Free(run->exit_watch);
    GDispFd_Free(run->out_watch);
    GDispFd_Free(run->stop_watch);
    close_fd(run->stop_fd);
    close_fd(run->pidfd);
    close_fd(run->outfd);
    policy_drop(run->policy);
    Job* job = run->job;
    const bool hook = run->hook != nullptr;
    if (hook) {
        if (!run->hook->output_path.empty()) unlink(run->hook->output_path.c_str());
        job->hook.ended();
    }
    --active_;
    free_run(run);
    --job->refs;
    // The replacing run starts once the job's own runs have all gone; its
    // hook may go on.
    if (!hook && job->replace_waits && job->runs_held() == 0) {
        const bool replace = job->task && !closing_;
        const unsigned long long waiter = job->replace_waiter;
        job->replace_waits = false;
        job->replace_waiter = 0;
        std::string why = closing_ ? "the daemon is stopping" : "the job left the configuration";
        if (replace) why = start(job, job->replace_instant, waiter);
        if (waiter && !why.empty() && ended_.fn) ended_.fn(ended_.ctx, waiter, job, why.c_str());
    }
    if (job->refs == 0 && !job->task) delete job;
}
