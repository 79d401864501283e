// Task and Scheduler against the recording fake dispatcher, a fake wall
// clock (clock_gettime is wrapped at link time) and a next_time that
// returns an exact wait (also wrapped), so that every armed interval is
// known to the millisecond.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_gdisp.h"
#include "corvane/sched.h"

using fake_gdisp::Call;
using fake_gdisp::calls;

namespace {

const time_t T0 = 1700000000;      // a whole second
// In milliseconds this is 2147483000, which still fits a signed 32-bit count; one second more
// would be 2147484000, past 2147483647.
const time_t kMaxTimer = 2147483;  // longest single arming, in seconds
const char* const kLine = "* * * * * /bin/true";
// Covers the same minutes as kLine, but in other text and with another command, so a reschedule
// from one to the other counts as a change.
const char* const kOther = "0-59 * * * * /bin/false -x";

// Set only between SetUp() and TearDown(); outside that span the wrapper below passes calls on to
// the real clock.
bool clock_faked;
struct timespec fake_now;

// Zero or a negative value puts the next run at or before the reference, which addTask() refuses
// with SCH_ERR_SCHEDULE.
time_t next_wait;  // what the fake next_time adds to its reference
bool next_never;   // the fake next_time reports no next run (0)
// Gets one entry per call of the fake next_time, so its length also tells how often a new wait was
// computed.
std::vector<time_t> next_refs;

std::vector<void*> fired;               // callback parameters, in order
std::vector<struct timespec> fired_at;  // the fake clock at each call
std::vector<std::string> removed_names;

void record(void* p) {
    fired.push_back(p);
    fired_at.push_back(fake_now);
}

// Copies the name into a std::string, so the test can compare it after prune() has returned,
// whatever has become of the task.
void collect_removed(Task* task) { removed_names.push_back(task->name()); }

void set_clock(time_t sec, long nsec) {
    fake_now.tv_sec = sec;
    fake_now.tv_nsec = nsec;
}

// Carries whole seconds out of the nanoseconds: from .999999999, an advance of 1000000 ns makes a
// total of 1000999999, hence one second more and tv_nsec 999999. The 64-bit type is needed because
// the longest chunk alone is about 2.1e15 ns.
void advance(unsigned long long ns) {
    unsigned long long total = fake_now.tv_nsec + ns;
    fake_now.tv_sec += total / 1000000000;
    fake_now.tv_nsec = total % 1000000000;
}

// Reads p as an array of strings ended by a null pointer; a null p gives an empty result. It fits
// only tasks that built their own vector, since a caller's parameter may point to anything.
std::vector<std::string> argv_of(void* p) {
    std::vector<std::string> out;
    for (char** a = static_cast<char**>(p); a && *a; ++a)
        out.push_back(*a);
    return out;
}

// Lists the intervals armed on one handle, in order, counting from the last time the test cleared
// calls.
std::vector<unsigned long> armed(GDisp* h) {
    std::vector<unsigned long> out;
    for (const Call& c : calls)
        if (c.kind == Call::Timer && c.timer == h) out.push_back(c.ms);
    return out;
}

}  // namespace

extern "C" int __real_clock_gettime(clockid_t, struct timespec*);
// Only CLOCK_REALTIME is faked; other clocks stay real even while a test runs.
extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec* ts) {
    if (!clock_faked || id != CLOCK_REALTIME) return __real_clock_gettime(id, ts);
    *ts = fake_now;
    return 0;
}

// next_time(event*, time_t)
extern "C" time_t __wrap__Z9next_timeP5eventl(event*, time_t ref) {
    next_refs.push_back(ref);
    return next_never ? 0 : ref + next_wait;
}

