// Runs of the daemon's jobs, supervised from the loop: a run is admitted
// by its job's overlap rule, claimed when the owner claims runs (several
// hosts), queued for a launcher (launchers.h), then its child is reaped
// through its pidfd, timed out, and with output logging read line by line.
//
// Everything here but the launchers runs in the loop's thread.
#ifndef CORVANE_RUNS_H
#define CORVANE_RUNS_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "gdisp.h"
#include "hooks.h"
#include "metrics.h"
#include "run_result.h"

class LauncherPool;
struct Job;
struct Policy;
struct Run;

class Runs {
public:
    struct Options {
        bool log_output = false;  // the children's stdout and stderr become records
        int threads = 4;          // launchers
        // The environment of a job without variables of its own; null: the
        // daemon's. It must outlive the runs.
        char* const* envp = nullptr;
    };
    // On several hosts a run is claimed before it is queued: claim calls
    // decided(run, go) once, in the loop; result says how a claimed run
    // ended. Empty on one host.
    struct Claims {
        typedef void (*Decided)(void* run, ClaimResult how);
        void* ctx = nullptr;
        void (*claim)(void* ctx, const char* job, long long instant, Decided decided,
                      void* run) = nullptr;
        void (*result)(void* ctx, const char* job, long long instant, int status,
                       long long duration_ms) = nullptr;
    };

    // The hooks in force: the commands of [hooks], which a job's own
    // on_failure and on_success replace ("" none), their timeout, where
    // their output files go, and in a cluster this node's name.
    struct Hooks {
        std::string on_failure, on_success;
        unsigned timeout_s = 60;
        std::string output_dir;
        std::string node;
    };

    // Told, in the loop, that a run someone waits for (a waiter id given to
    // start) has ended or will never start: failure null when it ran (its
    // result is in the job record), else why it did not. The job record
    // lives for the call; its task may be gone.
    struct Ended {
        void* ctx = nullptr;
        void (*fn)(void* ctx, unsigned long long waiter, const Job* job,
                   const char* failure) = nullptr;
    };

    // Null when the launchers or their descriptor cannot be made; the cause
    // is logged.
    static Runs* create(GDispCx* cx, const Options& options, const Claims& claims);
    static Runs* create(GDispCx* cx, const Options& options) {
        return create(cx, options, Claims());
    }
    // Stops the launchers. One still inside a clone (its exec hangs) is left
    // behind with what it holds, for the process's exit to end. Children
    // still running go on unwatched.
    ~Runs();
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // Queues one run of the job's command (job->task is set) for the
    // scheduled instant (epoch seconds), or with instant 0 a run asked for
    // by hand, which is this node's own and claims nothing. The run copies
    // what it needs, so a refresh may free the task meanwhile; the job
    // record lives while a run holds it. "" when the run is queued, or
    // waits to replace the job's runs still going; else why it is not
    // (skipped by the job's overlap rule, no memory), as its record says.
    // A nonzero waiter is told of the run's end through the Ended hook.
    std::string start(Job* job, long long instant, unsigned long long waiter = 0);
    void set_ended(const Ended& ended) { ended_ = ended; }
    // Runs of the job due and not made, count of them, the latest at
    // instant (missed while the daemon was down, or passed over by the
    // clock): counted, and the latest sets off the job's on_failure hook.
    void missed(Job* job, long long instant, unsigned long long count);
    // From the next run's end on.
    void set_hooks(const Hooks& hooks) { hooks_ = hooks; }
    // Runs queued, being launched or running, hooks among them.
    size_t active() const { return active_; }
    // Calls fn(job, pid, arg) for every child of a job still running (not
    // its hooks).
    void each_running(void (*fn)(const Job* job, long pid, void* arg), void* arg) const;
    // From a scheduled run's second 0 to its exec; manual runs aside.
    const LaunchDelays& launch_delays() const { return delays_; }
    // Hooks by what they came to (kHookResults).
    const uint64_t* hook_results() const { return hook_results_; }

private:
    Runs(GDispCx* cx, const Options& options, const Claims& claims)
        : cx_(cx), options_(options), claims_(claims) {}
    bool open();
    static void on_results(void* self, int fd, unsigned events);
    static void on_exit(void* run, int fd, unsigned events);
    static void on_output(void* run, int fd, unsigned events);
    static void on_wait_check(void* self);
    static void on_stop_timer(void* run, int fd, unsigned events);
    std::string admit(Job* job, const Policy* policy, long long instant, unsigned long long waiter);
    void tell(Run* run, const char* failure);
    void conclude(Job* job, RunResult result, HookFacts& facts, OutputTail* tail);
    void start_hook(Job* job, bool failure, const HookFacts& facts, OutputTail* tail);
    void hook_ended(Run* run, RunResult result);
    bool drop_gone(Job* job);
    void arm_stop(Run* run, long long at_ns);
    void check_group(Run* run);
    void stop(Run* run, const char* why, unsigned kill_after_s);
    void note_waiting();
    void queue(Run* run);
    void after_delay(Run* run);
    static void on_delay(void* self);
    static void on_claimed(void* run, ClaimResult how);
    void take(Run* run);
    void started(Run* run);
    void finished(Run* run, const siginfo_t& info);
    void release(Run* run);

    GDispCx* cx_;
    Options options_;
    Claims claims_;
    Ended ended_;
    LauncherPool* pool_ = nullptr;
    GDispFd* results_watch_ = nullptr;
    GDisp* wait_timer_ = nullptr;
    bool wait_armed_ = false;
    // Runs waiting out their job's random_delay, by when they start (wall
    // clock ns); one timer for the earliest.
    std::multimap<long long, Run*> delayed_;
    GDisp* delay_timer_ = nullptr;
    size_t active_ = 0;
    Run* running_ = nullptr;  // every child started and not yet reaped
    bool closing_ = false;
    Hooks hooks_;
    LaunchDelays delays_;
    uint64_t hook_results_[kHookResults] = {};
};

#endif
