// Faults around the real corvane binary: a failing fork, a job that never
// ends, a log that cannot be written, a watcher that dies, a configuration
// file replaced by one that cannot be read. Each test starts its daemon at
// once and then waits for minute boundaries, so that the tests, run side by
// side (ctest -j), share one or two of them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ns = long long;
constexpr Ns kMs = 1000000LL;
constexpr Ns kSecond = 1000 * kMs;
constexpr Ns kMinute = 60 * kSecond;
constexpr size_t npos = std::string::npos;

// The wall clock (CLOCK_REALTIME): schedules follow it and the job probe
// records it, so every time in these tests is read from it.
Ns wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

Ns minute_of(Ns t) { return t / kMinute * kMinute; }

void sleep_until(Ns t) {
    for (Ns left; (left = t - wall_ns()) > 0;)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, 100 * kMs)));
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A refresh or a start is over well within this; a SIGHUP during a
// refresh is taken as part of it and dropped.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// The first boundary at least a second away: what was set up before the
// call is in force at it, also for a daemon whose log cannot be read.
Ns next_boundary() { return minute_of(wall_ns() + kSecond) + kMinute; }

// Returns once the next boundary is at least 3 s away, so that a daemon
// started now has taken its file before it.
void clear_of_boundary() {
    const Ns now = wall_ns();
    if (minute_of(now) + kMinute - now < 3 * kSecond) sleep_until(minute_of(now) + kMinute + 100 * kMs);
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Replaces the file whole (the daemon refuses a configuration that others
// can write, so 0600 unless the test wants otherwise).
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << tmp;
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Polls the file until text appears at or after from; the end of that
// appearance, or npos when the deadline (wall clock) passed first.
size_t wait_text(const std::string& path, const std::string& text, size_t from, Ns deadline) {
    for (;;) {
        const std::string all = read_file(path);
        const size_t at = all.size() > from ? all.find(text, from) : npos;
        if (at != npos) return at + text.size();
        if (wall_ns() > deadline) return npos;
        pause_briefly();
    }
}

class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-faults-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// How a child process starts, beyond its command line.
struct Launch {
    std::string dir;        // working directory
    std::string out, err;   // stdout and stderr appended to these files...
    int err_fd = -1;        // ...or stderr this descriptor of the test's
    uid_t uid = 0;          // run as this user (and group) when as_user
    bool as_user = false;
    rlim_t nproc = RLIM_INFINITY;  // the soft RLIMIT_NPROC, when not infinite
};

// A child process in a process group of its own, stdin from /dev/null. It
// starts with every signal at its default action and none blocked, so that
// nothing inherited from the test runner changes what it does. When it has
// ended, whatever is left of its group (the daemon's jobs) is killed before
// it is reaped: until then its group id cannot name anyone else's group.
class Process {
public:
    Process(const std::vector<std::string>& args, const Launch& how) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0) {
            if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
            return;
        }
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(how.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int e = how.err_fd >= 0 ? how.err_fd
                                      : open(how.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
            chdir(how.dir.c_str()) < 0)
            _exit(126);
        if (how.nproc != RLIM_INFINITY) {
            // The soft limit only: a container's root may not raise the hard one.
            rlimit nproc;
            if (getrlimit(RLIMIT_NPROC, &nproc) < 0) _exit(126);
            nproc.rlim_cur = how.nproc;
            if (setrlimit(RLIMIT_NPROC, &nproc) < 0) _exit(126);
        }
        if (how.as_user && (setgroups(0, nullptr) < 0 || setgid(how.uid) < 0 || setuid(how.uid) < 0))
            _exit(126);
        // Whatever the runner left open is not the daemon's to pass on.
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Never kill(-1): that would signal every process of the user.
    void send(int sig) const {
        ASSERT_GT(pid_, 0);
        ASSERT_EQ(kill(pid_, sig), 0);
    }

    // The exit status; 128 + N when signal N ended it; -1 when it still
    // ran at the deadline.
    int wait_exit(Ns timeout = 10 * kSecond) {
        if (pid_ <= 0) return -1;
        const Ns deadline = wall_ns() + timeout;
        for (;;) {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                kill(-pid_, SIGKILL);
                int status;
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (wall_ns() > deadline) return -1;
            pause_briefly();
        }
    }

    // The processes of its group (itself included) whose command is comm.
    int group_members(const std::string& comm) const {
        int n = 0;
        DIR* d = opendir("/proc");
        if (d == nullptr) return -1;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
            // "PID (COMM) STATE PPID PGRP ...", COMM possibly with blanks.
            const size_t left = stat.find('('), right = stat.rfind(')');
            if (left == npos || right == npos) continue;
            std::istringstream rest(stat.substr(right + 2));
            std::string state;
            long ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == pid_ && stat.substr(left + 1, right - left - 1) == comm) ++n;
        }
        closedir(d);
        return n;
    }

private:
    pid_t pid_ = -1;
};

