// The scheduling library: schedule lines, their next run, command vectors,
// and the tasks and scheduler that arm one dispatcher timer per task.
// Nothing here logs or throws; failures are SchStatus codes or null pointers.
#ifndef CORVANE_SCHED_H
#define CORVANE_SCHED_H

#include <cstddef>
#include <ctime>

#include "gdisp.h"

// The numbers appear in the daemon's log records; never renumber.
enum SchStatus {
    SCH_SUCCESS = 0,
    SCH_ERR_PARSE = 1,
    SCH_ERR_SCHEDULE = 2,
    SCH_ERR_NOMEM = 3,
    SCH_ERR_TASK = 4,
    SCH_ERR_NOTFOUND = 5,
};

typedef void (*schedulerCallbackFn)(void*);
class Task;
// A task's run function, for tasks that hand their whole selves to it.
typedef void (*schedulerTaskFn)(Task* task);

// A parsed schedule line: the exact text of each of the five time fields,
// either "*" or a comma list of numbers and ranges within the field's
// bounds. Made by new_event, released whole by free_event. The texts are
// to be read only: fields with the same text may share one.
struct event {
    char* minute;   // 0-59
    char* hour;     // 0-23
    char* daymon;   // 1-31
    char* month;    // 1-12
    char* dayweek;  // 0-6, 0 = Sunday
};

// ---- schedule lines ------------------------------------------------------

// Reads the five time fields of `buf` (not null). On success returns a new
// record and, when `opt` is non-null, points *opt at the first character
// after the fifth field, where the command text begins. Returns null for a
// malformed line, leaving *opt untouched.
event* new_event(const char* buf, const char** opt);
void free_event(event* e);

// ---- next run ------------------------------------------------------------

// The earliest instant after the reference `tflag` (0: the current time) at
// second 0 of a minute at which the local wall clock shows a minute that
// `e` lists. Between changes of UTC offset that is the start of the
// reference's minute plus the clock-face distance to the next listed minute.
// When the clock springs forward, the minutes it skips run once, as far past
// the jump as they lie past the time it jumped from (02:30, skipped from
// 02:00 to 03:00, runs at 03:30); when it falls back, a minute shown for
// the second time runs again only when the minute or hour field is a star.
// Offsets may change by any amount (whole days skipped included), at most
// once within two days, as every zone has since 1970.
// A schedule that can never fire (it lists only days its months lack, such
// as the 30th of February) has no next run: the result is then a time not
// later than the reference, 0 for every reference after the epoch (before
// it, 0 can be a run, and the reference itself is returned). So it is as
// well for a reference that the local-time conversion refuses.
// A field's text ends at its NUL or at a blank, so that the fields may also
// be read where they stand in a line.
time_t next_time(event* e, time_t tflag);

// ---- command vectors -----------------------------------------------------

// Splits a command text into a null-terminated argument vector (blanks
// separate; single and double quotes group; a backslash escapes the next
// character and stays in the text). At most 1022 elements. Returns null for
// a null, empty or all-blank text, for an empty first element, and when
// memory runs out. Release with free_args only.
char** get_args(const char* cmdline);
void free_args(char** args);
// The same vector in memory of the caller's: args_bytes is how much it
// takes (0 for a text without a command), args_into makes it in mem (that
// many bytes, aligned for a pointer) and returns it, or null as get_args.
size_t args_bytes(const char* cmdline);
char** args_into(void* mem, const char* cmdline);

// ---- tasks and the scheduler ---------------------------------------------

#include <cstddef>
#include <cstdint>

class Scheduler;

// One named schedule entry: its line, the function to call when it fires,
// and the timer state that the Scheduler keeps for it. Made on the heap by
// its creator, owned by the Scheduler once add_task accepts it. Complete
// exactly when name() is non-null: its line parsed and, when it runs the
// line's command, has one. Its name and line are one allocation, and its
// timer is inside it, so that it must not move once accepted. The time
// fields are read from the line where they stand, each time the task is
// armed, and a task made with a run function splits its command only for
// the run: a vector kept would cost twice the command's length for each
// task, and a split takes a tenth of a microsecond.
class Task {
public:
    // When cb_param is the very pointer sched, the callback parameter is the
    // argument vector split from the line's command text, owned by the task;
    // any other pointer is passed to cb as it is. name and sched are copied.
    Task(const char* name, schedulerCallbackFn cb, void* cb_param, const char* sched);
    // At each run the task calls run(this), so that its owner sees which
    // task ran: name(), command(), user. name and sched are copied.
    Task(const char* name, schedulerTaskFn run, const char* sched);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    union {
        schedulerCallbackFn callback;
        schedulerTaskFn run;  // for a task made with a run function
    };
    // A task made with a callback passes callback_param to it; one made with
    // a run function hands itself over, and user is its owner's record, never
    // read by the library. One word serves both.
    union {
        void* callback_param;  // the argument vector when the task owns one
        void* user = nullptr;
    };
    GDisp timer;  // initialised and released by the Scheduler

