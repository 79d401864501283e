#include "runs.h"

#include <cerrno>
#include <cstdint>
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

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// One allocation: the record, the argument vector, the line buffer, the
// strings.
Run* new_run(Runs* owner, Job* job, char* const* args, const char* name, bool with_line) {
    size_t argc = 0, text = strlen(name) + 1;
    for (; args[argc]; ++argc)
        text += strlen(args[argc]) + 1;
    const size_t vec = (argc + 1) * sizeof(char*);
    const size_t line = with_line ? LineSplitter::kMax : 0;
    char* block = static_cast<char*>(malloc(sizeof(Run) + vec + line + text));
    if (!block) return nullptr;
    Run* run = new (block) Run();
    run->owner = owner;
    run->job = job;
    run->pidfd = run->outfd = run->stop_fd = -1;
    run->argv = reinterpret_cast<char**>(block + sizeof(Run));
    char* at = block + sizeof(Run) + vec;
    if (with_line) run->lines.attach(at);
    at += line;
    for (size_t i = 0; i < argc; ++i) {
        run->argv[i] = at;
        at = stpcpy(at, args[i]) + 1;
    }
    run->argv[argc] = nullptr;
    run->name = at;
    strcpy(at, name);
    return run;
}

// What the records call the run: the job's name, or its hook.
std::string label(const Run* run) {
    if (!run->hook) return run->name;
    return std::string(run->hook->kind()) + " hook of " + run->name;
}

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
    return run->instant ? run->instant : run->start_wall_ns / 1000000000;
}

unsigned kill_after_of(const Run* run) {
    return (run->policy ? *run->policy : default_policy()).kill_after_s;
}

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
    pool_ = LauncherPool::create(options_.threads, options_.log_output);
    if (!pool_) return false;
    wait_timer_ = GDisp_New(cx_);
    results_watch_ = wait_timer_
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

void Runs::start(Job* job, long long instant) {
    const Task* task = job->task;
    Policy* policy = policy_hold(job->policy);
    if (policy && !admit(job, policy, instant)) {
        policy_drop(policy);
        return;
    }
    Run* run = new_run(this, job, task->command(), task->name(), options_.log_output);
    if (run && options_.log_output && wants_hook(job, hooks_)) {
        run->tail = new (std::nothrow) OutputTail();
        if (!run->tail) {
            free_run(run);
            run = nullptr;
        }
    }
    if (!run) {
        policy_drop(policy);
        tavlog(nullptr, LOG_ERR, "cannot fork for %s: %s", task->command()[0], strerror(ENOMEM));
        HookFacts facts;
        facts.instant = instant ? instant : time(nullptr);
        conclude(job, RunResult::kExecFailed, facts, nullptr);
        return;
    }
    run->policy = policy;
    ++job->refs;
    ++active_;
    run->instant = instant;
    // On several hosts, only the one whose claim holds launches it.
    if (claims_.claim && instant)
        return claims_.claim(claims_.ctx, run->name, run->instant, on_claimed, run);
    queue(run);
}

