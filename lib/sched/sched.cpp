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

static long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNsPerS + ts.tv_nsec;
}

// ---- Task ----------------------------------------------------------------

// glibc's malloc gives 104 bytes a 112-byte chunk; 105 would take 128.
static_assert(sizeof(Task) <= 104, "a Task grew past its malloc chunk");

// Block layout: the name, the line, then (aligned) the vector and its text
// when `own` and the line has a command (*args is null otherwise).
char* Task::make_block(const char* name, const char* sched, bool own, char*** args, bool* program,
                       SchStatus* rc) {
    FieldSpans f;
    int field;
    *rc = SCH_ERR_PARSE;
    if (find_fields(sched, &f, &field)) return nullptr;
    const char* cmd = command_start(f.end);
    *program = has_program(cmd);
    size_t slots = 0;
    size_t vector = own && *cmd ? args_size(cmd, &slots) : 0;
    size_t name_len = strlen(name) + 1, line_len = strlen(sched) + 1;
    size_t texts = name_len + line_len;
    size_t at = vector ? (texts + alignof(char*) - 1) / alignof(char*) * alignof(char*) : texts;
    char* block = static_cast<char*>(malloc(at + vector));
    *rc = SCH_ERR_NOMEM;
    if (!block) return nullptr;
    memcpy(block, name, name_len);
    memcpy(block + name_len, sched, line_len);
    *args = vector ? fill_args(block + at, cmd, slots) : nullptr;
    *rc = SCH_SUCCESS;
    return block;
}

void Task::adopt(const char* name, const char* sched) {
    if (owns_args) callback_param = nullptr;
    if (!name || !sched) return;
    char** args;
    bool has = false;
    SchStatus rc;
    text = make_block(name, sched, owns_args, &args, &has, &rc);
    program = has;
    if (text && owns_args) callback_param = args;
}

Task::Task(const char* name, schedulerCallbackFn cb, void* cb_param, const char* sched)
    : callback(cb),
      callback_param(cb_param),
      timer{},
      text(nullptr),
      owner(nullptr),
      next(nullptr),
      target(0),
      scan(0),
      hash(0),
      armed(false),
      stepped(false),
      owns_args(cb_param == sched),
      hands_self(false),
      program(false) {
    if (cb) adopt(name, sched);
}

Task::Task(const char* name, schedulerTaskFn run_fn, const char* sched)
    : run(run_fn),
      user(nullptr),
      timer{},
      text(nullptr),
      owner(nullptr),
      next(nullptr),
      target(0),
      scan(0),
      hash(0),
      armed(false),
      stepped(false),
      owns_args(false),
      hands_self(true),
      program(false) {
    if (run_fn) adopt(name, sched);
}

Task::~Task() { free(text); }

const char* Task::name() const { return complete() ? text : nullptr; }

// The line follows the name in the block.
const char* Task::line() const { return text ? text + strlen(text) + 1 : nullptr; }

bool Task::complete() const { return text && (!runs_command() || program); }

char** Task::command() const {
    if (owns_args) return static_cast<char**>(callback_param);
    if (!owner || owner->running != this) return nullptr;
    Scheduler* s = owner;
    if (!s->running_args) {
        const char* cmd = command_text();
        const size_t size = args_bytes(cmd);
        if (size > s->args_room) {
            void* grown = realloc(s->args_buf, size);
            if (!grown) return nullptr;
            s->args_buf = grown;
            s->args_room = size;
        }
        s->running_args = args_into(s->args_buf, cmd);
    }
    return s->running_args;
}

const char* Task::command_text() const {
    if (!text) return nullptr;
    event e;
    return command_start(line_fields(line(), &e));
}

SchStatus Task::reschedule(const char* sched) {
    char** args;
    bool has;
    SchStatus rc;
    char* block = make_block(name(), sched, owns_args, &args, &has, &rc);
    if (!block) return rc;
    // A task that launches its line's command keeps one: a line without a
    // command is refused rather than leaving it nothing to run.
    if (runs_command() && !has) {
        free(block);
        return SCH_ERR_TASK;
    }
    free(text);
    text = block;
    program = has;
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
        event e;
        t->target = t->text ? (line_fields(t->line(), &e), t->owner->next_fn(&e, now_s)) : 0;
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
            run_self(t);
        else
            t->callback(t->callback_param);
        schedule(t, now(t));
    }

    // A run function that asks for the vector gets it split then.
    static void run_self(Task* t) {
        Scheduler* s = t->owner;
        s->running = t;
        t->run(t);
        s->running = nullptr;
        s->running_args = nullptr;
    }

    static bool follows_clock(const Task* t) {
        event e;
        line_fields(t->line(), &e);
        auto star = [](const char* f) {
            return f[0] == '*' && (f[1] == '\0' || f[1] == ' ' || f[1] == '\t');
        };
        return star(e.minute) || star(e.hour);
    }

    // After a step of the clock. A task that follows the clock takes the
    // first run from the new time; one that does not keeps a target still
    // ahead, so that a step back never repeats its run; a target stepped
    // over fires at once.
    static void clock_changed(Task* t, long long now_ns) {
        if (!t->armed) return;
        if (target_ns(t) > now_ns && follows_clock(t)) {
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
    return static_cast<uint32_t>(std::hash<std::string_view>{}(name)) & ((1u << 27) - 1);
}

// The slot that holds the name, or else the free slot that ends its probe.
Task** Scheduler::find_slot(const char* name, uint32_t hash) const {
    for (size_t i = hash & slot_mask;; i = (i + 1) & slot_mask) {
        Task* t = slots[i];
        if (!t || (t->hash == hash && strcmp(t->name(), name) == 0)) return &slots[i];
    }
}

bool Scheduler::index_reserve(size_t more) {
    size_t count = slot_mask + 1;
    if (slots && 2 * (slots_used + more) <= count) return true;
    size_t grown = slots ? 2 * count : 16;
    while (2 * (slots_used + more) > grown)
        grown *= 2;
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
    free(args_buf);
    GDispCx_Free(context);
}

SchStatus Scheduler::add_task(Task* task) {
    if (!task || !task->name()) return SCH_ERR_TASK;
    if (!index_reserve(1)) return SCH_ERR_NOMEM;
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

void Scheduler::start_scan() {
    ++scan;
    prune_at = nullptr;
}

void Scheduler::prune(schedulerRemovedFn removed, void* arg) {
    while (prune_some(removed, arg, LLONG_MAX)) {}
}

bool Scheduler::prune_some(schedulerRemovedFn removed, void* arg, long long until_ns) {
    // The latest task of a name bears the newest stamp of that name, so when
    // it goes, every older one of the name goes too: no re-indexing needed.
    Task** link = prune_at ? prune_at : &task_list;
    for (unsigned n = 1; *link; ++n) {
        if (n % 256 == 0 && mono_ns() >= until_ns) {
            prune_at = link;
            return true;
        }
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
    prune_at = nullptr;
    return false;
}

void Scheduler::reserve(size_t names) { index_reserve(names); }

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
