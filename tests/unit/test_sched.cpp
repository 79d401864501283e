// Task and Scheduler against the recording fake dispatcher, whose wall
// clock the test moves, and a next-run computation that returns an exact
// wait (set with Scheduler::set_next_time), so that every deadline is known
// to the nanosecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "helpers/fake_gdisp.h"
#include "corvane/sched.h"

using fake_gdisp::Call;
using fake_gdisp::calls;
using fake_gdisp::pending;

namespace {

const long long kNs = 1000000000LL;
const time_t T0 = 1700000000;      // a whole second
const time_t kMaxTimer = 2147483;  // longest single arming, in seconds
const char* const kLine = "* * * * * /bin/true";
const char* const kOther = "0-59 * * * * /bin/false -x";

time_t next_wait;  // what the fake next_time adds to its reference
bool next_never;   // the fake next_time reports no next run (0)
std::vector<time_t> next_refs;

time_t fake_next_time(event*, time_t ref) {
    next_refs.push_back(ref);
    return next_never ? 0 : ref + next_wait;
}

std::vector<void*> fired;         // callback parameters, in order
std::vector<long long> fired_at;  // the fake clock at each call
std::vector<std::string> removed_names;

void record(void* p) {
    fired.push_back(p);
    fired_at.push_back(fake_gdisp::now_ns);
}

void collect_removed(Task* task, void*) { removed_names.push_back(task->name()); }

void set_clock(time_t sec, long nsec) { fake_gdisp::now_ns = sec * kNs + nsec; }

long long at_second(time_t sec) { return sec * kNs; }

std::vector<std::string> argv_of(void* p) {
    std::vector<std::string> out;
    for (char** a = static_cast<char**>(p); a && *a; ++a)
        out.push_back(*a);
    return out;
}

// Field i (0 minute ... 4 dayweek) of the task's line, as it reads it.
std::string field_of(const Task* t, int i) {
    event* e = new_event(t->line(), nullptr);
    if (!e) return "(unparsed)";
    const char* fields[] = {e->minute, e->hour, e->daymon, e->month, e->dayweek};
    std::string f = fields[i];
    free_event(e);
    return f;
}

std::vector<long long> armed(GDisp* h) {
    std::vector<long long> out;
    for (const Call& c : calls)
        if (c.kind == Call::Timer && c.timer == h) out.push_back(c.at);
    return out;
}

}  // namespace

class SchedTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_gdisp::reset();
        fired.clear();
        fired_at.clear();
        removed_names.clear();
        next_refs.clear();
        next_wait = 60;
        next_never = false;
        set_clock(T0, 0);
        sched = std::make_unique<Scheduler>();
        sched->set_next_time(fake_next_time);
    }
    void TearDown() override { sched.reset(); }

    // A task that launches its line's command, as the daemon makes them.
    Task* add(const char* name, const char* line) {
        Task* t = new Task(name, record, const_cast<char*>(line), line);
        EXPECT_EQ(sched->add_task(t), SCH_SUCCESS);
        return t;
    }

    // The pending timer expires: the clock moves on to its deadline (unless
    // it is past it already) plus the loop's latency, then the loop calls it.
    void fire(Task* t, long long latency_ns = 0) {
        GDisp* h = &t->timer;
        ASSERT_TRUE(pending(h));
        h->slot = 0;
        if (fake_gdisp::now_ns < h->deadline) fake_gdisp::now_ns = h->deadline;
        fake_gdisp::now_ns += latency_ns;
        h->fn(h->arg);
    }

    // The clock is set to `sec` and the dispatcher tells of it.
    void step_to(time_t sec) {
        set_clock(sec, 0);
        GDispCx_ClockChanged(sched->dispatcher());
    }

    std::unique_ptr<Scheduler> sched;
};

// ---- chunked waits -------------------------------------------------------

struct ChunkCase {
    time_t wait;
    std::vector<time_t> deadlines;  // seconds after T0
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << "wait " << c.wait << " s";
}

