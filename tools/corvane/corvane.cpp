// corvane: runs the command of every configured schedule entry at the
// minutes its line names, re-reads the configuration on refresh, and stops
// on command.
//
// The start thread runs sch_main: set-up, the first intake, the dispatch
// loop (timer expiries, descriptors of the runs, service_refresh, one at a
// time), then the shutdown. The framework's control thread calls
// service_ctrl at any time; it only sets a flag and pokes the scheduler.
// Launcher threads (runs.cpp) do the clone and exec of each run.
#include "corvane.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster.h"
#include "config.h"
#include "control.h"
#include "corvane/sched.h"
#include "intake.h"
#include "notify.h"
#include "rundir.h"
#include "runs.h"
#include "tavlog.h"
#include "watch.h"
#include "zone.h"

namespace {

constexpr int kStatusConfig = 1;
constexpr int kStatusNoScheduler = 69;  // sysexits EX_UNAVAILABLE
constexpr int kStatusOsErr = 71;        // sysexits EX_OSERR: no launchers
constexpr int kStatusLocked = 73;       // sysexits EX_CANTCREAT: the lock is taken
constexpr int kStatusWatcher = 75;      // sysexits EX_TEMPFAIL
constexpr int kDefaultThreads = 4;
constexpr int kMaxThreads = 64;
constexpr int kLockTries = 8;  // each lost to a daemon that was just stopping

const char* const kName = "corvane";

Scheduler* mysched = nullptr;
std::atomic<int> shuttingdown{0};

// Guards mysched against the control thread: a command may arrive before
// the scheduler exists or while it is being deleted, and must reach only a
// live one. Held for a pointer test and a non-blocking call at most.
std::mutex sched_lock;

// ---- the lock against a second daemon on the same file -------------------

struct Lock {
    int fd = -1;
    char path[4096] = "";
};

// The runtime directory, made when missing, and refused when someone else
// could have put a lock in it.
bool lock_dir(char* dir, size_t size) {
    snprintf(dir, size, "%s", rundir_path().c_str());
    if (mkdir(dir, 0755) < 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir, &st) < 0) return false;
    errno = EPERM;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// The file name carries a hash of the configuration's real path (FNV-1a),
// so that two names of one file share a lock.
void lock_path(Lock& lock, const char* dir, const char* config) {
    char* real = realpath(config, nullptr);
    unsigned long long h = 14695981039346656037ULL;
    for (const char* c = real ? real : config; *c; ++c)
        h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    free(real);
    snprintf(lock.path, sizeof lock.path, "%s/corvane-%016llx.lock", dir, h);
}

void log_holder(const Lock& lock, int fd, const char* config) {
    char pid[32] = "";
    const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    pid[n > 0 ? n : 0] = '\0';
    pid[strcspn(pid, "\n")] = '\0';
    tavlog(nullptr, 3, "another corvane runs on configuration %s (pid %s, lock %s)", config,
           *pid ? pid : "unknown", lock.path);
}

// The held lock file must still be the one the path names: the file is
// removed at the stop, so one opened just before that removal is a dead
// one, and the lock must be taken again.
bool still_named(int fd, const char* path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

void write_pid(const Lock& lock) {
    char pid[32];
    const int len = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    if (ftruncate(lock.fd, 0) < 0 || pwrite(lock.fd, pid, size_t(len), 0) != len)
        tavlog(nullptr, 4, "cannot write the pid into the lock %s: %s", lock.path, strerror(errno));
}

bool take_lock(Lock& lock, const char* config) {
    char dir[3800];
    if (!lock_dir(dir, sizeof dir)) {
        tavlog(nullptr, 3, "cannot use the lock directory %s: %s", dir, strerror(errno));
        return false;
    }
    lock_path(lock, dir, config);
    for (int tries = 0; tries < kLockTries; ++tries) {
        const int fd = open(lock.path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) log_holder(lock, fd, config);
            close(fd);
            if (err == EWOULDBLOCK) return false;
            errno = err;
            break;
        }
        if (still_named(fd, lock.path)) {
            lock.fd = fd;
            write_pid(lock);
            return true;
        }
        close(fd);
    }
    tavlog(nullptr, 3, "cannot lock %s: %s", lock.path, strerror(errno));
    return false;
}

void drop_lock(Lock& lock) {
    if (lock.fd < 0) return;
    unlink(lock.path);
    close(lock.fd);
    lock.fd = -1;
}

// ---- set-up --------------------------------------------------------------

// Children are reaped through their pidfds: SIGCHLD keeps its default, so
// that an exited child waits for waitid instead of vanishing. SIGUSR1 and
// SIGUSR2 are the framework's (ignored).
void set_child_signals() {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(SIGCHLD, &act, nullptr);
}

Runs::Options run_options() {
    config_cache* c = config_getdefaultcache();
    Runs::Options options;
    const char* output = config_get_string(c, "log.job_output", "inherit");
    if (strcmp(output, "log") == 0) {
        options.log_output = true;
    } else if (strcmp(output, "inherit") != 0) {
        tavlog(nullptr, 4,
               "configuration key \"log.job_output\": expected \"inherit\" or \"log\"; using "
               "\"inherit\"");
    }
    options.threads = config_get_int(c, "launch.threads", kDefaultThreads);
    if (options.threads < 1 || options.threads > kMaxThreads) {
        tavlog(nullptr, 4,
               "configuration key \"launch.threads\": expected an integer from 1 to %d; using %d",
               kMaxThreads, kDefaultThreads);
        options.threads = kDefaultThreads;
    }
    return options;
}

// 0 when the watcher is not enabled or the registration succeeded.
int connect_watcher(bool& connected) {
    config_cache* c = config_getdefaultcache();
    connected = false;
    if (!config_get_switch(c, "local.watcher.enable", 0)) return 0;
    const char* listenaddr = config_get_string(c, "service.listenaddr", "localhost");
    const int port = config_get_int(c, "local.watcher.port", 0);
    if (port < 0 || port > 65535) {
        tavlog(nullptr, 3, "local.watcher.port %d is not a port number", port);
        return kStatusWatcher;
    }
    if (watch_connect(nullptr, listenaddr, static_cast<unsigned short>(port), kName, 0) != 0)
        return kStatusWatcher;
    connected = true;
    return 0;
}

// Jobs run without it: a daemon that cannot listen says so and goes on.
void open_control(GDispCx* cx) {
    const std::string fallback = rundir_control_socket();
    const char* path =
        config_get_string(config_getdefaultcache(), "control.socket", fallback.c_str());
    if (control_open(cx, path)) return;
    tavlog(nullptr, 3, "control socket %s not open: corvanectl cannot reach this daemon", path);
}

// Makes the scheduler reachable by the control thread. A refresh that
// came before it existed runs first thing in the loop.
void publish(Scheduler* sched) {
    std::lock_guard<std::mutex> hold(sched_lock);
    mysched = sched;
    if (sched && need_refresh) sched->setwork(service_refresh);
}

// The loop with everything it needs around it; the scheduler exists.
int serve(Scheduler* sched) {
    set_child_signals();
    Runs* runs = Runs::create(sched->dispatcher(), run_options());
    if (!runs) return kStatusOsErr;
    if (cluster_open(sched->dispatcher(), configmsg_getfile()) < 0) {
        delete runs;
        return kStatusConfig;
    }
    bool watcher = false;
    int status = connect_watcher(watcher);
    if (status == 0) {
        intake_attach(sched, runs);
        const unsigned tasks = intake_first();
        open_control(sched->dispatcher());
        tavlog(nullptr, 5, "running corvane %s on configuration %s: %u tasks, zone %s",
               CORVANE_VERSION, configmsg_getfile(), tasks, zone_name().c_str());
        // A stop after this test still ends the loop at once: the
        // dispatcher keeps a shutdown that comes before its loop starts.
        if (!shuttingdown) sched->run();
        notify_stopping();
        tavlog(nullptr, 5, "shutting down");
        if (watcher) watch_shutdown();
        control_close();
    }
    // Runs still waiting for their claim go first, then the runs' watches
    // and timer, which live on the scheduler's context, and their job
    // records on its tasks.
    cluster_close();
    delete runs;
    intake_detach();
    return status;
}

}  // namespace

