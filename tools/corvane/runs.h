// Runs of the daemon's jobs: a small pool of launcher threads does the
// clone and exec, so that an exec that hangs (a program on a file system
// that does not answer) holds one launcher and never the loop; the loop
// learns of each start, reaps each child through its pidfd, and with
// output logging reads the child's stdout and stderr line by line.
//
// Everything here but the launchers runs in the loop's thread.
#ifndef CORVANE_RUNS_H
#define CORVANE_RUNS_H

#include <csignal>
#include <cstddef>

#include "corvane/sched.h"

struct Policy;
struct Run;

// What the daemon knows of one job's runs, kept in Task::user from the
// job's first run on. It outlives its task while a run of it is queued or
// running; Runs::each_running lists the pids of its children.
struct Job {
    Task* task = nullptr;         // null once the entry left the configuration
    unsigned refs = 0;            // runs queued, being launched or running
    unsigned running = 0;         // children started and not yet reaped
    long long last_start_ns = 0;  // wall clock of the latest start, 0 before any
    // The latest result: a siginfo code (CLD_EXITED, CLD_KILLED, CLD_DUMPED)
    // with its status or signal, or -1 with the errno of a failed exec.
    int last_code = 0;
    int last_status = 0;
    long long last_duration_ms = 0;  // of the latest run that ended
    // A run due replaces the ones still going once they have ended; those
    // get SIGKILL this long after SIGTERM.
    bool replace_waits = false;
    unsigned replace_kill_after_s = 0;
};

class Runs {
public:
    struct Options {
        bool log_output = false;  // the children's stdout and stderr become records
        int threads = 4;          // launchers
    };

    // Null when the launchers or their descriptor cannot be made; the cause
    // is logged.
    static Runs* create(GDispCx* cx, const Options& options);
    // Stops the launchers. One still inside a clone (its exec hangs) is left
    // behind with what it holds, for the process's exit to end. Children
    // still running go on unwatched.
    ~Runs();
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // A task's run function: queues one run of the task's command. The run
    // copies what it needs, so a refresh may free the task meanwhile.
    void start(Task* task);
    // The task leaves the scheduler: its job record goes once no run of it
    // is left (also after the Runs are gone).
    static void forget(Task* task);
    // Runs queued, being launched or running.
    size_t active() const { return active_; }
    // Calls fn(job, pid, arg) for every child still running.
    void each_running(void (*fn)(const Job* job, long pid, void* arg), void* arg) const;

private:
    struct Pool;
    Runs(GDispCx* cx, const Options& options) : cx_(cx), options_(options) {}
    bool open();
    Run* stop_launchers(bool& abandoned);
    static void on_results(void* self, int fd, unsigned events);
    static void on_exit(void* run, int fd, unsigned events);
    static void on_output(void* run, int fd, unsigned events);
    static void on_wait_check(void* self);
    static void on_stop_timer(void* run, int fd, unsigned events);
    bool admit(Job* job, const Policy* policy);
    void arm_stop(Run* run, unsigned seconds);
    void stop(Run* run, const char* why, unsigned kill_after_s);
    bool launchers_stuck() const;  // with the pool's lock held
    void note_waiting();
    void queue(Run* run);
    static void on_claimed(void* run, bool go);
    void take(Run* run);
    void started(Run* run);
    void finished(Run* run, const siginfo_t& info);
    void release(Run* run);

    GDispCx* cx_;
    Options options_;
    Pool* pool_ = nullptr;
    int results_fd_ = -1;
    GDispFd* results_watch_ = nullptr;
    GDisp* wait_timer_ = nullptr;
    bool wait_armed_ = false;
    size_t active_ = 0;
    Run* running_ = nullptr;  // every child started and not yet reaped
    bool closing_ = false;
};

#endif
