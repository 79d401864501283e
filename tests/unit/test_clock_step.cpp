// The Scheduler on the real dispatcher while the wall clock is stepped
// forward and back under it, without touching the machine's clock: the
// test's wall clock is the real one shifted by whole seconds, which the
// test moves. The dispatcher reads it (GDispCx_SetClock), and so does the
// Scheduler, through its context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/sched.h"
#include "support/clock.h"

namespace {

// Test wall clock minus real wall clock, in whole seconds.
std::atomic<long long> shift{0};

long long test_clock() { return wall_ns() + shift * kSecond; }

// Moves the test clock so that it shows the second `at` (and the real
// fraction of the current second).
void set_second(time_t at) { shift = at - wall_ns() / kSecond; }

}  // namespace

namespace {

// 2030-01-01 12:00:00 UTC.
constexpr time_t kNoon = 1893499200;
constexpr time_t kMinuteSeconds = 60;

struct Firing {
    std::string task;
    long long at;  // test clock, ns
    bool stepped;  // the task said a step of the clock passed over it
};

class ClockStep : public ::testing::Test {
public:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        ASSERT_TRUE(sched.valid());
        GDispCx_SetClock(sched.dispatcher(), test_clock);
    }
    void TearDown() override {
        sched.shutdown();
        if (loop.joinable()) loop.join();
    }

    void add(const char* name, const char* line) {
        params.push_back(std::make_unique<Fired>(Fired{this, name}));
        Task* t = new Task(name, record, params.back().get(), line);
        ASSERT_EQ(sched.add_task(t), SCH_SUCCESS) << name;
    }

    void start() {
        loop = std::thread([this] { sched.run(); });
    }

    // The clock was set: the dispatcher tells of it, as a step of the real
    // clock makes it do.
    void step_to(time_t at) {
        set_second(at);
        GDispCx_ClockChanged(sched.dispatcher());
    }

    // The runs so far, once there are n (or after 5 s) and no task is due
    // by the test clock any more, so that an extra run would have come.
    std::vector<Firing> runs_after(size_t n) {
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait_for(hold, std::chrono::seconds(5), [&] { return runs.size() >= n; });
        }
        wait_until([this] { return settled(); }, 5 * kSecond);
        std::lock_guard<std::mutex> hold(lock);
        return runs;
    }

    // Asks the loop whether every task is armed for a second still ahead.
    bool settled() {
        {
            std::lock_guard<std::mutex> hold(lock);
            answer = -1;
        }
        GDispCx_SetWorkFunction(sched.dispatcher(), look, this);
        GDispCx_Interrupt(sched.dispatcher());
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(5), [&] { return answer >= 0; });
        return answer == 1;
    }

    static void look(void* p) {
        ClockStep* test = static_cast<ClockStep*>(p);
        GDispCx_SetWorkFunction(test->sched.dispatcher(), nullptr, nullptr);
        const time_t now = time_t(test_clock() / kSecond);
        bool ahead = true;
        for (const auto& f : test->params) {
            const time_t next = test->sched.find(f->task)->next_run();
            ahead = ahead && (next == 0 || next > now);
        }
        std::lock_guard<std::mutex> hold(test->lock);
        test->answer = ahead;
        test->changed.notify_all();
    }

    // The clock was set without a notice: only the loop wakes.
    void jump_to(time_t at) {
        set_second(at);
        sched.set_work([](void* p) { static_cast<Scheduler*>(p)->unset_work(); }, &sched);
    }

    std::vector<Firing> runs_now() {
        std::lock_guard<std::mutex> hold(lock);
        return runs;
    }

    struct Fired {
        ClockStep* test;
        const char* task;
    };

    static void record(void* p) {
        Fired* f = static_cast<Fired*>(p);
        std::lock_guard<std::mutex> hold(f->test->lock);
        f->test->runs.push_back(
            {f->task, test_clock(), f->test->sched.find(f->task)->stepped_over()});
        f->test->changed.notify_all();
    }

    Scheduler sched;
    std::thread loop;
    std::vector<std::unique_ptr<Fired>> params;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Firing> runs;
    int answer = -1;  // of settled(): -1 while the loop has not looked
};

// The second of the test clock in which a run came.
time_t second_of(const Firing& r) { return static_cast<time_t>(r.at / kSecond); }

