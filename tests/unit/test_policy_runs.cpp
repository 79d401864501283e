// A run's timeout on the real dispatcher, whose wall clock the test sets
// while the run goes: the timeout counts the time the run has had, so a
// step of the wall clock either way neither fires it early nor holds it
// back.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>

#include "capture_log_stderr.h"
#include "gdisp.h"
#include "corvane/sched.h"
#include "job.h"
#include "runs.h"
#include "helpers/runs_loop.h"
#include "support/files.h"

namespace {

constexpr long long kHour = 3600LL * 1000000000LL;

long long g_shift = 0;  // the dispatcher's clock, ahead of the machine's

long long shifted_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + g_shift;
}

void no_run(Task*) {}

// Steps the dispatcher's clock by by, as a step of the machine's would.
struct ClockStep {
    GDispCx* cx;
    long long by;

    static void take(void* p) {
        ClockStep* s = static_cast<ClockStep*>(p);
        g_shift += s->by;
        GDispCx_ClockChanged(s->cx);
    }
};

// The options of a job with `timeout = 2` and `kill_after = 1` in force.
class PolicyRunsTest : public ::testing::TestWithParam<long long> {
protected:
    void TearDown() override {
        g_shift = 0;
        if (HasFailure()) printf("---- log ----\n%s----\n", capture_.text().c_str());
    }

    static void give_options(Task& task) {
        Policy* policy = new Policy;
        policy->timeout_s = 2;
        policy->kill_after_s = 1;
        job_of(&task)->policy = policy_hold(policy);
    }

    CaptureStderr capture_;
};

TEST_P(PolicyRunsTest, ASteppedClockNeitherHastensNorDelaysTheTimeout) {
    Task task("t", no_run, "* * * * * /bin/sleep 10");
    give_options(task);
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    GDispCx_SetClock(cx, shifted_now);
    Runs* runs = Runs::create(cx, {});
    ASSERT_NE(runs, nullptr);
    GDisp* step = GDisp_New(cx);
    ClockStep clock{cx, GetParam()};
    const auto begin = [&] {
        runs->start(job_of(&task), 0);
        GDisp_Timer(step, 300, &ClockStep::take, &clock);
    };
    EXPECT_TRUE(drive_runs(cx, *runs, begin, std::chrono::seconds(30)))
        << "the run outlived the test's limit";
    delete runs;
    GDisp_Free(step);
    GDispCx_Free(cx);
    job_forget(&task);

    const std::string log = capture_.text();
    EXPECT_NE(log.find("timeout: sent SIGTERM to t (pid "), std::string::npos);
    const std::string end = "): killed by signal SIGTERM after ";
    const size_t at = log.find(end);
    ASSERT_NE(at, std::string::npos) << "the timeout did not end the run";
    EXPECT_GE(atol(log.c_str() + at + end.size()), 2000) << "ms: it came early";
}

INSTANTIATE_TEST_SUITE_P(Steps, PolicyRunsTest, ::testing::Values(kHour, -kHour),
                         [](const ::testing::TestParamInfo<long long>& info) {
                             return std::string(info.param > 0 ? "Forward" : "Back");
                         });

// A job with a delay: a scheduled run starts that long after its instant,
// one whose start is already past starts at once, and one still waiting
// when the runs stop is released and said to be not made.
TEST(RandomDelay, ARunStartsItsDelayAfterItsInstant) {
    CaptureStderr capture;
    Task late("late", no_run, "* * * * * /bin/true");
    Task past("past", no_run, "* * * * * /bin/true");
    Task never("never", no_run, "* * * * * /bin/true");
    for (Task* t : {&late, &past, &never}) {
        Policy* policy = new Policy;
        policy->random_delay_s = 3600;
        policy->start_delay_s = 7;
        job_of(t)->policy = policy_hold(policy);
    }
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    Runs* runs = Runs::create(cx, {});
    ASSERT_NE(runs, nullptr);
    const long long now_s = time(nullptr);
    const long long due_ns = (now_s + 1) * 1000000000LL;  // late's instant plus its delay
    const auto begin = [&] {
        runs->start(job_of(&late), now_s - 6);
        runs->start(job_of(&past), now_s - 100);
    };
    EXPECT_TRUE(drive_runs(cx, *runs, begin, std::chrono::seconds(30)));
    EXPECT_GE(job_of(&late)->last_start_ns, due_ns);
    EXPECT_LT(job_of(&late)->last_start_ns, due_ns + 5 * 1000000000LL);
    EXPECT_GT(job_of(&past)->last_start_ns, 0);
    EXPECT_LT(job_of(&past)->last_start_ns, due_ns);

    const auto stop_at_once = [&] {
        runs->start(job_of(&never), now_s + 60);
        GDispCx_Shutdown(cx);
    };
    drive_runs(cx, *runs, stop_at_once, std::chrono::seconds(30));
    EXPECT_EQ(job_of(&never)->refs, 1u);
    delete runs;
    EXPECT_EQ(job_of(&never)->refs, 0u);
    EXPECT_EQ(job_of(&never)->last_start_ns, 0);
    EXPECT_NE(capture.text().find("run of never at " + std::to_string(now_s + 60) +
                                  " not made: stopping during its random_delay"),
              std::string::npos)
        << capture.text();
    GDispCx_Free(cx);
    for (Task* t : {&late, &past, &never})
        job_forget(t);
}

}  // namespace
