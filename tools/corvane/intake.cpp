// The intake: every schedule entry of the configuration becomes a task, or
// moves one to its new line, or is refused with a record; a refresh then
// removes the tasks whose entries are gone and says what changed.
#include "intake.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <new>

#include <string>
#include <unordered_map>

#include "config.h"
#include "corvane.h"
#include "corvane/lint.h"
#include "policy.h"
#include "notify.h"
#include "tavlog.h"

std::atomic<int> need_refresh{0};

namespace {

Scheduler* g_sched = nullptr;
Runs* g_runs = nullptr;
int (*g_reader)(void) = configmsg_refresh;
IntakeCounts g_counts;
unsigned g_tasks = 0;  // in the scheduler
IntakeRefresh g_last;
GDisp* g_settle_timer = nullptr;  // armed while a refresh waits for the file
// Entries whose changed line was refused: the task runs its earlier line.
std::unordered_map<std::string, std::string> g_refused_edits;

// The watcher is registered once, at start: a change of its settings is
// said once, and again only after it was undone and made anew.
struct RestartKey {
    const char* key;
    std::string at_start;
    bool told;
};
RestartKey g_restart_keys[] = {
    {"local.watcher.enable", "", false}, {"local.watcher.port", "", false},
    {"service.listenaddr", "", false},   {"launch.threads", "", false},
    {"log.job_output", "", false},       {"control.socket", "", false},
};

std::string key_text(const char* key) {
    config_cache* c = config_getdefaultcache();
    if (strcmp(key, "local.watcher.enable") == 0)
        return std::to_string(config_get_switch(c, key, 0));
    if (strcmp(key, "local.watcher.port") == 0 || strcmp(key, "launch.threads") == 0)
        return std::to_string(config_get_int(c, key, 0));
    return config_get_string(c, key, "");
}

void note_restart_keys(bool at_start) {
    for (RestartKey& k : g_restart_keys) {
        const std::string now = key_text(k.key);
        if (at_start) {
            k.at_start = now;
        } else if (now == k.at_start) {
            k.told = false;
        } else if (!k.told) {
            k.told = true;
            tavlog(nullptr, 4,
                   "configuration key %s changed; the daemon keeps its value from the start "
                   "until it is restarted",
                   k.key);
        }
    }
}

const char* line_or_none(const char* sched) { return sched ? sched : "(none)"; }

void run_job(Task* task) { g_runs->start(task); }

void removed(Task* task) {
    tavlog_job(nullptr, 7, task->name(), 0, "removed task: %s", task->name());
    g_refused_edits.erase(task->name());
    Runs::forget(task);
    ++g_counts.removed;
}

void forget(Task* task, void*) { Runs::forget(task); }

void scan_all() {
    g_counts = IntakeCounts();
    policy_scan_begin();
    configmsg_scanschedule(scan_schedule_cb);
    policy_scan_end();
}

// The reason the library gives for a refused line, after ": ".
std::string reason_of(const char* sched) {
    if (!sched) return ": the value is not a string";
    SchReason why;
    if (sch_explain(sched, 0, &why) == SCH_SUCCESS || !why.text[0]) return "";
    return std::string(": ") + why.text;
}

void warn(const char* text, void* name) {
    const char* job = static_cast<const char*>(name);
    tavlog_job(nullptr, 4, job, 0, "task %s: %s", job, text);
}

// A new or changed line is warned about once, when it comes in.
void lint(const char* name, const char* sched) {
    if (sched) sch_lint(sched, warn, const_cast<char*>(name));
}

void note_refused_edit(const char* name, const char* sched, SchStatus rc) {
    if (rc == SCH_SUCCESS || rc == SCH_ERR_SCHEDULE)
        g_refused_edits.erase(name);
    else
        g_refused_edits[name] = sched ? sched : "(none)";
}

// An entry whose [job.NAME] options are refused is refused whole; a job
// already scheduled keeps its line and options.
void refuse_options(const char* name, const char* sched, const Task* known, const char* why) {
    if (known) {
        tavlog_job(nullptr, 3, name, 0, "cannot reschedule task: %s, schedule: %s, rc: %d: %s",
                   name, line_or_none(sched), SCH_ERR_TASK, why);
        g_sched->reschedule(name, known->line());  // seen in this scan: not removed
        note_refused_edit(name, sched, SCH_ERR_TASK);
    } else {
        tavlog_job(nullptr, 3, name, 0, "cannot schedule task: %s, schedule: %s rc: %d: %s", name,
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
    note_restart_keys(true);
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
    g_refused_edits.clear();
    g_last = IntakeRefresh();
    GDisp_Free(g_settle_timer);
    g_settle_timer = nullptr;
}

Scheduler* intake_scheduler() { return g_sched; }
Runs* intake_runs() { return g_runs; }
unsigned intake_tasks() { return g_tasks; }
const IntakeRefresh& intake_last_refresh() { return g_last; }

const char* intake_refused_edit(const char* name) {
    auto it = g_refused_edits.find(name);
    return it == g_refused_edits.end() ? nullptr : it->second.c_str();
}

void sch_set_refresh_reader(int (*reader)(void)) { g_reader = reader ? reader : configmsg_refresh; }

void scan_schedule_cb(const char* name, const char* sched) {
    const Task* known = g_sched->find(name);
    if (const char* why = policy_check(name)) return refuse_options(name, sched, known, why);
    const bool line_same = known && sched && known->line() && strcmp(known->line(), sched) == 0;
    const bool same = line_same && !policy_changed(name);
    SchStatus rc = g_sched->reschedule(name, sched);
    if (rc == SCH_ERR_NOTFOUND) {
        Task* task = new (std::nothrow) Task(name, run_job, sched);
        rc = task ? g_sched->addTask(task) : SCH_ERR_NOMEM;
        if (rc != SCH_SUCCESS) {
            tavlog_job(nullptr, 3, name, 0, "cannot schedule task: %s, schedule: %s rc: %d%s", name,
                       line_or_none(sched), rc, reason_of(sched).c_str());
            delete task;
        }
        ++(rc == SCH_SUCCESS ? g_counts.added : g_counts.refused);
        if (rc == SCH_SUCCESS) lint(name, sched);
    } else {
        if (rc != SCH_SUCCESS) {
            tavlog_job(nullptr, 3, name, 0, "cannot reschedule task: %s, schedule: %s, rc: %d%s",
                       name, line_or_none(sched), rc, reason_of(sched).c_str());
            ++g_counts.refused;
        } else {
            ++(same ? g_counts.unchanged : g_counts.changed);
            if (!line_same) lint(name, sched);
        }
        if (!same) note_refused_edit(name, sched, rc);
    }
    if (rc == SCH_SUCCESS) policy_accept(name);
    if (rc == SCH_SUCCESS)
        tavlog_job(nullptr, 7, name, 0, "scheduled task: %s, schedule: %s", name, sched);
}

namespace {

// A file rewritten in place moments ago is read again once it has held
// still; the loop goes on meanwhile, and so does the refresh under way.
void ask_again(void*) { service_refresh(g_sched); }

bool settling(int read) {
    if (read != CONFIGMSG_SETTLING) {
        GDisp_Free(g_settle_timer);
        g_settle_timer = nullptr;
        return false;
    }
    need_refresh = 1;
    if (!g_settle_timer) g_settle_timer = GDisp_New(g_sched->dispatcher());
    tavlog(nullptr, 7,
           "configuration %s was changed in place moments ago: reading it again in %ld ms",
           configmsg_getfile(), configmsg_settle_ms());
    GDisp_Timer(g_settle_timer, configmsg_settle_ms(), ask_again, nullptr);
    return true;
}

}  // namespace

int intake_refresh(std::string& result) {
    if (!g_settle_timer) notify_reloading();
    const int read = g_reader();
    if (settling(read)) {
        result = "settling: the file was changed in place moments ago; it is read again shortly";
        return read;
    }
    g_last.at = time(nullptr);
    g_last.read = read;
    g_last.reason.clear();
    if (read == CONFIGMSG_UNCHANGED) {
        tavlog(nullptr, 7, "configuration %s unchanged", configmsg_getfile());
        // The text in force, not scanned again: every task as it was, and
        // the entries refused before are still refused. A user changed in
        // the database alone is looked up again at the next change.
        g_counts = IntakeCounts{0, 0, g_tasks, 0, g_counts.refused};
    } else if (read == CONFIGMSG_REFRESHED) {
        configmsg_initlog(nullptr, "corvane");
        note_restart_keys(false);
        g_sched->startScan();
        scan_all();
        g_sched->prune(removed);
        g_tasks += g_counts.added - g_counts.removed;
        // Reading the file builds a whole document and frees it again: glibc
        // would keep those pages, as much again as 100,000 tasks take.
        malloc_trim(0);
    } else {
        g_last.reason = configmsg_refusal();
    }
    result = "refresh failed, the previous configuration stays";
    if (read != CONFIGMSG_REFUSED) {
        const IntakeCounts& n = g_counts;
        char text[160];
        snprintf(text, sizeof text, "%u added, %u changed, %u unchanged, %u removed, %u refused",
                 n.added, n.changed, n.unchanged, n.removed, n.refused);
        tavlog(nullptr, 5, "refreshed configuration %s: %s", configmsg_getfile(), text);
        g_last.counts = g_counts;
        result = text;
    }
    return read;
}

void service_refresh(void* p) {
    Scheduler* sched = static_cast<Scheduler*>(p);
    sched->unsetwork();
    if (!need_refresh) return;
    std::string result;
    if (intake_refresh(result) == CONFIGMSG_SETTLING) return;
    // Done once the manager hears so: a refresh asked for after the notice
    // is taken.
    need_refresh = 0;
    notify_status_ready(result.c_str());
}
