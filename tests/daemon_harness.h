// What the daemon's end-to-end and fault tests share: the wall clock, files
// in a temporary directory, and the daemon, the test watcher and the job
// probe as child processes. CORVANE_BIN, JOBPROBE_BIN and TESTWATCHER_BIN
// name the binaries.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Ns = long long;
inline constexpr Ns kMs = 1000000LL;
inline constexpr Ns kSecond = 1000 * kMs;
inline constexpr Ns kMinute = 60 * kSecond;
inline constexpr size_t npos = std::string::npos;

// The wall clock (CLOCK_REALTIME): schedules follow it and the job probe
// records it, so every time in these tests is read from it.
inline Ns wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

inline Ns minute_of(Ns t) { return t / kMinute * kMinute; }
inline Ns next_minute(Ns t) { return minute_of(t) + kMinute; }

inline void sleep_until(Ns t) {
    for (Ns left; (left = t - wall_ns()) > 0;)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, 100 * kMs)));
}

inline void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

inline std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Replaces the file whole (the daemon refuses a configuration that others
// can write, so 0600 unless the test wants otherwise).
inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << tmp;
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A log record whose message is exactly msg: the record ends with it.
inline std::string record(const std::string& msg) { return msg + "\n"; }

// Polls the file until text appears at or after from; the end of that
// appearance, or npos when the deadline (wall clock) passed first.
inline size_t wait_text(const std::string& path, const std::string& text, size_t from,
                        Ns deadline) {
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
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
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
    std::string dir;       // working directory
    std::string out, err;  // stdout and stderr appended to these files...
    int err_fd = -1;       // ...or stderr this descriptor of the test's
    uid_t uid = 0;         // run as this user (and group) when as_user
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
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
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
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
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
        if (how.as_user &&
            (setgroups(0, nullptr) < 0 || setgid(how.uid) < 0 || setuid(how.uid) < 0))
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

// The daemon on the configuration file, its log in dir/corvane.log unless
// the launch sends stderr elsewhere.
class Daemon {
public:
    Daemon(const TempDir& dir, const std::string& config, Launch how = {})
        : log_path_(dir / "corvane.log"),
          proc_({CORVANE_BIN, "--config", config}, fill(dir, how)) {}
    ~Daemon() {
        if (::testing::Test::HasFailure()) printf("---- corvane log ----\n%s----\n", log().c_str());
    }

    std::string log() const { return read_file(log_path_); }
    size_t mark() const { return log().size(); }
    // The end of the first appearance of msg's record at or after from, or
    // npos at the deadline.
    size_t wait_record(const std::string& msg, size_t from = 0,
                       Ns deadline = wall_ns() + 10 * kSecond) const {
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

// The test watcher on a free loopback port, its events in dir/watcher.log;
// with reset, it resets the connection after the registration.
class Watcher {
public:
    explicit Watcher(const TempDir& dir, bool reset = false)
        : log_path_(dir / "watcher.log"),
          proc_(args(dir, reset), {dir.path(), dir / "watcher.out", dir / "watcher.err"}) {
        const Ns deadline = wall_ns() + 10 * kSecond;
        std::string text;
        while ((text = read_file(dir / "watcher.port")).empty() && wall_ns() < deadline)
            pause_briefly();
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

// What one run of the job probe recorded.
struct JobRun {
    std::string tag;
    Ns start = 0;
    std::string sigign, sigblk, fds;
};

inline std::vector<JobRun> read_runs(const std::string& path, Ns from = 0) {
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

// The command text of a job probe run recording into runs under tag.
inline std::string probe(const std::string& runs, const std::string& tag) {
    return std::string(JOBPROBE_BIN) + " " + runs + " " + tag;
}

// A [schedule] entry.
inline std::string entry(const std::string& name, const std::string& line) {
    return name + " = \"" + line + "\"\n";
}
