// A run's timeout on the real dispatcher, whose wall clock the test sets
// while the run goes: the timeout counts the time the run has had, so a
// step of the wall clock either way neither fires it early nor holds it
// back.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>

#include "capture_log_stderr.h"
#include "config.h"
#include "gdisp.h"
#include "policy.h"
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

// The options of [job.t] in force, as an intake leaves them.
class PolicyRunsTest : public ::testing::TestWithParam<long long> {
protected:
    void SetUp() override {
        const std::string file = dir_ / "corvane.toml";
        const std::string text =
            "[schedule]\nt = \"* * * * * /bin/sleep 10\"\n[job.t]\ntimeout = 2\nkill_after = 1\n";
        write_config(file, text);
        configmsg_setfile(file.c_str());
        ASSERT_EQ(configmsg_init(nullptr, 0, nullptr), 0);
        policy_scan_begin();
        ASSERT_EQ(policy_check("t"), nullptr);
        policy_accept("t");
        policy_scan_end();
    }
    void TearDown() override {
        policy_clear();
        configmsg_free();
        configmsg_setfile(nullptr);
        g_shift = 0;
        if (HasFailure()) printf("---- log ----\n%s----\n", capture_.text().c_str());
    }

    CaptureStderr capture_;
    TempDir dir_{"corvane-policy"};
};

TEST_P(PolicyRunsTest, ASteppedClockNeitherHastensNorDelaysTheTimeout) {
    Task task("t", no_run, "* * * * * /bin/sleep 10");
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    GDispCx_SetClock(cx, shifted_now);
    Runs* runs = Runs::create(cx, {});
    ASSERT_NE(runs, nullptr);
    GDisp* step = GDisp_New(cx);
    ClockStep clock{cx, GetParam()};
    const auto begin = [&] {
        runs->start(&task);
        GDisp_Timer(step, 300, &ClockStep::take, &clock);
    };
    EXPECT_TRUE(drive_runs(cx, *runs, begin, std::chrono::seconds(30)))
        << "the run outlived the test's limit";
    delete runs;
    GDisp_Free(step);
    GDispCx_Free(cx);
    Runs::forget(&task);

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

}  // namespace
