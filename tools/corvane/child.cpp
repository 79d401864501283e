#include "child.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/lint.h"
#include "job.h"
#include "run.h"

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

constexpr size_t kChildStack = 64 * 1024;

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

ChildArgs child_args(const Run* run, char* const* envp, int out, const rlimit* nofile) {
    ChildArgs a = {run->argv, envp,    out, nofile,  false, false,      0,
                   0,         nullptr, 0,   nullptr, 0,     Step::kExec};
    // A hook always has a timeout, so it is stopped with what it started.
    if (run->hook) {
        a.envp = run->hook->envp.data();
        a.own_group = true;
    }
    const Policy* p = run->policy;
    if (!p) return a;
    if (!p->envp.empty() && !run->hook) a.envp = p->envp.data();
    a.own_group = a.own_group || p->stoppable();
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

// The inheritable capabilities (and with them the ambient ones) go: a
// daemon started with some would pass them to every job's program, root's
// or not, which setuid alone keeps.
CHILD_CODE bool child_caps(ChildArgs* args) {
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!child_step(args, Step::kCaps, syscall(SYS_capget, &head, data))) return false;
    bool any = false;
    for (auto& d : data) {
        any = any || d.inheritable != 0;
        d.inheritable = 0;
    }
    return !any || child_step(args, Step::kCaps, syscall(SYS_capset, &head, data));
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
        child_caps(args) &&
        (!args->as_user ||
         (child_step(args, Step::kSetgroups, syscall(SYS_setgroups, args->ngroups, args->groups)) &&
          child_step(args, Step::kSetgid, syscall(SYS_setgid, args->gid)) &&
          child_step(args, Step::kSetuid, syscall(SYS_setuid, args->uid))));
    if (user_ok &&
        (!args->workdir || child_step(args, Step::kChdir, syscall(SYS_chdir, args->workdir))))
        child_step(args, Step::kExec, syscall(SYS_execve, args->argv[0], args->argv, args->envp));
    syscall(SYS_exit_group, 127);
    return 127;
}

// ---- the child that looks at programs ------------------------------------

struct LookArgs {
    const LookAs* as;
    const char* const* programs;
    size_t n;
    SchProgramLook* looks;
    int err;  // written by the child
};

// An empty descriptor table of its own first: held by a look that never
// returns, it must not keep the daemon's lock and sockets open once the
// daemon has gone. Groups, gid, uid in that order, as for a run.
CHILD_CODE int look_main(void* p) {
    LookArgs* a = static_cast<LookArgs*>(p);
    const LookAs* as = a->as;
    if (syscall(SYS_close_range, 0U, ~0U, unsigned(CLOSE_RANGE_UNSHARE)) < 0 ||
        (as->as_user && (syscall(SYS_setgroups, as->ngroups, as->groups) < 0 ||
                         syscall(SYS_setgid, as->gid) < 0 || syscall(SYS_setuid, as->uid) < 0))) {
        a->err = errno ? errno : EPERM;
        syscall(SYS_exit_group, 1);
    }
    for (size_t i = 0; i < a->n; ++i) {
        SchProgramLook& look = a->looks[i];
        struct statx stx;
        look.stat_err = look.access_err = 0;
        look.mode = 0;
        if (syscall(SYS_statx, AT_FDCWD, a->programs[i], 0, STATX_TYPE | STATX_MODE, &stx) < 0) {
            look.stat_err = errno;
            continue;
        }
        look.mode = stx.stx_mode;
        if (S_ISREG(look.mode) && syscall(SYS_faccessat, AT_FDCWD, a->programs[i], X_OK) < 0)
            look.access_err = errno;
    }
    syscall(SYS_exit_group, 0);
    return 0;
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

// AddressSanitizer marks the redzones of the child's frames in the shadow
// of this stack, which the child shares and leaves on exec: once it is
// gone, the frames that come here next would be taken for overflows.
void forget_child_frames(char* stack, size_t size) { ASAN_UNPOISON_MEMORY_REGION(stack, size); }

// On a launcher. CLONE_VM: fork would copy the page tables and then make
// the daemon fault in a copy of every page it writes next. CLONE_VFORK
// holds this thread (never the loop) until the child has exec'd or exited,
// so the child's stack and ChildArgs can live in this frame, and err is
// known when clone returns.
}  // namespace

void launch(Run* run, bool log_output, char* const* envp, const rlimit* nofile) {
    int pipefd[2] = {-1, -1};
    if (log_output && pipe2(pipefd, O_CLOEXEC) < 0) {
        run->outcome = Outcome::kForkFailed;
        run->err = errno;
        return;
    }
    ChildArgs args = child_args(run, envp, pipefd[1], nofile);
    alignas(16) char stack[kChildStack];
    int pidfd = -1;
    run->start_mono_ns = clock_ns(CLOCK_MONOTONIC);
    run->start_wall_ns = clock_ns(CLOCK_REALTIME);
    const pid_t pid =
        clone(child_main, stack + sizeof stack,
              CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
    const int clone_err = errno;
    forget_child_frames(stack, sizeof stack);
    run->exec_wall_ns = clock_ns(CLOCK_REALTIME);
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

// CLONE_VFORK, as for a run: the child runs on this frame's stack and
// writes into the caller's memory, and the wait for it ends at a fatal
// signal, so a child held for ever does not hold the daemon's exit.
int look_at_programs(const LookAs& as, const char* const* programs, size_t n,
                     SchProgramLook* looks) {
    LookArgs args = {&as, programs, n, looks, 0};
    alignas(16) char stack[kChildStack];
    int pidfd = -1;
    const pid_t pid =
        clone(look_main, stack + sizeof stack,
              CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
    const int clone_err = errno;
    forget_child_frames(stack, sizeof stack);
    if (pid < 0) return clone_err;
    siginfo_t info;
    while (waitid(P_PIDFD, pidfd, &info, WEXITED) < 0 && errno == EINTR) {}
    close(pidfd);
    return args.err;
}