    const char* name() const;
    const char* line() const;  // null when the line is malformed or memory ran out
    // The argument vector of the line's command: a callback task's own one
    // (null unless it owns one); for a task made with a run function, one
    // split when asked for during its run, valid until the run function
    // returns (null outside a run, or when memory ran out).
    char** command() const;
    // The line's command text, after its five fields and the blanks that
    // follow; null when the line is malformed or memory ran out.
    const char* command_text() const;
    // The instant of the pending run (epoch seconds), 0 when none is armed.
    time_t next_run() const { return armed_ ? target_ : 0; }
    // The instant of the run that its run function is making, while it runs.
    time_t due() const { return target_; }
    // While it runs: whether a step of the clock (or a resume) passed over
    // that instant, so that it runs late.
    bool stepped_over() const { return stepped_; }
    // The Scheduler that holds the task, null before add_task accepts it.
    Scheduler* scheduler() const { return owner_; }

private:
    friend class Scheduler;
    friend struct TaskTimer;

    // A new block holding the name, the line and, when `own`, the vector
    // split from its command (*args, null when it has none); null for a
    // malformed line (*rc SCH_ERR_PARSE) or no memory (SCH_ERR_NOMEM).
    // *program says whether the command has a program to run.
    static char* make_block(const char* name, const char* sched, bool own, char*** args,
                            bool* program, SchStatus* rc);
    Task(bool owns_args, bool hands_self);
    void adopt(const char* name, const char* sched);
    bool complete() const;
    bool runs_command() const { return owns_args_ || hands_self_; }
    // SCH_ERR_PARSE for a malformed line, SCH_ERR_TASK for a line without a
    // command when the task runs its command, SCH_ERR_NOMEM when the line
    // cannot be copied; the task is then unchanged.
    SchStatus reschedule(const char* sched);

    char* text_;        // "name\0line\0", then an own vector; null when not parsed
    Scheduler* owner_;  // set by add_task
    Task* next_;
    time_t target_;  // the pending run, epoch seconds
    uint32_t seen_;  // the Scheduler's sighting at its add_task or its scan's first reschedule
    // Bit-fields keep the task within 104 bytes, a 112-byte malloc chunk.
    uint32_t hash_ : 27;       // of the name, for the Scheduler's index
    uint32_t armed_ : 1;       // a chunk of the wait toward target is pending
    uint32_t stepped_ : 1;     // a step of the clock passed over target
    uint32_t owns_args_ : 1;   // callback_param is the task's own vector
    uint32_t hands_self_ : 1;  // run(this), not callback(callback_param)
    uint32_t program_ : 1;     // the line's command has a program to run
};

// Called by Scheduler::prune with each task it removes and the prune's
// argument, just before the task is destroyed.
typedef void (*schedulerRemovedFn)(Task* task, void* arg);

// The next-run computation a Scheduler uses; next_time unless a test sets
// another.
typedef time_t (*schedulerNextTimeFn)(event* e, time_t ref);

// Keeps the accepted tasks, one dispatcher timer each, and runs the
// dispatch loop. Everything but shutdown and set_work runs in one thread:
// before run, inside the loop (expiries, the work function) or after it.
// Its wall clock is the dispatcher context's (GDispCx_Now), so a test clock
// set there (GDispCx_SetClock) is the Scheduler's too.
//
// Each task keeps the absolute instant of its pending run. After the
// dispatcher reports a step of the clock, a task whose minute or hour field
// is a star follows the new clock at once; a task with both fields lists
// keeps its instant when it is still to come, so that it never repeats a run
// it made; a task whose instant was stepped over runs once at once.
class Scheduler {
public:
    Scheduler();
    // Releases every task, its timer and the dispatcher context; no loop
    // may run on the context.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The owner's record for the scheduler, for run functions that need it
    // (through Task::scheduler); the library never reads it.
    void* user = nullptr;

    // False when the dispatcher context could not be created; such a
    // scheduler may only be destroyed.
    bool valid() const { return context_ != nullptr; }

