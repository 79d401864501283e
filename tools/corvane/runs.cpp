#include "runs.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "cluster.h"
#include "policy.h"
#include "tavlog.h"

namespace {

constexpr size_t kLineMax = 1024;           // bytes of one output line per record
constexpr size_t kReadPerWake = 16 * 1024;  // bytes read from one run per turn of the loop
constexpr size_t kDrainAtExit = 1024 * 1024;
constexpr unsigned long kWaitCheckMs = 1000;
constexpr size_t kChildStack = 64 * 1024;
constexpr size_t kLauncherStack = 256 * 1024;

enum class Outcome { kQueued, kForkFailed, kExecFailed, kStarted };
// What the child failed at, when it did not get to run its program.
enum class Step { kExec, kChdir, kSetgroups, kSetgid, kSetuid, kFds };

long long clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

struct Run {
    Run* next;  // in the queue or the result list, or among the running
    Run* prev;  // among the running
    Runs* owner;
    Job* job;  // null for the run a launcher was left with at the stop
    char* name;
    char** argv;
    char* line;  // kLineMax bytes when output is logged, else null
    size_t line_len;
    bool line_cut;  // the line was cut at kLineMax: a newline right after ends no record
    bool named;     // in a record of runs waiting for a launcher
    bool listed;    // among the running
    Outcome outcome;
    Step step;
    int err;
    pid_t pid;
    int pidfd;
    int outfd;
    long long start_mono_ns;
    long long start_wall_ns;
    long long instant;  // the scheduled epoch second, which names the run in a cluster
    GDispFd* exit_watch;
    GDispFd* out_watch;
    Policy* policy;  // held for the run; null when the job has none
    int stop_fd;     // a timerfd: its timeout, then its SIGKILL after a SIGTERM
    GDispFd* stop_watch;
    const char* stop_why;  // "timeout" or "replace" once a SIGTERM went out
    unsigned kill_after_s;
};

namespace {

// One allocation: the record, the argument vector, the line buffer, the
// strings.
Run* new_run(Runs* owner, Job* job, const Task* task, bool with_line) {
    char** args = task->command();
    size_t argc = 0, text = strlen(task->name()) + 1;
    for (; args[argc]; ++argc)
        text += strlen(args[argc]) + 1;
    const size_t vec = (argc + 1) * sizeof(char*);
    const size_t line = with_line ? kLineMax : 0;
    char* block = static_cast<char*>(malloc(sizeof(Run) + vec + line + text));
    if (!block) return nullptr;
    Run* run = new (block) Run();
    run->owner = owner;
    run->job = job;
    run->pidfd = run->outfd = run->stop_fd = -1;
    run->argv = reinterpret_cast<char**>(block + sizeof(Run));
    char* at = block + sizeof(Run) + vec;
    if (with_line) run->line = at;
    at += line;
    for (size_t i = 0; i < argc; ++i) {
        run->argv[i] = at;
        at = stpcpy(at, args[i]) + 1;
    }
    run->argv[argc] = nullptr;
    run->name = at;
    strcpy(at, task->name());
    return run;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// ---- the child, between clone and exec -----------------------------------

// The child runs on the launcher's memory and thread-local state, and never
// returns. So it makes raw system calls only: a libc wrapper may be a
// sanitizer's interceptor, which would record the calls in that thread's
// state, and glibc's sigaction refuses the signals it keeps for itself.
// Not instrumented by ThreadSanitizer for the same reason.
#define CHILD_CODE __attribute__((no_sanitize("thread")))

struct ChildArgs {
    char** argv;
    char* const* envp;
    int out;               // the write end of the output pipe, or -1
    const rlimit* nofile;  // the descriptor limit the daemon was given
    bool own_group;
    bool as_user;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t ngroups;
    const char* workdir;  // null: the daemon's
    int err;              // errno of what failed, written by the child
    Step step;
};

ChildArgs child_args(const Run* run, int out, const rlimit* nofile) {
    ChildArgs a = {run->argv, environ, out, nofile,  false, false,      0,
                   0,         nullptr, 0,   nullptr, 0,     Step::kExec};
    const Policy* p = run->policy;
    if (!p) return a;
    if (!p->envp.empty()) a.envp = p->envp.data();
    a.own_group = p->stoppable();
    a.as_user = p->as_user;
    a.uid = p->uid;
    a.gid = p->gid;
    a.groups = p->groups.data();
    a.ngroups = p->groups.size();
    if (!p->workdir.empty()) a.workdir = p->workdir.c_str();
    return a;
}

// The kernel's own struct sigaction; all zero is SIG_DFL with no flags.
struct KernelSigaction {
    unsigned long handler, flags, restorer, mask;
};
constexpr int kKernelSignals = 64;

CHILD_CODE void move_fd(int fd, int target) {
    if (fd == target) {
        syscall(SYS_fcntl, fd, F_SETFD, 0);
    } else {
        syscall(SYS_dup3, fd, target, 0);
    }
}

// False, with what failed and why in args, when rc is an error.
CHILD_CODE bool child_step(ChildArgs* args, Step step, long rc) {
    if (rc >= 0) return true;
    args->step = step;
    args->err = errno ? errno : ENOEXEC;
    return false;
}

// The child starts on the daemon's descriptor table (CLONE_FILES) and
// leaves it for a copy of 0-2 alone (and of those below the output pipe),
// so that a launch costs the same however many descriptors the daemon
// holds: a full copy takes 0.2 ms with 1,000 open, 1.7 ms with 10,000.
// Until then it must not touch a descriptor.
CHILD_CODE bool child_fds(ChildArgs* args) {
    const unsigned first = args->out >= 3 ? unsigned(args->out) + 1 : 3U;
    if (!child_step(args, Step::kFds,
                    syscall(SYS_close_range, first, ~0U, unsigned(CLOSE_RANGE_UNSHARE))))
        return false;
    if (args->out >= 0) {
        move_fd(args->out, 1);
        move_fd(args->out, 2);
    }
    if (args->out >= 3) syscall(SYS_close_range, 3U, ~0U, 0U);
    return true;
}

// Signals stay blocked (the launcher blocks them all) until every
// disposition is back to its default, so no handler of the daemon's can
// run here.
CHILD_CODE int child_main(void* p) {
    ChildArgs* args = static_cast<ChildArgs*>(p);
    if (!child_fds(args)) syscall(SYS_exit_group, 127);
    syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, args->nofile, nullptr);
    const KernelSigaction dfl = {0, 0, 0, 0};
    for (int sig = 1; sig <= kKernelSignals; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    // A job the daemon may stop is signalled with what it started.
    if (args->own_group) syscall(SYS_setpgid, 0, 0);
    // Groups before the gid before the uid: each needs the privilege the
    // next one gives up. The directory is entered as the job's user.
    const bool user_ok =
        !args->as_user ||
        (child_step(args, Step::kSetgroups, syscall(SYS_setgroups, args->ngroups, args->groups)) &&
         child_step(args, Step::kSetgid, syscall(SYS_setgid, args->gid)) &&
         child_step(args, Step::kSetuid, syscall(SYS_setuid, args->uid)));
    if (user_ok &&
        (!args->workdir || child_step(args, Step::kChdir, syscall(SYS_chdir, args->workdir))))
        child_step(args, Step::kExec, syscall(SYS_execve, args->argv[0], args->argv, args->envp));
    syscall(SYS_exit_group, 127);
    return 127;
}

// ThreadSanitizer's interceptor of clone takes every clone for a fork and
// starts the child by resetting the sanitizer's state, which under
// CLONE_VM is the daemon's own: it would forget every other thread. Its
// builds call glibc's clone itself.
#if defined(__SANITIZE_THREAD__)
using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFn libc_clone() {
    static const CloneFn fn =
        reinterpret_cast<CloneFn>(dlsym(dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD), "clone"));
    return fn;
}
#define clone libc_clone()
#endif

// On a launcher. CLONE_VM: fork would copy the page tables and then make
// the daemon fault in a copy of every page it writes next. CLONE_VFORK
// holds this thread (never the loop) until the child has exec'd or exited,
// so the child's stack and ChildArgs can live in this frame, and err is
// known when clone returns.
void launch(Run* run, bool log_output, const rlimit* nofile) {
    int pipefd[2] = {-1, -1};
    if (log_output && pipe2(pipefd, O_CLOEXEC) < 0) {
        run->outcome = Outcome::kForkFailed;
        run->err = errno;
        return;
    }
    ChildArgs args = child_args(run, pipefd[1], nofile);
    alignas(16) char stack[kChildStack];
    int pidfd = -1;
    run->start_mono_ns = clock_ns(CLOCK_MONOTONIC);
    run->start_wall_ns = clock_ns(CLOCK_REALTIME);
    const pid_t pid =
        clone(child_main, stack + sizeof stack,
              CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
    const int clone_err = errno;
    close_fd(pipefd[1]);
    if (pid < 0) {
        close_fd(pipefd[0]);
        run->outcome = Outcome::kForkFailed;
        run->err = clone_err;
        return;
    }
    if (args.err != 0) {
        // It has released our memory on its way out: reaping it is quick.
        siginfo_t info;
        while (waitid(P_PIDFD, pidfd, &info, WEXITED) < 0 && errno == EINTR) {}
        close(pidfd);
        close_fd(pipefd[0]);
        run->outcome = Outcome::kExecFailed;
        run->err = args.err;
        run->step = args.step;
        return;
    }
    if (pipefd[0] >= 0) fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    run->outcome = Outcome::kStarted;
    run->pid = pid;
    run->pidfd = pidfd;
    run->outfd = pipefd[0];
}

}  // namespace

// ---- the launchers -------------------------------------------------------

// Shared by the loop and the launchers under lock. A pool whose launcher
// is still inside a clone at the stop is never freed: that launcher may
// come back to it until the process ends.
struct Runs::Pool {
    struct Slot {
        Pool* pool;
        pthread_t thread;
        bool started;
        Run* current;             // the run being launched
        long long current_since;  // when it took that run, CLOCK_MONOTONIC ns
    };

