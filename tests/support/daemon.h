// The daemon, the test watcher and the job probe as child processes, for
// the end-to-end tests, the fault tests, the soak and the benchmarks.
// CORVANE_BIN, JOBPROBE_BIN, JOBPROBE_STATIC_BIN and TESTWATCHER_BIN name
// the binaries of this build.
#pragma once

#include <string>
#include <vector>

#include "support/clock.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

// The daemon on a configuration file, its log (its stderr) in a file.
class DaemonProcess {
public:
    // In dir: the log in dir/corvane.log (unless the launch sends stderr
    // elsewhere), stdout in dir/stdout.log, dir the working directory.
    DaemonProcess(const TempDir& dir, const std::string& config, Launch how = {});
    // stdout and stderr both to log, which is emptied first; the runtime
    // directory is made beside it, one for each daemon.
    DaemonProcess(const std::string& config, const std::string& log);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Whether a failed test should see the log: set once by the test side.
    static void show_log_when(bool (*failed)());

    const std::string& log_path() const { return log_path_; }
    std::string log() const { return read_file(log_path_); }
    size_t mark() const { return log().size(); }
    // The end of the first appearance of msg's record at or after from, or
    // npos at the deadline (wall clock).
    size_t wait_record(const std::string& msg, size_t from = 0,
                       Ns deadline = wall_ns() + 10 * kSecond) const;

    // Whether its main thread has come to rest in its dispatch loop's wait
    // within the limit. After a record of a start or a refresh has been
    // seen, this is the moment that start or refresh is over: both run on
    // that thread, and a SIGHUP sent before then may be taken as part of it.
    // A benchmark looks more often than every 10 ms (the step).
    bool wait_idle(Ns limit = 10 * kSecond, Ns step = 10 * kMs) const;
    // Sends SIGHUP; the time until the refresh's result is logged (at
    // log.level 5 or above): "refreshed configuration ...", or that the file
    // was not refreshed. -1 at the limit.
    Ns refresh(Ns limit = kMinute, Ns step = 10 * kMs) const;

    pid_t pid() const { return proc_.pid(); }
    Ns born() const { return proc_.born(); }
    bool send(int sig) const { return proc_.send(sig); }
    bool ended() const { return proc_.ended(); }
    int wait_exit(Ns limit = 10 * kSecond) { return proc_.wait_exit(limit); }
    // SIGTERM, then the exit status (-1 when it still ran at the limit).
    int stop(Ns limit = 10 * kSecond);
    int jobs_running(const std::string& comm) const { return group_count(pid(), comm); }
    long long rss_kb() const { return ::rss_kb(pid()); }
    long long wakeups() const { return ::wakeups(pid()); }
    Ns cpu_ns() const { return ::cpu_ns(pid()); }

    // How a daemon of the test's starts in dir: its output there, its
    // standard error to log (unless how says otherwise), its runtime
    // directory (unless how names one) and state directory its own. For a
    // test that starts another build of the daemon itself.
    static Launch in_dir(const TempDir& dir, const std::string& log, Launch how);

private:
    static Launch into(const std::string& log);

    std::string log_path_;
    Process proc_;
};

// The test watcher on a free loopback port, its events in dir/watcher.log;
// with reset, it resets the connection after the registration.
class Watcher {
public:
    explicit Watcher(const TempDir& dir, bool reset = false);
    int port() const { return port_; }
    const std::string& log_path() const { return log_path_; }
    // SIGKILL, and its status once reaped (128 + SIGKILL).
    int kill_now();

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

// The runs recorded in path that started at or after from.
std::vector<JobRun> read_runs(const std::string& path, Ns from = 0);
// The runs since from once there are n of them, or at the deadline.
std::vector<JobRun> wait_runs(const std::string& path, size_t n, Ns from, Ns deadline);
// For a daemon that has ended: the runs since from, once every probe launch
// its log shows after the offset mark has left its record (or the limit
// passed). What it returns is then all it will ever be.
std::vector<JobRun> runs_after_exit(const DaemonProcess& d, const std::string& path, size_t mark,
                                    Ns from, const std::string& probe_bin = JOBPROBE_BIN);
// Launches of the program that the log shows, less those whose fork failed.
size_t launches_of(const std::string& log, const std::string& program);
// Their tags, sorted.
std::vector<std::string> tags(const std::vector<JobRun>& runs);

// The command text of a job probe run recording into runs under tag.
std::string probe(const std::string& runs, const std::string& tag,
                  const std::string& probe_bin = JOBPROBE_BIN);
// A [schedule] entry.
inline std::string entry(const std::string& name, const std::string& line) {
    return name + " = \"" + line + "\"\n";
}
// Time fields that cannot fire while a test runs: half an hour away.
std::string far_fields();
inline std::string far_line(const std::string& command) { return far_fields() + " " + command; }
// The tables that make the daemon register with a watcher on the port.
std::string watcher_table(int port);
