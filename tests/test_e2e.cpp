// End-to-end tests: the real corvane binary on a configuration in a
// temporary directory, watched through its log (its stderr) and through
// what its jobs record.
//
// Many scenarios wait for a minute boundary. Each test starts its daemon at
// once, makes its edits right after, and then waits for the first boundary
// that follows them, so that tests run side by side (ctest -j) share one or
// two boundaries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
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
Ns next_minute(Ns t) { return minute_of(t) + kMinute; }

void sleep_until(Ns t) {
    for (Ns left; (left = t - wall_ns()) > 0;)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, 100 * kMs)));
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A refresh is over a moment after its last record; a SIGHUP that comes
// before that is taken as part of it and dropped.
void let_refresh_finish() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The boundary after the test's set-up. Launches of an earlier boundary
// that fell into the set-up have all been logged once this returns.
Ns boundary_after_setup() {
    const Ns now = wall_ns();
    if (now - minute_of(now) < 2 * kSecond) sleep_until(minute_of(now) + 2 * kSecond);
    return next_minute(now);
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

// Replaces the file whole, with the given mode (the daemon refuses a
// configuration that others can write).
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

// A log record whose message is exactly msg: the record ends with it.
std::string record(const std::string& msg) { return msg + "\n"; }

// Each record once in text, in this order.
void expect_records(const std::string& text, std::initializer_list<std::string> msgs) {
    size_t at = 0;
    for (const std::string& msg : msgs) {
        EXPECT_EQ(count(text, record(msg)), 1u) << "record: " << msg;
        const size_t found = text.find(record(msg), at);
        EXPECT_NE(found, npos) << "out of order: " << msg;
        if (found != npos) at = found;
    }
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
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-e2e-XXXXXX";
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

// A child process in dir, stdin from /dev/null, stdout and stderr appended
// to files. It starts with every signal at its default action and none
// blocked, so that nothing inherited from the test runner can make a job
// look clean or dirty. Killed if still running at the end.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::string& dir) {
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
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
            chdir(dir.c_str()) < 0)
            _exit(126);
        // Whatever the runner left open is not the daemon's to pass on.
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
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
            int status;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (wall_ns() > deadline) return -1;
            pause_briefly();
        }
    }

private:
    pid_t pid_ = -1;
};

// The daemon on the configuration file, its log in dir/corvane.log.
class Daemon {
public:
    Daemon(const TempDir& dir, const std::string& config)
        : log_path_(dir / "corvane.log"),
          proc_({CORVANE_BIN, "--config", config}, dir / "stdout.log", log_path_, dir.path()) {}
    ~Daemon() {
        if (::testing::Test::HasFailure()) printf("---- corvane log ----\n%s----\n", log().c_str());
    }

    std::string log() const { return read_file(log_path_); }
    size_t mark() const { return log().size(); }
    // The end of the first appearance of msg's record at or after from, or
    // npos at the deadline.
    size_t wait_record(const std::string& msg, size_t from = 0, Ns deadline = wall_ns() + 10 * kSecond) const {
        return wait_text(log_path_, record(msg), from, deadline);
    }
    pid_t pid() const { return proc_.pid(); }
    void send(int sig) const { proc_.send(sig); }
    int wait_exit() { return proc_.wait_exit(); }

private:
    std::string log_path_;
    Process proc_;
};

// The test watcher on a free loopback port, its events in dir/watcher.log.
class Watcher {
public:
    explicit Watcher(const TempDir& dir)
        : log_path_(dir / "watcher.log"),
          proc_({TESTWATCHER_BIN, "--port-file", dir / "watcher.port", "--log", log_path_},
                dir / "watcher.out", dir / "watcher.err", dir.path()) {
        const Ns deadline = wall_ns() + 10 * kSecond;
        std::string text;
        while ((text = read_file(dir / "watcher.port")).empty() && wall_ns() < deadline) pause_briefly();
        port_ = atoi(text.c_str());
        if (port_ <= 0) ADD_FAILURE() << "the test watcher gave no port";
    }
    int port() const { return port_; }
    const std::string& log_path() const { return log_path_; }

private:
    std::string log_path_;
    Process proc_;
    int port_ = 0;
};

// What one run of the job probe recorded.
struct JobRun {
    std::string tag;
    Ns start = 0;
    std::string sigign, sigblk, fds;
};

std::vector<JobRun> read_runs(const std::string& path, Ns from = 0) {
    std::vector<JobRun> runs;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        JobRun r;
        fields >> r.tag >> r.start >> r.sigign >> r.sigblk >> r.fds;
        if (r.start >= from) runs.push_back(r);
    }
    return runs;
}