    std::mutex lock;
    std::condition_variable wake;
    Run* queue = nullptr;  // in order of arrival
    Run** queue_end = &queue;
    size_t queued = 0;
    Run* results = nullptr;
    Run** results_end = &results;
    int results_fd = -1;  // an eventfd, written once results wait
    bool stopping = false;
    bool orphaned = false;  // the loop has gone: the last launcher out frees the pool
    bool log_output = false;
    rlimit nofile = {};  // for the children
    int busy = 0;
    int threads = 0;
    int alive = 0;  // launchers not yet returned
    Slot* slots = nullptr;

    ~Pool() {
        delete[] slots;
        close_fd(results_fd);
    }

    Run* pop() {
        Run* run = queue;
        queue = run->next;
        if (!queue) queue_end = &queue;
        --queued;
        run->next = nullptr;
        return run;
    }

    void push_result(Run* run) {
        *results_end = run;
        results_end = &run->next;
        const uint64_t one = 1;
        // Non-blocking; a full counter still reads as readable.
        while (write(results_fd, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    static void* main(void* p) {
        Slot* slot = static_cast<Slot*>(p);
        Pool* pool = slot->pool;
        pool->serve(slot);
        bool last;
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            last = --pool->alive == 0 && pool->orphaned;
        }
        if (last) delete pool;
        return nullptr;
    }

    void serve(Slot* slot) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return stopping || queue; });
            if (stopping) return;
            Run* run = pop();
            slot->current = run;
            slot->current_since = clock_ns(CLOCK_MONOTONIC);
            ++busy;
            hold.unlock();
            launch(run, log_output, &nofile);
            hold.lock();
            slot->current = nullptr;
            --busy;
            if (stopping) {
                // The loop has gone; a child that started goes on unwatched.
                close_fd(run->pidfd);
                close_fd(run->outfd);
                free(run);
                return;
            }
            push_result(run);
        }
    }
};

