// One run of a job, from its queueing to its release: shared by the
// supervision in the loop (runs.cpp), the launchers (launchers.cpp) and the
// child's start (child.cpp). A launcher owns the run between taking it
// from the queue and handing it back; the loop owns it otherwise.
#ifndef CORVANE_RUN_H
#define CORVANE_RUN_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>

#include "hooks.h"
#include "output.h"

class Runs;
struct Job;
struct Policy;
struct GDispFd;

enum class Outcome { kQueued, kForkFailed, kExecFailed, kStarted };
// What the child failed at, when it did not get to run its program.
enum class Step { kExec, kChdir, kSetgroups, kSetgid, kSetuid, kFds, kCaps };

struct Run {
    Run* next;  // in the queue or the result list, or among the running
    Run* prev;  // among the running
    Runs* owner;
    Job* job;  // null for the run a launcher was left with at the stop
    char* name;
    char** argv;
    LineSplitter lines;  // its buffer in the run's block when output is logged
    bool named;          // in a record of runs waiting for a launcher
    bool listed;         // among the running
    Outcome outcome;
    Step step;
    int err;
    pid_t pid;
    int pidfd;
    int outfd;
    long long start_mono_ns;
    long long start_wall_ns;
    long long exec_wall_ns;  // when its program had started
    long long instant;       // the scheduled epoch second, which names the run in a cluster
    GDispFd* exit_watch;
    GDispFd* out_watch;
    Policy* policy;  // held for the run; null when the job has none
    int stop_fd;     // a timerfd: its timeout, then its SIGKILL after a SIGTERM
    GDispFd* stop_watch;
    const char* stop_why;  // "timeout" or "replace" once a SIGTERM went out
    unsigned kill_after_s;
    long long kill_at_ns;  // CLOCK_MONOTONIC, once a SIGTERM went out
    bool killed;           // the SIGKILL went out
    // The leader is reaped but its process group lives on: the run lasts
    // until the group is gone, pid naming the group alone.
    bool reaped;
    OutputTail* tail;           // the last of its output, when it is logged and a hook may want it
    HookRun* hook;              // a hook's run: set off by a run of job, and no run of the job
    unsigned long long waiter;  // told of the end; 0: no one waits
};

// The run and what it holds beside its block.
inline void free_run(Run* run) {
    delete run->tail;
    delete run->hook;
    free(run);
}

inline long long clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#endif
