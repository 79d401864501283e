// The daemon's runs end to end, on the real binary: an exec that hangs on
// a file system that never answers, a job that floods its logged output, a
// daemon started with a stray descriptor and SIGINT ignored, and the lock
// against a second daemon on the same file.
//
// The tests that wait for minute boundaries run side by side (each its own
// ctest test) and share them.
#include "zone.h"
#include "daemon_harness.h"
#include "support/fuse_mount.h"

#include <fcntl.h>
#include <string.h>

namespace {

// The first boundary with at least 1.5 s left to set up before it.
Ns coming_boundary() {
    const Ns now = wall_ns();
    const Ns next = next_minute(now);
    return next - now < 1500 * kMs ? next + kMinute : next;
}

// The start of the run tagged tag in [from, from + 10 s), or 0.
Ns run_start(const std::string& runs, const std::string& tag, Ns from) {
    for (const JobRun& r : read_runs(runs, from))
        if (r.tag == tag && r.start < from + 10 * kSecond) return r.start;
    return 0;
}

// Waits for the run tagged tag at the boundary; its delay after second 0,
// or -1 when it did not come within 10 s.
Ns delay_at(const std::string& runs, const std::string& tag, Ns boundary) {
    Ns start = 0;
    wait_until([&] { return (start = run_start(runs, tag, boundary)) != 0; },
               boundary + 10 * kSecond - wall_ns());
    return start == 0 ? -1 : start - boundary;
}

// The time the daemon takes to exit after SIGTERM, and its status.
std::pair<Ns, int> stop(DaemonProcess& d) {
    const Ns sent = wall_ns();
    d.send(SIGTERM);
    const int status = d.wait_exit();
    return {wall_ns() - sent, status};
}

std::string running_record(const std::string& config, int tasks) {
    return "running corvane " CORVANE_VERSION " on configuration " + config + ": " +
           std::to_string(tasks) + " tasks" + ", zone " + zone_name();
}

TEST(Jobs, AHungExecHoldsOneLauncherAndNeverTheLoop) {
    TempDir dir, one_dir;
    FuseMount mount(dir, HANGFS_BIN);
    if (!mount.ready())
        GTEST_SKIP() << "cannot mount a FUSE file system here (no /dev/fuse, or mounting is "
                        "refused): "
                     << mount.error();
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string hung = "* * * * * " + mount.path() + "/prog";
    write_file(config, "[schedule]\n" + entry("hung", hung) +
                           entry("a", "* * * * * " + probe(runs, "a")) +
                           entry("b", "* * * * * " + probe(runs, "b")));
    // With one launcher, the hung exec holds it and the others wait.
    const std::string one_config = one_dir / "corvane.toml";
    write_file(one_config, "[launch]\nthreads = 1\n[schedule]\n" + entry("hung", hung) +
                               entry("c", "* * * * * " + probe(runs, "c")) +
                               entry("d", "* * * * * " + probe(runs, "d")));
    DaemonProcess d(dir, config), one(one_dir, one_config);
    ASSERT_NE(d.wait_record(running_record(config, 3)), npos);
    ASSERT_NE(one.wait_record(running_record(one_config, 3)), npos);

    const Ns first = coming_boundary();
    for (Ns boundary : {first, first + kMinute}) {
        SCOPED_TRACE(boundary == first ? "first minute" : "second minute");
        for (const char* tag : {"a", "b"}) {
            const Ns delay = delay_at(runs, tag, boundary);
            EXPECT_GE(delay, 0) << tag << " did not run";
            EXPECT_LT(delay, 50 * kMs) << tag;
        }
    }
    ASSERT_NE(one.wait_record("every launcher is busy (1); waiting to start: c, d", 0,
                              first + 10 * kSecond),
              npos);
    EXPECT_EQ(run_start(runs, "c", first), 0);
    EXPECT_EQ(count(d.log(), "starting " + mount.path()), 0u);
    // The look at the hung program holds its own child alone: a refresh
    // that brings a line says that the looks wait for it.
    append_file(config, entry("later", far_line("/bin/true")));
    d.send(SIGHUP);
    EXPECT_NE(wait_text(d.log_path(),
                        "warning: the look at program \"" + mount.path() +
                            "/prog\" (task hung) has not returned after ",
                        0, wall_ns() + 10 * kSecond),
              npos);

    for (DaemonProcess* daemon : {&d, &one}) {
        const auto [took, status] = stop(*daemon);
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, kSecond);
    }
}

// The flood starts a few seconds before the second boundary and goes on
// past it: the probe due then starts on time, and the stop is prompt.
TEST(Jobs, AFloodingJobDelaysNoOtherStart) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const Ns first = coming_boundary();
    const std::string flood = "/bin/sh -c 'sleep 57; exec /usr/bin/timeout 5 /usr/bin/yes flood'";
    write_file(config,
               "[log]\njob_output = \"log\"\n[schedule]\n" +
                   entry("flood", std::to_string(first / kMinute % 60) + " * * * * " + flood) +
                   entry("probe", "* * * * * " + probe(runs, "probe")));
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record(running_record(config, 2)), npos);

    const Ns second = first + kMinute;
    ASSERT_GE(delay_at(runs, "probe", first), 0);
    const Ns delay = delay_at(runs, "probe", second);
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, 50 * kMs);
    // Still flooding: the records go on after the probe's start.
    const std::string log = d.log();
    const size_t probe_at = log.find("starting " + std::string(JOBPROBE_BIN) + " (job probe",
                                     log.find("starting /bin/sh (job flood"));
    ASSERT_NE(probe_at, npos);
    EXPECT_NE(log.find(": info: flood[", probe_at), npos);
    const auto [took, status] = stop(d);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, kSecond);
}

