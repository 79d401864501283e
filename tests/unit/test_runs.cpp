// The daemon's runs on the real dispatcher with real children: the launch
// path, its records, the reaping, the children's output, and what a child
// inherits. Tasks stand alone (no scheduler); the test hands them to
// Runs::start from inside the loop, as their timers would.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture_log_stderr.h"
#include "gdisp.h"
#include "corvane/sched.h"
#include "job.h"
#include "runs.h"
#include "helpers/runs_loop.h"
#include "support/clock.h"
#include "support/fds.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace {

// Children of this process, and those of them that are zombies.
struct Children {
    int all = 0, zombies = 0;
};

Children children() {
    Children c;
    for (const ProcStat& p : processes()) {
        if (p.ppid != getpid()) continue;
        ++c.all;
        c.zombies += p.state == 'Z';
    }
    return c;
}

void no_run(Task*) {}

// The entries of a directory, . and .. aside; -1 when it cannot be read.
int open_dir_entries(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(d);
    return n;
}

// A dispatcher with the daemon's runs on it. run() starts every task the
// given number of times from inside the loop, then runs the loop until no
// run is left; the log is what the runs recorded on stderr.
class RunsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::unique_ptr<Task>& t : tasks_)
            job_forget(t.get());
        if (HasFailure()) printf("---- log ----\n%s----\n", capture_.text().c_str());
    }

    Task* task(const std::string& name, const std::string& command) {
        tasks_.push_back(
            std::make_unique<Task>(name.c_str(), no_run, ("* * * * * " + command).c_str()));
        EXPECT_NE(tasks_.back()->name(), nullptr) << command;
        return tasks_.back().get();
    }

    const std::string& dir() const { return dir_.path(); }

    // False when runs were left at the limit.
    bool run(Runs::Options options, int times = 1) {
        GDispCx* cx = GDispCx_New(0, 0, 0);
        Runs* runs = Runs::create(cx, options);
        EXPECT_NE(runs, nullptr);
        if (!runs) return false;
        if (on_created_) on_created_();
        runs->set_hooks(hooks_);
        const bool done = drive_runs(
            cx, *runs, [&] { start_all(*runs, times, cx); }, std::chrono::seconds(120));
        std::copy(runs->hook_results(), runs->hook_results() + kHookResults, hook_results_);
        delete runs;
        GDispCx_Free(cx);
        return done;
    }

    std::string log() const { return capture_.text(); }

    Runs::Hooks hooks_;                         // none unless a test sets them
    uint64_t hook_results_[kHookResults] = {};  // as the runs counted them
    bool drop_tasks_ = false;                   // the tasks go right after their runs are queued
    bool stop_at_once_ = false;                 // the loop ends right after the runs are queued
    std::function<void()> on_created_;          // called once the runs are made
    std::function<void()> on_queued_;           // called in the loop once the runs are queued

    // "NAME[PID]: " of the one run of name.
    std::string output_prefix(const std::string& name) const {
        const std::string text = log(), key = "(job " + name + ", pid ";
        const size_t at = text.find(key);
        if (at == std::string::npos) return "?";
        const size_t end = text.find(')', at);
        return name + "[" + text.substr(at + key.size(), end - at - key.size()) + "]: ";
    }

private:
    void start_all(Runs& runs, int times, GDispCx* cx) {
        for (int i = 0; i < times; ++i)
            for (const std::unique_ptr<Task>& t : tasks_)
                runs.start(job_of(t.get()), 0);
        // As a refresh that removes them would, while their runs wait.
        if (drop_tasks_) {
            for (std::unique_ptr<Task>& t : tasks_) {
                job_forget(t.get());
                t.reset();
            }
            tasks_.clear();
        }
        if (on_queued_) on_queued_();
        if (stop_at_once_) GDispCx_Shutdown(cx);
    }

    CaptureStderr capture_;
    std::vector<std::unique_ptr<Task>> tasks_;
    TempDir dir_{"corvane-runs"};
};