class ChunkTest : public SchedTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, ArmsChunksAndRunsOnceAfterTheLast) {
    const ChunkCase& c = GetParam();
    next_wait = c.wait;
    Task* t = add("long", kLine);
    EXPECT_EQ(t->next_run(), T0 + c.wait);
    for (size_t i = 0; i < c.deadlines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t->timer.deadline, at_second(T0 + c.deadlines[i]));
        EXPECT_TRUE(fired.empty());
        if (i + 1 == c.deadlines.size()) next_wait = 60;
        fire(t);
    }
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), std::vector<std::string>{"/bin/true"});
    // The next run is asked for only where a wait begins: at the start and
    // after the run, never for an intermediate chunk.
    EXPECT_EQ(next_refs, (std::vector<time_t>{T0, T0 + c.wait}));
    EXPECT_EQ(armed(&t->timer).size(), c.deadlines.size() + 1);
    EXPECT_EQ(t->timer.deadline, at_second(T0 + c.wait + 60));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ChunkTest,
    ::testing::Values(ChunkCase{60, {60}}, ChunkCase{kMaxTimer, {kMaxTimer}},
                      ChunkCase{kMaxTimer + 1, {kMaxTimer, kMaxTimer + 1}},
                      ChunkCase{2 * kMaxTimer + 1, {kMaxTimer, 2 * kMaxTimer, 2 * kMaxTimer + 1}}));

// ---- start on second 0 ---------------------------------------------------

struct MsCase {
    long offset_ns;  // of the clock within its second when the wait begins
    time_t wait;
    long long first_ns;  // the first deadline, after T0
};

std::ostream& operator<<(std::ostream& os, const MsCase& c) {
    return os << "wait " << c.wait << " s from " << c.offset_ns << " ns into a second";
}

class MsTest : public SchedTest, public ::testing::WithParamInterface<MsCase> {};

TEST_P(MsTest, RunStartsExactlyAtSecondZero) {
    const MsCase& c = GetParam();
    set_clock(T0, c.offset_ns);
    next_wait = c.wait;
    Task* t = add("t", kLine);
    EXPECT_EQ(t->timer.deadline, T0 * kNs + c.first_ns);
    while (fired.empty())
        fire(t);
    // The run comes at the named second itself, never before it.
    EXPECT_EQ(fired_at[0], at_second(T0 + c.wait));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, MsTest,
    ::testing::Values(MsCase{0, 60, 60 * kNs}, MsCase{999999, 60, 60 * kNs},
                      MsCase{123456789, 60, 60 * kNs}, MsCase{999999999, 1, kNs},
                      MsCase{500000000, kMaxTimer, kMaxTimer* kNs},
                      // An intermediate chunk is a whole chunk from the arming.
                      MsCase{500000000, kMaxTimer + 1, kMaxTimer* kNs + 500000000}));

TEST_F(SchedTest, LongWaitRunsExactlyAtItsTargetAfterALateChunk) {
    set_clock(T0, 500000000);
    next_wait = kMaxTimer + 1;
    Task* t = add("t", kLine);
    fire(t, 200900000);  // the loop was 200.9 ms late
    EXPECT_EQ(t->timer.deadline, at_second(T0 + kMaxTimer + 1));
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired_at[0], at_second(T0 + kMaxTimer + 1));
}

// ---- steps of the clock --------------------------------------------------

// A long wait and a step forward, reported or not: past an intermediate
// chunk the run still comes at its target; past the target it comes at once,
// once.
TEST_F(SchedTest, StepForwardOverALongWait) {
    struct Case {
        const char* why;
        time_t step;  // after T0
        bool notice;
        long long run_at;  // the clock at the run, after T0
    };
    const time_t wait = 2 * kMaxTimer + 10;
    const Case cases[] = {
        {"past a chunk, reported", kMaxTimer + 5, true, wait * kNs},
        {"past a chunk, unreported", kMaxTimer + 5, false, wait * kNs},
        {"past the target, reported", wait + 100, true, (wait + 100) * kNs},
        {"past the target, unreported", wait + 100, false, (wait + 100) * kNs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        next_wait = wait;
        // Lists in both fields: the notice keeps the target.
        Task* t = add("long", "0 0 1 1 * /bin/true");
        if (c.notice)
            step_to(T0 + c.step);
        else
            set_clock(T0 + c.step, 0);
        while (fired.empty())
            fire(t);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired_at[0], T0 * kNs + c.run_at);
        EXPECT_EQ(t->next_run(), T0 + c.run_at / kNs + wait);
        TearDown();
    }
}