namespace {

// Every running child holds a pidfd, and a pipe with logged output: the
// usual soft limit of 1,024 descriptors would refuse runs long before
// memory does. Children get the limit the daemon was given, as a program
// that uses select() needs.
void raise_nofile(rlimit& given) {
    getrlimit(RLIMIT_NOFILE, &given);
    rlimit raised = given;
    raised.rlim_cur = given.rlim_max;
    if (raised.rlim_cur != given.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) < 0)
        tavlog(nullptr, 4, "cannot raise the descriptor limit to %llu: %s",
               static_cast<unsigned long long>(raised.rlim_cur), strerror(errno));
}

}  // namespace

Runs* Runs::create(GDispCx* cx, const Options& options) {
    Runs* runs = new (std::nothrow) Runs(cx, options);
    if (runs && !runs->open()) {
        delete runs;
        runs = nullptr;
    }
    return runs;
}

bool Runs::open() {
    pool_ = new (std::nothrow) Pool();
    if (!pool_) return false;
    pool_->log_output = options_.log_output;
    raise_nofile(pool_->nofile);
    pool_->results_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pool_->slots = new (std::nothrow) Pool::Slot[options_.threads]();
    wait_timer_ = GDisp_New(cx_);
    if (pool_->results_fd < 0 || !pool_->slots || !wait_timer_) {
        tavlog(nullptr, 3, "cannot set up the launchers: %s", strerror(errno ? errno : ENOMEM));
        return false;
    }
    results_watch_ = GDispFd_New(cx_, pool_->results_fd, GDISP_READABLE, on_results, this);
    if (!results_watch_) {
        tavlog(nullptr, 3, "cannot set up the launchers: %s", strerror(errno));
        return false;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLauncherStack);
    int rc = 0;
    for (int i = 0; i < options_.threads && rc == 0; ++i) {
        Pool::Slot& slot = pool_->slots[i];
        slot.pool = pool_;
        rc = pthread_create(&slot.thread, &attr, &Pool::main, &slot);
        slot.started = rc == 0;
        if (slot.started) {
            std::lock_guard<std::mutex> hold(pool_->lock);
            ++pool_->threads;
            ++pool_->alive;
        }
    }
    pthread_attr_destroy(&attr);
    // Fewer launchers (a tight process limit) still launch, one at a time
    // if need be.
    if (rc != 0 && pool_->threads == 0) {
        tavlog(nullptr, 3, "cannot start the launchers: %s", strerror(rc));
    } else if (rc != 0) {
        tavlog(nullptr, 4, "started %d of %d launchers: %s", pool_->threads, options_.threads,
               strerror(rc));
    }
    return pool_->threads > 0;
}

