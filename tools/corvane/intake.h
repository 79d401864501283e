// The intake of schedule entries, shared by the daemon's lifecycle and its
// refresh. Runs in the loop's thread (or before and after the loop).
#ifndef CORVANE_INTAKE_H
#define CORVANE_INTAKE_H

#include <atomic>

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

// Set by a refresh command, cleared once service_refresh is done.
extern std::atomic<int> need_refresh;

#endif
