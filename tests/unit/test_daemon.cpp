// The daemon's control commands against its start function, called
// directly: a Daemon runs in a thread as the framework's start context
// would run it, and the test thread plays the control thread. Each start
// makes a Daemon afresh, so the tests run in one process in any order.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zone.h"
#include "config.h"
#include "daemon.h"
#include "support/daemon.h"
#include "capture_log_stderr.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/text.h"

using namespace std::chrono_literals;

namespace {

// The daemon's refresh reader, so that a test can hold a refresh in
// progress: while gating, each call re-reads the file and then waits until
// the test has let that many calls go, or the daemon cancels the read.
std::mutex gate_lock;
std::condition_variable gate_moved;
bool gating = false;
int refreshes = 0;  // calls so far
int let_go = 0;     // calls allowed to return

int gated_read(config_cache** fresh, const std::atomic<bool>* cancel) {
    const int rc = configmsg_read(fresh, cancel);
    std::unique_lock<std::mutex> hold(gate_lock);
    ++refreshes;
    gate_moved.notify_all();
    // The cancel comes without a notice: it is looked at every 10 ms.
    while (!gate_moved.wait_for(hold, 10ms, [] { return !gating || let_go >= refreshes; }))
        if (cancel->load()) break;
    return rc;
}

void reset_gate() {
    std::lock_guard<std::mutex> hold(gate_lock);
    gating = false;
    refreshes = let_go = 0;
}

void start_gating() {
    std::lock_guard<std::mutex> hold(gate_lock);
    gating = true;
}

int refresh_count() {
    std::lock_guard<std::mutex> hold(gate_lock);
    return refreshes;
}

bool wait_refreshes(int n) {
    std::unique_lock<std::mutex> hold(gate_lock);
    return gate_moved.wait_for(hold, 10s, [n] { return refreshes >= n; });
}

void let_refreshes_go(int n) {
    std::lock_guard<std::mutex> hold(gate_lock);
    let_go = n;
    gate_moved.notify_all();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_gate();
        daemon_ = std::make_unique<Daemon>();
        config_ = dir_ / "corvane.toml";
        configmsg_setfile(config_.c_str());
        // The lock and the control socket in the test's directory, not in
        // the machine's runtime directory.
        setenv("RUNTIME_DIRECTORY", dir_.path().c_str(), 1);
    }

    void TearDown() override {
        if (runner_.joinable()) {
            // A test that failed with the loop still running: end it, or
            // give up on the process.
            control(YASR_SERVICE_STOP);
            let_refreshes_go(1 << 30);
            if (wait_return(5 * kSecond) < 0) std::abort();
        }
        unsetenv("RUNTIME_DIRECTORY");
        if (HasFailure()) printf("---- log ----\n%s----\n", log().c_str());
    }

    void write_config(const std::string& text) const { ::write_config(config_, text); }
    // The daemon logs to stderr, which the fixture captures.
    std::string log() const { return err_.text(); }
    // Whether the record of msg shows up at or after from within 10 s.
    bool wait_record(const std::string& msg, size_t from = 0) const {
        return wait_text(err_.path(), record(msg), from, wall_ns() + 10 * kSecond) != npos;
    }

    void start() {
        returned_ = false;
        // A command before the first start goes to the daemon it starts.
        if (started_) daemon_ = std::make_unique<Daemon>();
        started_ = true;
        daemon_->set_refresh_reader(gated_read);
        runner_ = std::thread([this] {
            static char name[] = "corvane";
            static char* argv[] = {name, nullptr};
            status_ = Daemon::start(1, argv, daemon_.get());
            returned_ = true;
        });
    }

    // As the framework's control thread calls it.
    void control(yasr_service_cmd cmd) { Daemon::control(cmd, daemon_.get()); }

    // The daemon's status once it has returned; -1 while it still runs at the
    // end of the limit.
    int wait_return(Ns limit = 10 * kSecond) {
        if (!wait_until([this] { return returned_.load(); }, limit)) return -1;
        runner_.join();
        return status_;
    }

    bool running() const { return !returned_; }

    std::string started_record(unsigned tasks) const {
        return "running corvane " CORVANE_VERSION " on configuration " + config_ + ": " +
               std::to_string(tasks) + " tasks" + ", zone " + zone_name();
    }