// Only the node that would have made the run sets off its hook: not one
// that found it taken, nor any at the stop.
void Runs::on_claimed(void* arg, ClaimResult how) {
    Run* run = static_cast<Run*>(arg);
    if (how == ClaimResult::kClaimed || how == ClaimResult::kUnclaimed)
        return run->owner->queue(run);
    if (how == ClaimResult::kFailed) {
        HookFacts facts;
        facts.instant = run->instant;
        run->owner->conclude(run->job, RunResult::kClaimFailed, facts, nullptr);
    }
    run->owner->release(run);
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

// Whether a run due may start beside the job's earlier ones. One to
// replace them starts once they have all ended: two at once is what the
// job's owner asked never to happen. The job's hook is none of its runs.
bool Runs::admit(Job* job, const Policy* policy, long long instant) {
    if (job->runs_held() == 0 || policy->overlap == Overlap::kAllow) return true;
    const Run* earlier = running_;
    while (earlier && (earlier->job != job || earlier->hook))
        earlier = earlier->next;
    const char* name = job->task->name();
    if (policy->overlap == Overlap::kSkip) {
        if (earlier) {
            tavlog_job(nullptr, LOG_WARNING, name, long(earlier->pid),
                       "skipped %s: previous run (pid %ld) still running", name,
                       long(earlier->pid));
        } else {
            tavlog_job(nullptr, LOG_WARNING, name, 0L,
                       "skipped %s: previous run still waiting to start", name);
        }
        HookFacts facts;
        facts.instant = instant ? instant : time(nullptr);
        conclude(job, RunResult::kSkippedOverlap, facts, nullptr);
        return false;
    }
    job->replace_waits = true;
    job->replace_instant = instant;
    job->replace_kill_after_s = policy->kill_after_s;
    for (Run* run = running_; run; run = run->next)
        if (run->job == job && !run->hook) stop(run, "replace", policy->kill_after_s);
    return false;
}

// ---- what a run came to, and its hook -----------------------------------

// Counts the result in the job's record and sets off the hook it calls
// for. facts has the run's instant and what else applies.
void Runs::conclude(Job* job, RunResult result, HookFacts& facts, OutputTail* tail) {
    ++job->counters.runs[int(result)];
    if (result == RunResult::kSuccess) job->counters.last_success_s = time(nullptr);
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
    char** args = get_args(command.c_str());
    Run* run = args ? new_run(this, job, args, name, options_.log_output) : nullptr;
    free_args(args);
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
    hook->env = hook_environment(p.envp.empty() ? environ : p.envp.data(), facts);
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
// under an earlier policy may not). Its leader is not yet reaped while the
// run is listed, so neither id can name anyone else yet.
void signal_run(const Run* run, int sig) {
    const bool group = run->hook || (run->policy && run->policy->stoppable());
    kill(group ? -run->pid : run->pid, sig);
}

void log_failed_step(const Run* run) {
    static const char* const kCalls[] = {"execve", "chdir", "setgroups", "setgid", "setuid"};
    const char* reason = strerror(run->err);
    const std::string what = run->hook ? label(run) : "job " + std::string(run->name);
    switch (run->step) {
        case Step::kExec:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot exec %s for %s: %s", run->argv[0],
                       what.c_str(), reason);
            break;
        case Step::kFds:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot set up the descriptors of %s: %s",
                       what.c_str(), reason);
            break;
        case Step::kChdir:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot change to %s for %s: %s",
                       run->policy->workdir.c_str(), what.c_str(), reason);
            break;
        default:
            tavlog_job(nullptr, LOG_ERR, run->name, 0L, "cannot run %s as uid %ld, gid %ld: %s: %s",
                       what.c_str(), long(run->policy->uid), long(run->policy->gid),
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
        tavlog(nullptr, LOG_ERR, "cannot watch %s (pid %ld): %s",
               (run->hook ? label(run) : "job " + std::string(run->name)).c_str(), long(run->pid),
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
        arm_stop(run, run->hook->timeout_s);
        return;
    }
    tavlog_job(nullptr, LOG_DEBUG, run->name, long(run->pid), "starting %s (job %s, pid %ld)",
               run->argv[0], run->name, long(run->pid));
    run->job->last_start_ns = run->start_wall_ns;
    ++run->job->running;
    if (run->instant) delays_.add(run->exec_wall_ns - run->instant * 1000000000LL);
    if (run->job->replace_waits) {
        // It was queued before a later run came to replace it.
        stop(run, "replace", run->job->replace_kill_after_s);
    } else if (run->policy && run->policy->timeout_s > 0) {
        arm_stop(run, run->policy->timeout_s);
    }
}

// The run's one timer: its timeout, then its SIGKILL after a SIGTERM. On
// the monotonic clock, unlike the schedule: setting the wall clock must not
// cut a run short.
void Runs::arm_stop(Run* run, unsigned seconds) {
    if (run->stop_fd < 0) {
        run->stop_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (run->stop_fd >= 0)
            run->stop_watch = GDispFd_New(cx_, run->stop_fd, GDISP_READABLE, on_stop_timer, run);
    }
    itimerspec at = {};
    at.it_value.tv_sec = seconds;
    at.it_value.tv_nsec = seconds == 0;  // all zero would disarm it
    if (!run->stop_watch || timerfd_settime(run->stop_fd, 0, &at, nullptr) < 0) {
        tavlog_job(nullptr, LOG_ERR, run->name, long(run->pid), "cannot time %s (pid %ld): %s",
                   (run->hook ? label(run) : "job " + std::string(run->name)).c_str(),
                   long(run->pid), strerror(errno));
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
    arm_stop(run, kill_after_s);
}

void Runs::on_stop_timer(void* p, int fd, unsigned) {
    Run* run = static_cast<Run*>(p);
    uint64_t expiries;
    if (read(fd, &expiries, sizeof expiries) < 0) return;  // not yet
    if (!run->stop_why) return run->owner->stop(run, "timeout", kill_after_of(run));
    signal_run(run, SIGKILL);
    tavlog_job(nullptr, LOG_WARNING, run->name, long(run->pid),
               "%s: sent SIGKILL to %s (pid %ld), still running %u s after SIGTERM", run->stop_why,
               label(run).c_str(), long(run->pid), run->kill_after_s);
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
        tavlog(nullptr, LOG_ERR, "cannot reap %s (pid %ld): %s",
               (run->hook ? label(run) : "job " + std::string(run->name)).c_str(), long(run->pid),
               strerror(errno));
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
        return release(run);
    }
    if (exited) {
        tavlog_job(nullptr, info.si_status == 0 ? LOG_DEBUG : LOG_WARNING, run->name,
                   long(run->pid), "finished %s (pid %ld): exit status %d after %lld ms", run->name,
                   long(run->pid), info.si_status, ms);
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
    release(run);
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

void Runs::release(Run* run) {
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
    // The replacing run starts once the job's own runs have all ended;
    // its hook may go on.
    if (!hook && job->replace_waits && job->runs_held() == 0) {
        const bool replace = job->task && !closing_;
        job->replace_waits = false;
        if (replace) return start(job, job->replace_instant);
    }
    if (job->refs == 0 && !job->task) delete job;
}
