/*
 * Runs the daemon and the test watcher as child processes and learns what they did from the files
 * they write. Each constructor first settles a launch (directories, environment, output files),
 * then hands it to its process member. Waiting is done by polling: a log or record file is read
 * again until the awaited text or number of runs is there, or a limit passes. Offsets taken from
 * the log before an action keep older records from being mistaken for its result.
 */
#include "support/daemon.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace {

// Null until a test side sets it, and then no log is printed.
bool (*log_wanted)() = nullptr;

}  // namespace

// Its runtime directory (the lock, the control socket) is the test's own,
// so that daemons of tests running side by side never meet there.
Launch DaemonProcess::in_dir(const TempDir& dir, const std::string& log, Launch how) {
    how.dir = dir.path();
    // Unless the test shares one between daemons.
    const auto own = [](const std::string& e) { return e.rfind("RUNTIME_DIRECTORY=", 0) == 0; };
    if (std::none_of(how.env.begin(), how.env.end(), own))
        how.env.push_back("RUNTIME_DIRECTORY=" + dir.path());
    // Added without a look at what the launch already names, unlike the runtime directory.
    how.env.push_back("STATE_DIRECTORY=" + dir.path() + "/state");
    how.out = dir / "stdout.log";
    // A file or a descriptor the caller chose for stderr wins; log() still reads log_path_, so it
    // then misses that output.
    if (how.err.empty() && how.err_fd < 0) how.err = log;
    return how;
}

// A runtime directory of its own beside the log: a daemon that finds
// another's control socket in its directory connects to it to see whether
// it lives, which wakes that one.
Launch DaemonProcess::into(const std::string& log) {
    // Shared by all calls in this process, so two daemons given the same log path still get
    // different directories, such as ".run0" and ".run1".
    static std::atomic<unsigned> made{0};
    Launch how;
    const std::string n = std::to_string(made++);
    how.env.push_back("RUNTIME_DIRECTORY=" + log + ".run" + n);
    how.env.push_back("STATE_DIRECTORY=" + log + ".state" + n);
    how.out = how.err = log;
    how.truncate = true;
    return how;
}

// log_path_ has to stay declared before proc_, because the launch is built from it.
DaemonProcess::DaemonProcess(const TempDir& dir, const std::string& config, Launch how)
    : log_path_(dir / "corvane.log"),
      proc_({CORVANE_BIN, "--config", config}, in_dir(dir, log_path_, how)) {}

DaemonProcess::DaemonProcess(const std::string& config, const std::string& log)
    : log_path_(log), proc_({CORVANE_BIN, "--config", config}, into(log)) {}

// The body runs before proc_ is destroyed, so the log is read before that member's own cleanup.
DaemonProcess::~DaemonProcess() {
    if (log_wanted && log_wanted()) printf("---- corvane log ----\n%s----\n", log().c_str());
}

void DaemonProcess::show_log_when(bool (*failed)()) { log_wanted = failed; }

size_t DaemonProcess::wait_record(const std::string& msg, size_t from, Ns deadline) const {
    return wait_text(log_path_, record(msg), from, deadline);
}

bool DaemonProcess::wait_idle(Ns limit, Ns step) const {
    // An ended daemon stops the wait early, and the second check turns that into false.
    return wait_until([this] { return ended() || waits_for_events(pid(), pid()); }, limit, step) &&
           !ended();
}

Ns DaemonProcess::refresh(Ns limit, Ns step) const {
    // Taken before the signal, so that the result of an earlier refresh is not matched.
    const size_t from = mark();
    const Ns t0 = mono_ns();
    if (!send(SIGHUP)) return -1;
    const bool done = wait_until(
        [&] {
            if (ended()) return true;
            const std::string text = log();
            return text.find("notice: refreshed configuration ", from) != npos ||
                   text.find(": not refreshed, the previous one stays in force", from) != npos;
        },
        limit, step);
    // The time includes up to about one step of polling delay, so a fine measurement needs a small
    // step.
    return done && !ended() ? mono_ns() - t0 : -1;
}

int DaemonProcess::stop(Ns limit) {
    send(SIGTERM);
    return wait_exit(limit);
}

Watcher::Watcher(const TempDir& dir, bool reset)
    : log_path_(dir / "watcher.log"),
      proc_(
          [&] {
              std::vector<std::string> a = {TESTWATCHER_BIN, "--port-file", dir / "watcher.port",
                                            "--log", log_path_};
              if (reset) a.push_back("--reset");
              return a;
          }(),
          [&] {
              Launch how;
              how.dir = dir.path();
              how.out = dir / "watcher.out";
              how.err = dir / "watcher.err";
              return how;
          }()) {
    std::string text;
    // The watcher renames its port file into place, so text that is not empty holds the whole
    // number. After a timeout the text is empty, atoi gives 0 and the constructor throws.
    wait_until([&] { return !(text = read_file(dir / "watcher.port")).empty(); });
    port_ = atoi(text.c_str());
    if (port_ <= 0) throw SupportError("the test watcher gave no port");
}

int Watcher::kill_now() {
    proc_.send(SIGKILL);
    return proc_.wait_exit();
}

std::vector<JobRun> read_runs(const std::string& path, Ns from) {
    std::vector<JobRun> runs;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) {
        std::istringstream fields(line);
        JobRun r;
        // A line without a readable start time keeps start at 0: it is dropped when from is above
        // 0 and kept when from is 0.
        fields >> r.tag >> r.start >> r.sigign >> r.sigblk >> r.fds;
        if (r.start >= from) runs.push_back(r);
    }
    return runs;
}

std::vector<JobRun> wait_runs(const std::string& path, size_t n, Ns from, Ns deadline) {
    std::vector<JobRun> r;
    // The deadline is a wall clock time but wait_until takes a span, hence the subtraction. At the
    // deadline the last reading is returned, perhaps with fewer than n runs.
    wait_until([&] { return (r = read_runs(path, from)).size() >= n; }, deadline - wall_ns());
    return r;
}

std::vector<JobRun> runs_after_exit(const DaemonProcess& d, const std::string& path, size_t mark,
                                    Ns from, const std::string& probe_bin) {
    const std::string log = d.log();
    // The offset is capped because substr throws when it lies past the end.
    const size_t launched = launches_of(log.substr(std::min(mark, log.size())), probe_bin);
    std::vector<JobRun> r;
    wait_until([&] { return (r = read_runs(path, from)).size() >= launched; });
    return r;
}

size_t launches_of(const std::string& log, const std::string& program) {
    // The start record may go on after the program's name: "(job NAME, ...)".
    return count(log, "starting " + program + "\n") + count(log, "starting " + program + " (") -
           count(log, "cannot fork for " + program + ":");
}

// Sorting lets a test compare tags whatever order the runs were recorded in.
std::vector<std::string> tags(const std::vector<JobRun>& runs) {
    std::vector<std::string> t;
    for (const JobRun& r : runs)
        t.push_back(r.tag);
    std::sort(t.begin(), t.end());
    return t;
}

std::string probe(const std::string& runs, const std::string& tag, const std::string& probe_bin) {
    return probe_bin + " " + runs + " " + tag;
}

std::string far_fields() {
    // At minute 45 the field becomes (45 + 30) % 60 = 15.
    const long minute = long(wall_ns() / kMinute % 60);
    return std::to_string((minute + 30) % 60) + " * * * *";
}

std::string watcher_table(int port) {
    return "[local.watcher]\nenable = true\nport = " + std::to_string(port) +
           "\n[service]\nlistenaddr = \"127.0.0.1\"\n";
}
