// The intake: every schedule entry of the configuration becomes a task, or
// moves one to its new line, or is refused with a record; a refresh then
// removes the tasks whose entries are gone and says what changed.
#include "intake.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <new>

#include "config.h"
#include "corvane.h"
#include "policy.h"
#include "notify.h"
#include "tavlog.h"

std::atomic<int> need_refresh{0};

namespace {

struct Counts {
    unsigned added, changed, unchanged, removed, refused;
};

Scheduler* g_sched = nullptr;
Runs* g_runs = nullptr;
int (*g_reader)(void) = configmsg_refresh;
Counts g_counts;
unsigned g_tasks = 0;  // in the scheduler

const char* line_or_none(const char* sched) { return sched ? sched : "(none)"; }

void run_job(Task* task) { g_runs->start(task); }

void removed(Task* task) {
    tavlog(nullptr, 7, "removed task: %s", task->name());
    Runs::forget(task);
    ++g_counts.removed;
}

void forget(Task* task, void*) { Runs::forget(task); }

void scan_all() {
    g_counts = Counts();
    policy_scan_begin();
    configmsg_scanschedule(scan_schedule_cb);
    policy_scan_end();
}

// An entry whose [job.NAME] options are refused is refused whole; a job
// already scheduled keeps its line and options.
void refuse_options(const char* name, const char* sched, const Task* known, const char* why) {
    if (known) {
        tavlog(nullptr, 3, "cannot reschedule task: %s, schedule: %s, rc: %d: %s", name,
               line_or_none(sched), SCH_ERR_TASK, why);
        g_sched->reschedule(name, known->line());  // seen in this scan: not removed
    } else {
        tavlog(nullptr, 3, "cannot schedule task: %s, schedule: %s rc: %d: %s", name,
               line_or_none(sched), SCH_ERR_TASK, why);
    }
    ++g_counts.refused;
}

}  // namespace

void intake_attach(Scheduler* sched, Runs* runs) {
    g_sched = sched;
    g_runs = runs;
}

unsigned intake_first() {
    scan_all();
    g_tasks = g_counts.added;
    notify_status_ready(nullptr);
    return g_tasks;
}

void notify_status_ready(const char* refresh) {
    char status[256];
    snprintf(status, sizeof status, "%u jobs scheduled%s%s", g_tasks, refresh ? "; " : "",
             refresh ? refresh : "");
    notify_ready(status);
}

void intake_detach() {
    if (g_sched) g_sched->forEach(forget, nullptr);
    policy_clear();
    g_sched = nullptr;
    g_runs = nullptr;
}

void sch_set_refresh_reader(int (*reader)(void)) { g_reader = reader ? reader : configmsg_refresh; }

void scan_schedule_cb(const char* name, const char* sched) {
    const Task* known = g_sched->find(name);
    if (const char* why = policy_check(name)) return refuse_options(name, sched, known, why);
    const bool same = known && sched && known->line() && strcmp(known->line(), sched) == 0 &&
                      !policy_changed(name);
    SchStatus rc = g_sched->reschedule(name, sched);
    if (rc == SCH_ERR_NOTFOUND) {
        Task* task = new (std::nothrow) Task(name, run_job, sched);
        rc = task ? g_sched->addTask(task) : SCH_ERR_NOMEM;
        if (rc != SCH_SUCCESS) {
            tavlog(nullptr, 3, "cannot schedule task: %s, schedule: %s rc: %d", name,
                   line_or_none(sched), rc);
            delete task;
        }
        ++(rc == SCH_SUCCESS ? g_counts.added : g_counts.refused);
    } else if (rc != SCH_SUCCESS) {
        tavlog(nullptr, 3, "cannot reschedule task: %s, schedule: %s, rc: %d", name,
               line_or_none(sched), rc);
        ++g_counts.refused;
    } else {
        ++(same ? g_counts.unchanged : g_counts.changed);
    }
    if (rc == SCH_SUCCESS) policy_accept(name);
    if (rc == SCH_SUCCESS) tavlog(nullptr, 7, "scheduled task: %s, schedule: %s", name, sched);
}

void service_refresh(void* p) {
    Scheduler* sched = static_cast<Scheduler*>(p);
    sched->unsetwork();
    if (!need_refresh) return;
    notify_reloading();
    char result[160] = "refresh failed, the previous configuration stays";
    const int read = g_reader();
    if (read == CONFIGMSG_UNCHANGED) {
        // The text in force, not scanned again: every task as it was, and
        // the entries refused before are still refused. A user changed in
        // the database alone is looked up again at the next change.
        g_counts = Counts{0, 0, g_tasks, 0, g_counts.refused};
    } else if (read == CONFIGMSG_REFRESHED) {
        sched->startScan();
        scan_all();
        sched->prune(removed);
        g_tasks += g_counts.added - g_counts.removed;
    }
    if (read != CONFIGMSG_REFUSED) {
        const Counts& n = g_counts;
        snprintf(result, sizeof result,
                 "%u added, %u changed, %u unchanged, %u removed, %u refused", n.added, n.changed,
                 n.unchanged, n.removed, n.refused);
        tavlog(nullptr, 5, "refreshed configuration %s: %s", configmsg_getfile(), result);
    }
    // Reading the file builds a whole document and frees it again: glibc
    // would keep those pages, as much again as 100,000 tasks take.
    malloc_trim(0);
    // Done once the manager hears so: a refresh asked for after the notice
    // is taken.
    need_refresh = 0;
    notify_status_ready(result);
}