// A run's end sets off its job's hook through the launchers: the hook is
// told what happened and given the run's output, whose file is gone once
// it ends; a hook that fails sets off none itself; the job's record and
// the hooks' counts say what each came to.
TEST_F(RunsTest, ARunsEndSetsOffItsHook) {
    Task* fails = task("fails", "/bin/sh -c 'echo out; exit 3'");
    Task* fine = task("fine", "/bin/true");
    hooks_.on_failure = "/bin/sh -c 'env > " + dir() +
                        "/$CORVANE_JOB.env; cat \"$CORVANE_OUTPUT\" > " + dir() +
                        "/$CORVANE_JOB.out'";
    hooks_.on_success = "/bin/sh -c 'exit 1'";
    hooks_.output_dir = dir() + "/output";
    Runs::Options options;
    options.log_output = true;
    ASSERT_TRUE(run(options));
    const std::string env = read_file(dir() + "/fails.env");
    EXPECT_NE(env.find("CORVANE_RESULT=exit\n"), npos) << env;
    EXPECT_NE(env.find("CORVANE_EXIT_STATUS=3\n"), npos) << env;
    EXPECT_NE(env.find("CORVANE_OUTPUT=" + dir() + "/output/"), npos) << env;
    EXPECT_EQ(read_file(dir() + "/fails.out"), "out\n");
    EXPECT_TRUE(wait_until([&] { return open_dir_entries(dir() + "/output") == 0; }));
    const Job* f = static_cast<const Job*>(fails->user);
    const Job* s = static_cast<const Job*>(fine->user);
    EXPECT_EQ(f->counters.runs[int(RunResult::kExit)], 1u);
    EXPECT_EQ(f->counters.last_success_s, 0);
    EXPECT_EQ(s->counters.runs[int(RunResult::kSuccess)], 1u);
    EXPECT_GT(s->counters.last_success_s, 0);
    EXPECT_EQ(f->hook.pid, 0);
    EXPECT_EQ(s->hook.pid, 0);
    EXPECT_EQ(hook_results_[int(RunResult::kSuccess)], 1u);
    EXPECT_EQ(hook_results_[int(RunResult::kExit)], 1u);
    const std::string text = log();
    EXPECT_EQ(count(text, "running on_failure hook of fails (pid "), 1u);
    EXPECT_NE(text.find("on_success hook of fine (pid "), npos);
    EXPECT_EQ(count(text, "running on_"), 2u) << "a hook set off another";
}

TEST_F(RunsTest, EveryEndIsRecordedWithItsStatus) {
    struct Case {
        const char* name;
        const char* command;
        const char* record;  // after "finished NAME (pid N): "
        const char* severity;
    };
    const Case cases[] = {
        {"ok", "/bin/true", "exit status 0 after ", "info"},
        {"three", "/bin/sh -c 'exit 3'", "exit status 3 after ", "warning"},
        {"killed", "/bin/sh -c 'kill -KILL $$'", "killed by signal SIGKILL after ", "warning"},
        {"termed", "/bin/sh -c 'kill -TERM $$'", "killed by signal SIGTERM after ", "warning"},
    };
    for (const Case& c : cases)
        task(c.name, c.command);
    ASSERT_TRUE(run({}));

    const std::string text = log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.command;
        const size_t start = text.find(": debug: starting " + program.substr(0, program.find(' ')) +
                                       " (job " + c.name + ", pid ");
        ASSERT_NE(start, std::string::npos);
        const size_t pid_at = text.find("pid ", start) + 4;
        const std::string pid = text.substr(pid_at, text.find(')', pid_at) - pid_at);
        const std::string end = std::string(": ") + c.severity + ": finished " + c.name + " (pid " +
                                pid + "): " + c.record;
        const size_t at = text.find(end);
        ASSERT_NE(at, std::string::npos) << end;
        EXPECT_GT(at, start);
        // "D ms", a whole number.
        const size_t ms_at = at + end.size();
        EXPECT_EQ(text.compare(text.find(' ', ms_at), 4, " ms\n"), 0);
    }
    EXPECT_EQ(count(text, "finished "), 4u);
    EXPECT_EQ(children().all, 0);
}

