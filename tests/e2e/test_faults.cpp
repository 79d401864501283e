// Faults around the real corvane binary: a failing fork, a job that never
// ends, a log that cannot be written, a watcher that dies, a configuration
// file replaced by one that cannot be read. Each test starts its daemon at
// once and then waits for minute boundaries, so that the tests, run side by
// side (ctest -j), share one or two of them.
#include "daemon_harness.h"
#include "support/fuse_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

using Tags = std::vector<std::string>;

// The first boundary at least a second away: what was set up before the
// call is in force at it, also for a daemon whose log cannot be read.
Ns next_boundary() { return boundary_after(kSecond); }

// The sorted tags of the runs in the minute from boundary on, once there
// are n of them (or 10 s after the boundary).
Tags runs_at(const std::string& path, Ns boundary, size_t n) {
    sleep_until(boundary);
    Tags t;
    wait_until(
        [&] {
            t.clear();
            for (const JobRun& r : read_runs(path, boundary))
                if (r.start < boundary + kMinute) t.push_back(r.tag);
            return t.size() >= n;
        },
        boundary + 10 * kSecond - wall_ns());
    std::sort(t.begin(), t.end());
    return t;
}

// A user id that no process has, so that RLIMIT_NPROC counts only the
// daemon's threads and children; 0 when none is found.
uid_t unused_uid() {
    for (uid_t uid = 61000; uid < 61100; ++uid) {
        bool used = false;
        DIR* d = opendir("/proc");
        if (d == nullptr) return 0;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string status = read_file(std::string("/proc/") + e->d_name + "/status");
            const size_t at = status.find("\nUid:");
            if (at != npos && std::stoul(status.substr(at + 5)) == uid) used = true;
        }
        closedir(d);
        if (!used) return uid;
    }
    return 0;
}

// Whether this process may take the user id (a user namespace may not map it).
bool can_become(uid_t uid) {
    const pid_t pid = fork();
    if (pid == 0) _exit(setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The daemon runs as a user of its own (root is not held by RLIMIT_NPROC)
// under an RLIMIT_NPROC that its threads and one more process of the user
// fill, which the test holds through the first boundary, so that fork
// fails there, and lets go of before the second.
TEST(Faults, FailedForkLosesOnlyThatRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
    const uid_t uid = unused_uid();
    ASSERT_NE(uid, 0u) << "no free user id";
    if (!can_become(uid)) GTEST_SKIP() << "cannot take user id " << uid;
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), uid, uid), 0);
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string tick = "* * * * * " + probe(runs, "tick");
    write_file(config, "[launch]\nthreads = 1\n[schedule]\n" + entry("tick", tick));
    // The daemon reads only a file of its own user's or root's.
    ASSERT_EQ(chown(config.c_str(), uid, uid), 0);
    Launch as_user;
    as_user.as_user = true;
    as_user.uid = uid;
    Launch holding = as_user;
    holding.dir = dir.path();
    holding.out = holding.err = "/dev/null";
    Process holder({"/bin/sleep", "1000"}, holding);
    // The holder, and the daemon with its control, log, state and launcher
    // threads.
    as_user.nproc = 6;
    DaemonProcess d(dir, config, as_user);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: " + tick), npos);

    const Ns first = next_boundary();
    const size_t from = d.mark();
    ASSERT_NE(wait_text(d.log_path(), "cannot fork for " + std::string(JOBPROBE_BIN) + ": ", from,
                        first + 10 * kSecond),
              npos);
    EXPECT_EQ(read_runs(runs, first).size(), 0u);
    // A run that never began is never said to have started.
    EXPECT_EQ(count(d.log().substr(from), "starting " + std::string(JOBPROBE_BIN)), 0u);

    holder.send(SIGKILL);
    EXPECT_EQ(holder.wait_exit(), 128 + SIGKILL);
    const size_t second = d.mark();
    EXPECT_EQ(runs_at(runs, first + kMinute, 1), Tags{"tick"});
    EXPECT_EQ(tags_after_stop(d, runs, second, first + kMinute), Tags{"tick"});
}