int sch_main(int argc, char** argv) {
    (void)argc;
    int status = kStatusConfig;
    Lock lock;
    if (configmsg_init(nullptr, 16, argv[0]) != 0) {
        tavlog_flush(1000);  // the cause, then the verdict
        fprintf(stderr, "ERROR: Could not initialize config system\n");
    } else {
        configmsg_initlog(nullptr, kName);
        tavlog(nullptr, 5, "starting up");
        const std::string zone = zone_warning();
        if (!zone.empty()) tavlog(nullptr, 4, "%s", zone.c_str());
        Scheduler* sched =
            take_lock(lock, configmsg_getfile()) ? new (std::nothrow) Scheduler() : nullptr;
        if (lock.fd < 0) {
            status = kStatusLocked;
        } else if (!sched || !sched->valid()) {
            tavlog(nullptr, 3, "cannot create scheduler");
            status = kStatusNoScheduler;
        } else {
            publish(sched);
            status = serve(sched);
            publish(nullptr);
        }
        delete sched;
        drop_lock(lock);
        configmsg_free();
    }
    // Commands kept for this run are used up; the next start (tests run
    // several in one process) begins afresh.
    shuttingdown = 0;
    need_refresh = 0;
    return status;
}

void service_ctrl(yasr_service_cmd cmd) {
    std::lock_guard<std::mutex> hold(sched_lock);
    switch (cmd) {
        case YASR_SERVICE_STOP:
            if (shuttingdown.exchange(1) == 0 && mysched) mysched->shutdown();
            break;
        case YASR_SERVICE_REFRESH:
            if (need_refresh.exchange(1) == 0 && mysched) mysched->setwork(service_refresh);
            break;
        default:
            break;
    }
}