    TempDir dir_{"corvane-daemon"};
    std::string config_;

private:
    CaptureStderr err_;
    std::unique_ptr<Daemon> daemon_;
    bool started_ = false;
    std::thread runner_;
    std::atomic<bool> returned_{false};
    int status_ = -1;
};

TEST_F(DaemonTest, IgnoredCommandsChangeNothingAndStopEndsTheLoopOnce) {
    const std::string line = far_line("/bin/true");
    write_config("[schedule]\na = \"" + line + "\"\n");
    start();
    ASSERT_TRUE(wait_record(started_record(1)));

    const std::string before = log();
    control(YASR_SERVICE_START);
    control(YASR_SERVICE_PAUSE);
    control(YASR_SERVICE_RESUME);
    // These are dropped on the caller's thread, so there is nothing to wait
    // for; the count of records below shows that none came later either.
    EXPECT_EQ(log(), before);
    EXPECT_TRUE(running());

    // The loop still answers: a refresh re-reads (a changed file: an
    // unchanged one is not scanned again), then a stop ends it.
    write_config("[schedule]\na = \"" + line + "\"\n# edited\n");
    control(YASR_SERVICE_REFRESH);
    ASSERT_TRUE(wait_record("scheduled task: a, schedule: " + line, before.size()));
    control(YASR_SERVICE_STOP);
    control(YASR_SERVICE_STOP);
    EXPECT_EQ(wait_return(), 0);

    const std::string after = log().substr(before.size());
    EXPECT_EQ(count(after, "\n"), 3u) << after;
    EXPECT_EQ(count(after, "scheduled task: a, schedule: " + line + "\n"), 1u);
    EXPECT_EQ(count(after, "refreshed configuration " + config_ +
                               ": 0 added, 0 changed, 1 unchanged, 0 removed, 0 refused\n"),
              1u);
    EXPECT_EQ(count(after, "shutting down\n"), 1u);
    EXPECT_EQ(refresh_count(), 1);
}

// A stop that came before the start ends it while the file is read: no
// task is made, and the status is 0.
TEST_F(DaemonTest, StopBeforeStartEndsItBeforeAnyTask) {
    const std::string a = far_line("/bin/true"), b = far_line("/bin/false");
    write_config("[log]\nlevel = 7\n[schedule]\na = \"" + a + "\"\nb = \"" + b + "\"\n");
    control(YASR_SERVICE_STOP);
    start();
    EXPECT_EQ(wait_return(), 0);
    EXPECT_EQ(count(log(), "scheduled task"), 0u) << log();
}

// Refresh commands while a refresh is under way make exactly one more,
// which reads the file as it is after the first; a stop while a read is
// under way ends the daemon without waiting for it.
TEST_F(DaemonTest, RefreshesAskedForDuringOneAreFoldedIntoTheNext) {
    start_gating();
    const std::string a = far_line("/bin/true"), late = far_line("/bin/false");
    write_config("[schedule]\na = \"" + a + "\"\n");
    start();
    ASSERT_TRUE(wait_record("scheduled task: a, schedule: " + a));

    write_config("[schedule]\na = \"" + a + "\"\n# edited\n");  // scanned again
    control(YASR_SERVICE_REFRESH);
    ASSERT_TRUE(wait_refreshes(1));
    // The file has been read; a change now, and refresh commands while the
    // refresh is still under way.
    write_config("[schedule]\na = \"" + a + "\"\nlate = \"" + late + "\"\n");
    control(YASR_SERVICE_REFRESH);
    control(YASR_SERVICE_REFRESH);
    size_t from = log().size();
    let_refreshes_go(1);
    ASSERT_TRUE(wait_record("refreshed configuration " + config_ +
                                ": 0 added, 0 changed, 1 unchanged, 0 removed, 0 refused",
                            from));
    EXPECT_EQ(count(log().substr(from), "late"), 0u);

    // The commands given during it make one refresh more, of the change.
    ASSERT_TRUE(wait_refreshes(2));
    from = log().size();
    let_refreshes_go(2);
    ASSERT_TRUE(wait_record("refreshed configuration " + config_ +
                                ": 1 added, 0 changed, 1 unchanged, 0 removed, 0 refused",
                            from));
    EXPECT_EQ(count(log().substr(from), "scheduled task: late, schedule: " + late + "\n"), 1u);

    // A stop while the next read is held: the daemon ends at once, the
    // refresh dropped, and no other began.
    write_config("[schedule]\na = \"" + a + "\"\ndropped = \"" + late + "\"\n");
    control(YASR_SERVICE_REFRESH);
    ASSERT_TRUE(wait_refreshes(3));
    from = log().size();
    control(YASR_SERVICE_STOP);
    EXPECT_EQ(wait_return(), 0);
    EXPECT_EQ(refresh_count(), 3);
    const std::string after = log().substr(from);
    EXPECT_EQ(count(after, "dropped"), 0u);
    EXPECT_EQ(count(after, "shutting down\n"), 1u);
}