// The rule for a step of the clock, on the real next-run computation in UTC:
// a star in the minute or hour field follows the new clock; lists never
// repeat a run made.
TEST_F(SchedTest, ClockChangeRearmsByTheRule) {
    setenv("TZ", "UTC0", 1);
    tzset();
    sched->set_next_time(nullptr);
    const time_t day = 1893456000;  // 2030-01-01 00:00 UTC
    const time_t h = 3600, m = 60;
    struct Case {
        const char* line;
        time_t start;
        bool run_first;  // fire the first run before the step
        time_t step;
        time_t want;  // next_run() after the step
    };
    const Case cases[] = {
        {"* * * * * /bin/true", day + 12 * h + 30, true, day + 11 * h + 30, day + 11 * h + m},
        {"30 * * * * /bin/true", day + 3 * h + 20 * m, true, day + 3 * h, day + 3 * h + 30 * m},
        {"30 3 * * * /bin/true", day + 3 * h + 20 * m, true, day + 3 * h,
         day + 86400 + 3 * h + 30 * m},
        {"30 3 * * * /bin/true", day + 3 * h + 20 * m, false, day + 2 * h, day + 3 * h + 30 * m},
        {"30 3 * * * /bin/true", day + 3 * h + 20 * m, false, day + 5 * h, day + 3 * h + 30 * m},
        {"0 12 1 1 * /bin/true", day + 13 * h, false, day + 11 * h, day + 365 * 86400 + 12 * h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " stepped to " + std::to_string(c.step - day));
        set_clock(c.start, 0);
        fired.clear();
        Task* t = add(c.line, c.line);
        if (c.run_first) {
            fire(t);
            ASSERT_EQ(fired.size(), 1u);
        }
        step_to(c.step);
        EXPECT_EQ(t->next_run(), c.want);
        EXPECT_EQ(t->timer.deadline, at_second(std::min(c.want, c.step + kMaxTimer)));
        EXPECT_TRUE(pending(&t->timer));
    }
    unsetenv("TZ");
    tzset();
}

// ---- tasks ---------------------------------------------------------------