TEST_F(RunsTest, AFailedExecIsReportedWithItsCause) {
    const std::string d = dir();
    const std::string noexec = d + "/noexec", script = d + "/script";
    ASSERT_EQ(close(open(noexec.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    const int fd = open(script.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_EQ(write(fd, "echo no interpreter line\n", 25), 25);
    ASSERT_EQ(close(fd), 0);
    // One argument longer than the kernel takes (MAX_ARG_STRLEN, 128 KiB).
    const std::string huge(200 * 1024, 'x');
    struct Case {
        std::string name, program, args, reason;
    };
    const Case cases[] = {
        {"missing", d + "/missing", "", "No such file or directory"},
        {"directory", d, "", "Permission denied"},
        {"noexec", noexec, "", "Permission denied"},
        {"script", script, "", "Exec format error"},
        {"huge", "/bin/true", " " + huge, "Argument list too long"},
    };
    for (const Case& c : cases)
        task(c.name, c.program + c.args);
    ASSERT_TRUE(run({}));

    const std::string text = log();
    for (const Case& c : cases) {
        EXPECT_EQ(count(text, ": err: cannot exec " + c.program + " for job " + c.name + ": " +
                                  c.reason + "\n"),
                  1u)
            << c.name;
        EXPECT_EQ(count(text, "(job " + c.name + ","), 0u) << c.name << " logged as started";
    }
    EXPECT_EQ(count(text, "finished "), 0u);
    EXPECT_EQ(children().all, 0);
}

// The launcher threads of this process.
int launchers() {
    int n = 0;
    for (const std::string& t : thread_dirs(getpid()))
        n += read_file(t + "/comm") == "corvane-launch\n";
    return n;
}

// The launchers start as runs come to wait for one: at the start none
// waits and one runs; a burst starts the others, never more than set.
TEST_F(RunsTest, LaunchersStartAsRunsWaitForThem) {
    task("t", "/bin/true");
    Runs::Options options;
    options.threads = 3;
    int at_start = -1, queued = -1;
    on_created_ = [&] { at_start = launchers(); };
    on_queued_ = [&] { queued = launchers(); };
    ASSERT_TRUE(run(options, 100));
    EXPECT_EQ(at_start, 1);
    EXPECT_EQ(queued, 3);
    EXPECT_EQ(count(log(), "finished t (pid "), 100u);
    EXPECT_EQ(launchers(), 0);
}

// Each run is reaped when it ends: after many, not one child is left, and
// each start has its end.
TEST_F(RunsTest, ManyShortRunsLeaveNoZombie) {
    constexpr int kRuns = 10000;
    task("t", "/bin/true");
    ASSERT_TRUE(run({}, kRuns));
    EXPECT_EQ(children().all, 0);
    EXPECT_EQ(children().zombies, 0);
    const std::string text = log();
    EXPECT_EQ(count(text, "starting /bin/true (job t, pid "), size_t(kRuns));
    EXPECT_EQ(count(text, "finished t (pid "), size_t(kRuns));
}

TEST_F(RunsTest, LoggedOutputIsOneRecordPerLineOfTheRightJob) {
    // Both write at once, interleaved through the launchers, on stdout and
    // stderr; the last line has no newline.
    const char* writer =
        "/bin/sh -c 'i=0; while [ $i -lt 300 ]; do echo %s$i; echo %s-err$i >&2; "
        "i=$((i+1)); done; printf %s-last'";
    char a[256], b[256];
    snprintf(a, sizeof a, writer, "A", "A", "A");
    snprintf(b, sizeof b, writer, "B", "B", "B");
    task("a", a);
    task("b", b);
    // A line longer than a record is cut into records, one exactly as long
    // is one; an empty line is one too.
    task("long", "/bin/sh -c 'echo " + std::string(2500, 'y') + "; echo " + std::string(1024, 'z') +
                     "; echo; echo end'");
    Runs::Options options;
    options.log_output = true;
    ASSERT_TRUE(run(options));

    const std::string text = log();
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const std::string prefix = output_prefix(name);
        const std::string upper = name[0] == 'a' ? "A" : "B";
        // Every line once, in the order written, and the job's end after them.
        size_t at = 0;
        for (int i = 0; i < 300; ++i) {
            const std::string line = ": info: " + prefix + upper + std::to_string(i) + "\n";
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line;
            EXPECT_EQ(count(text, line), 1u);
            at = found;
        }
        const size_t last = text.find(": info: " + prefix + upper + "-last\n");
        ASSERT_NE(last, std::string::npos);
        EXPECT_LT(last, text.find("finished " + std::string(name) + " ("));
        EXPECT_EQ(count(text, ": info: " + prefix), 601u);
    }
    const std::string prefix = output_prefix("long");
    EXPECT_EQ(count(text, prefix + std::string(1024, 'y') + "\n"), 2u);
    EXPECT_EQ(count(text, prefix + std::string(452, 'y') + "\n"), 1u);
    EXPECT_EQ(count(text, prefix + std::string(1024, 'z') + "\n"), 1u);
    EXPECT_EQ(count(text, prefix + "\n"), 1u);
    EXPECT_EQ(count(text, prefix + "end\n"), 1u);
}

// Whatever the daemon has open or ignores, a child starts with 0-2 only
// and every disposition at its default, its output logged or not: a logged
// run's pipe lies between descriptors that the child must drop.
class ChildStart : public RunsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChildStart, InheritsNoDescriptorAndNoIgnoredSignal) {
    const std::string out = dir() + "/status";
    const int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 0);
    const int high = dup2(stray, 1000);  // above the pipe
    ASSERT_EQ(high, 1000);
    struct sigaction ign = {}, saved_int = {}, saved_hup = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &saved_int);
    sigaction(SIGHUP, &ign, &saved_hup);
    task("probe", std::string(JOBPROBE_BIN) + " " + out + " probe");
    Runs::Options options;
    options.log_output = GetParam();
    struct stat err_before, err_after;
    ASSERT_EQ(fstat(2, &err_before), 0);
    const bool done = run(options);
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    // The child dropped and replaced descriptors in its own table only.
    EXPECT_GE(fcntl(stray, F_GETFD), 0);
    EXPECT_GE(fcntl(high, F_GETFD), 0);
    ASSERT_EQ(fstat(2, &err_after), 0);
    EXPECT_EQ(err_after.st_ino, err_before.st_ino);
    close(stray);
    close(high);
    ASSERT_TRUE(done);

    std::istringstream fields(read_file(out));
    std::string tag, start, sigign, sigblk, fds;
    fields >> tag >> start >> sigign >> sigblk >> fds;
    EXPECT_EQ(tag, "probe");
    EXPECT_EQ(sigign, "0000000000000000");
    EXPECT_EQ(sigblk, "0000000000000000");
    EXPECT_EQ(fds, "0,1,2");
}