// Gives each test a fresh Scheduler at T0 with a next run 60 s ahead. Tests steer it through
// next_wait, next_never and the fake's switches, and time moves only through advance() or fire().
class SchedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the Scheduler is built, because building it creates the context
        // that tests later read through last_context.
        fake_gdisp::reset();
        fired.clear();
        fired_at.clear();
        removed_names.clear();
        next_refs.clear();
        next_wait = 60;
        next_never = false;
        set_clock(T0, 0);
        clock_faked = true;
        sched = std::make_unique<Scheduler>();
    }
    void TearDown() override {
        // The Scheduler goes first, so that its destructor still runs under the fake clock.
        sched.reset();
        clock_faked = false;
    }

    // A task that launches its line's command, as the daemon makes them.
    Task* add(const char* name, const char* line) {
        // The same pointer is passed as parameter and as line; that identity makes the task split
        // the command into its own argument vector.
        Task* t = new Task(name, record, const_cast<char*>(line), line);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. Once accepted, the task belongs to the Scheduler and the test must not delete it.
        EXPECT_EQ(sched->addTask(t), SCH_SUCCESS);
        return t;
    }

    // The pending timer expires: the clock moves on by its interval plus
    // the loop's latency, then the loop calls it.
    void fire(Task* t, unsigned long long latency_ns = 0) {
        GDisp* h = t->handle;
        ASSERT_TRUE(h->pending);
        // Cleared before the callback, as the callback may arm this same handle again; clearing it
        // afterwards would hide the new arming.
        h->pending = false;
        // The ULL factor widens the product: 2147483000 ms times 1000000 would not fit in 32 bits.
        advance(h->ms * 1000000ULL + latency_ns);
        h->fn(h->arg);
    }

    std::unique_ptr<Scheduler> sched;
};

// ---- chunked waits -------------------------------------------------------

struct ChunkCase {
    time_t wait;
    // Expected intervals in milliseconds, in the order they are armed; they add up to wait * 1000.
    std::vector<unsigned long> chunks;
};

// Lets gtest name the failing parameter readably instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << "wait " << c.wait << " s";
}

class ChunkTest : public SchedTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, ArmsChunksAndRunsOnceAfterTheLast) {
    const ChunkCase& c = GetParam();
    next_wait = c.wait;
    Task* t = add("long", kLine);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t->handle->ms, c.chunks[i]);
        EXPECT_TRUE(fired.empty());
        // The last expiry runs the task and computes the next wait at once, so the shorter wait
        // must be in place before that fire() for the 60000 ms check at the end.
        if (i + 1 == c.chunks.size()) next_wait = 60;
        fire(t);
    }
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), std::vector<std::string>{"/bin/true"});
    // The clock is asked only where a wait begins: at the start and after
    // the run, never for an intermediate chunk.
    EXPECT_EQ(next_refs, (std::vector<time_t>{T0, T0 + c.wait}));
    // One arming per chunk plus the one after the run: a wait of 4294967 s takes three chunks,
    // hence four armings.
    EXPECT_EQ(armed(t->handle).size(), c.chunks.size() + 1);
    EXPECT_EQ(t->handle->ms, 60000u);
}

// The cases sit around the limit: exactly one full chunk must not be followed by an empty one, and
// a single second beyond it needs a chunk of its own.
INSTANTIATE_TEST_SUITE_P(
    Waits, ChunkTest,
    ::testing::Values(ChunkCase{60, {60000}}, ChunkCase{kMaxTimer, {2147483000}},
                      ChunkCase{kMaxTimer + 1, {2147483000, 1000}},
                      ChunkCase{2 * kMaxTimer + 1, {2147483000, 2147483000, 1000}}));

// ---- start on second 0 ---------------------------------------------------

struct MsCase {
    long offset_ns;  // of the clock within its second when the wait begins
    time_t wait;
    unsigned long first_ms;
};

std::ostream& operator<<(std::ostream& os, const MsCase& c) {
    return os << "wait " << c.wait << " s from " << c.offset_ns << " ns into a second";
}

class MsTest : public SchedTest, public ::testing::WithParamInterface<MsCase> {};

// The elapsed part of the second is rounded down, so the timer can end slightly late but not
// before the second begins. From 123456789 ns, 123 ms are taken off 60000, and the run comes
// 456789 ns into its second.
TEST_P(MsTest, LastChunkSubtractsWholeElapsedMilliseconds) {
    const MsCase& c = GetParam();
    set_clock(T0, c.offset_ns);
    next_wait = c.wait;
    Task* t = add("t", kLine);
    EXPECT_EQ(t->handle->ms, c.first_ms);
    // One pass for a wait within a single chunk, two for kMaxTimer + 1, where only the second
    // chunk is shortened.
    while (fired.empty())
        fire(t);
    // The run comes in the named second, less than a millisecond into it.
    EXPECT_EQ(fired_at[0].tv_sec, T0 + c.wait);
    EXPECT_LT(fired_at[0].tv_nsec, 1000000);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, MsTest,
    ::testing::Values(MsCase{0, 60, 60000},
                      MsCase{999999, 60, 60000},  // below a millisecond: dropped
                      MsCase{1000000, 60, 59999}, MsCase{123456789, 60, 59877},
                      MsCase{999999999, 1, 1}, MsCase{500000000, kMaxTimer, 2147482500},
                      MsCase{500000000, kMaxTimer + 1, 2147483000}));  // intermediate: whole