std::vector<std::string> tags(const std::vector<JobRun>& runs) {
    std::vector<std::string> t;
    for (const JobRun& r : runs) t.push_back(r.tag);
    std::sort(t.begin(), t.end());
    return t;
}

// The runs that started at or after from, once there are n of them (or
// at the deadline) and one more second for any that should not be there.
std::vector<JobRun> wait_runs(const std::string& path, size_t n, Ns from, Ns deadline) {
    while (read_runs(path, from).size() < n && wall_ns() < deadline) pause_briefly();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return read_runs(path, from);
}

// The command text of a job probe run recording into runs under tag.
std::string probe(const std::string& runs, const std::string& tag) {
    return std::string(JOBPROBE_BIN) + " " + runs + " " + tag;
}

// A [schedule] entry.
std::string entry(const std::string& name, const std::string& line) {
    return name + " = \"" + line + "\"\n";
}

// Time fields that cannot fire while a test runs: half an hour away.
std::string far_fields() {
    const long minute = static_cast<long>(wall_ns() / kMinute % 60);
    return std::to_string((minute + 30) % 60) + " * * * *";
}

std::string watcher_table(int port) {
    return "[local.watcher]\nenable = true\nport = " + std::to_string(port) +
           "\n[service]\nlistenaddr = \"127.0.0.1\"\n";
}