TEST(Faults, EndlessJobDelaysNoOtherJob) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    write_file(config, "[schedule]\n" + entry("endless", "* * * * * /bin/sleep 100000") +
                           entry("tick", "* * * * * " + probe(runs, "tick")));
    // No boundary before the first one watched: it would start one more.
    clear_of_boundary(3 * kSecond);
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: * * * * * " + probe(runs, "tick")),
              npos);

    // At the second boundary the first endless run is still going and a
    // second one starts beside it.
    const Ns first = next_boundary();
    for (const Ns boundary : {first, first + kMinute}) {
        SCOPED_TRACE(boundary == first ? "first boundary" : "second boundary");
        EXPECT_EQ(runs_at(runs, boundary, 1), Tags{"tick"});
        const std::vector<JobRun> r = read_runs(runs, boundary);
        ASSERT_FALSE(r.empty());
        EXPECT_LT(r[0].start - boundary, kSecond);
    }
    EXPECT_TRUE(wait_until([&] { return d.jobs_running("sleep") == 2; }))
        << d.jobs_running("sleep") << " endless runs";
    EXPECT_EQ(launches_of(d.log(), "/bin/sleep"), 2u);
    // Once a minute each, and nothing more came of either boundary.
    EXPECT_EQ(tags_after_stop(d, runs, 0, first), Tags{"tick"});
    EXPECT_EQ(read_runs(runs).size(), 2u);
    EXPECT_EQ(launches_of(d.log(), "/bin/sleep"), 2u);
}

// stderr is the daemon's log: every record it writes fails. It keeps
// running jobs, takes a refresh and stops with 0.
enum class DeadLog { full_disk, closed_pipe };

class LogFailure : public ::testing::TestWithParam<DeadLog> {};

TEST_P(LogFailure, DaemonGoesOn) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string tick = entry("tick", "* * * * * " + probe(runs, "tick"));
    write_file(config, "[schedule]\n" + tick);
    Launch how;
    int pipe_fds[2] = {-1, -1};
    if (GetParam() == DeadLog::full_disk) {
        how.err = "/dev/full";
    } else {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        close(pipe_fds[0]);  // no reader: every write gets EPIPE
        how.err_fd = pipe_fds[1];
    }
    DaemonProcess d(dir, config, how);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    // Nothing to read: the loop at rest shows that the start is over.
    ASSERT_TRUE(d.wait_idle());
    write_file(config, "[schedule]\n" + tick + entry("tock", "* * * * * " + probe(runs, "tock")));
    // Its log cannot be read: the refresh of two entries takes milliseconds
    // on the reader's thread, and the boundary is a second away at least.
    ASSERT_TRUE(d.send(SIGHUP));

    const Ns boundary = next_boundary();
    EXPECT_EQ(runs_at(runs, boundary, 2), (Tags{"tick", "tock"}));
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFailure,
                         ::testing::Values(DeadLog::full_disk, DeadLog::closed_pipe),
                         [](const ::testing::TestParamInfo<DeadLog>& p) {
                             return p.param == DeadLog::full_disk ? "StderrOnDevFull"
                                                                  : "StderrPipeWithoutReader";
                         });

// After registering, the watcher resets the connection, or is killed.
enum class WatcherEnd { reset, killed };

class WatcherDeath : public ::testing::TestWithParam<WatcherEnd> {};