// The wait starts at .5 s and the first chunk ends 200.9 ms late, at .7009 of the second before
// the run. Taking off 700 whole milliseconds leaves 300, which ends 900000 ns into the right
// second. Using the offset from the start would give 500 ms and add the delay to the run.
TEST_F(SchedTest, LastChunkOfLongWaitUsesClockAtItsArming) {
    set_clock(T0, 500000000);
    next_wait = kMaxTimer + 1;
    Task* t = add("t", kLine);
    fire(t, 200900000);  // the loop was 200.9 ms late
    EXPECT_EQ(t->handle->ms, 300u);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired_at[0].tv_sec, T0 + kMaxTimer + 1);
    EXPECT_EQ(fired_at[0].tv_nsec, 900000);
}

// ---- tasks ---------------------------------------------------------------

TEST_F(SchedTest, TaskConstruction) {
    struct Case {
        const char* why;
        const char* name;
        schedulerCallbackFn cb;
        const char* line;
        // When false, the parameter is a copy of the line's text at another address, so the cases
        // also show that the pointer, not the text, decides who owns the vector.
        bool own_param;  // pass the line itself as the parameter
        bool complete;
        // An incomplete task may still have a schedule: a line without a command parses, and only
        // the missing vector makes addTask() refuse it. A null name or callback leaves no schedule
        // even with a good line.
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
        EXPECT_EQ(t->schedule != nullptr, c.parsed);
        // Taken before addTask(), to show that an incomplete task is turned away before a timer is
        // made for it.
        int made = fake_gdisp::timers_made;
        if (!c.complete) {
            EXPECT_EQ(sched->addTask(t), SCH_ERR_TASK);
            EXPECT_EQ(fake_gdisp::timers_made, made);
            // A refused task stays with the caller, who must delete it; the accepted ones are left
            // to the Scheduler.
            delete t;
            continue;
        }
        ASSERT_EQ(sched->addTask(t), SCH_SUCCESS);
        if (c.own_param)
            EXPECT_EQ(argv_of(t->callback_param), c.argv);
        else
            EXPECT_EQ(t->callback_param, param);
        // A 60 s wait fits into one chunk, so nothing is left over for a later one.
        EXPECT_EQ(t->time_remain, 0);
    }
}

// ---- addTask -------------------------------------------------------------

TEST_F(SchedTest, AddTaskRefusals) {
    EXPECT_EQ(sched->addTask(nullptr), SCH_ERR_TASK);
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
        // It can live on the stack because a refused task must not be kept: the failed lookup
        // below shows that its name did not enter the index either.
        Task t("late", record, nullptr, kLine);
        EXPECT_EQ(sched->addTask(&t), SCH_ERR_SCHEDULE);
        // The handle made for it is released again, not left to the caller.
        EXPECT_EQ(t.handle, nullptr);
        EXPECT_EQ(fake_gdisp::timers_freed, fake_gdisp::timers_made);
        EXPECT_EQ(t.time_remain, 0);
        EXPECT_EQ(sched->reschedule("late", kOther), SCH_ERR_NOTFOUND);
    }
    EXPECT_TRUE(calls.empty());

    next_never = false;
    next_wait = 60;
    fake_gdisp::fail_timer = true;
    Task t("t", record, nullptr, kLine);
    EXPECT_EQ(sched->addTask(&t), SCH_ERR_NOMEM);
    EXPECT_EQ(t.handle, nullptr);
    EXPECT_EQ(sched->reschedule("t", kOther), SCH_ERR_NOTFOUND);
}

// ---- reschedule ----------------------------------------------------------

TEST_F(SchedTest, RescheduleComparesTheWholeLine) {
    Task* t = add("a", kLine);
    // With the clock moved and a wait of 5 s, a needless new arming would show as 5000 ms instead
    // of the original 60000.
    advance(10000000000ULL);
    next_wait = 5;

    std::string same = kLine;  // equal text, another pointer
    EXPECT_EQ(sched->reschedule("a", same.c_str()), SCH_SUCCESS);
    EXPECT_EQ(calls.size(), 1u);  // the first arming only
    EXPECT_EQ(t->handle->ms, 60000u);

    // The first line differs from the original by one extra blank, the second from the first in
    // its command too; each must cancel the old timer before arming the new one.
    for (const char* changed : {"* * * * *  /bin/true", "* * * * * /bin/echo x"}) {
        SCOPED_TRACE(changed);
        calls.clear();
        EXPECT_EQ(sched->reschedule("a", changed), SCH_SUCCESS);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, Call::Cancel);
        EXPECT_EQ(calls[1].kind, Call::Timer);
        EXPECT_EQ(calls[1].ms, 5000u);
    }
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), (std::vector<std::string>{"/bin/echo", "x"}));
}