TEST_F(SchedTest, TaskConstruction) {
    struct Case {
        const char* why;
        const char* name;
        schedulerCallbackFn cb;
        const char* line;
        bool own_param;  // pass the line itself as the parameter
        bool complete;
        bool parsed;
        std::vector<std::string> argv;  // of an own vector
    };
    const Case cases[] = {
        {"own vector",
         "n1",
         record,
         "0 * * * * /bin/echo -n",
         true,
         true,
         true,
         {"/bin/echo", "-n"}},
        {"caller's parameter", "n2", record, "0 * * * * /bin/echo -n", false, true, true, {}},
        {"caller's parameter, no command", "n3", record, "* * * * *", false, true, true, {}},
        {"no command", "n4", record, "* * * * *", true, false, true, {}},
        {"blanks only", "n5", record, "* * * * * \t ", true, false, true, {}},
        {"empty program", "n9", record, "* * * * * '' x", true, false, true, {}},
        {"null name", nullptr, record, kLine, true, false, false, {}},
        {"null callback", "n6", nullptr, kLine, true, false, false, {}},
        {"null line", "n7", record, nullptr, false, false, false, {}},
        {"malformed line", "n8", record, "60 * * * * /bin/x", true, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string copy = c.line ? c.line : "";
        void* param = c.own_param ? const_cast<char*>(c.line) : copy.data();
        Task* t = new Task(c.name, c.cb, param, c.line);
        EXPECT_EQ(t->line() != nullptr, c.parsed);
        EXPECT_EQ(t->name() != nullptr, c.complete);
        int made = fake_gdisp::timers_made;
        if (!c.complete) {
            EXPECT_EQ(sched->add_task(t), SCH_ERR_TASK);
            EXPECT_EQ(fake_gdisp::timers_made, made);
            delete t;
            continue;
        }
        ASSERT_EQ(sched->add_task(t), SCH_SUCCESS);
        EXPECT_STREQ(t->name(), c.name);
        EXPECT_STREQ(t->line(), c.line);
        EXPECT_EQ(field_of(t, 0), std::string(c.line, 1));
        if (c.own_param) {
            EXPECT_EQ(argv_of(t->callback_param), c.argv);
            EXPECT_EQ(t->command(), t->callback_param);
        } else {
            EXPECT_EQ(t->callback_param, param);
            EXPECT_EQ(t->command(), nullptr);
        }
        EXPECT_EQ(t->next_run(), T0 + 60);
    }
}

// A task that hands itself to its run function: the run sees the task, its
// name and its own vector, also after the line changed.
TEST_F(SchedTest, TaskHandsItselfToItsRun) {
    static std::vector<std::vector<std::string>> seen;
    seen.clear();
    auto run = [](Task* t) {
        std::vector<std::string> row{t->name(), t->line()};
        for (const std::string& a : argv_of(t->command()))
            row.push_back(a);
        seen.push_back(row);
    };
    Task* t = new Task("self", run, "0 1 2 3 4 /bin/echo 'a b'");
    ASSERT_NE(t->name(), nullptr);
    EXPECT_EQ(field_of(t, 0), "0");
    EXPECT_EQ(field_of(t, 4), "4");
    ASSERT_EQ(sched->add_task(t), SCH_SUCCESS);
    fire(t);
    EXPECT_EQ(sched->reschedule("self", kOther), SCH_SUCCESS);
    fire(t);
    EXPECT_EQ(sched->reschedule("self", "* * * * *"), SCH_ERR_TASK);
    const std::vector<std::vector<std::string>> want = {
        {"self", "0 1 2 3 4 /bin/echo 'a b'", "/bin/echo", "a b"},
        {"self", kOther, "/bin/false", "-x"},
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(sched->find("self"), t);
    EXPECT_EQ(sched->find("other"), nullptr);
    EXPECT_EQ(sched->find(nullptr), nullptr);

    Task incomplete("x", static_cast<schedulerTaskFn>(nullptr), kLine);
    EXPECT_EQ(incomplete.name(), nullptr);
    EXPECT_EQ(sched->add_task(&incomplete), SCH_ERR_TASK);
}

TEST_F(SchedTest, ForEachVisitsTheLatestFirst) {
    add("a", kLine);
    add("b", kLine);
    add("a", kOther);
    std::vector<std::string> visited;
    sched->for_each(
        [](Task* t, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(std::string(t->name()) + " " +
                                                                   t->line());
        },
        &visited);
    EXPECT_EQ(visited,
              (std::vector<std::string>{std::string("a ") + kOther, std::string("b ") + kLine,
                                        std::string("a ") + kLine}));
}

// The order of seen_ago is the latest scan's, whatever the list's: a
// scan that meets the names in another order (a line refused or not, a name
// met twice), one added in the middle of it, one left out and added back.
TEST_F(SchedTest, SeenAgoFollowsTheLatestScan) {
    for (const char* name : {"a", "b", "c", "d"})
        add(name, kLine);
    auto order = [this] {
        std::vector<const Task*> tasks;
        sched->for_each([](Task* t, void* v) { static_cast<decltype(tasks)*>(v)->push_back(t); },
                        &tasks);
        std::sort(tasks.begin(), tasks.end(), [this](const Task* x, const Task* y) {
            return sched->seen_ago(x) > sched->seen_ago(y);
        });
        std::string names;
        for (const Task* t : tasks)
            names += t->name();
        return names;
    };
    EXPECT_EQ(order(), "abcd");

    sched->start_scan();
    EXPECT_EQ(sched->reschedule("c", kOther), SCH_SUCCESS);
    EXPECT_EQ(order(), "abdc");  // during the scan, those not met yet first
    add("e", kLine);
    EXPECT_EQ(sched->reschedule("a", "x"), SCH_ERR_PARSE);
    EXPECT_EQ(sched->reschedule("c", kLine), SCH_SUCCESS);  // met already: keeps its place
    EXPECT_EQ(sched->reschedule("d", kLine), SCH_SUCCESS);
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(removed_names, std::vector<std::string>{"b"});
    EXPECT_EQ(order(), "cead");

    sched->start_scan();
    for (const char* name : {"d", "c", "e", "a"})
        EXPECT_EQ(sched->reschedule(name, kLine), SCH_SUCCESS) << name;
    EXPECT_EQ(sched->reschedule("b", kLine), SCH_ERR_NOTFOUND);
    add("b", kLine);
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(order(), "dceab");
}

// ---- add_task -------------------------------------------------------------

TEST_F(SchedTest, AddTaskRefusals) {
    EXPECT_EQ(sched->add_task(nullptr), SCH_ERR_TASK);
    EXPECT_EQ(fake_gdisp::timers_made, 0);

    struct Case {
        const char* why;
        time_t wait;
        bool never;
    };
    for (const Case& c :
         {Case{"now", 0, false}, Case{"past", -30, false}, Case{"never", 0, true}}) {
        SCOPED_TRACE(c.why);
        next_wait = c.wait;
        next_never = c.never;
        Task t("late", record, nullptr, kLine);
        EXPECT_EQ(sched->add_task(&t), SCH_ERR_SCHEDULE);
        // The timer made for it is released again, not left to the caller.
        EXPECT_EQ(t.timer.cx, nullptr);
        EXPECT_EQ(fake_gdisp::timers_freed, fake_gdisp::timers_made);
        EXPECT_EQ(t.next_run(), 0);
        EXPECT_EQ(sched->reschedule("late", kOther), SCH_ERR_NOTFOUND);
    }
    EXPECT_TRUE(calls.empty());

    next_never = false;
    next_wait = 60;
    fake_gdisp::fail_timer = true;
    Task t("t", record, nullptr, kLine);
    EXPECT_EQ(sched->add_task(&t), SCH_ERR_NOMEM);
    EXPECT_EQ(t.timer.cx, nullptr);
    EXPECT_EQ(sched->reschedule("t", kOther), SCH_ERR_NOTFOUND);
}

// ---- reschedule ----------------------------------------------------------

TEST_F(SchedTest, RescheduleComparesTheWholeLine) {
    Task* t = add("a", kLine);
    set_clock(T0 + 10, 0);
    next_wait = 5;

    std::string same = kLine;  // equal text, another pointer
    EXPECT_EQ(sched->reschedule("a", same.c_str()), SCH_SUCCESS);
    EXPECT_EQ(calls.size(), 1u);  // the first arming only
    EXPECT_EQ(t->timer.deadline, at_second(T0 + 60));

    for (const char* changed : {"* * * * *  /bin/true", "* * * * * /bin/echo x"}) {
        SCOPED_TRACE(changed);
        calls.clear();
        EXPECT_EQ(sched->reschedule("a", changed), SCH_SUCCESS);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, Call::Cancel);
        EXPECT_EQ(calls[1].kind, Call::Timer);
        EXPECT_EQ(calls[1].at, at_second(T0 + 15));
    }
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), (std::vector<std::string>{"/bin/echo", "x"}));
}

