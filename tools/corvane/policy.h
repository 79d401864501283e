// Per-job options, from the tables [job.NAME]: whether a run may overlap
// the job's earlier one, how long it may take, whom it runs as, its
// environment and working directory. The [schedule] entry of the same name
// stays the one source of when and what.
//
// Everything is read, checked and looked up (users, groups, the
// environment) at intake and refresh, in the loop's thread, so that a
// child only makes system calls between clone and exec. A user database
// behind a network service answers within its own time-outs; the loop
// waits for it then, as it waits for the file itself.
#ifndef CORVANE_POLICY_H
#define CORVANE_POLICY_H

#include <sys/types.h>

#include <string>
#include <vector>

enum class Overlap { kAllow, kSkip, kReplace };

// One job's options in force. Runs hold a reference while they are queued
// or running, so a refresh may replace the job's options meanwhile. The
// launchers read it; only the loop changes the count.
struct Policy {
    unsigned refs = 0;
    Overlap overlap = Overlap::kAllow;
    unsigned timeout_s = 0;  // 0: none
    unsigned kill_after_s = 10;
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary, the primary one among them
    std::vector<std::string> env;
    std::vector<char*> envp;  // into env, null-terminated; empty: the daemon's own
    std::string workdir;      // empty: the daemon's
    std::string description;  // a JSON object of the options as written

    // The job is signalled as a whole (its own process group) when it may
    // be stopped by the daemon.
    bool stoppable() const { return timeout_s > 0 || overlap == Overlap::kReplace; }
};

// A pass over the configuration: policy_scan_begin reads every [job.NAME]
// table, then each [schedule] entry is checked and either accepted or
// left, and policy_scan_end warns about the tables without an entry and
// lets go of the options of entries that are gone.
void policy_scan_begin();
// Whether `user` is taken (only a daemon that runs as root can); by default
// whether this process runs as root. For a checker that answers for the
// daemon.
void policy_set_root(bool root);
// Null when the entry's options are sound, else why not ("job.NAME.KEY,
// line L, column C: ...").
const char* policy_check(const char* name);
// True when the entry's options differ from the ones in force.
bool policy_changed(const char* name);
// The checked options of the entry go in force (none when it has no
// table). An entry that was refused keeps the options it had.
void policy_accept(const char* name);
void policy_scan_end();
// Releases every policy not held by a run.
void policy_clear();

// The options in force for the job, with a reference for a run; null when
// it has none.
Policy* policy_hold(const char* name);
void policy_drop(Policy* policy);
// The options in force as a JSON object (the defaults for a job without
// any), for `corvanectl list` and corvane-check.
std::string policy_describe(const char* name);

#endif