TEST_F(SchedTest, RescheduleDuringIntermediateChunkDropsTheOldRemainder) {
    // Long enough for three chunks, so after one expiry the task is still waiting, with part of
    // the wait left.
    next_wait = 2 * kMaxTimer + 10;
    Task* t = add("long", kLine);
    fire(t);
    EXPECT_GT(t->time_remain, 0);
    next_wait = 30;
    EXPECT_EQ(sched->reschedule("long", kOther), SCH_SUCCESS);
    EXPECT_EQ(calls.back().ms, 30000u);
    // Were the old remainder kept, the expiry after 30 s would arm another chunk instead of
    // running the new command.
    EXPECT_EQ(t->time_remain, 0);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), (std::vector<std::string>{"/bin/false", "-x"}));
}

TEST_F(SchedTest, RefusedLinesLeaveTaskAndTimerAsTheyWere) {
    Task* t = add("a", kLine);
    // Kept to show that a refused line does not even replace the vector by an equal one.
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
    // A null line is refused before the name is looked up, or this would be SCH_ERR_NOTFOUND.
    EXPECT_EQ(sched->reschedule("nobody", nullptr), SCH_ERR_SCHEDULE);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(t->callback_param, vector);
    // Success without a new entry in calls means that the line compared equal, so no refused text
    // was stored.
    EXPECT_EQ(sched->reschedule("a", kLine), SCH_SUCCESS);  // still the old line
    EXPECT_EQ(calls.size(), 1u);
    fire(t);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(argv_of(fired[0]), std::vector<std::string>{"/bin/true"});
}

// Only the address of marker counts. As the parameter is not made from the line, a line without a
// command, refused for other tasks, is accepted here.
TEST_F(SchedTest, TaskWithCallersParameterIgnoresCommandText) {
    int marker;
    Task* t = new Task("p", record, &marker, kLine);
    ASSERT_EQ(sched->addTask(t), SCH_SUCCESS);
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
    EXPECT_FALSE(t->handle->pending);
    // The first arming and then the cancel: the old timer is stopped although the new line has no
    // run, so the old schedule does not go on.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, Call::Cancel);
    // Still listed and unarmed: the same line tries the arming again rather
    // than report a task that never runs as scheduled.
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_ERR_SCHEDULE);
    EXPECT_FALSE(t->handle->pending);
    next_wait = 60;
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_SUCCESS);
    EXPECT_TRUE(t->handle->pending);
    // Armed again, the same line leaves the timer alone.
    calls.clear();
    EXPECT_EQ(sched->reschedule("a", kOther), SCH_SUCCESS);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(sched->reschedule("a", kLine), SCH_SUCCESS);
    EXPECT_TRUE(t->handle->pending);
}

// ---- the list, the index, removal ---------------------------------------

TEST_F(SchedTest, ListHoldsLatestFirstAndLookupFindsLaterDuplicate) {
    Task* first = add("dup", kLine);
    add("b", kLine);
    Task* second = add("dup", kLine);
    // Drops the three first armings, so that only what reschedule() does is left to check.
    calls.clear();
    EXPECT_EQ(sched->reschedule("dup", kOther), SCH_SUCCESS);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timer, second->handle);
    EXPECT_NE(calls[0].timer, first->handle);

    // An unreported scan removes everything, reported in list order.
    sched->startScan();
    sched->prune(collect_removed);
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
    sched->prune(collect_removed);  // no scan yet: nothing goes
    EXPECT_TRUE(removed_names.empty());

    sched->startScan();
    EXPECT_EQ(sched->reschedule("same", kLine), SCH_SUCCESS);
    // A refused line still reports its name. A task whose line is broken for the moment therefore
    // survives prune() with its old schedule; only a name that is not mentioned goes.
    EXPECT_EQ(sched->reschedule("nullline", nullptr), SCH_ERR_SCHEDULE);
    EXPECT_EQ(sched->reschedule("badline", "x"), SCH_ERR_PARSE);
    EXPECT_EQ(sched->reschedule("nocmd", "* * * * *"), SCH_ERR_TASK);
    EXPECT_EQ(sched->reschedule("new", kLine), SCH_ERR_NOTFOUND);
    // A task added during the scan counts as reported, or the prune below would remove it at once.
    Task* added = add("new", kLine);
    sched->prune(collect_removed);
    EXPECT_EQ(removed_names, std::vector<std::string>{"gone"});
    EXPECT_EQ(fake_gdisp::timers_freed, 1);
    EXPECT_EQ(sched->reschedule("gone", kLine), SCH_ERR_NOTFOUND);
    for (const char* kept : {"same", "nullline", "badline", "nocmd", "new"})
        EXPECT_EQ(sched->reschedule(kept, kLine), SCH_SUCCESS) << kept;
    fire(added);
    EXPECT_EQ(fired.size(), 1u);

    sched->startScan();
    // The callback is optional: with null the tasks are removed and their timers freed without a
    // report.
    sched->prune(nullptr);
    EXPECT_EQ(fake_gdisp::timers_freed, fake_gdisp::timers_made);
}