TEST_F(SchedTest, RescheduleDuringIntermediateChunkDropsTheOldRemainder) {
    next_wait = 2 * kMaxTimer + 10;
    Task* t = add("long", kLine);
    fire(t);
    EXPECT_EQ(t->next_run(), T0 + 2 * kMaxTimer + 10);
    next_wait = 30;
    EXPECT_EQ(sched->reschedule("long", kOther), SCH_SUCCESS);
    EXPECT_EQ(calls.back().at, at_second(T0 + kMaxTimer + 30));
    EXPECT_EQ(t->next_run(), T0 + kMaxTimer + 30);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), (std::vector<std::string>{"/bin/false", "-x"}));
}

TEST_F(SchedTest, RefusedLinesLeaveTaskAndTimerAsTheyWere) {
    Task* t = add("a", kLine);
    void* vector = t->callback_param;
    struct Case {
        const char* line;
        SchStatus rc;
    };
    const Case cases[] = {
        {"60 * * * * /bin/x", SCH_ERR_PARSE},
        {"* * * * *", SCH_ERR_TASK},  // the task would lose its command
        {"* * * * *  \t", SCH_ERR_TASK},
        {"* * * * * ''", SCH_ERR_TASK},
        {nullptr, SCH_ERR_SCHEDULE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "null");
        EXPECT_EQ(sched->reschedule("a", c.line), c.rc);
    }
    EXPECT_EQ(sched->reschedule("nobody", nullptr), SCH_ERR_SCHEDULE);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(t->callback_param, vector);
    EXPECT_EQ(sched->reschedule("a", kLine), SCH_SUCCESS);  // still the old line
    EXPECT_EQ(calls.size(), 1u);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), std::vector<std::string>{"/bin/true"});
}