TEST_F(DaemonTest, RefreshRecordCountsEachKindOfChange) {
    const std::string same = far_line("/bin/true"), moved = far_line("/bin/false");
    write_config("[schedule]\nsame = \"" + same + "\"\nmoved = \"" + same + "\"\ngone = \"" + same +
                 "\"\nbroken = \"" + same + "\"\n");
    start();
    ASSERT_TRUE(wait_record(started_record(4)));

    // One entry of each kind; the refused ones are a new entry that never
    // runs and a changed line without a command.
    write_config("[schedule]\nsame = \"" + same + "\"\nmoved = \"" + moved +
                 "\"\nbroken = \"0 0 * * *\"\nnew = \"" + same +
                 "\"\nfeb30 = \"0 0 30 2 * /bin/true\"\n");
    const size_t from = log().size();
    control(YASR_SERVICE_REFRESH);
    EXPECT_TRUE(wait_record("refreshed configuration " + config_ +
                                ": 1 added, 1 changed, 1 unchanged, 1 removed, 2 refused",
                            from));
    control(YASR_SERVICE_STOP);
    EXPECT_EQ(wait_return(), 0);
}

// A bad value of a run setting is warned about and its default used; the
// daemon runs on.
TEST_F(DaemonTest, BadRunSettingsFallBackToTheirDefaults) {
    const struct {
        const char* table;
        const char* warning;
    } cases[] = {
        {"[launch]\nthreads = 0\n",
         "configuration key \"launch.threads\": expected an integer from 1 to 64; using 4"},
        {"[launch]\nthreads = 65\n",
         "configuration key \"launch.threads\": expected an integer from 1 to 64; using 4"},
        {"[log]\njob_output = \"loud\"\n",
         "configuration key \"log.job_output\": expected \"inherit\" or \"log\"; using "
         "\"inherit\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        write_config(std::string(c.table) + "[schedule]\n");
        const size_t from = log().size();
        start();
        EXPECT_TRUE(wait_record(c.warning, from));
        EXPECT_TRUE(wait_record(started_record(0), from));
        control(YASR_SERVICE_STOP);
        EXPECT_EQ(wait_return(), 0);
    }
}

// The service manager hears of the start, each refresh and the stop, in
// that order, each once.
TEST_F(DaemonTest, NoticesTellTheServiceManagerWhereTheDaemonStands) {
    const std::string path = dir_ / "notify";
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // The next notice, or "" when none comes within 10 s.
    auto next = [sock] {
        pollfd p = {sock, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 10000) != 1) return std::string();
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };

    write_config("[schedule]\na = \"" + far_line("/bin/true") + "\"\n");
    start();
    EXPECT_EQ(next(), "READY=1\nSTATUS=1 jobs scheduled");
    control(YASR_SERVICE_REFRESH);
    EXPECT_EQ(next().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
    EXPECT_EQ(next(),
              "READY=1\nSTATUS=1 jobs scheduled; 0 added, 0 changed, 1 unchanged, 0 removed, 0 "
              "refused");
    write_config("[schedule]\na = \"0 0 * *\"\n");
    chmod(config_.c_str(), 0666);  // refused whole
    control(YASR_SERVICE_REFRESH);
    EXPECT_EQ(next().rfind("RELOADING=1\n", 0), 0u);
    EXPECT_EQ(next(),
              "READY=1\nSTATUS=1 jobs scheduled; refresh failed, the previous configuration stays");
    control(YASR_SERVICE_STOP);
    EXPECT_EQ(next(), "STOPPING=1");
    EXPECT_EQ(wait_return(), 0);
    unsetenv("NOTIFY_SOCKET");
    close(sock);
}

}  // namespace
