// Child processes of a test or benchmark, and what /proc says about them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/clock.h"

// How a child process starts, beyond its command line.
struct Launch {
    std::string dir;        // working directory (unchanged when empty)
    std::string out, err;   // stdout and stderr appended to these files...
    int err_fd = -1;        // ...or stderr this descriptor of the caller's
    bool truncate = false;  // out and err emptied first
    uid_t uid = 0;          // run as this user (and group) when as_user
    bool as_user = false;
    rlim_t nproc = RLIM_INFINITY;       // the soft RLIMIT_NPROC, when not infinite
    std::vector<std::string> env = {};  // "KEY=VALUE" added to (or replacing in) the environment
};

// A child process in a process group of its own, stdin from /dev/null. It
// starts with every signal at its default action and none blocked, and no
// descriptor above 2, so that nothing inherited from the test runner
// changes what it does. When it has ended, whatever is left of its group
// (the daemon's jobs) is killed before it is reaped: until then its group
// id cannot name anyone else's group.
class Process {
public:
    Process(const std::vector<std::string>& args, const Launch& how);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // When fork returned (monotonic): the child's birth, after the copy of
    // this process's page tables, which a large test process pays for.
    Ns born() const { return born_; }
    // Whether it was signalled (false once it has been reaped). Never
    // kill(-1): that would signal every process of the user.
    bool send(int sig) const;
    // Whether it has ended (it stays unreaped until wait_exit).
    bool ended() const;
    // The exit status; 128 + N when signal N ended it; -1 when it still
    // ran at the end of the limit.
    int wait_exit(Ns limit = 10 * kSecond);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    Ns born_ = 0;
};

// What /proc/PID/stat says of a process.
struct ProcStat {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = '?';  // 'Z' for a zombie
    std::string comm;
};
// What the shell command prints on stdout and stderr; its exit status in
// status (-1 when it did not exit).
std::string output_of(const std::string& command, int* status = nullptr);

// Every process there is, as /proc lists them now.
std::vector<ProcStat> processes();
// The processes of group pgrp, zombies aside; with comm, only those whose
// command it is.
int group_count(pid_t pgrp, const std::string& comm = "");

// /proc/PID/task/TID for each thread of pid.
std::vector<std::string> thread_dirs(pid_t pid);
// The system call number the thread sleeps in; -1 when it runs (or is gone).
long sleeping_syscall(pid_t pid, pid_t tid);
// Whether the thread sleeps in a poll-family wait: a dispatch loop at rest.
bool waits_for_events(pid_t pid, pid_t tid);
long long voluntary_switches(pid_t pid, pid_t tid);
// Voluntary context switches of every thread together: how often it woke.
long long wakeups(pid_t pid);
// CPU time of every thread together (schedstat).
Ns cpu_ns(pid_t pid);
long long rss_kb(pid_t pid);