TEST_F(SchedTest, TaskWithCallersParameterIgnoresCommandText) {
    int marker;
    Task* t = new Task("p", record, &marker, kLine);
    ASSERT_EQ(sched->add_task(t), SCH_SUCCESS);
    EXPECT_EQ(sched->reschedule("p", "* * * * *"), SCH_SUCCESS);
    EXPECT_EQ(sched->reschedule("p", kOther), SCH_SUCCESS);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], &marker);
}

TEST_F(SchedTest, RescheduleWithoutFutureRunLeavesTaskUnarmed) {
    Task* t = add("a", kLine);
    next_wait = 0;
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_ERR_SCHEDULE);
    EXPECT_FALSE(pending(&t->timer));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, Call::Cancel);
    // Still listed and unarmed: the same line tries the arming again rather
    // than report a task that never runs as scheduled.
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_ERR_SCHEDULE);
    EXPECT_FALSE(pending(&t->timer));
    next_wait = 60;
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_SUCCESS);
    EXPECT_TRUE(pending(&t->timer));
    // Armed again, the same line leaves the timer alone.
    calls.clear();
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_SUCCESS);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(sched->reschedule("a", kLine), SCH_SUCCESS);
    EXPECT_TRUE(pending(&t->timer));
}

// ---- the list, the index, removal ---------------------------------------

TEST_F(SchedTest, ListHoldsLatestFirstAndLookupFindsLaterDuplicate) {
    Task* first = add("dup", kLine);
    add("b", kLine);
    Task* second = add("dup", kLine);
    calls.clear();
    EXPECT_EQ(sched->reschedule("dup", kOther), SCH_SUCCESS);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timer, &second->timer);
    EXPECT_NE(calls[0].timer, &first->timer);

    // An unreported scan removes everything, reported in list order.
    sched->start_scan();
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(removed_names, (std::vector<std::string>{"dup", "b", "dup"}));
    EXPECT_EQ(fake_gdisp::timers_freed, 3);
    EXPECT_EQ(sched->reschedule("dup", kLine), SCH_ERR_NOTFOUND);
    add("dup", kLine);
    EXPECT_EQ(sched->reschedule("dup", kLine), SCH_SUCCESS);
}

TEST_F(SchedTest, PruneRemovesTasksTheScanDidNotReport) {
    add("gone", kLine);
    add("same", kLine);
    add("nullline", kLine);
    add("badline", kLine);
    add("nocmd", kLine);
    sched->prune(collect_removed, nullptr);  // no scan yet: nothing goes
    EXPECT_TRUE(removed_names.empty());

    sched->start_scan();
    EXPECT_EQ(sched->reschedule("same", kLine), SCH_SUCCESS);
    EXPECT_EQ(sched->reschedule("nullline", nullptr), SCH_ERR_SCHEDULE);
    EXPECT_EQ(sched->reschedule("badline", "x"), SCH_ERR_PARSE);
    EXPECT_EQ(sched->reschedule("nocmd", "* * * * *"), SCH_ERR_TASK);
    EXPECT_EQ(sched->reschedule("new", kLine), SCH_ERR_NOTFOUND);
    Task* added = add("new", kLine);
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(removed_names, std::vector<std::string>{"gone"});
    EXPECT_EQ(fake_gdisp::timers_freed, 1);
    EXPECT_EQ(sched->reschedule("gone", kLine), SCH_ERR_NOTFOUND);
    for (const char* kept : {"same", "nullline", "badline", "nocmd", "new"})
        EXPECT_EQ(sched->reschedule(kept, kLine), SCH_SUCCESS) << kept;
    fire(added);
    EXPECT_EQ(fired.size(), 1u);

    sched->start_scan();
    sched->prune(nullptr, nullptr);
    EXPECT_EQ(fake_gdisp::timers_freed, fake_gdisp::timers_made);
}

