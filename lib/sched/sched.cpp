#include "sched_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

// The longest wait armed at once, in seconds. Each chunk is aimed at the
// task's absolute target, and an intermediate expiry only re-arms: a step of
// the clock that went unreported costs at most one chunk.
static const time_t kMaxTimer = 2147483;
static const long long kNsPerS = 1000000000LL;

// ---- Task ----------------------------------------------------------------

// glibc's malloc gives 120 bytes a 128-byte chunk; 121 would take 144.
static_assert(sizeof(Task) <= 120, "a Task grew past its malloc chunk");

// Block layout: the record, the name, the line, the field texts (one "*"), then
// (aligned) the vector and its text. *args is null when `own` and the line
// has no command.
event* Task::make_block(const char* name, const char* sched, bool own, char*** args,
                        SchStatus* rc) {
    FieldSpans f;
    int field;
    *rc = SCH_ERR_PARSE;
    if (find_fields(sched, &f, &field)) return nullptr;
    const char* cmd = command_start(f.end);
    size_t slots = 0;
    size_t vector = own && *cmd ? args_size(cmd, &slots) : 0;
    size_t name_len = strlen(name) + 1, line_len = strlen(sched) + 1;
    size_t texts = sizeof(event) + name_len + line_len + f.texts;
    size_t at = (texts + alignof(char*) - 1) / alignof(char*) * alignof(char*);
    event* e = static_cast<event*>(malloc(at + vector));
    *rc = SCH_ERR_NOMEM;
    if (!e) return nullptr;
    char* text = reinterpret_cast<char*>(e + 1);
    memcpy(text, name, name_len);
    memcpy(text + name_len, sched, line_len);
    fill_event(e, text + name_len + line_len, f);
    *args = vector ? fill_args(reinterpret_cast<char*>(e) + at, cmd, slots) : nullptr;
    *rc = SCH_SUCCESS;
    return e;
}

void Task::adopt(const char* name, const char* sched, bool own) {
    owns_args = own;
    if (own) callback_param = nullptr;
    if (!name || !sched) return;
    char** args;
    SchStatus rc;
    schedule = make_block(name, sched, own, &args, &rc);
    if (schedule && own) callback_param = args;
}

Task::Task(const char* name, schedulerCallbackFn cb, void* cb_param, const char* sched)
    : callback(cb),
      callback_param(cb_param),
      timer{},
      schedule(nullptr),
      owner(nullptr),
      next(nullptr),
      target(0),
      scan(0),
      hash(0),
      armed(false),
      stepped(false),
      owns_args(false),
      hands_self(false) {
    if (cb) adopt(name, sched, cb_param == sched);
}

Task::Task(const char* name, schedulerTaskFn run_fn, const char* sched)
    : run(run_fn),
      callback_param(nullptr),
      timer{},
      schedule(nullptr),
      owner(nullptr),
      next(nullptr),
      target(0),
      scan(0),
      hash(0),
      armed(false),
      stepped(false),
      owns_args(false),
      hands_self(true) {
    if (run_fn) adopt(name, sched, true);
}

Task::~Task() { free(schedule); }

const char* Task::name() const {
    return complete() ? reinterpret_cast<const char*>(schedule + 1) : nullptr;
}

// The line follows the name in the block.
const char* Task::line() const {
    if (!schedule) return nullptr;
    const char* block_name = reinterpret_cast<const char*>(schedule + 1);
    return block_name + strlen(block_name) + 1;
}

bool Task::complete() const { return schedule && (!owns_args || callback_param); }

char** Task::command() const { return owns_args ? static_cast<char**>(callback_param) : nullptr; }

SchStatus Task::reschedule(const char* sched) {
    char** args;
    SchStatus rc;
    event* e = make_block(name(), sched, owns_args, &args, &rc);
    if (!e) return rc;
    // A task that launches its line's command keeps one: a line without a
    // command is refused rather than leaving it nothing to run.
    if (owns_args && !args) {
        free(e);
        return SCH_ERR_TASK;
    }
    free(schedule);
    schedule = e;
    if (owns_args) callback_param = args;
    return SCH_SUCCESS;
}

// ---- arming --------------------------------------------------------------