INSTANTIATE_TEST_SUITE_P(Output, ChildStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Logged" : "Inherited";
                         });

// A run copies what it needs when it is queued: its task may go before it
// starts (a refresh while every launcher is busy) and while it runs.
TEST_F(RunsTest, RunsOutliveTheirTasks) {
    task("first", "/bin/sh -c 'echo one two'");
    task("second", "/bin/sh -c 'exit 4'");
    drop_tasks_ = true;
    Runs::Options options;
    options.log_output = true;
    options.threads = 1;
    ASSERT_TRUE(run(options, 20));

    const std::string text = log();
    EXPECT_EQ(count(text, "starting /bin/sh (job first, pid "), 20u);
    EXPECT_EQ(count(text, "starting /bin/sh (job second, pid "), 20u);
    EXPECT_EQ(count(text, "]: one two\n"), 20u);
    EXPECT_EQ(count(text, "finished second (pid "), 20u);
    EXPECT_EQ(count(text, "): exit status 4 after "), 20u);
}

// A stop with runs queued, being launched, started but not yet seen by
// the loop: every descriptor and record goes (LeakSanitizer checks the
// memory), only the children go on.
TEST_F(RunsTest, AStopWithRunsInFlightLeavesNothingBehind) {
    const std::vector<int> before = open_fds();
    task("t", "/bin/sh -c 'echo out'");
    stop_at_once_ = true;
    Runs::Options options;
    options.log_output = true;
    run(options, 200);
    // Launchers left inside a clone finish it on their own.
    std::vector<int> now;
    wait_until([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        return (now = open_fds()) == before;
    });
    EXPECT_EQ(now, before);
    while (waitpid(-1, nullptr, 0) > 0) {}
}

// More children running at once than the usual soft descriptor limit: the
// runs raise it for their pidfds, and each child starts with the limit the
// daemon was given.
TEST_F(RunsTest, MoreRunningChildrenThanTheUsualDescriptorLimit) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit below 4096";
    rlimit usual = saved;
    usual.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    constexpr int kRuns = 1100;
    task("sleeper", "/bin/sleep 3");
    task("limit", "/bin/sh -c 'ulimit -n'");
    Runs::Options options;
    options.log_output = true;
    const bool done = run(options, kRuns);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(done);

    const std::string text = log();
    EXPECT_EQ(count(text, "cannot fork"), 0u);
    EXPECT_EQ(count(text, "finished sleeper (pid "), size_t(kRuns));
    EXPECT_EQ(count(text, "]: 1024\n"), size_t(kRuns));
}

}  // namespace

// On several hosts a scheduled run is claimed by its instant and its result
// recorded under it; a run asked for by hand is this node's own: claiming
// it would take the key of the job's next scheduled run from every node.
TEST(RunClaims, OnlyScheduledRunsAreClaimed) {
    struct Seen {
        std::vector<long long> claimed, results;
    } seen;
    Runs::Claims claims;
    claims.ctx = &seen;
    claims.claim = [](void* ctx, const char*, long long instant, Runs::Claims::Decided decided,
                      void* run) {
        static_cast<Seen*>(ctx)->claimed.push_back(instant);
        decided(run, ClaimResult::kClaimed);
    };
    claims.result = [](void* ctx, const char*, long long instant, int, long long) {
        static_cast<Seen*>(ctx)->results.push_back(instant);
    };
    CaptureStderr capture;
    Task task("t", no_run, "* * * * * /bin/true");
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    Runs* runs = Runs::create(cx, {}, claims);
    ASSERT_NE(runs, nullptr);
    const auto begin = [&] {
        runs->start(job_of(&task), 1767236400);
        runs->start(job_of(&task), 0);
    };
    EXPECT_TRUE(drive_runs(cx, *runs, begin, std::chrono::seconds(30)));
    delete runs;
    GDispCx_Free(cx);
    job_forget(&task);
    EXPECT_EQ(seen.claimed, std::vector<long long>{1767236400});
    EXPECT_EQ(seen.results, std::vector<long long>{1767236400});
    EXPECT_EQ(count(capture.text(), "finished t (pid "), 2u) << capture.text();
}
