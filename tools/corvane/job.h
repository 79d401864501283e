// What the daemon keeps of one job beside its task: the options in force,
// an edit it refused, and its runs. One record per job, in Task::user, made
// when the job first needs one (options, a refused edit, a run), so that a
// plain entry that has not run yet costs nothing more than its task.
//
// Everything here is the loop's; the launchers read a run's Policy, never
// the record.
#ifndef CORVANE_JOB_H
#define CORVANE_JOB_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catchup.h"
#include "hooks.h"
#include "metrics.h"

class Task;

enum class Overlap { kAllow, kSkip, kReplace };

using Vars = std::vector<std::pair<std::string, std::string>>;

// A job's own on_failure or on_success: unset (the [hooks] default holds),
// or the command, "" for none.
struct HookCommand {
    bool set = false;
    std::string command;
    bool operator==(const HookCommand& o) const { return set == o.set && command == o.command; }
};

// One job's options, from its [job.NAME] table: what was written, and what
// it resolved to (ids, groups, environment) at intake. Runs hold a
// reference while they are queued or running, so a refresh may replace a
// job's options meanwhile.
struct Policy {
    unsigned refs = 0;
    Overlap overlap = Overlap::kAllow;
    unsigned timeout_s = 0;  // 0: none
    unsigned kill_after_s = 10;
    std::string user, group;   // as written; empty: the daemon's
    Vars vars;                 // the env table as written, in file order
    std::string workdir;       // empty: the daemon's
    CatchUpSettings catch_up;  // runs missed while the daemon was down
    // On several hosts: every matching member runs it, or one of them; the
    // members that may run it carry all of `tags`. One host ignores both.
    bool run_on_all = false;
    std::vector<std::string> tags;  // sorted, each once
    unsigned random_delay_s = 0;    // a run starts up to this late, by node and job
    unsigned start_delay_s = 0;     // how late on this node: resolved at intake
    HookCommand on_failure, on_success;

    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary, the primary one among them
    std::vector<std::string> env;
    std::vector<char*> envp;  // into env, null-terminated; empty: the daemon's own

    // The job is signalled as a whole (its own process group) when it may
    // be stopped by the daemon.
    bool stoppable() const { return timeout_s > 0 || overlap == Overlap::kReplace; }
    // The same options as written (a user's ids are looked up again at a
    // change only).
    bool same_as(const Policy& o) const {
        return overlap == o.overlap && timeout_s == o.timeout_s && kill_after_s == o.kill_after_s &&
               user == o.user && group == o.group && vars == o.vars && workdir == o.workdir &&
               catch_up.mode == o.catch_up.mode && catch_up.limit == o.catch_up.limit &&
               catch_up.within_s == o.catch_up.within_s && run_on_all == o.run_on_all &&
               tags == o.tags && random_delay_s == o.random_delay_s && on_failure == o.on_failure &&
               on_success == o.on_success;
    }
};

inline Policy* policy_hold(Policy* p) {
    if (p) ++p->refs;
    return p;
}
inline void policy_drop(Policy* p) {
    if (p && --p->refs == 0) delete p;
}

// The options of a job without a table.
inline const Policy& default_policy() {
    static const Policy kDefaults;
    return kDefaults;
}

// A changed line that was refused: the task runs its earlier line.
struct RefusedEdit {
    std::string line;    // "(none)" when the value is not a string
    std::string reason;  // why, as the refusal's record says
};

struct Job {
    Job() = default;
    ~Job() { policy_drop(policy); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Task* task = nullptr;                  // null once the entry left the configuration
    Policy* policy = nullptr;              // one reference; null: the defaults
    std::unique_ptr<RefusedEdit> refused;  // null unless an edit is refused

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
    // Why the job makes no run: its user or group no longer resolves (null
    // while it does, as nearly always).
    std::unique_ptr<std::string> unresolved;
    long long replace_instant = 0;  // of the run that waits to replace them
    long long last_instant = 0;     // the latest scheduled run's, made here or not
    // Kept in the state: the latest instant handed to a launcher, and the
    // runs missed while the daemon was down and not made up (-1: not
    // counted, as for a job without catch_up).
    long long run_instant = 0;
    long long missed = -1;
    JobCounters counters;  // what its runs came to, from its first on
    HookGate hook;
    static_assert(sizeof(JobCounters) + sizeof(HookGate) <= 48, "at most 48 bytes a job");
    unsigned long long replace_waiter = 0;  // who waits for that run's end

    // Runs of its own queued, being launched or running (not its hook).
    unsigned runs_held() const { return refs - (hook.pid != 0); }
    const Policy& options() const { return policy ? *policy : default_policy(); }
};

// The task's record, made when it has none; null when memory ran out.
Job* job_of(Task* task);
// The task leaves the scheduler: its record goes once no run holds it.
void job_forget(Task* task);

#endif
