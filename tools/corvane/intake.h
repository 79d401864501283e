// The intake of schedule entries, shared by the daemon's lifecycle and its
// refresh. Runs in the loop's thread (or before and after the loop).
#ifndef CORVANE_INTAKE_H
#define CORVANE_INTAKE_H

#include <atomic>
#include <string>

#include "corvane/sched.h"
#include "runs.h"

// Where the intake puts tasks and where their runs go; null, null after use.
void intake_attach(Scheduler* sched, Runs* runs);
// Passes every entry of the loaded configuration through the intake and
// tells the service manager the daemon is ready; returns the number of
// tasks accepted.
unsigned intake_first();
// READY=1 with the number of tasks and, when not null, a refresh's result.
void notify_status_ready(const char* refresh);
// Releases every task's job record before the scheduler goes.
void intake_detach();

struct IntakeCounts {
    unsigned added, changed, unchanged, removed, refused;
};
// What the latest refresh did: when (epoch seconds, 0 before any), the
// configuration's verdict (CONFIGMSG_REFRESHED, _UNCHANGED, _REFUSED), the
// counts when it was applied, the cause when it was refused.
struct IntakeRefresh {
    long long at = 0;
    int read = 0;
    IntakeCounts counts{};
    std::string reason;
};

// Re-reads the configuration and applies it now; `result` gets the counts
// or the failure in words. Returns the configuration's verdict.
int intake_refresh(std::string& result);
const IntakeRefresh& intake_last_refresh();
Scheduler* intake_scheduler();
Runs* intake_runs();
unsigned intake_tasks();
// The refused changed line of an entry whose task runs its earlier one,
// else null.
const char* intake_refused_edit(const char* name);

// Set by a refresh command, cleared once service_refresh is done.
extern std::atomic<int> need_refresh;

#endif