    // For tests: the next-run computation (null: next_time). Set it before
    // adding tasks.
    void set_next_time(schedulerNextTimeFn fn) { next_fn_ = fn ? fn : next_time; }

    // SCH_ERR_TASK for a null or incomplete task, SCH_ERR_NOMEM when no
    // timer can be made, SCH_ERR_SCHEDULE when the first wait is not in
    // the future. Only on SCH_SUCCESS does the Scheduler own the task.
    SchStatus add_task(Task* task);
    // Moves the latest task named taskname to the line sch. The same line
    // as before leaves the task and its timer alone, unless the task has no
    // pending run: then its arming is tried again.
    SchStatus reschedule(const char* taskname, const char* sch);

    // Removal of tasks whose entries left the configuration: start_scan
    // begins a scan, every add_task and reschedule of a name during it marks
    // that task as seen (also when the line is refused), and prune then
    // destroys every task not seen since, reporting each to removed (may be
    // null) before the task goes. The first mark of each task in a scan is
    // its place in the order of seen_ago.
    void start_scan();
    void prune(schedulerRemovedFn removed, void* arg);
    // The same prune a slice at a time, for a loop that must not be held:
    // goes on from where the last slice of this scan stopped, until
    // CLOCK_MONOTONIC shows until_ns (read every 256 tasks); true while
    // tasks are left to look at. A task added meanwhile bears the scan and
    // stays.
    bool prune_some(schedulerRemovedFn removed, void* arg, long long until_ns);

    // Room in the name index for that many more names, made at once while
    // it is small rather than by doublings of a large one, each of which
    // moves every name (20 ms at half a million); nothing when there is no
    // memory for it (add_task then grows it as it goes).
    void reserve(size_t names);
    // The latest added task of that name, or null.
    Task* find(const char* name) const;
    // How many sightings ago the task was met: by add_task, or by the first
    // reschedule of its name in the latest scan that met it. The larger,
    // the earlier; once a scan's prune is done, the order of the scan's
    // calls, which for the daemon is the file's; during a scan, the tasks
    // it has not met yet come first.
    uint32_t seen_ago(const Task* t) const { return sightings_ - t->seen_; }
    // Calls fn(task, arg) for every task, the latest added first; fn must
    // not add or remove tasks.
    void for_each(void (*fn)(Task* task, void* arg), void* arg) const;
    // The same order a step at a time, for a walk that spans turns of the
    // loop: tasks added meanwhile come before it, and one about to go
    // (prune's removed function sees it) must be stepped past first.
    Task* first_task() const { return task_list_; }
    static Task* next_task(const Task* t) { return t->next_; }
    // The context the loop runs, for descriptor watchers and timers of the
    // Scheduler's owner; null when not valid(). Its clock-change function is
    // the Scheduler's: the owner must not replace it.
    GDispCx* dispatcher() const { return context_; }

    void run();
    // Thread-safe; makes run return.
    void shutdown();
    // Thread-safe; the loop then calls cb(arg).
    void set_work(GDispCallbackFn cb, void* arg);
    void unset_work();

private:
    friend class Task;
    friend struct TaskTimer;

    // The name index maps each name to the latest added task of that name:
    // open addressing with linear probing over a power-of-two number of
    // slots (null: free), at most half of them used. A probe reads the slot
    // and the task's hash; a node-based map reads a bucket, the node before
    // and the node, each likely a cache miss. The hash lives in the task, so
    // that a slot is one pointer.
    Task** find_slot(const char* name, uint32_t hash) const;
    bool index_reserve(size_t more);  // room for more names; false when out of memory
    void index_put(Task* task);
    void index_remove(Task* task);
    bool seen_in_scan(const Task* t) const;
    static void on_clock_change(void* self);

    GDispCx* context_;
    // The task whose run function runs, and the vector split for it when
    // asked for, in a buffer kept for the next (as large as the longest).
    const Task* running_ = nullptr;
    char** running_args_ = nullptr;
    void* args_buf_ = nullptr;
    size_t args_room_ = 0;
    schedulerNextTimeFn next_fn_ = next_time;
    Task* task_list_;  // the latest added first
    Task** slots_;
    size_t slot_mask_;  // the number of slots less one
    size_t slots_used_;
    uint32_t sightings_ = 0;     // the next task met gets this one
    uint32_t scan_from_ = 0;     // the first sighting of the latest scan
    Task** prune_at_ = nullptr;  // where prune_some goes on; null: at the list's head
};

#endif
