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
    if (owns_args_) callback_param = nullptr;
    if (!name || !sched) return;
    char** args;
    bool has = false;
    SchStatus rc;
    text_ = make_block(name, sched, owns_args_, &args, &has, &rc);
    program_ = has;
    if (text_ && owns_args_) callback_param = args;
}

// What both kinds of task start with; the bit-fields take no default.
Task::Task(bool owns_args, bool hands_self)
    : timer{},
      text_(nullptr),
      owner_(nullptr),
      next_(nullptr),
      target_(0),
      seen_(0),
      hash_(0),
      armed_(false),
      stepped_(false),
      owns_args_(owns_args),
      hands_self_(hands_self),
      program_(false) {}

Task::Task(const char* name, schedulerCallbackFn cb, void* cb_param, const char* sched)
    : Task(cb_param == sched, false) {
    callback = cb;
    callback_param = cb_param;
    if (cb) adopt(name, sched);
}

Task::Task(const char* name, schedulerTaskFn run_fn, const char* sched) : Task(false, true) {
    run = run_fn;
    if (run_fn) adopt(name, sched);
}

Task::~Task() { free(text_); }

const char* Task::name() const { return complete() ? text_ : nullptr; }

// The line follows the name in the block.
const char* Task::line() const { return text_ ? text_ + strlen(text_) + 1 : nullptr; }

bool Task::complete() const { return text_ && (!runs_command() || program_); }

char** Task::command() const {
    if (owns_args_) return static_cast<char**>(callback_param);
    if (!owner_ || owner_->running_ != this) return nullptr;
    Scheduler* s = owner_;
    if (!s->running_args_) {
        const char* cmd = command_text();
        const size_t size = args_bytes(cmd);
        if (size > s->args_room_) {
            void* grown = realloc(s->args_buf_, size);
            if (!grown) return nullptr;
            s->args_buf_ = grown;
            s->args_room_ = size;
        }
        s->running_args_ = args_into(s->args_buf_, cmd);
    }
    return s->running_args_;
}

const char* Task::command_text() const {
    if (!text_) return nullptr;
    event e;
    return command_start(line_fields(line(), &e));
}

SchStatus Task::reschedule(const char* sched) {
    char** args;
    bool has;
    SchStatus rc;
    char* block = make_block(name(), sched, owns_args_, &args, &has, &rc);
    if (!block) return rc;
    // A task that launches its line's command keeps one: a line without a
    // command is refused rather than leaving it nothing to run.
    if (runs_command() && !has) {
        free(block);
        return SCH_ERR_TASK;
    }
    free(text_);
    text_ = block;
    program_ = has;
    if (owns_args_) callback_param = args;
    return SCH_SUCCESS;
}

// ---- arming --------------------------------------------------------------

// The timer side of a task, a friend of Task and Scheduler.
struct TaskTimer {
    static long long now(const Task* t) { return GDispCx_Now(t->owner_->context_); }

    // The target in ns, saturated past 2262, where ns since 1970 end.
    static long long target_ns(const Task* t) {
        const time_t kLast = LLONG_MAX / kNsPerS;
        return t->target_ > kLast ? LLONG_MAX : t->target_ * kNsPerS;
    }

    // Arms the chunk of the wait that ends at the target or kMaxTimer from
    // now, whichever comes first. A target already past fires at once.
    static void arm(Task* t, long long now_ns) {
        long long at = target_ns(t);
        if (at > now_ns + kMaxTimer * kNsPerS) at = now_ns + kMaxTimer * kNsPerS;
        GDisp_TimerAt(&t->timer, at, expired, t);
        t->armed_ = true;
    }