TEST(E2E, EveryMinuteJobRunsOnceEachMinute) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string tick = "* * * * * " + probe(runs, "tick");
    write_file(config, "[schedule]\n" + entry("tick", tick));

    const Ns before = wall_ns();
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: " + tick), npos);
    // The intake lies between the two readings; the first run is at the
    // first boundary after it.
    const Ns after = wall_ns();

    const std::vector<JobRun> r = wait_runs(runs, 2, 0, next_minute(after) + kMinute + 10 * kSecond);
    ASSERT_EQ(r.size(), 2u);
    const Ns first = minute_of(r[0].start);
    EXPECT_TRUE(first == next_minute(before) || first == next_minute(after))
        << "first run " << (r[0].start - before) / kMs << " ms after start";
    EXPECT_LT(r[0].start - first, kSecond);
    EXPECT_EQ(minute_of(r[1].start), first + kMinute);
    EXPECT_LT(r[1].start - (first + kMinute), kSecond);
    EXPECT_EQ(count(d.log(), record("starting " + std::string(JOBPROBE_BIN))), 2u);

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(E2E, RefreshTakesTheEditedFile) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string far = far_fields();
    const std::string keep = "* * * * * " + probe(runs, "keep");
    const std::string inward_old = far + " " + probe(runs, "inward-old");
    const std::string inward_new = "* * * * * " + probe(runs, "inward-new");
    const std::string outward_old = "* * * * * " + probe(runs, "outward");
    const std::string outward_new = far + " " + probe(runs, "outward");
    const std::string gone = "* * * * * " + probe(runs, "gone");
    const std::string added = "* * * * * " + probe(runs, "added");
    write_file(config, "[schedule]\n" + entry("keep", keep) + entry("inward", inward_old) +
                           entry("outward", outward_old) + entry("gone", gone));
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: gone, schedule: " + gone), npos);

    const std::string edited = "[schedule]\n" + entry("keep", keep) + entry("inward", inward_new) +
                               entry("outward", outward_new) + entry("added", added);
    write_file(config, edited);
    size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("removed task: gone", from), npos);
    expect_records(d.log().substr(from), {"scheduled task: keep, schedule: " + keep,
                                          "scheduled task: inward, schedule: " + inward_new,
                                          "scheduled task: outward, schedule: " + outward_new,
                                          "scheduled task: added, schedule: " + added,
                                          "removed task: gone"});
    let_refresh_finish();

    // A broken file: the cause is logged and nothing changes.
    write_file(config, "[schedule]\nkeep = \"* * * * *\n");
    from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(wait_text(dir / "corvane.log", "configuration " + config + ": line 2", from,
                        wall_ns() + 10 * kSecond),
              npos);
    let_refresh_finish();
    EXPECT_EQ(count(d.log().substr(from), "task: "), 0u);

    // The next refresh goes through.
    write_file(config, edited);
    from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("scheduled task: added, schedule: " + added, from), npos);

    const Ns boundary = boundary_after_setup();
    const std::vector<JobRun> r = wait_runs(runs, 3, boundary, boundary + 10 * kSecond);
    EXPECT_EQ(tags(r), (std::vector<std::string>{"added", "inward-new", "keep"}));
    for (const JobRun& run : r) EXPECT_LT(run.start - boundary, kSecond) << run.tag;
    EXPECT_EQ(count(d.log().substr(from), "removed task: "), 0u);

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(E2E, IntakeRecordsCarryTheLineAndStatus) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string to_parse = "* * * * * " + probe(runs, "toparse");
    const std::string to_nocmd = "* * * * * " + probe(runs, "tonocmd");
    const std::string to_never = far_fields() + " /bin/true";
    const std::string fixed = "[schedule]\n" + entry("badline", "61 * * * * /bin/true") +
                              entry("nocommand", "* * * * *") +
                              entry("never", "0 0 30 2 * /bin/true") + "notstring = 42\n";
    write_file(config, fixed + entry("toparse", to_parse) + entry("tonocmd", to_nocmd) +
                           entry("tonever", to_never));
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tonever, schedule: " + to_never), npos);
    expect_records(d.log(), {"cannot schedule task: badline, schedule: 61 * * * * /bin/true rc: 4",
                             "cannot schedule task: nocommand, schedule: * * * * * rc: 4",
                             "cannot schedule task: never, schedule: 0 0 30 2 * /bin/true rc: 2",
                             "cannot reschedule task: notstring, schedule: (none), rc: 2",
                             "scheduled task: toparse, schedule: " + to_parse,
                             "scheduled task: tonocmd, schedule: " + to_nocmd,
                             "scheduled task: tonever, schedule: " + to_never});

    // The refused entries are tried again as new names; the three tasks
    // refuse their new lines.
    const std::string bad_parse = "61 * * * * " + probe(runs, "toparse-new");
    write_file(config, fixed + entry("toparse", bad_parse) + entry("tonocmd", "* * * * *") +
                           entry("tonever", "0 0 30 2 * /bin/true"));
    const size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("cannot reschedule task: tonever, schedule: 0 0 30 2 * /bin/true, rc: 2", from),
              npos);
    expect_records(d.log().substr(from),
                   {"cannot schedule task: badline, schedule: 61 * * * * /bin/true rc: 4",
                    "cannot schedule task: nocommand, schedule: * * * * * rc: 4",
                    "cannot schedule task: never, schedule: 0 0 30 2 * /bin/true rc: 2",
                    "cannot reschedule task: notstring, schedule: (none), rc: 2",
                    "cannot reschedule task: toparse, schedule: " + bad_parse + ", rc: 1",
                    "cannot reschedule task: tonocmd, schedule: * * * * *, rc: 4",
                    "cannot reschedule task: tonever, schedule: 0 0 30 2 * /bin/true, rc: 2"});

    // The tasks whose new line failed to parse or had no command keep the
    // old schedule and command.
    const Ns boundary = boundary_after_setup();
    const std::vector<JobRun> r = wait_runs(runs, 2, boundary, boundary + 10 * kSecond);
    EXPECT_EQ(tags(r), (std::vector<std::string>{"tonocmd", "toparse"}));
    EXPECT_EQ(count(d.log(), "removed task: "), 0u);

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(E2E, CommandThatCannotBeExecutedIsLoggedAndTheDaemonGoesOn) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string missing = dir / "no-such-program";
    // "true" names no file in the daemon's working directory, and no search
    // path is tried.
    write_file(config, "[schedule]\n" + entry("missing", "* * * * * " + missing + " --flag") +
                           entry("bare", "* * * * * true") +
                           entry("after", "* * * * * " + probe(runs, "after")));
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: after, schedule: * * * * * " + probe(runs, "after")), npos);

    const Ns boundary = boundary_after_setup();
    const size_t from = d.mark();
    ASSERT_NE(d.wait_record("cannot exec " + missing, from, boundary + 10 * kSecond), npos);
    ASSERT_NE(d.wait_record("cannot exec true", from, boundary + 10 * kSecond), npos);
    EXPECT_EQ(tags(wait_runs(runs, 1, boundary, boundary + 10 * kSecond)),
              std::vector<std::string>{"after"});
    const std::string log = d.log().substr(from);
    expect_records(log, {"starting " + missing, "cannot exec " + missing});
    expect_records(log, {"starting true", "cannot exec true"});

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(count(d.log(), record("shutting down")), 1u);
}

