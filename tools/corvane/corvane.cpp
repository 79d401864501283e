// corvane: runs the command of every configured schedule entry at the
// minutes its line names, re-reads the configuration on refresh, and stops
// on command.
//
// Two threads meet here. The start thread runs sch_main: set-up, the first
// intake, the dispatch loop (timer expiries and service_refresh, one at a
// time), then the shutdown. The framework's control thread calls
// service_ctrl at any time; it only sets a flag and pokes the scheduler.
#include "corvane.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <unistd.h>

#include "config.h"
#include "corvane/sched.h"
#include "tavlog.h"
#include "watch.h"

static Scheduler* mysched = nullptr;
static const char* myname = "corvane";
static std::atomic<int> shuttingdown{0};
static std::atomic<int> need_refresh{0};

// Guards mysched against the control thread: a command may arrive before
// the scheduler exists or while it is being deleted, and must reach only a
// live one. Held for a pointer test and a non-blocking call at most.
static std::mutex sched_lock;

static const char* shown(const char* sched) { return sched ? sched : "(none)"; }

// Takes the scheduler from the control thread's reach, then deletes it
// with its tasks, then the configuration.
static void release(Scheduler* sched) {
    {
        std::lock_guard<std::mutex> hold(sched_lock);
        mysched = nullptr;
    }
    delete sched;
    configmsg_free();
}

static void log_removed(Task* task) { tavlog(nullptr, 7, "removed task: %s", task->name()); }

int sch_main(int argc, char** argv) {
    (void)argc;
    if (configmsg_init(nullptr, 16, argv[0]) != 0) {
        tavlog_flush(1000);  // the cause, then the verdict
        fprintf(stderr, "ERROR: Could not initialize config system\n");
        return 1;
    }
    configmsg_initlog(nullptr, myname);
    tavlog(nullptr, 5, "starting up");

    Scheduler* sched = new (std::nothrow) Scheduler();
    if (!sched || !sched->valid()) {
        delete sched;
        tavlog(nullptr, 3, "cannot create scheduler");
        configmsg_free();
        return 69;
    }
    {
        std::lock_guard<std::mutex> hold(sched_lock);
        mysched = sched;
        // A refresh that came before the scheduler existed runs first
        // thing in the loop.
        if (need_refresh) mysched->setwork(service_refresh);
    }

    // The system reaps every child; the daemon never waits for one.
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = SIG_IGN;
    act.sa_flags = SA_NOCLDWAIT | SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(SIGCHLD, &act, nullptr);

    int watcher = 0;
    if (config_get_switch(config_getdefaultcache(), "local.watcher.enable", 0)) {
        const char* listenaddr =
            config_get_string(config_getdefaultcache(), "service.listenaddr", "localhost");
        int port = config_get_int(config_getdefaultcache(), "local.watcher.port", 0);
        if (port < 0 || port > 65535) {
            tavlog(nullptr, 3, "local.watcher.port %d is not a port number", port);
            port = -1;
        }
        if (port < 0 || watch_connect(nullptr, listenaddr, (unsigned short)port, myname, 0) != 0) {
            release(sched);
            return 75;
        }
        watcher = 1;
    }

    configmsg_scanschedule(scan_schedule_cb);

    // A stop after this test still ends the loop at once: the dispatcher
    // keeps a shutdown that comes before its loop starts.
    if (!shuttingdown) mysched->run();

    tavlog(nullptr, 5, "shutting down");
    if (watcher) watch_shutdown();
    release(sched);
    return 0;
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

void service_refresh(void* p) {
    Scheduler* sched = static_cast<Scheduler*>(p);
    sched->unsetwork();
    if (!need_refresh) return;
    if (configmsg_refresh() == 0) {
        sched->startScan();
        configmsg_scanschedule(scan_schedule_cb);
        sched->prune(log_removed);
    }
    // Reading the file builds a whole document and frees it again: glibc
    // would keep those pages, as much again as 100,000 tasks take.
    malloc_trim(0);
    need_refresh = 0;
}

void scan_schedule_cb(const char* name, const char* sched) {
    SchStatus rc = mysched->reschedule(name, sched);
    if (rc == SCH_ERR_NOTFOUND) {
        Task* task = new (std::nothrow) Task(name, run_command, (void*)sched, sched);
        rc = task ? mysched->addTask(task) : SCH_ERR_NOMEM;
        if (rc != SCH_SUCCESS) {
            tavlog(nullptr, 3, "cannot schedule task: %s, schedule: %s rc: %d", name, shown(sched),
                   rc);
            delete task;
        }
    } else if (rc != SCH_SUCCESS) {
        tavlog(nullptr, 3, "cannot reschedule task: %s, schedule: %s, rc: %d", name, shown(sched),
               rc);
    }
    if (rc == SCH_SUCCESS) tavlog(nullptr, 7, "scheduled task: %s, schedule: %s", name, sched);
}

// The child runs on the launching thread's memory and thread-local state,
// and its calls never return: ThreadSanitizer must not record them in that
// thread's state, which would grow with every launch.
#define CHILD_CODE __attribute__((no_sanitize("thread")))

// The daemon ignores SIGCHLD and the framework blocks its control signals;
// a job starts with neither.
CHILD_CODE static void reset_child_signals() {
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child: only async-signal-safe calls until execv.
CHILD_CODE static int exec_child(void* command) {
    char** argv = static_cast<char**>(command);
    reset_child_signals();
    execv(argv[0], argv);
    int err = errno;
    tavlog(nullptr, 3, "cannot exec %s", argv[0]);
    _exit(err);
}

void run_command(void* command) {
    char** argv = static_cast<char**>(command);
    if (!argv) {
        tavlog(nullptr, 3, "cannot start a task without a command");
        return;
    }
    tavlog(nullptr, 7, "starting %s", argv[0]);
    // The child runs in the daemon's memory until its execv: fork would copy
    // the page tables and then make the daemon fault in a copy of every page
    // it writes next, a cost that grows with the number of tasks. CLONE_VFORK
    // holds this thread until the child has exec'd or exited, so the child's
    // stack can live in this frame.
    alignas(16) char stack[64 * 1024];
    if (clone(exec_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, argv) < 0)
        tavlog(nullptr, 3, "cannot fork for %s: %s", argv[0], strerror(errno));
}