// A daemon as a careless start script leaves it: descriptor 7 open without
// close-on-exec, SIGINT ignored.
class CarelessStart {
public:
    CarelessStart(const TempDir& dir, const std::string& config) : log_(dir / "corvane.log") {
        // Its lock in the test's directory; made before the fork, which
        // leaves the child only raw calls.
        std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + dir.path()};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "RUNTIME_DIRECTORY=", 18) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {CORVANE_BIN, "--config", config.c_str(), nullptr};
        pid_ = fork();
        if (pid_ != 0) return;
        setpgid(0, 0);
        signal(SIGINT, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(in, 7) < 0 || chdir(dir.path().c_str()) < 0)
            _exit(126);
        close_range(3, 6, 0);
        close_range(8, ~0U, 0);
        execve(CORVANE_BIN, const_cast<char**>(argv), envp.data());
        _exit(127);
    }
    ~CarelessStart() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (::testing::Test::HasFailure()) printf("---- corvane log ----\n%s----\n", log().c_str());
    }
    std::string log() const { return read_file(log_); }
    size_t wait_record(const std::string& msg, Ns deadline = wall_ns() + 10 * kSecond) const {
        return wait_text(log_, record(msg), 0, deadline);
    }
    // The exit status, -1 when it still ran after 10 s.
    int stop_with(int sig) {
        kill(pid_, sig);
        int status = -1;
        wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; });
        kill(-pid_, SIGKILL);
        if (waitpid(pid_, &status, 0) < 0 && errno != ECHILD) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

TEST(Jobs, EachRunStartsCleanAndEndsWithARecord) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    write_file(config, "[schedule]\n" + entry("probe", "* * * * * " + probe(runs, "probe")) +
                           entry("nope", "* * * * * " + dir.path() + "/nope") +
                           entry("fails", "* * * * * /bin/false"));
    CarelessStart d(dir, config);
    ASSERT_NE(d.wait_record(running_record(config, 3)), npos);

    const Ns boundary = coming_boundary();
    ASSERT_GE(delay_at(runs, "probe", boundary), 0);
    const std::vector<JobRun> got = read_runs(runs, boundary);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fds, "0,1,2");
    EXPECT_EQ(got[0].sigign, "0000000000000000");
    EXPECT_EQ(got[0].sigblk, "0000000000000000");

    const Ns deadline = boundary + 10 * kSecond;
    EXPECT_NE(d.wait_record("cannot exec " + dir.path() +
                                "/nope for job nope: No such file or "
                                "directory",
                            deadline),
              npos);
    for (const char* end : {"finished probe (pid ", "finished fails (pid "})
        EXPECT_NE(wait_text(dir / "corvane.log", end, 0, deadline), npos) << end;
    const std::string log = d.log();
    EXPECT_NE(log.find(": debug: starting " + std::string(JOBPROBE_BIN) + " (job probe, pid "),
              npos);
    EXPECT_NE(log.find("): exit status 1 after "), npos);
    EXPECT_EQ(count(log, "(job nope"), 0u);
    // The inherited SIG_IGN does not keep SIGINT from stopping it.
    EXPECT_EQ(d.stop_with(SIGINT), 0);
}

// The lock is keyed by the file, not its name; the first daemon is named;
// stray user signals do not end the daemon; the lock goes with the daemon.
TEST(Jobs, ASecondDaemonOnTheSameFileIsRefused) {
    TempDir dir, second_dir, third_dir;
    const std::string config = dir / "corvane.toml", link = second_dir / "link.toml";
    write_file(config, "[schedule]\n");
    ASSERT_EQ(symlink(config.c_str(), link.c_str()), 0);
    DaemonProcess first(dir, config);
    ASSERT_NE(first.wait_record(running_record(config, 0)), npos);

    // Daemons of one machine share their runtime directory, where the lock is.
    Launch shared;
    shared.env = {"RUNTIME_DIRECTORY=" + dir.path()};
    DaemonProcess second(second_dir, link, shared);
    EXPECT_EQ(second.wait_exit(), 73);
    EXPECT_NE(second.log().find("another corvane runs on configuration " + link + " (pid " +
                                std::to_string(first.pid()) + ", lock "),
              npos);
    EXPECT_EQ(count(second.log(), "running corvane"), 0u);

    first.send(SIGUSR1);
    first.send(SIGUSR2);
    first.send(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);

    DaemonProcess third(third_dir, link, shared);
    EXPECT_NE(third.wait_record(running_record(link, 0)), npos);
    third.send(SIGTERM);
    EXPECT_EQ(third.wait_exit(), 0);
}

}  // namespace