std::string record(const std::string& msg) { return msg + "\n"; }

// The daemon on the configuration file, its log in dir/corvane.log unless
// the launch sends stderr elsewhere.
class Daemon {
public:
    Daemon(const TempDir& dir, const std::string& config, Launch how = {})
        : log_path_(dir / "corvane.log"), proc_({CORVANE_BIN, "--config", config}, fill(dir, how)) {}
    ~Daemon() {
        if (::testing::Test::HasFailure()) printf("---- corvane log ----\n%s----\n", log().c_str());
    }

    std::string log() const { return read_file(log_path_); }
    size_t mark() const { return log().size(); }
    size_t wait_record(const std::string& msg, size_t from = 0, Ns deadline = wall_ns() + 10 * kSecond) const {
        return wait_text(log_path_, record(msg), from, deadline);
    }
    pid_t pid() const { return proc_.pid(); }
    void send(int sig) const { proc_.send(sig); }
    int wait_exit() { return proc_.wait_exit(); }
    int jobs_running(const std::string& comm) const { return proc_.group_members(comm); }

private:
    Launch fill(const TempDir& dir, Launch how) const {
        how.dir = dir.path();
        how.out = dir / "stdout.log";
        if (how.err.empty()) how.err = log_path_;
        return how;
    }

    std::string log_path_;
    Process proc_;
};

// What one run of the job probe recorded.
struct JobRun {
    std::string tag;
    Ns start = 0;
};

std::vector<JobRun> read_runs(const std::string& path, Ns from = 0) {
    std::vector<JobRun> runs;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        JobRun r;
        fields >> r.tag >> r.start;
        if (r.start >= from) runs.push_back(r);
    }
    return runs;
}

// The sorted tags of the runs that started in the minute from boundary on,
// once there are n of them (or 10 s after the boundary), after one more
// second for any that should not be there.
std::vector<std::string> runs_at(const std::string& path, Ns boundary, size_t n) {
    const Ns deadline = boundary + 10 * kSecond;
    auto in_minute = [&] {
        std::vector<std::string> t;
        for (const JobRun& r : read_runs(path, boundary))
            if (r.start < boundary + kMinute) t.push_back(r.tag);
        std::sort(t.begin(), t.end());
        return t;
    };
    sleep_until(boundary);
    while (in_minute().size() < n && wall_ns() < deadline) pause_briefly();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return in_minute();
}

using Tags = std::vector<std::string>;

// The command text of a job probe run recording into runs under tag.
std::string probe(const std::string& runs, const std::string& tag) {
    return std::string(JOBPROBE_BIN) + " " + runs + " " + tag;
}

std::string entry(const std::string& name, const std::string& line) {
    return name + " = \"" + line + "\"\n";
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
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon runs as a user of its own (root is not held by RLIMIT_NPROC)
// under RLIMIT_NPROC 3: its two threads and one more process of the user,
// which the test holds through the first boundary, so that fork fails
// there, and lets go of before the second.
TEST(Faults, FailedForkLosesOnlyThatRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
    const uid_t uid = unused_uid();
    ASSERT_NE(uid, 0u) << "no free user id";
    if (!can_become(uid)) GTEST_SKIP() << "cannot take user id " << uid;
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), uid, uid), 0);
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string tick = "* * * * * " + probe(runs, "tick");
    write_file(config, "[schedule]\n" + entry("tick", tick));
    // The daemon reads only a file of its own user's or root's.
    ASSERT_EQ(chown(config.c_str(), uid, uid), 0);
    Launch as_user;
    as_user.as_user = true;
    as_user.uid = uid;
    Launch holding = as_user;
    holding.dir = dir.path();
    holding.out = holding.err = "/dev/null";
    Process holder({"/bin/sleep", "1000"}, holding);
    as_user.nproc = 3;
    Daemon d(dir, config, as_user);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: " + tick), npos);

    const Ns first = next_boundary();
    const size_t from = d.mark();
    EXPECT_EQ(runs_at(runs, first, 0), Tags{});
    const std::string log = d.log().substr(from);
    const size_t started = log.find(record("starting " + std::string(JOBPROBE_BIN)));
    EXPECT_NE(started, npos);
    EXPECT_NE(log.find("cannot fork for " + std::string(JOBPROBE_BIN) + ": ", started), npos);

    holder.send(SIGKILL);
    EXPECT_EQ(holder.wait_exit(), 128 + SIGKILL);
    EXPECT_EQ(runs_at(runs, first + kMinute, 1), Tags{"tick"});

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Faults, EndlessJobDelaysNoOtherJob) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    write_file(config, "[schedule]\n" + entry("endless", "* * * * * /bin/sleep 100000") +
                           entry("tick", "* * * * * " + probe(runs, "tick")));
    // No boundary before the first one watched: it would start one more.
    clear_of_boundary();
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: * * * * * " + probe(runs, "tick")), npos);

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
    EXPECT_EQ(d.jobs_running("sleep"), 2);
    EXPECT_EQ(count(d.log(), record("starting /bin/sleep")), 2u);

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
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
    Daemon d(dir, config, how);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    settle();
    write_file(config, "[schedule]\n" + tick + entry("tock", "* * * * * " + probe(runs, "tock")));
    d.send(SIGHUP);
    settle();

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

