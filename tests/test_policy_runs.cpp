// A run's timeout on the real dispatcher, whose wall clock the test sets
// while the run goes: the timeout counts the time the run has had, so a
// step of the wall clock either way neither fires it early nor holds it
// back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "capture_stderr.h"
#include "config.h"
#include "gdisp.h"
#include "policy.h"
#include "runs.h"

namespace {

constexpr long long kHour = 3600LL * 1000000000LL;

long long g_shift = 0;  // the dispatcher's clock, ahead of the machine's

long long shifted_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + g_shift;
}

void no_run(Task*) {}

struct Drive {
    GDispCx* cx;
    Runs* runs;
    Task* task;
    GDisp* timer;
    long long step;
    std::chrono::steady_clock::time_point limit;

    static void start(void* p) {
        Drive* d = static_cast<Drive*>(p);
        d->runs->start(d->task);
        GDisp_Timer(d->timer, 300, &Drive::set_clock, d);
    }
    static void set_clock(void* p) {
        Drive* d = static_cast<Drive*>(p);
        g_shift += d->step;
        GDispCx_ClockChanged(d->cx);
        GDisp_Timer(d->timer, 10, &Drive::check, d);
    }
    static void check(void* p) {
        Drive* d = static_cast<Drive*>(p);
        if (d->runs->active() == 0 || std::chrono::steady_clock::now() > d->limit) {
            GDispCx_Shutdown(d->cx);
        } else {
            GDisp_Timer(d->timer, 10, &Drive::check, d);
        }
    }
};

// The options of [job.t] in force, as an intake leaves them.
class PolicyRunsTest : public ::testing::TestWithParam<long long> {
protected:
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-policy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const std::string file = dir_ + "/corvane.toml";
        const std::string text =
            "[schedule]\nt = \"* * * * * /bin/sleep 10\"\n[job.t]\ntimeout = 2\nkill_after = 1\n";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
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
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    CaptureStderr capture_;
    std::string dir_;
};

TEST_P(PolicyRunsTest, ASteppedClockNeitherHastensNorDelaysTheTimeout) {
    Task task("t", no_run, "* * * * * /bin/sleep 10");
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    GDispCx_SetClock(cx, shifted_now);
    Runs* runs = Runs::create(cx, {});
    ASSERT_NE(runs, nullptr);
    Drive drive{cx,         runs,
                &task,      GDisp_New(cx),
                GetParam(), std::chrono::steady_clock::now() + std::chrono::seconds(30)};
    GDisp_Timer(drive.timer, 0, &Drive::start, &drive);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(runs->active(), 0u) << "the run outlived the test's limit";
    delete runs;
    GDisp_Free(drive.timer);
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