TEST_F(SchedTest, PruneOfOlderDuplicateKeepsTheIndexValid) {
    add("dup", kLine);
    Task* later = add("dup", kLine);
    sched->startScan();
    // The lookup finds the later duplicate, so only that one is marked and the older one goes.
    EXPECT_EQ(sched->reschedule("dup", kLine), SCH_SUCCESS);
    sched->prune(collect_removed);
    EXPECT_EQ(removed_names, std::vector<std::string>{"dup"});
    // The index key must not point into the removed task's name.
    calls.clear();
    EXPECT_EQ(sched->reschedule("dup", kOther), SCH_SUCCESS);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].timer, later->handle);
}

// Enough names that the index grows many times and its probes collide, then
// removals scattered over it: every name must still be found, every removed
// one not, and a removed one can come back.
TEST_F(SchedTest, IndexFindsEveryNameAcrossGrowthAndRemovals) {
    const int n = 3000;
    std::vector<std::string> names;
    // The numbers are distinct because 10007 is prime and i stays below it. They jump about, as in
    // 0, 7919, 5831, so neighbours in the list do not have neighbouring names.
    for (int i = 0; i < n; ++i)
        names.push_back("task-" + std::to_string(i * 7919 % 10007));
    for (const std::string& name : names)
        add(name.c_str(), kLine);
    sched->startScan();
    // Reports the 2000 names whose index is not a multiple of 3; the other 1000, index 0 among
    // them, are left for prune().
    for (int i = 1; i < n; ++i) {
        if (i % 3 != 0) {
            EXPECT_EQ(sched->reschedule(names[i].c_str(), kLine), SCH_SUCCESS) << names[i];
        }
    }
    sched->prune(collect_removed);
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
    // Its timer is made and freed again within addTask(), which accounts for the third of the
    // three counted below; the destructor frees the other two.
    Task refused("c", record, nullptr, kLine);
    EXPECT_EQ(sched->addTask(&refused), SCH_ERR_SCHEDULE);
    sched.reset();
    EXPECT_EQ(fake_gdisp::timers_made, 3);
    EXPECT_EQ(fake_gdisp::timers_freed, 3);
    EXPECT_EQ(fake_gdisp::contexts_freed, 1);
}

// The fixture's own Scheduler was built before the switch was set and keeps its context, so a
// count of zero shows that the failed one freed nothing.
TEST_F(SchedTest, FailedContextIsReported) {
    fake_gdisp::fail_context = true;
    auto failed = std::make_unique<Scheduler>();
    EXPECT_FALSE(failed->valid());
    failed.reset();
    EXPECT_EQ(fake_gdisp::contexts_freed, 0);
}

// Does nothing, as only its address matters to the check below.
void work(void*) {}

TEST_F(SchedTest, SetworkInstallsWithSchedulerAndWakesLoop) {
    GDispCx* cx = fake_gdisp::last_context;
    sched->setwork(work);
    EXPECT_EQ(cx->work, work);
    EXPECT_EQ(cx->work_arg, sched.get());
    // Installing the function must also interrupt the loop, which could otherwise sleep on until
    // its next timer before it noticed the work.
    EXPECT_EQ(cx->interrupts, 1);
    sched->unsetwork();
    EXPECT_EQ(cx->work, nullptr);
    EXPECT_EQ(cx->work_arg, nullptr);
}