// The timer side of a task, a friend of Task and Scheduler.
struct TaskTimer {
    static long long now(const Task* t) { return GDispCx_Now(t->owner->context); }

    // The target in ns, saturated past 2262, where ns since 1970 end.
    static long long target_ns(const Task* t) {
        const time_t kLast = LLONG_MAX / kNsPerS;
        return t->target > kLast ? LLONG_MAX : t->target * kNsPerS;
    }

    // Arms the chunk of the wait that ends at the target or kMaxTimer from
    // now, whichever comes first. A target already past fires at once.
    static void arm(Task* t, long long now_ns) {
        long long at = target_ns(t);
        if (at > now_ns + kMaxTimer * kNsPerS) at = now_ns + kMaxTimer * kNsPerS;
        GDisp_TimerAt(&t->timer, at, expired, t);
        t->armed = true;
    }

    // A new target from now; SCH_ERR_SCHEDULE, unarmed, when none is ahead.
    static SchStatus schedule(Task* t, long long now_ns) {
        time_t now_s = static_cast<time_t>(now_ns / kNsPerS - (now_ns % kNsPerS < 0));
        t->target = t->schedule ? t->owner->next_fn(t->schedule, now_s) : 0;
        t->stepped = false;
        if (t->target <= now_s) {
            t->target = 0;
            t->armed = false;
            return SCH_ERR_SCHEDULE;
        }
        arm(t, now_ns);
        return SCH_SUCCESS;
    }

    // An intermediate chunk re-arms; the last one runs the task and arms
    // its next wait.
    static void expired(void* p) {
        Task* t = static_cast<Task*>(p);
        long long now_ns = now(t);
        if (now_ns < target_ns(t)) {
            arm(t, now_ns);  // an intermediate chunk
            return;
        }
        t->armed = false;
        if (t->hands_self)
            t->run(t);
        else
            t->callback(t->callback_param);
        schedule(t, now(t));
    }

    static bool follows_clock(const event* e) {
        return strcmp(e->minute, "*") == 0 || strcmp(e->hour, "*") == 0;
    }

    // After a step of the clock. A task that follows the clock takes the
    // first run from the new time; one that does not keeps a target still
    // ahead, so that a step back never repeats its run; a target stepped
    // over fires at once.
    static void clock_changed(Task* t, long long now_ns) {
        if (!t->armed) return;
        if (target_ns(t) > now_ns && follows_clock(t->schedule)) {
            schedule(t, now_ns);
            return;
        }
        if (target_ns(t) <= now_ns) t->stepped = true;
        arm(t, now_ns);
    }
};

// ---- the name index ------------------------------------------------------

// As many bits as Task::hash keeps.
static uint32_t name_hash(const char* name) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(name)) & ((1u << 28) - 1);
}

// The slot that holds the name, or else the free slot that ends its probe.
Task** Scheduler::find_slot(const char* name, uint32_t hash) const {
    for (size_t i = hash & slot_mask;; i = (i + 1) & slot_mask) {
        Task* t = slots[i];
        if (!t || (t->hash == hash && strcmp(t->name(), name) == 0)) return &slots[i];
    }
}

bool Scheduler::index_reserve() {
    size_t count = slot_mask + 1;
    if (slots && 2 * (slots_used + 1) <= count) return true;
    size_t grown = slots ? 2 * count : 16;
    Task** fresh = static_cast<Task**>(calloc(grown, sizeof(Task*)));
    if (!fresh) return false;
    Task** old = slots;
    slots = fresh;
    slot_mask = grown - 1;
    for (size_t i = 0; old && i < count; ++i) {
        if (!old[i]) continue;
        size_t j = old[i]->hash & slot_mask;
        while (slots[j])
            j = (j + 1) & slot_mask;
        slots[j] = old[i];
    }
    free(old);
    return true;
}

// Needs the room index_reserve made.
void Scheduler::index_put(Task* task) {
    task->hash = name_hash(task->name());
    Task** s = find_slot(task->name(), task->hash);
    if (!*s) ++slots_used;
    *s = task;
}

