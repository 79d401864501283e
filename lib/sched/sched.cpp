#include "corvane/sched.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

// The longest interval armed at once: the most whole seconds whose
// millisecond count fits a signed 32-bit value.
static const time_t kMaxTimer = 2147483;

// ---- Task ----------------------------------------------------------------

Task::Task(const char* name, schedulerCallbackFn cb, void* cb_param, const char* sched)
    : callback(nullptr),
      callback_param(nullptr),
      handle(nullptr),
      schedule(nullptr),
      time_remain(0),
      armed(false),
      taskname(nullptr),
      args(nullptr),
      schedstring(nullptr),
      next(nullptr),
      scan(0) {
    if (!cb || !name || !sched) return;
    const char* cmd = nullptr;
    schedule = new_event(sched, &cmd);
    if (!schedule) return;
    if (cb_param == sched) {
        args = get_args(cmd);
        if (!args) return;
        callback_param = args;
    } else {
        callback_param = cb_param;
    }
    // taskname last: a task without one is incomplete and is refused.
    schedstring = strdup(sched);
    if (!schedstring) return;
    taskname = strdup(name);
    callback = cb;
}

Task::~Task() {
    if (schedule) free_event(schedule);
    free(taskname);
    free_args(args);
    free(schedstring);
}

int Task::compare(const char* sched) const {
    if (!sched) return 0;
    return strcmp(schedstring, sched) == 0 ? 0 : 1;
}

SchStatus Task::reschedule(const char* sched) {
    const char* cmd = nullptr;
    event* e = new_event(sched, &cmd);
    if (!e) return SCH_ERR_PARSE;
    // A task that launches its line's command keeps one: a line without a
    // command is refused rather than leaving it nothing to run.
    char** newargs = nullptr;
    if (args) {
        newargs = get_args(cmd);
        if (!newargs) {
            free_event(e);
            return SCH_ERR_TASK;
        }
    }
    char* copy = strdup(sched);
    if (!copy) {
        free_args(newargs);
        free_event(e);
        return SCH_ERR_NOMEM;
    }
    free_event(schedule);
    schedule = e;
    if (args) {
        free_args(args);
        args = newargs;
        callback_param = args;
    }
    free(schedstring);
    schedstring = copy;
    return SCH_SUCCESS;
}

// ---- arming --------------------------------------------------------------

static void scheduler_dispatch(void* p);

// Arms the next chunk of the task's wait. The wait is counted in whole
// seconds; its last chunk is shortened by the milliseconds already gone in
// the current second, so that the run starts just after second 0 of its
// minute and never before it.
static SchStatus scheduler_scheduleTask(Task* task) {
    if (!task->schedule) return SCH_ERR_SCHEDULE;
    // Wall clock (CLOCK_REALTIME), the clock schedules are written in. Read
    // once, so that the seconds and the milliseconds come from one reading.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    if (task->time_remain == 0) task->time_remain = next_time(task->schedule, now) - now;
    if (task->time_remain <= 0) {
        task->time_remain = 0;
        task->armed = false;
        return SCH_ERR_SCHEDULE;
    }
    unsigned long ms;
    if (task->time_remain > kMaxTimer) {
        ms = kMaxTimer * 1000UL;
        task->time_remain -= kMaxTimer;
    } else {
        // Truncated, never rounded up: a deadline a fraction of a
        // millisecond early would still show the previous second.
        ms = task->time_remain * 1000UL - ts.tv_nsec / 1000000;
        task->time_remain = 0;
    }
    GDisp_Timer(task->handle, ms, scheduler_dispatch, task);
    task->armed = true;
    return SCH_SUCCESS;
}

static void scheduler_dispatch(void* p) {
    Task* task = static_cast<Task*>(p);
    if (task->time_remain == 0) task->callback(task->callback_param);
    scheduler_scheduleTask(task);
}

// ---- the name index ------------------------------------------------------

static size_t name_hash(const char* name) { return std::hash<std::string_view>{}(name); }

// The slot that holds the name, or else the free slot that ends its probe.
Scheduler::Slot* Scheduler::find_slot(const char* name, size_t hash) const {
    for (size_t i = hash & slot_mask;; i = (i + 1) & slot_mask) {
        Slot* s = &slots[i];
        if (!s->task || (s->hash == hash && strcmp(s->task->taskname, name) == 0)) return s;
    }
}