// The test watcher on a free loopback port, its events in dir/watcher.log.
class Watcher {
public:
    Watcher(const TempDir& dir, bool reset)
        : log_path_(dir / "watcher.log"),
          proc_(args(dir, reset), {dir.path(), dir / "watcher.out", dir / "watcher.err"}) {
        const Ns deadline = wall_ns() + 10 * kSecond;
        std::string text;
        while ((text = read_file(dir / "watcher.port")).empty() && wall_ns() < deadline) pause_briefly();
        port_ = atoi(text.c_str());
        if (port_ <= 0) ADD_FAILURE() << "the test watcher gave no port";
    }
    int port() const { return port_; }
    const std::string& log_path() const { return log_path_; }
    void kill_now() {
        proc_.send(SIGKILL);
        EXPECT_EQ(proc_.wait_exit(), 128 + SIGKILL);
    }

private:
    static std::vector<std::string> args(const TempDir& dir, bool reset) {
        std::vector<std::string> a = {TESTWATCHER_BIN, "--port-file", dir / "watcher.port", "--log",
                                      dir / "watcher.log"};
        if (reset) a.push_back("--reset");
        return a;
    }

    std::string log_path_;
    Process proc_;
    int port_ = 0;
};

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
    Daemon d(dir, config);
    const std::string registered = "REGISTER corvane " + std::to_string(d.pid()) + "\n";
    ASSERT_NE(wait_text(w.log_path(), registered, 0, wall_ns() + 10 * kSecond), npos);
    if (GetParam() == WatcherEnd::reset) {
        ASSERT_NE(wait_text(w.log_path(), "RESET corvane\n", 0, wall_ns() + 10 * kSecond), npos);
    } else {
        w.kill_now();
    }

    // Refreshes and runs go on without the watcher.
    write_file(config, head + entry("tock", "* * * * * " + probe(runs, "tock")));
    const size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("scheduled task: tock, schedule: * * * * * " + probe(runs, "tock"), from), npos);
    EXPECT_EQ(runs_at(runs, next_boundary(), 2), (Tags{"tick", "tock"}));

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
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
    const std::string good = "[schedule]\n" + one + entry("two", "* * * * * " + probe(runs, "two")) +
                             entry("three", "0-59 * * * * " + probe(runs, "three"));
    const std::string fewer = "[schedule]\n" + one;
    write_file(config, good);
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: three, schedule: 0-59 * * * * " + probe(runs, "three")), npos);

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
         [](const std::string& p, const std::string&) { write_file(p, "[schedule]\none = \"* * * * *\n"); },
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
        ASSERT_NE(d.wait_record("configuration " + config + ": not refreshed, the previous one stays in force", from),
                  npos);
        settle();
        const std::string log = d.log().substr(from);
        EXPECT_NE(log.find("configuration " + config + ": " + c.cause), npos) << log;
        EXPECT_EQ(count(log, "task: "), 0u) << log;
    }

    const Ns boundary = next_boundary();
    EXPECT_EQ(runs_at(runs, boundary, 3), (Tags{"one", "three", "two"}));

    write_file(config, fewer);
    const size_t from = d.mark();
    d.send(SIGHUP);
    EXPECT_NE(d.wait_record("removed task: two", from), npos);
    EXPECT_NE(d.wait_record("removed task: three", from), npos);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