// Drops the task's name when the index holds this task for it. Each later
// slot of the run whose probe began at or before the hole moves into it,
// so that every probe still ends at the first free slot.
void Scheduler::index_remove(Task* task) {
    if (!slots) return;
    Task** s = find_slot(task->name(), task->hash);
    if (*s != task) return;
    size_t hole = s - slots;
    for (size_t i = (hole + 1) & slot_mask; slots[i]; i = (i + 1) & slot_mask) {
        size_t home = slots[i]->hash & slot_mask;
        if (((i - home) & slot_mask) >= ((i - hole) & slot_mask)) {
            slots[hole] = slots[i];
            hole = i;
        }
    }
    slots[hole] = nullptr;
    --slots_used;
}

// ---- Scheduler -----------------------------------------------------------

void Scheduler::on_clock_change(void* self) {
    Scheduler* s = static_cast<Scheduler*>(self);
    long long now_ns = GDispCx_Now(s->context);
    for (Task* t = s->task_list; t; t = t->next)
        TaskTimer::clock_changed(t, now_ns);
}

Scheduler::Scheduler()
    : context(GDispCx_New(0, 10, 16384)),
      task_list(nullptr),
      slots(nullptr),
      slot_mask(0),
      slots_used(0),
      scan(0) {
    if (context) GDispCx_SetClockChange(context, on_clock_change, this);
}

Scheduler::~Scheduler() {
    while (task_list) {
        Task* task = task_list;
        task_list = task->next;
        GDisp_Release(&task->timer);
        delete task;
    }
    free(slots);
    GDispCx_Free(context);
}

SchStatus Scheduler::add_task(Task* task) {
    if (!task || !task->name()) return SCH_ERR_TASK;
    if (!index_reserve()) return SCH_ERR_NOMEM;
    if (GDisp_Init(context, &task->timer) != 0) return SCH_ERR_NOMEM;
    task->owner = this;
    SchStatus rc = TaskTimer::schedule(task, GDispCx_Now(context));
    if (rc != SCH_SUCCESS) {
        // The task goes back to its caller, who knows nothing of the timer.
        GDisp_Release(&task->timer);
        task->owner = nullptr;
        return rc;
    }
    task->next = task_list;
    task_list = task;
    task->scan = scan;
    index_put(task);
    return SCH_SUCCESS;
}

SchStatus Scheduler::reschedule(const char* taskname, const char* sch) {
    Task* task = find(taskname);
    // The entry is in the configuration, whatever its line: keep its task.
    if (task) task->scan = scan;
    if (!sch) return SCH_ERR_SCHEDULE;
    if (!task) return SCH_ERR_NOTFOUND;
    // An unarmed task would otherwise be reported as scheduled on every
    // refresh that brings its line again, while it never runs.
    if (strcmp(task->line(), sch) == 0)
        return task->armed ? SCH_SUCCESS : TaskTimer::schedule(task, GDispCx_Now(context));
    SchStatus rc = task->reschedule(sch);
    if (rc != SCH_SUCCESS) return rc;
    GDisp_Cancel(&task->timer);
    task->armed = false;
    return TaskTimer::schedule(task, GDispCx_Now(context));
}

void Scheduler::start_scan() { ++scan; }

void Scheduler::prune(schedulerRemovedFn removed, void* arg) {
    // The latest task of a name bears the newest stamp of that name, so when
    // it goes, every older one of the name goes too: no re-indexing needed.
    for (Task** link = &task_list; *link;) {
        Task* task = *link;
        if (task->scan == scan) {
            link = &task->next;
            continue;
        }
        *link = task->next;
        index_remove(task);
        GDisp_Release(&task->timer);
        if (removed) removed(task, arg);
        delete task;
    }
}

Task* Scheduler::find(const char* name) const {
    if (!name || !slots) return nullptr;
    return *find_slot(name, name_hash(name));
}

void Scheduler::for_each(void (*fn)(Task* task, void* arg), void* arg) const {
    for (Task* t = task_list; t; t = t->next)
        fn(t, arg);
}

void Scheduler::run() { GDispCx_DispatchLoop(context); }

void Scheduler::shutdown() { GDispCx_Shutdown(context); }

void Scheduler::set_work(GDispCallbackFn cb, void* arg) {
    GDispCx_SetWorkFunction(context, cb, arg);
    GDispCx_Interrupt(context);
}

void Scheduler::unset_work() { GDispCx_SetWorkFunction(context, nullptr, nullptr); }