bool Scheduler::index_reserve() {
    size_t count = slot_mask + 1;
    if (slots && 2 * (slots_used + 1) <= count) return true;
    size_t grown = slots ? 2 * count : 16;
    Slot* fresh = static_cast<Slot*>(calloc(grown, sizeof(Slot)));
    if (!fresh) return false;
    Slot* old = slots;
    slots = fresh;
    slot_mask = grown - 1;
    for (size_t i = 0; old && i < count; ++i) {
        if (!old[i].task) continue;
        size_t j = old[i].hash & slot_mask;
        while (slots[j].task)
            j = (j + 1) & slot_mask;
        slots[j] = old[i];
    }
    free(old);
    return true;
}

// Needs the room index_reserve made.
void Scheduler::index_put(Task* task) {
    size_t hash = name_hash(task->taskname);
    Slot* s = find_slot(task->taskname, hash);
    if (!s->task) ++slots_used;
    s->hash = hash;
    s->task = task;
}

// Drops the task's name when the index holds this task for it. Each later
// slot of the run whose probe began at or before the hole moves into it,
// so that every probe still ends at the first free slot.
void Scheduler::index_remove(Task* task) {
    if (!slots) return;
    Slot* s = find_slot(task->taskname, name_hash(task->taskname));
    if (s->task != task) return;
    size_t hole = s - slots;
    for (size_t i = (hole + 1) & slot_mask; slots[i].task; i = (i + 1) & slot_mask) {
        size_t home = slots[i].hash & slot_mask;
        if (((i - home) & slot_mask) >= ((i - hole) & slot_mask)) {
            slots[hole] = slots[i];
            hole = i;
        }
    }
    slots[hole].task = nullptr;
    --slots_used;
}

// ---- Scheduler -----------------------------------------------------------

Scheduler::Scheduler()
    : context(GDispCx_New(0, 10, 16384)),
      taskList(nullptr),
      slots(nullptr),
      slot_mask(0),
      slots_used(0),
      scan(0) {}

Scheduler::~Scheduler() {
    while (taskList) {
        Task* task = taskList;
        taskList = task->next;
        GDisp_Free(task->handle);
        delete task;
    }
    free(slots);
    GDispCx_Free(context);
}

SchStatus Scheduler::addTask(Task* task) {
    if (!task || !task->taskname) return SCH_ERR_TASK;
    if (!index_reserve()) return SCH_ERR_NOMEM;
    task->handle = GDisp_New(context);
    if (!task->handle) return SCH_ERR_NOMEM;
    SchStatus rc = scheduler_scheduleTask(task);
    if (rc != SCH_SUCCESS) {
        // The task goes back to its caller, who knows nothing of the timer.
        GDisp_Free(task->handle);
        task->handle = nullptr;
        return rc;
    }
    task->next = taskList;
    taskList = task;
    task->scan = scan;
    index_put(task);
    return SCH_SUCCESS;
}

SchStatus Scheduler::reschedule(const char* taskname, const char* sch) {
    Task* task = nullptr;
    if (taskname && slots) task = find_slot(taskname, name_hash(taskname))->task;
    // The entry is in the configuration, whatever its line: keep its task.
    if (task) task->scan = scan;
    if (!sch) return SCH_ERR_SCHEDULE;
    if (!task) return SCH_ERR_NOTFOUND;
    // An unarmed task would otherwise be reported as scheduled on every
    // refresh that brings its line again, while it never runs.
    if (task->compare(sch) == 0) return task->armed ? SCH_SUCCESS : scheduler_scheduleTask(task);
    SchStatus rc = task->reschedule(sch);
    if (rc != SCH_SUCCESS) return rc;
    GDisp_Cancel(task->handle);
    task->time_remain = 0;
    return scheduler_scheduleTask(task);
}

void Scheduler::startScan() { ++scan; }

void Scheduler::prune(schedulerRemovedFn removed) {
    // The latest task of a name bears the newest stamp of that name, so when
    // it goes, every older one of the name goes too: no re-indexing needed.
    for (Task** link = &taskList; *link;) {
        Task* task = *link;
        if (task->scan == scan) {
            link = &task->next;
            continue;
        }
        *link = task->next;
        index_remove(task);
        GDisp_Free(task->handle);
        if (removed) removed(task);
        delete task;
    }
}

void Scheduler::run() { GDispCx_DispatchLoop(context); }

void Scheduler::shutdown() { GDispCx_Shutdown(context); }

void Scheduler::setwork(GDispCallbackFn cb) {
    GDispCx_SetWorkFunction(context, cb, this);
    GDispCx_Interrupt(context);
}

void Scheduler::unsetwork() { GDispCx_SetWorkFunction(context, nullptr, nullptr); }