// Ten minutes are skipped: the every-minute task and the task of 12:05 run
// once each at once, the task of 12:30 waits, and the every-minute task
// goes on at the next minute of the moved clock.
TEST_F(ClockStep, StepForwardRunsEachSkippedRunOnce) {
    set_second(kNoon + 59);
    add("every", "* * * * * /bin/true");
    add("at-12:05", "5 12 * * * /bin/true");
    add("at-12:30", "30 12 * * * /bin/true");
    start();
    ASSERT_EQ(runs_after(1).size(), 1u);

    const time_t stepped = kNoon + 11 * kMinuteSeconds + 59;
    step_to(stepped);
    const std::vector<Firing> r = runs_after(4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].task, "every");
    EXPECT_EQ(second_of(r[0]), kNoon + kMinuteSeconds);
    EXPECT_EQ(r[1].task, "every");
    EXPECT_EQ(second_of(r[1]), stepped);
    EXPECT_EQ(r[2].task, "at-12:05");
    EXPECT_EQ(second_of(r[2]), stepped);
    EXPECT_EQ(r[3].task, "every");
    EXPECT_EQ(second_of(r[3]), kNoon + 12 * kMinuteSeconds);
    // The late runs know it, the ones on time too.
    EXPECT_FALSE(r[0].stepped);
    EXPECT_TRUE(r[1].stepped);
    EXPECT_TRUE(r[2].stepped);
    EXPECT_FALSE(r[3].stepped);
}

// The clock goes back over 12:05 just after the task of 12:05 ran; when it
// shows 12:05 again the task does not run again.
TEST_F(ClockStep, StepBackDoesNotRunFixedTimeTaskTwice) {
    set_second(kNoon + 4 * kMinuteSeconds + 59);
    add("at-12:05", "5 12 * * * /bin/true");
    start();
    const std::vector<Firing> before = runs_after(1);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(second_of(before[0]), kNoon + 5 * kMinuteSeconds);

    step_to(kNoon + 4 * kMinuteSeconds + 58);
    EXPECT_TRUE(wait_until([&] { return test_clock() / kSecond >= kNoon + 5 * kMinuteSeconds + 1; },
                           10 * kSecond, 50 * kMs));
    EXPECT_EQ(runs_now().size(), 1u);
}

// An hour back: the every-minute task runs at the next minute of the new
// clock, not an hour later; the task of 12:05 that ran does not run again.
TEST_F(ClockStep, StepBackFollowsTheClockOnlyForStars) {
    set_second(kNoon + 4 * kMinuteSeconds + 59);
    add("every", "* * * * * /bin/true");
    add("at-12:05", "5 12 * * * /bin/true");
    start();
    ASSERT_EQ(runs_after(2).size(), 2u);

    const time_t back = kNoon - 60 * kMinuteSeconds + 5 * kMinuteSeconds + 58;
    step_to(back);
    const std::vector<Firing> r = runs_after(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].task, "every");
    EXPECT_EQ(second_of(r[2]), back + 2);
    EXPECT_EQ(sched.find("at-12:05")->next_run(),
              kNoon + 24 * 60 * kMinuteSeconds + 5 * kMinuteSeconds);
}

// A wait of a month is armed in chunks. A step forward past the first chunk,
// told of or not, does not shift the run: it comes at its second.
time_t run_after_step_past_a_chunk(ClockStep* test, bool notice) {
    const time_t target = kNoon + 31 * 24 * 60 * kMinuteSeconds;  // 1 February 2030 12:00
    set_second(kNoon);
    test->add("feb", "0 12 1 2 * /bin/true");
    test->start();
    if (notice)
        test->step_to(target - 2);
    else
        test->jump_to(target - 2);
    const std::vector<Firing> r = test->runs_after(1);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? 0 : second_of(r[0]) - target;
}

TEST_F(ClockStep, StepPastAChunkKeepsTheRunOnItsSecond) {
    EXPECT_EQ(run_after_step_past_a_chunk(this, true), 0);
}

TEST_F(ClockStep, UnreportedStepPastAChunkKeepsTheRunOnItsSecond) {
    EXPECT_EQ(run_after_step_past_a_chunk(this, false), 0);
}

}  // namespace