// Stops the launchers and hands back the runs that they never took or
// whose results the loop never saw. A launcher still inside a clone keeps
// its run, without the job, and is not waited for: abandoned then says that
// the pool is the launchers' to free.
namespace {
void log_failed_step(const Run* run);
}  // namespace

Run* Runs::stop_launchers(bool& abandoned) {
    Run* left;
    abandoned = false;
    {
        std::lock_guard<std::mutex> hold(pool_->lock);
        pool_->stopping = true;
        *pool_->queue_end = pool_->results;
        left = pool_->queue;
        for (int i = 0; i < options_.threads; ++i) {
            Run* current = pool_->slots[i].current;
            if (!current) continue;
            if (--current->job->refs == 0 && !current->job->task) delete current->job;
            current->job = nullptr;
            abandoned = true;
        }
    }
    pool_->wake.notify_all();
    for (int i = 0; i < options_.threads; ++i) {
        Pool::Slot& slot = pool_->slots[i];
        if (!slot.started) continue;
        if (abandoned) {
            pthread_detach(slot.thread);
        } else {
            pthread_join(slot.thread, nullptr);
        }
    }
    return left;
}

Runs::~Runs() {
    closing_ = true;
    GDispFd_Free(results_watch_);
    GDisp_Free(wait_timer_);
    while (running_)
        release(running_);
    if (!pool_ || !pool_->slots) {
        delete pool_;
        return;
    }
    // A run that began while the loop was stopping is told of all the same:
    // its process exists, though nothing watches it from here on.
    bool abandoned;
    for (Run* left = stop_launchers(abandoned); left;) {
        Run* run = left;
        left = run->next;
        if (run->outcome == Outcome::kStarted)
            tavlog_job(nullptr, 7, run->name, long(run->pid), "starting %s (job %s, pid %ld)",
                       run->argv[0], run->name, long(run->pid));
        else if (run->outcome == Outcome::kExecFailed)
            log_failed_step(run);
        release(run);
    }
    bool free_now = true;
    if (abandoned) {
        std::lock_guard<std::mutex> hold(pool_->lock);
        pool_->orphaned = true;
        free_now = pool_->alive == 0;
    }
    if (free_now) delete pool_;
}