TEST_P(WatcherDeath, DaemonGoesOn) {
    TempDir dir;
    Watcher w(dir, GetParam() == WatcherEnd::reset);
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string head = "[local.watcher]\nenable = true\nport = " + std::to_string(w.port()) +
                             "\n[service]\nlistenaddr = \"127.0.0.1\"\n[schedule]\n" +
                             entry("tick", "* * * * * " + probe(runs, "tick"));
    write_file(config, head);
    DaemonProcess d(dir, config);
    const std::string registered = "REGISTER corvane " + std::to_string(d.pid()) + "\n";
    ASSERT_NE(wait_text(w.log_path(), registered, 0, wall_ns() + 10 * kSecond), npos);
    if (GetParam() == WatcherEnd::reset) {
        ASSERT_NE(wait_text(w.log_path(), "RESET corvane\n", 0, wall_ns() + 10 * kSecond), npos);
    } else {
        EXPECT_EQ(w.kill_now(), 128 + SIGKILL);
    }

    // Refreshes and runs go on without the watcher.
    write_file(config, head + entry("tock", "* * * * * " + probe(runs, "tock")));
    const size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(
        d.wait_record("scheduled task: tock, schedule: * * * * * " + probe(runs, "tock"), from),
        npos);
    const Ns boundary = next_boundary();
    const size_t before = d.mark();
    EXPECT_EQ(runs_at(runs, boundary, 2), (Tags{"tick", "tock"}));
    EXPECT_EQ(tags_after_stop(d, runs, before, boundary), (Tags{"tick", "tock"}));
    EXPECT_EQ(count(d.log(), record("shutting down")), 1u);
    // A reset connection cannot take the goodbye; that costs a warning.
    if (GetParam() == WatcherEnd::reset) {
        EXPECT_NE(d.log().find("did not get the goodbye"), npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WatcherDeath,
                         ::testing::Values(WatcherEnd::reset, WatcherEnd::killed),
                         [](const ::testing::TestParamInfo<WatcherEnd>& p) {
                             return p.param == WatcherEnd::reset ? "ConnectionReset" : "Killed";
                         });

// One refresh after another finds the file replaced by one it must refuse;
// each keeps every task (a file that was taken would remove two of them),
// and a good file is taken again afterwards.
TEST(Faults, RefusedFileAtRefreshKeepsEveryTask) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string one = entry("one", "* * * * * " + probe(runs, "one"));
    const std::string good = "[schedule]\n" + one +
                             entry("two", "* * * * * " + probe(runs, "two")) +
                             entry("three", "0-59 * * * * " + probe(runs, "three"));
    const std::string fewer = "[schedule]\n" + one;
    write_file(config, good);
    DaemonProcess d(dir, config);
    ASSERT_NE(
        d.wait_record("scheduled task: three, schedule: 0-59 * * * * " + probe(runs, "three")),
        npos);

    // Each replaces whatever stands at the path.
    enum Who { anyone, root, not_root };  // whom the case can be made for
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& text);
        std::string cause;  // in the record of the refusal
        Who who;
    };
    const Case cases[] = {
        {"a directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); },
         "not a regular file: refused", anyone},
        {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
         "not a regular file: refused", anyone},
        {"no file", [](const std::string&, const std::string&) {},
         "cannot open: No such file or directory", anyone},
        {"writable by others",
         [](const std::string& p, const std::string& t) { write_file(p, t, 0666); },
         "writable by group or others (mode 666): refused", anyone},
        {"owned by another user",
         [](const std::string& p, const std::string& t) {
             write_file(p, t);
             if (chown(p.c_str(), 4242, 4242) < 0) ADD_FAILURE() << "chown: " << strerror(errno);
         },
         "owned by uid 4242, not by root or uid 0: refused", root},
        {"unreadable", [](const std::string& p, const std::string& t) { write_file(p, t, 0); },
         "cannot open: Permission denied", not_root},
        {"not TOML",
         [](const std::string& p, const std::string&) {
             write_file(p, "[schedule]\none = \"* * * * *\n");
         },
         "line 2", anyone},
    };
    const bool as_root = geteuid() == 0;
    for (const Case& c : cases) {
        if ((c.who == root && !as_root) || (c.who == not_root && as_root)) continue;
        SCOPED_TRACE(c.what);
        std::filesystem::remove(config);
        c.make(config, fewer);
        const size_t from = d.mark();
        d.send(SIGHUP);
        ASSERT_NE(d.wait_record("configuration " + config +
                                    ": not refreshed, the previous one stays in force",
                                from),
                  npos);
        ASSERT_TRUE(d.wait_idle());
        const std::string log = d.log().substr(from);
        EXPECT_NE(log.find("configuration " + config + ": " + c.cause), npos) << log;
        EXPECT_EQ(count(log, "task: "), 0u) << log;
    }

    const Ns boundary = next_boundary();
    const size_t before = d.mark();
    EXPECT_EQ(runs_at(runs, boundary, 3), (Tags{"one", "three", "two"}));

    write_file(config, fewer);
    const size_t from = d.mark();
    d.send(SIGHUP);
    EXPECT_NE(d.wait_record("removed task: two", from), npos);
    EXPECT_NE(d.wait_record("removed task: three", from), npos);
    EXPECT_EQ(tags_after_stop(d, runs, before, boundary), (Tags{"one", "three", "two"}));
}