TEST_F(SchedTest, PruneOfOlderDuplicateKeepsTheIndexValid) {
    add("dup", kLine);
    Task* later = add("dup", kLine);
    sched->start_scan();
    EXPECT_EQ(sched->reschedule("dup", kLine), SCH_SUCCESS);
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(removed_names, std::vector<std::string>{"dup"});
    // The index key must not point into the removed task's name.
    calls.clear();
    EXPECT_EQ(sched->reschedule("dup", kOther), SCH_SUCCESS);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].timer, &later->timer);
}

// Enough names that the index grows many times and its probes collide, then
// removals scattered over it: every name must still be found, every removed
// one not, and a removed one can come back.
TEST_F(SchedTest, IndexFindsEveryNameAcrossGrowthAndRemovals) {
    const int n = 3000;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("task-" + std::to_string(i * 7919 % 10007));
    for (const std::string& name : names)
        add(name.c_str(), kLine);
    sched->start_scan();
    for (int i = 1; i < n; ++i) {
        if (i % 3 != 0) {
            EXPECT_EQ(sched->reschedule(names[i].c_str(), kLine), SCH_SUCCESS) << names[i];
        }
    }
    sched->prune(collect_removed, nullptr);
    EXPECT_EQ(removed_names.size(), size_t(n / 3));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(sched->reschedule(names[i].c_str(), kLine),
                  i % 3 ? SCH_SUCCESS : SCH_ERR_NOTFOUND)
            << names[i];
    for (int i = 0; i < n; i += 3)
        add(names[i].c_str(), kLine);
    for (const std::string& name : names)
        EXPECT_EQ(sched->reschedule(name.c_str(), kLine), SCH_SUCCESS) << name;
}

// ---- the Scheduler itself ------------------------------------------------

TEST_F(SchedTest, DestructorReleasesTasksTimersAndContext) {
    EXPECT_TRUE(sched->valid());
    GDispCx* cx = fake_gdisp::last_context;
    EXPECT_EQ(cx->a, 0);
    EXPECT_EQ(cx->b, 10);
    EXPECT_EQ(cx->c, 16384u);
    add("a", kLine);
    add("b", kLine);
    next_wait = 0;
    Task refused("c", record, nullptr, kLine);
    EXPECT_EQ(sched->add_task(&refused), SCH_ERR_SCHEDULE);
    sched.reset();
    EXPECT_EQ(fake_gdisp::timers_made, 3);
    EXPECT_EQ(fake_gdisp::timers_freed, 3);
    EXPECT_EQ(fake_gdisp::contexts_freed, 1);
}

TEST_F(SchedTest, FailedContextIsReported) {
    fake_gdisp::fail_context = true;
    auto failed = std::make_unique<Scheduler>();
    EXPECT_FALSE(failed->valid());
    failed.reset();
    EXPECT_EQ(fake_gdisp::contexts_freed, 0);
}

void work(void*) {}

TEST_F(SchedTest, SetworkInstallsWithSchedulerAndWakesLoop) {
    GDispCx* cx = fake_gdisp::last_context;
    sched->set_work(work, sched.get());
    EXPECT_EQ(cx->work, work);
    EXPECT_EQ(cx->work_arg, sched.get());
    EXPECT_EQ(cx->interrupts, 1);
    sched->unset_work();
    EXPECT_EQ(cx->work, nullptr);
    EXPECT_EQ(cx->work_arg, nullptr);
}