// With the watcher enabled, so that its connection is among the daemon's
// descriptors that a job must not get.
TEST(E2E, JobStartsWithCleanSignalsAndOnlyStandardDescriptors) {
    TempDir dir;
    Watcher w(dir);
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string line = "* * * * * " + probe(runs, "probe");
    write_file(config, watcher_table(w.port()) + "[schedule]\n" + entry("probe", line));
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: probe, schedule: " + line), npos);

    const Ns boundary = boundary_after_setup();
    const std::vector<JobRun> r = wait_runs(runs, 1, boundary, boundary + 10 * kSecond);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sigign, "0000000000000000");
    EXPECT_EQ(r[0].sigblk, "0000000000000000");
    EXPECT_EQ(r[0].fds, "0,1,2");

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(E2E, StopLogsShuttingDownAndExitsZeroOnce) {
    TempDir dir;
    const std::string config = dir / "corvane.toml";
    const std::string line = far_fields() + " /bin/true";
    write_file(config, "[schedule]\n" + entry("a", line));
    Daemon d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: a, schedule: " + line), npos);

    d.send(SIGTERM);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    const std::string log = d.log();
    EXPECT_EQ(count(log, record("shutting down")), 1u);
    EXPECT_GT(log.find(record("shutting down")), log.find(record("scheduled task: a, schedule: " + line)));
}

// Records above log.level are not written: each record has its severity.
TEST(E2E, RecordsCarryTheirSeverity) {
    struct Case {
        int level;
        std::vector<std::string> shown, hidden;
    };
    const std::string good = far_fields() + " /bin/true";
    const std::string bad = "cannot schedule task: bad, schedule: 61 * * * * /bin/true rc: 4";
    const Case cases[] = {
        {3, {bad}, {"starting up", "scheduled task: good, schedule: " + good, "shutting down"}},
        {5, {"starting up", bad, "shutting down"}, {"scheduled task: good, schedule: " + good}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("log.level " + std::to_string(c.level));
        TempDir dir;
        const std::string config = dir / "corvane.toml";
        write_file(config, "[log]\nlevel = " + std::to_string(c.level) + "\n[schedule]\n" +
                               entry("bad", "61 * * * * /bin/true") + entry("good", good));
        Daemon d(dir, config);
        ASSERT_NE(d.wait_record(bad), npos);
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        const std::string log = d.log();
        for (const std::string& msg : c.shown) EXPECT_EQ(count(log, record(msg)), 1u) << msg;
        for (const std::string& msg : c.hidden) EXPECT_EQ(count(log, record(msg)), 0u) << msg;
    }
}

TEST(E2E, WatcherSeesRegistrationAndGoodbye) {
    TempDir dir;
    Watcher w(dir);
    const std::string config = dir / "corvane.toml";
    const std::string line = far_fields() + " /bin/true";
    write_file(config, watcher_table(w.port()) + "[schedule]\n" + entry("a", line));
    Daemon d(dir, config);
    const std::string registered = "REGISTER corvane " + std::to_string(d.pid()) + "\n";
    ASSERT_NE(wait_text(w.log_path(), registered, 0, wall_ns() + 10 * kSecond), npos);
    ASSERT_NE(d.wait_record("scheduled task: a, schedule: " + line), npos);
    EXPECT_EQ(read_file(w.log_path()), registered);

    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    ASSERT_NE(wait_text(w.log_path(), "CLOSED corvane\n", 0, wall_ns() + 10 * kSecond), npos);
    EXPECT_EQ(read_file(w.log_path()), registered + "BYE corvane\nCLOSED corvane\n");
}

TEST(E2E, UnreachableWatcherEndsTheDaemonWith75) {
    TempDir dir;
    // Bound but not listening: the port is ours and every connect is refused.
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    const std::string config = dir / "corvane.toml";
    write_file(config, watcher_table(port) + "[schedule]\n" + entry("a", far_fields() + " /bin/true"));
    Daemon d(dir, config);
    EXPECT_EQ(d.wait_exit(), 75);
    close(sock);

    // One record that names the address and the port; no intake.
    const std::string log = d.log();
    std::istringstream lines(log);
    size_t naming = 0;
    for (std::string l; std::getline(lines, l);)
        if (l.find("127.0.0.1") != npos && l.find(std::to_string(port)) != npos) ++naming;
    EXPECT_EQ(naming, 1u);
    EXPECT_EQ(count(log, "task: "), 0u);
}

TEST(E2E, MissingConfigurationEndsTheDaemonWith1) {
    TempDir dir;
    const std::string config = dir / "absent.toml";
    Daemon d(dir, config);
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string log = d.log();
    EXPECT_EQ(count(log, "ERROR: Could not initialize config system\n"), 1u);
    EXPECT_NE(log.find(config), npos) << "the cause names the file";
}

}  // namespace