// ---- queueing ------------------------------------------------------------

void Runs::start(Task* task) {
    Job* job = static_cast<Job*>(task->user);
    if (!job) {
        job = new (std::nothrow) Job();
        if (job) job->task = task;
        task->user = job;
    }
    Policy* policy = job ? policy_hold(task->name()) : nullptr;
    if (job && policy && !admit(job, policy)) {
        policy_drop(policy);
        return;
    }
    Run* run = job ? new_run(this, job, task, options_.log_output) : nullptr;
    if (!run) {
        policy_drop(policy);
        tavlog(nullptr, 3, "cannot fork for %s: %s", task->command()[0], strerror(ENOMEM));
        return;
    }
    run->policy = policy;
    ++job->refs;
    ++active_;
    run->instant = task->due();
    // On several hosts, only the one whose claim holds launches it.
    if (cluster_on()) return cluster_claim(run->name, run->instant, on_claimed, run);
    queue(run);
}

void Runs::on_claimed(void* arg, bool go) {
    Run* run = static_cast<Run*>(arg);
    if (go)
        run->owner->queue(run);
    else
        run->owner->release(run);
}

void Runs::queue(Run* run) {
    bool waits;
    {
        std::lock_guard<std::mutex> hold(pool_->lock);
        *pool_->queue_end = run;
        pool_->queue_end = &run->next;
        ++pool_->queued;
        waits = pool_->queued + pool_->busy > static_cast<size_t>(pool_->threads);
    }
    pool_->wake.notify_one();
    // Only while runs wait for a launcher: a check a second later says
    // which, should the launchers be stuck.
    if (waits && !wait_armed_) {
        GDisp_Timer(wait_timer_, kWaitCheckMs, on_wait_check, this);
        wait_armed_ = true;
    }
}

// Whether a run due may start beside the job's earlier ones. One to
// replace them starts once they have all ended: two at once is what the
// job's owner asked never to happen.
bool Runs::admit(Job* job, const Policy* policy) {
    if (job->refs == 0 || policy->overlap == Overlap::kAllow) return true;
    const Run* earlier = running_;
    while (earlier && earlier->job != job)
        earlier = earlier->next;
    const char* name = job->task->name();
    if (policy->overlap == Overlap::kSkip) {
        if (earlier) {
            tavlog_job(nullptr, 4, name, long(earlier->pid),
                       "skipped %s: previous run (pid %ld) still running", name,
                       long(earlier->pid));
        } else {
            tavlog_job(nullptr, 4, name, 0L, "skipped %s: previous run still waiting to start",
                       name);
        }
        return false;
    }
    job->replace_waits = true;
    job->replace_kill_after_s = policy->kill_after_s;
    for (Run* run = running_; run; run = run->next)
        if (run->job == job) stop(run, "replace", policy->kill_after_s);
    return false;
}

void Runs::on_wait_check(void* self) {
    Runs* runs = static_cast<Runs*>(self);
    runs->wait_armed_ = false;
    runs->note_waiting();
}

// True when every launcher has been held by one launch for the check's
// interval: an exec that does not return. Launchers merely kept busy by a
// long queue (hundreds of runs due at once on a loaded machine) are not.
bool Runs::launchers_stuck() const {
    const long long held = clock_ns(CLOCK_MONOTONIC) - kWaitCheckMs * 1000000LL;
    for (int i = 0; i < options_.threads; ++i) {
        const Pool::Slot& slot = pool_->slots[i];
        if (slot.started && (!slot.current || slot.current_since > held)) return false;
    }
    return true;
}