// A listening socket that never accepts: on a path with its backlog full,
// as a hung daemon of another configuration holds the default control
// path; or on a loopback port, a watcher that takes the registration and
// never answers.
struct DeafListener {
    std::vector<int> fds;
    ~DeafListener() {
        for (int fd : fds)
            close(fd);
    }
    void at_path(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fds.push_back(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 0) != 0)
            fail_setup("a listener at " + path);
        for (int i = 0; i < 64; ++i) {
            const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fds.push_back(c);
            if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        }
        fail_setup("the backlog never filled");
    }
    int on_loopback() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fds.push_back(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fail_setup("a loopback listener");
        return ntohs(addr.sin_port);
    }
};

// A start held by what it waits for still stops at once: the control
// socket's probe gives up on a deaf listener and the jobs run without the
// socket; a stop while the watcher says nothing ends the daemon at once.
TEST(Faults, AStuckStartStillStops) {
    TempDir dir;
    const std::string config = dir / "corvane.toml", sock = dir / "control";
    DeafListener deaf;
    deaf.at_path(sock);
    const std::string tick = entry("tick", far_line("/bin/true"));
    write_config(config, "[control]\nsocket = \"" + sock + "\"\n[schedule]\n" + tick);
    {
        DaemonProcess d(dir, config);
        EXPECT_NE(d.wait_record("control socket " + sock +
                                " not open: corvanectl cannot reach this daemon"),
                  npos);
        EXPECT_NE(wait_text(d.log_path(), "notice: running corvane ", 0, wall_ns() + 10 * kSecond),
                  npos);
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(3 * kSecond), 0) << "the stop was not taken";
    }
    unlink((dir / "corvane.log").c_str());

    const int port = deaf.on_loopback();
    write_config(config, watcher_table(port) + "[schedule]\n" + tick);
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("starting up"), npos);
    // Its registration waits in the listener's queue, unanswered.
    ASSERT_TRUE(wait_until([&] {
        pollfd p = {deaf.fds.back(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(3 * kSecond), 0) << "the watcher's silence held the stop";
}

// A configuration that never holds still (modified again at every look)
// is refused at the start once its bound is past, as at a refresh: the
// daemon exits 1 with the reason instead of reading it again for ever.
TEST(Faults, AFileThatNeverHoldsStillIsRefusedAtTheStart) {
    TempDir dir;
    const std::string source = dir / "source.toml";
    write_file(source, "[schedule]\n" + entry("ok", "0 2 * * * /bin/true"));
    FuseMount mount(dir, CHANGINGFS_BIN, {source});
    if (!mount.ready())
        GTEST_SKIP() << "cannot mount a FUSE file system here (no /dev/fuse, or mounting is "
                        "refused): "
                     << mount.error();
    const std::string config = mount.path() + "/corvane.toml";
    DaemonProcess d(dir, config);
    EXPECT_EQ(d.wait_exit(), 1) << d.log();
    EXPECT_NE(
        d.log().find("configuration " + config + ": still being written after 3 seconds: refused"),
        npos)
        << d.log();
}

}  // namespace