    // A new target from now; SCH_ERR_SCHEDULE, unarmed, when none is ahead.
    static SchStatus schedule(Task* t, long long now_ns) {
        time_t now_s = static_cast<time_t>(now_ns / kNsPerS - (now_ns % kNsPerS < 0));
        event e;
        t->target_ = t->text_ ? (line_fields(t->line(), &e), t->owner_->next_fn_(&e, now_s)) : 0;
        t->stepped_ = false;
        if (t->target_ <= now_s) {
            t->target_ = 0;
            t->armed_ = false;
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
        t->armed_ = false;
        if (t->hands_self_)
            run_self(t);
        else
            t->callback(t->callback_param);
        schedule(t, now(t));
    }

    // A run function that asks for the vector gets it split then.
    static void run_self(Task* t) {
        Scheduler* s = t->owner_;
        s->running_ = t;
        t->run(t);
        s->running_ = nullptr;
        s->running_args_ = nullptr;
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
        if (!t->armed_) return;
        if (target_ns(t) > now_ns && follows_clock(t)) {
            schedule(t, now_ns);
            return;
        }
        if (target_ns(t) <= now_ns) t->stepped_ = true;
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
    for (size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
        Task* t = slots_[i];
        if (!t || (t->hash_ == hash && strcmp(t->name(), name) == 0)) return &slots_[i];
    }
}

bool Scheduler::index_reserve(size_t more) {
    size_t count = slot_mask_ + 1;
    if (slots_ && 2 * (slots_used_ + more) <= count) return true;
    size_t grown = slots_ ? 2 * count : 16;
    while (2 * (slots_used_ + more) > grown)
        grown *= 2;
    Task** fresh = static_cast<Task**>(calloc(grown, sizeof(Task*)));
    if (!fresh) return false;
    Task** old = slots_;
    slots_ = fresh;
    slot_mask_ = grown - 1;
    for (size_t i = 0; old && i < count; ++i) {
        if (!old[i]) continue;
        size_t j = old[i]->hash_ & slot_mask_;
        while (slots_[j])
            j = (j + 1) & slot_mask_;
        slots_[j] = old[i];
    }
    free(old);
    return true;
}

// Needs the room index_reserve made.
void Scheduler::index_put(Task* task) {
    task->hash_ = name_hash(task->name());
    Task** s = find_slot(task->name(), task->hash_);
    if (!*s) ++slots_used_;
    *s = task;
}

// Drops the task's name when the index holds this task for it. Each later
// slot of the run whose probe began at or before the hole moves into it,
// so that every probe still ends at the first free slot.
void Scheduler::index_remove(Task* task) {
    if (!slots_) return;
    Task** s = find_slot(task->name(), task->hash_);
    if (*s != task) return;
    size_t hole = s - slots_;
    for (size_t i = (hole + 1) & slot_mask_; slots_[i]; i = (i + 1) & slot_mask_) {
        size_t home = slots_[i]->hash_ & slot_mask_;
        if (((i - home) & slot_mask_) >= ((i - hole) & slot_mask_)) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = nullptr;
    --slots_used_;
}

// ---- Scheduler -----------------------------------------------------------

void Scheduler::on_clock_change(void* self) {
    Scheduler* s = static_cast<Scheduler*>(self);
    long long now_ns = GDispCx_Now(s->context_);
    for (Task* t = s->task_list_; t; t = t->next_)
        TaskTimer::clock_changed(t, now_ns);
}

Scheduler::Scheduler()
    : context_(GDispCx_New(0, 10, 16384)),
      task_list_(nullptr),
      slots_(nullptr),
      slot_mask_(0),
      slots_used_(0) {
    if (context_) GDispCx_SetClockChange(context_, on_clock_change, this);
}

Scheduler::~Scheduler() {
    while (task_list_) {
        Task* task = task_list_;
        task_list_ = task->next_;
        GDisp_Release(&task->timer);
        delete task;
    }
    free(slots_);
    free(args_buf_);
    GDispCx_Free(context_);
}

SchStatus Scheduler::add_task(Task* task) {
    if (!task || !task->name()) return SCH_ERR_TASK;
    if (!index_reserve(1)) return SCH_ERR_NOMEM;
    if (GDisp_Init(context_, &task->timer) != 0) return SCH_ERR_NOMEM;
    task->owner_ = this;
    SchStatus rc = TaskTimer::schedule(task, GDispCx_Now(context_));
    if (rc != SCH_SUCCESS) {
        // The task goes back to its caller, who knows nothing of the timer.
        GDisp_Release(&task->timer);
        task->owner_ = nullptr;
        return rc;
    }
    task->next_ = task_list_;
    task_list_ = task;
    task->seen_ = sightings_++;
    index_put(task);
    return SCH_SUCCESS;
}

SchStatus Scheduler::reschedule(const char* taskname, const char* sch) {
    Task* task = find(taskname);
    // The entry is in the configuration, whatever its line: keep its task,
    // in the place the scan met it.
    if (task && !seen_in_scan(task)) task->seen_ = sightings_++;
    if (!sch) return SCH_ERR_SCHEDULE;
    if (!task) return SCH_ERR_NOTFOUND;
    // An unarmed task would otherwise be reported as scheduled on every
    // refresh that brings its line again, while it never runs.
    if (strcmp(task->line(), sch) == 0)
        return task->armed_ ? SCH_SUCCESS : TaskTimer::schedule(task, GDispCx_Now(context_));
    SchStatus rc = task->reschedule(sch);
    if (rc != SCH_SUCCESS) return rc;
    GDisp_Cancel(&task->timer);
    task->armed_ = false;
    return TaskTimer::schedule(task, GDispCx_Now(context_));
}

void Scheduler::start_scan() {
    scan_from_ = sightings_;
    prune_at_ = nullptr;
}

// Counted from the scan's start, modulo 2^32: a task met before it lies
// behind, a wrap-around away, as long as fewer than 2^32 sightings were made
// since, which a prune that completes makes sure of.
bool Scheduler::seen_in_scan(const Task* t) const {
    return uint32_t(t->seen_ - scan_from_) < uint32_t(sightings_ - scan_from_);
}

void Scheduler::prune(schedulerRemovedFn removed, void* arg) {
    while (prune_some(removed, arg, LLONG_MAX)) {}
}

bool Scheduler::prune_some(schedulerRemovedFn removed, void* arg, long long until_ns) {
    // The latest task of a name bears the newest stamp of that name, so when
    // it goes, every older one of the name goes too: no re-indexing needed.
    Task** link = prune_at_ ? prune_at_ : &task_list_;
    for (unsigned n = 1; *link; ++n) {
        if (n % 256 == 0 && mono_ns() >= until_ns) {
            prune_at_ = link;
            return true;
        }
        Task* task = *link;
        if (seen_in_scan(task)) {
            link = &task->next_;
            continue;
        }
        *link = task->next_;
        index_remove(task);
        GDisp_Release(&task->timer);
        if (removed) removed(task, arg);
        delete task;
    }
    prune_at_ = nullptr;
    return false;
}

void Scheduler::reserve(size_t names) { index_reserve(names); }

Task* Scheduler::find(const char* name) const {
    if (!name || !slots_) return nullptr;
    return *find_slot(name, name_hash(name));
}

void Scheduler::for_each(void (*fn)(Task* task, void* arg), void* arg) const {
    for (Task* t = task_list_; t; t = t->next_)
        fn(t, arg);
}

void Scheduler::run() { GDispCx_DispatchLoop(context_); }

void Scheduler::shutdown() { GDispCx_Shutdown(context_); }

void Scheduler::set_work(GDispCallbackFn cb, void* arg) {
    GDispCx_SetWorkFunction(context_, cb, arg);
    GDispCx_Interrupt(context_);
}

void Scheduler::unset_work() { GDispCx_SetWorkFunction(context_, nullptr, nullptr); }