// One record for the runs that wait while every launcher is stuck, naming
// those not named before; checked again each second while any wait.
void Runs::note_waiting() {
    char names[1024];
    size_t used = 0;
    bool fresh = false, waiting;
    {
        std::lock_guard<std::mutex> hold(pool_->lock);
        waiting = pool_->queue != nullptr;
        const bool stuck = waiting && launchers_stuck();
        for (Run* run = pool_->queue; run && stuck; run = run->next) {
            fresh = fresh || !run->named;
            run->named = true;
            if (used + strlen(run->name) + 7 < sizeof names) {
                used += snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "",
                                 run->name);
            } else if (used + 5 < sizeof names) {
                used += snprintf(names + used, sizeof names - used, ", ...");
            }
        }
    }
    if (fresh) {
        tavlog(nullptr, 4, "every launcher is busy (%d); waiting to start: %s", pool_->threads,
               names);
    }
    if (waiting) {
        GDisp_Timer(wait_timer_, kWaitCheckMs, on_wait_check, this);
        wait_armed_ = true;
    }
}

// ---- results -------------------------------------------------------------

void Runs::on_results(void* self, int fd, unsigned) {
    Runs* runs = static_cast<Runs*>(self);
    uint64_t n;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {}
    Run* list;
    {
        std::lock_guard<std::mutex> hold(runs->pool_->lock);
        list = runs->pool_->results;
        runs->pool_->results = nullptr;
        runs->pool_->results_end = &runs->pool_->results;
    }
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
    const bool group = run->policy && run->policy->stoppable();
    kill(group ? -run->pid : run->pid, sig);
}

void log_failed_step(const Run* run) {
    static const char* const kCalls[] = {"execve", "chdir", "setgroups", "setgid", "setuid"};
    const char* reason = strerror(run->err);
    switch (run->step) {
        case Step::kExec:
            tavlog_job(nullptr, 3, run->name, 0L, "cannot exec %s for job %s: %s", run->argv[0],
                       run->name, reason);
            break;
        case Step::kFds:
            tavlog_job(nullptr, 3, run->name, 0L, "cannot set up the descriptors of job %s: %s",
                       run->name, reason);
            break;
        case Step::kChdir:
            tavlog_job(nullptr, 3, run->name, 0L, "cannot change to %s for job %s: %s",
                       run->policy->workdir.c_str(), run->name, reason);
            break;
        default:
            tavlog_job(nullptr, 3, run->name, 0L, "cannot run job %s as uid %ld, gid %ld: %s: %s",
                       run->name, long(run->policy->uid), long(run->policy->gid),
                       kCalls[int(run->step)], reason);
            break;
    }
}

}  // namespace

void Runs::take(Run* run) {
    switch (run->outcome) {
        case Outcome::kStarted:
            started(run);
            return;
        case Outcome::kExecFailed:
            log_failed_step(run);
            run->job->last_code = -1;
            run->job->last_status = run->err;
            if (cluster_on()) cluster_result(run->name, run->instant, -1, 0);
            break;
        default:
            tavlog(nullptr, 3, "cannot fork for %s: %s", run->argv[0], strerror(run->err));
            break;
    }
    release(run);
}

void Runs::started(Run* run) {
    tavlog_job(nullptr, 7, run->name, long(run->pid), "starting %s (job %s, pid %ld)", run->argv[0],
               run->name, long(run->pid));
    run->job->last_start_ns = run->start_wall_ns;
    ++run->job->running;
    run->listed = true;
    run->next = running_;
    if (running_) running_->prev = run;
    running_ = run;
    run->exit_watch = GDispFd_New(cx_, run->pidfd, GDISP_READABLE, on_exit, run);
    if (!run->exit_watch) {
        tavlog(nullptr, 3, "cannot watch job %s (pid %ld): %s", run->name, long(run->pid),
               strerror(errno));
    }
    if (run->outfd >= 0) {
        run->out_watch = GDispFd_New(cx_, run->outfd, GDISP_READABLE, on_output, run);
        if (!run->out_watch) close_fd(run->outfd);
    }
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
        tavlog_job(nullptr, 3, run->name, long(run->pid), "cannot time job %s (pid %ld): %s",
                   run->name, long(run->pid), strerror(errno));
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
        tavlog_job(nullptr, 4, run->name, long(run->pid),
                   "timeout: sent SIGTERM to %s (pid %ld) after %u s", run->name, long(run->pid),
                   run->policy->timeout_s);
    } else {
        tavlog_job(nullptr, 4, run->name, long(run->pid),
                   "replace: sent SIGTERM to %s (pid %ld), a new run is due", run->name,
                   long(run->pid));
    }
    arm_stop(run, kill_after_s);
}

