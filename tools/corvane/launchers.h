// The launcher threads: each takes a run from the queue, starts its child
// (child.h) and hands the run back to the loop through an eventfd. An exec
// that hangs (a program on a file system that does not answer) holds one
// launcher, never the loop.
#ifndef CORVANE_LAUNCHERS_H
#define CORVANE_LAUNCHERS_H

#include <sys/resource.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

struct Run;

// Shared by the loop and the launchers under lock. A pool whose launcher is
// still inside a clone at the stop is never freed by the loop: that
// launcher may come back to it, and the last launcher out frees it.
class LauncherPool {
public:
    // Null when the pool or its descriptor cannot be made, or its first
    // launcher does not start; the cause is logged. More start as runs
    // wait, up to `threads`; fewer (a tight process limit) still launch,
    // one at a time if need be.
    // envp: the environment of a job without variables of its own (null:
    // the daemon's).
    static LauncherPool* create(int threads, bool log_output, char* const* envp);
    // Readable once results wait.
    int results_fd() const { return results_fd_; }
    int threads() const { return threads_; }

    // Queues a run; true when it must wait for a launcher.
    bool push(Run* run);
    // The runs handed back since the last call, in order.
    Run* take_results();
    // The names of the runs that wait while every launcher has been held by
    // one launch for held_ms (an exec that does not return), ", "-separated
    // within size bytes; fresh: some were not named before; waiting: any
    // run waits at all.
    std::string stuck_names(long long held_ms, size_t size, bool& fresh, bool& waiting);

    // Stops the launchers and hands back the runs they never took or whose
    // results the loop never saw. A run a launcher is still inside a clone
    // for stays with it: detach(run) is called for it under the pool's lock
    // so that the caller lets go of what the run points to, and the pool is
    // then left to its launchers (abandoned). Once the loop is done with the
    // runs, call dispose().
    Run* stop(void (*detach)(Run*), bool& abandoned);
    void dispose(bool abandoned);

private:
    struct Slot {
        LauncherPool* pool;
        pthread_t thread;
        bool started;
        Run* current;             // the run being launched
        long long current_since;  // when it took that run, CLOCK_MONOTONIC ns
    };

    LauncherPool() = default;
    ~LauncherPool();
    Run* pop();
    void push_result(Run* run);
    int start_launcher();
    static void* main(void* p);
    void serve(Slot* slot);

    std::mutex lock_;
    std::condition_variable wake_;
    Run* queue_ = nullptr;  // in order of arrival
    Run** queue_end_ = &queue_;
    size_t queued_ = 0;
    Run* results_ = nullptr;
    Run** results_end_ = &results_;
    int results_fd_ = -1;  // an eventfd, written once results wait
    bool stopping_ = false;
    bool orphaned_ = false;  // the loop has gone: the last launcher out frees the pool
    bool log_output_ = false;
    char* const* envp_ = nullptr;
    rlimit nofile_ = {};  // for the children
    int busy_ = 0;
    int threads_ = 0;            // started; changed by the loop alone, under lock
    bool start_failed_ = false;  // the last launcher asked for did not start
    int slot_count_ = 0;
    int alive_ = 0;  // launchers not yet returned
    Slot* slots_ = nullptr;
};

#endif