void Runs::on_stop_timer(void* p, int fd, unsigned) {
    Run* run = static_cast<Run*>(p);
    uint64_t expiries;
    if (read(fd, &expiries, sizeof expiries) < 0) return;  // not yet
    if (!run->stop_why) return run->owner->stop(run, "timeout", run->policy->kill_after_s);
    signal_run(run, SIGKILL);
    tavlog_job(nullptr, 4, run->name, long(run->pid),
               "%s: sent SIGKILL to %s (pid %ld), still running %u s after SIGTERM", run->stop_why,
               run->name, long(run->pid), run->kill_after_s);
}

void Runs::each_running(void (*fn)(const Job*, long, void*), void* arg) const {
    for (const Run* run = running_; run; run = run->next)
        fn(run->job, run->pid, arg);
}

// ---- output --------------------------------------------------------------

namespace {

void emit_line(Run* run) {
    tavlog_job(nullptr, 6, run->name, long(run->pid), "%s[%ld]: %.*s", run->name, long(run->pid),
               int(run->line_len), run->line);
    run->line_len = 0;
}

void take_output(Run* run, const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            if (run->line_len > 0 || !run->line_cut) emit_line(run);
            run->line_cut = false;
            continue;
        }
        run->line_cut = false;
        run->line[run->line_len++] = data[i];
        if (run->line_len == kLineMax) {
            emit_line(run);
            run->line_cut = true;
        }
    }
}

// Reads at most budget bytes; true once the output has ended.
bool read_output(Run* run, size_t budget) {
    char buf[4096];
    while (budget > 0) {
        const ssize_t n = read(run->outfd, buf, budget < sizeof buf ? budget : sizeof buf);
        if (n > 0) {
            take_output(run, buf, size_t(n));
            budget -= size_t(n);
        } else if (n == 0 || errno != EINTR) {
            return n == 0 || errno != EAGAIN;
        }
    }
    return false;
}

void close_output(Run* run) {
    if (run->line_len > 0) emit_line(run);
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
        tavlog(nullptr, 3, "cannot reap job %s (pid %ld): %s", run->name, long(run->pid),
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
    if (info.si_code == CLD_EXITED) {
        tavlog_job(nullptr, info.si_status == 0 ? 7 : 4, run->name, long(run->pid),
                   "finished %s (pid %ld): exit status %d after %lld ms", run->name, long(run->pid),
                   info.si_status, ms);
    } else {
        const char* abbrev = sigabbrev_np(info.si_status);
        tavlog_job(nullptr, 4, run->name, long(run->pid),
                   "finished %s (pid %ld): killed by signal SIG%s after %lld ms", run->name,
                   long(run->pid), abbrev ? abbrev : "UNKNOWN", ms);
    }
    run->job->last_code = info.si_code;
    run->job->last_status = info.si_status;
    run->job->last_duration_ms = ms;
    // A signal counts as 128 + its number, as a shell reports it.
    const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    if (cluster_on()) cluster_result(run->name, run->instant, status, ms);
    release(run);
}

void Runs::release(Run* run) {
    if (run->listed) {
        if (run->next) run->next->prev = run->prev;
        if (run->prev) {
            run->prev->next = run->next;
        } else if (running_ == run) {
            running_ = run->next;
        }
        --run->job->running;
    }
    GDispFd_Free(run->exit_watch);
    GDispFd_Free(run->out_watch);
    GDispFd_Free(run->stop_watch);
    close_fd(run->stop_fd);
    close_fd(run->pidfd);
    close_fd(run->outfd);
    policy_drop(run->policy);
    Job* job = run->job;
    --active_;
    free(run);
    if (--job->refs > 0) return;
    const bool replace = job->replace_waits && job->task && !closing_;
    job->replace_waits = false;
    if (!job->task) delete job;
    if (replace) start(job->task);
}

void Runs::forget(Task* task) {
    Job* job = static_cast<Job*>(task->user);
    task->user = nullptr;
    if (!job) return;
    job->task = nullptr;
    if (job->refs == 0) delete job;
}
