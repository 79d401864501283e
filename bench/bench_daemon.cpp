// The daemon's own figures, on the real binary: when its jobs start after
// second 0 of their minute, what it costs while nothing is due, how long it
// takes to start and to refresh with many entries, its memory per task, the
// checker's time on a large file, and a scrape of its metrics with 100,000
// jobs: its size and time, its memory, and a job due while it is made.
//
// Prints one row per figure, fields separated by tabs:
//   figure  target  measured  verdict (ok, MISSED, or - for a plain figure)
//
// bench_daemon [--quick]
//
// The full form waits for ten minute boundaries and watches the idle daemon
// all along, two minutes at least; --quick waits for two boundaries and one
// minute at least.
// The daemon's state is read from /proc: it is in its dispatch loop when
// its main thread sleeps in the loop's wait, and a refresh is over when
// that thread sleeps there again after the SIGHUP.
//
// The launch figures are the daemon's, not the disk's: the probe is copied
// to a tmpfs (/dev/shm, else $TMPDIR when that is one) and records there,
// since a page cache that the machine shrinks may drop the probe between
// two minutes, and its exec would then wait for the disk.
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "support/daemon.h"
#include "support/http.h"

namespace {

// How often a timed wait looks at the daemon.
constexpr Ns kStep = 20 * kUs;

bool quick = false;
std::string dir;          // every file of the run
std::string launch_dir;   // the probe and its records, on a tmpfs when there is one
std::string probe_bin;    // the static probe's copy there
std::string probe_where;  // where that is, for the rows

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bench_daemon: %s\n", what.c_str());
    exit(1);
}

// ---- configurations --------------------------------------------------------

std::string config_text(int level, const std::vector<std::string>& entries) {
    std::string text =
        "[log]\ntarget = \"stderr\"\nlevel = " + std::to_string(level) + "\n\n[schedule]\n";
    for (const std::string& e : entries)
        text += e + "\n";
    return text;
}

// An hour twelve hours away from the current one: lines for it are not due
// while the benchmark runs.
int far_hour() {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return (tm.tm_hour + 12) % 24;
}

// The commands of the entries: 35 characters, and 75 for the memory that a
// longer command costs. Their program exists: the daemon warns of one that
// does not, once per line, which a start or refresh would measure too.
const char* const kCommand = "/usr/bin/true --keep 7 --name logs7";
const char* const kCommand75 =
    "/usr/bin/true --keep 7 --compress gzip --dir /var/log/app/web1/rotated-olds";
static_assert(sizeof("/usr/bin/true --keep 7 --name logs7") == 36);
static_assert(
    sizeof("/usr/bin/true --keep 7 --compress gzip --dir /var/log/app/web1/rotated-olds") == 76);

// n entries that are not due for hours, each its own minute of a far hour;
// shift moves every minute on by one, which changes every line.
std::vector<std::string> idle_entries(int n, int shift, const char* command = kCommand) {
    std::vector<std::string> v;
    v.reserve(size_t(n));
    const int hour = far_hour();
    char buf[256];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "\"job.rotate-%06d\" = \"%d %d * * * %s\"", i, (i + shift) % 60,
                 hour, command);
        v.push_back(buf);
    }
    return v;
}

// n entries that run the probe every minute, each with its own tag.
std::vector<std::string> probe_entries(int n, const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    v.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const std::string tag = prefix + std::to_string(i);
        v.push_back("\"" + tag + "\" = \"* * * * * " + probe_bin + " " + out + " " + tag + "\"");
    }
    return v;
}

// ---- the probe's tmpfs -----------------------------------------------------

bool on_tmpfs(const std::string& path) {
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// A fresh directory on the first tmpfs of /dev/shm and $TMPDIR, or in the
// run's own directory when neither is one; removed at the end.
class LaunchDir {
public:
    LaunchDir() {
        const char* tmp = getenv("TMPDIR");
        for (std::string base :
             {std::string("/dev/shm"), std::string(tmp && *tmp ? tmp : "/tmp")}) {
            std::string tmpl = base + "/corvane-bench-XXXXXX";
            if (on_tmpfs(base) && mkdtemp(tmpl.data())) {
                path_ = tmpl;
                probe_where = "static probe on tmpfs";
                return;
            }
        }
        path_ = dir + "/launch";
        if (mkdir(path_.c_str(), 0700) < 0) die("cannot make " + path_);
        probe_where = "static probe on disk: no tmpfs found";
    }
    ~LaunchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void copy_probe() {
    probe_bin = launch_dir + "/jobprobe";
    std::error_code ec;
    std::filesystem::copy_file(JOBPROBE_STATIC_BIN, probe_bin, ec);
    if (ec || chmod(probe_bin.c_str(), 0700) < 0) die("cannot copy the probe to " + probe_bin);
}

// ---- the daemon ------------------------------------------------------------

// Starts the daemon on config, its output into log; the time until its
// loop first waits, or -1 when it ends first or takes over a minute.
// The start is timed from the daemon's birth: the fork before it copies
// this process's page tables, a cost of the benchmark's own size (about
// 1 ms at 20 MB resident), not of the daemon.
std::unique_ptr<DaemonProcess> start(const std::string& config, const std::string& log, Ns* took) {
    auto d = std::make_unique<DaemonProcess>(config, log);
    *took = d->wait_idle(kMinute, kStep) ? mono_ns() - d->born() : -1;
    return d;
}

// ---- the table -------------------------------------------------------------

// The rows of each section, printed together at the end in this order.
enum Section { kLaunch, kIdle, kScale, kMetrics, kSections };
std::vector<std::string> rows[kSections];
int missed = 0;

std::string ms(Ns ns) {
    char b[32];
    snprintf(b, sizeof b, ns < 10 * kMs ? "%.2f ms" : "%.0f ms", double(ns) / kMs);
    return b;
}

// verdict: 1 met, 0 missed, -1 a figure without a target.
void row(Section s, const std::string& figure, const std::string& target,
         const std::string& measured, int verdict) {
    if (verdict == 0) ++missed;
    rows[s].push_back(figure + "\t" + target + "\t" + measured + "\t" +
                      (verdict < 0 ? "-"
                       : verdict   ? "ok"
                                   : "MISSED"));
}

// A row for a duration with a target of at most target (-1: not measured).
void timed_row(Section s, const std::string& figure, Ns target, Ns measured) {
    row(s, figure, "<= " + ms(target), measured < 0 ? "failed" : ms(measured),
        measured >= 0 && measured <= target);
}

void progress(const std::string& what) {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    fprintf(stderr, "bench_daemon %02d:%02d:%02d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
            what.c_str());
}

Ns median(std::vector<Ns> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Nearest rank.
Ns percentile(std::vector<Ns> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return -1;
    size_t rank = size_t(std::ceil(p / 100 * double(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

// ---- launch precision ------------------------------------------------------

// Start times the probe wrote to out for the minute that begins at b, as
// delays after b.
std::vector<Ns> delays(const std::string& out, Ns b) {
    std::vector<Ns> v;
    for (const JobRun& r : read_runs(out, b))
        if (minute_of(r.start) == b) v.push_back(r.start - b);
    return v;
}

// A group of daemons with `jobs` every-minute probes each, all writing to
// out, watched over a number of minute boundaries.
struct LaunchGroup {
    int daemons;
    int jobs;
    std::string name;
    std::vector<std::vector<Ns>> minutes;  // the delays at each boundary, all daemons together
    // Each job says catch_up = "all": its run waits until its instant is
    // on disk in the state.
    bool catch_up = false;
};

std::vector<std::unique_ptr<DaemonProcess>> start_group(const LaunchGroup& g) {
    std::vector<std::unique_ptr<DaemonProcess>> running;
    for (int d = 0; d < g.daemons; ++d) {
        const std::string base = dir + "/" + g.name + "-" + std::to_string(d);
        const std::string prefix = g.name + std::to_string(d) + "-";
        std::string text =
            config_text(7, probe_entries(g.jobs, launch_dir + "/" + g.name + ".out", prefix));
        for (int i = 0; g.catch_up && i < g.jobs; ++i)
            text += "[job.\"" + prefix + std::to_string(i) + "\"]\ncatch_up = \"all\"\n";
        write_file(base + ".toml", text);
        Ns took = 0;
        running.push_back(start(base + ".toml", base + ".log", &took));
        if (took < 0) die("a launch daemon did not reach its loop");
    }
    return running;
}

void run_boundaries(LaunchGroup& g, int boundaries) {
    std::vector<std::unique_ptr<DaemonProcess>> running = start_group(g);
    const std::string out = launch_dir + "/" + g.name + ".out";
    // At least two seconds of quiet before the first boundary watched.
    const Ns first = boundary_after(2 * kSecond);
    progress(std::to_string(g.daemons) + " daemon(s) of " + std::to_string(g.jobs) +
             " job(s): watching " + std::to_string(boundaries) + " minute boundary(ies)");
    const size_t want = size_t(g.daemons) * size_t(g.jobs);
    for (int k = 0; k < boundaries; ++k) {
        const Ns b = first + k * kMinute;
        sleep_until(b);
        wait_until([&] { return delays(out, b).size() >= want; }, 40 * kSecond, 50 * kMs);
        g.minutes.push_back(delays(out, b));
    }
    for (auto& d : running)
        if (d->stop() != 0) die("a launch daemon did not exit 0");
}

void report_one_job(const LaunchGroup& g) {
    std::vector<Ns> all;
    for (const auto& m : g.minutes)
        all.insert(all.end(), m.begin(), m.end());
    const bool complete = all.size() == size_t(g.daemons) * g.minutes.size();
    const std::string got = complete ? "" : " (" + std::to_string(all.size()) + " started)";
    const std::string n = " (" + probe_where + ", " + std::to_string(g.daemons * g.minutes.size()) +
                          " runs: " + std::to_string(g.daemons) + " daemons x " +
                          std::to_string(g.minutes.size()) + " min)";
    row(kLaunch, "Launch delay, 1 job: median" + n, "-", ms(median(all)) + got, -1);
    const Ns p99 = percentile(all, 99);
    row(kLaunch, "Launch delay, 1 job: p99", "<= 2 ms", ms(p99) + got, complete && p99 <= 2 * kMs);
    row(kLaunch, "Launch delay, 1 job: max", "-", ms(percentile(all, 100)) + got, -1);
}

// The last start of each minute; the figure is the worst of them.
void report_many(const LaunchGroup& g, const std::string& jobs, Ns target) {
    Ns worst = -1;
    std::string each;
    bool complete = true;
    std::vector<Ns> all;
    for (const auto& m : g.minutes) {
        all.insert(all.end(), m.begin(), m.end());
        const Ns last = m.empty() ? -1 : *std::max_element(m.begin(), m.end());
        worst = std::max(worst, last);
        complete = complete && m.size() == size_t(g.jobs);
        each += (each.empty() ? "" : ", ") + ms(last) +
                (m.size() == size_t(g.jobs) ? "" : " (" + std::to_string(m.size()) + " started)");
    }
    const std::string label =
        std::string("Launch delay, last of ") + jobs + " jobs due in one minute";
    std::string measured = ms(worst);
    if (g.minutes.size() > 1 || !complete)
        measured += " (worst of " + std::to_string(g.minutes.size()) + " min: " + each + ")";
    if (target > 0)
        row(kLaunch, label, "<= " + ms(target), measured, complete && worst <= target);
    else
        row(kLaunch, label, "-", measured, -1);
    row(kLaunch, std::string("Launch delay, ") + jobs + " jobs: median", "-", ms(median(all)), -1);
}

// ---- idle cost ---------------------------------------------------------------

// Voluntary switches of each thread, by thread id.
using Switches = std::map<pid_t, long long>;

Switches switches_by_thread(pid_t pid) {
    Switches by;
    for (const std::string& t : thread_dirs(pid)) {
        const pid_t tid = pid_t(atol(t.c_str() + t.rfind('/') + 1));
        by[tid] = voluntary_switches(pid, tid);
    }
    return by;
}

std::string syscall_name(long nr) {
    switch (nr) {
        case SYS_futex:
            return "futex";
        case SYS_epoll_wait:
            return "epoll_wait";
        case SYS_epoll_pwait:
            return "epoll_pwait";
        case SYS_read:
            return "read";
        case SYS_poll:
            return "poll";
        case SYS_ppoll:
            return "ppoll";
        case SYS_rt_sigtimedwait:
            return "rt_sigtimedwait";
        case -1:
            return "running";
        default:
            return "syscall " + std::to_string(nr);
    }
}

// "main thread 3, tid 4242 (sleeps in futex) 2": the threads that woke,
// so that a miss can be explained.
std::string who_woke(pid_t pid, const Switches& before, const Switches& after) {
    std::string who;
    for (const auto& [tid, n] : after) {
        const auto was = before.find(tid);
        const long long woke = n - (was == before.end() ? 0 : was->second);
        if (woke == 0) continue;
        who += (who.empty() ? "" : ", ") +
               (tid == pid ? std::string("main thread")
                           : "tid " + std::to_string(tid) + " (sleeps in " +
                                 syscall_name(sleeping_syscall(pid, tid)) + ")") +
               " " + std::to_string(woke);
    }
    return who;
}

struct Idle {
    std::unique_ptr<DaemonProcess> daemon;
    Ns t0 = 0;
    Switches w0;
    Ns cpu0 = 0;
};

void idle_start(Idle& s) {
    write_file(dir + "/idle.toml", config_text(7, idle_entries(1000, 0)));
    Ns took = 0;
    s.daemon = start(dir + "/idle.toml", dir + "/idle.log", &took);
    if (took < 0) die("the idle daemon did not reach its loop");
    nap(500 * kMs);  // the start's last records
    s.t0 = mono_ns();
    s.w0 = switches_by_thread(s.daemon->pid());
    s.cpu0 = s.daemon->cpu_ns();
}

// Waits until the daemon has been watched for at least `window`; the span
// shown is the one watched.
void idle_report(Idle& s, Ns window) {
    nap(s.t0 + window - mono_ns());
    const pid_t pid = s.daemon->pid();
    const Switches now = switches_by_thread(pid);
    long long w = 0;
    for (const auto& [tid, n] : now)
        w += n - (s.w0.count(tid) ? s.w0.at(tid) : 0);
    const Ns cpu = s.daemon->cpu_ns() - s.cpu0;
    const std::string span = std::to_string((mono_ns() - s.t0) / kSecond) + " s";
    row(kIdle,
        "Idle, 1,000 tasks none due: wakeups in " + span + " (voluntary switches, all threads)",
        "0", std::to_string(w) + (w == 0 ? "" : " (" + who_woke(pid, s.w0, now) + ")"), w == 0);
    row(kIdle, "Idle, 1,000 tasks none due: CPU time in " + span, "-", ms(cpu), -1);
    if (s.daemon->stop() != 0) die("the idle daemon did not exit 0");
}

// ---- scale -------------------------------------------------------------------

// Median time from the start to the loop over `reps` starts at log level 5
// (no per-task record); the last daemon is handed back still running.
Ns start_time(const std::string& config, int reps, std::unique_ptr<DaemonProcess>* keep) {
    std::vector<Ns> v;
    for (int r = 0; r < reps; ++r) {
        Ns took = 0;
        auto d = start(config, dir + "/scale.log", &took);
        if (took < 0) die("a daemon did not reach its loop: " + config);
        v.push_back(took);
        if (r + 1 == reps && keep) *keep = std::move(d);
    }
    return median(v);
}

// Median time from the start to the loop over `reps` restarts of one
// daemon: its runtime and state directories are there from the first
// start, as a service manager keeps them.
Ns restart_time(const std::string& config, int reps) {
    TempDir home("corvane-restart");
    DaemonProcess(home, config).stop();
    std::vector<Ns> v;
    for (int r = 0; r < reps; ++r) {
        DaemonProcess d(home, config);
        if (!d.wait_idle(kMinute, kStep)) die("a restarted daemon did not reach its loop");
        v.push_back(mono_ns() - d.born());
        if (d.stop() != 0) die("a restarted daemon did not exit 0");
    }
    return median(v);
}

// Resident memory of a daemon with no tasks, the base of the per-task figure,
// and its start: the first (its directories made) and a restart.
long long empty_rss_kb(int reps) {
    const std::string empty = dir + "/empty.toml";
    write_file(empty, config_text(5, {}));
    std::unique_ptr<DaemonProcess> d;
    const std::string runs = ", median of " + std::to_string(reps);
    row(kScale, "Start to loop, no entries, no [cluster], restarted (log.level 5" + runs + ")", "-",
        ms(restart_time(empty, reps)), -1);
    timed_row(kScale,
              "Start to loop, no entries, no [cluster], directories made (log.level 5" + runs + ")",
              2 * kMs, start_time(empty, reps, &d));
    nap(200 * kMs);
    const long long kb = d->rss_kb();
    row(kScale, "Resident memory, no entries, no [cluster] (VmRSS)", "<= 3072 kB",
        std::to_string(kb) + " kB", kb <= 3072);
    return kb;
}

// "550 B (VmRSS 60000 kB)": the memory per task of a running daemon.
// Read once the start's last frees are done: the state's first records of
// every job may still be on their way to the disk, and what they hold then
// is not the tasks'. Two readings 200 ms apart within 0.5 %, 10 s at most.
double per_task(const DaemonProcess& d, long long rss0, int tasks, std::string* shown) {
    long long rss = d.rss_kb();
    for (int i = 0; i < 50; ++i) {
        nap(200 * kMs);
        const long long now = d.rss_kb();
        const bool settled = std::llabs(now - rss) * 200 <= rss;
        rss = now;
        if (settled) break;
    }
    const double per = double(rss - rss0) * 1024 / tasks;
    char b[64];
    snprintf(b, sizeof b, "%.0f B (VmRSS %lld kB)", per, rss);
    *shown = b;
    return per;
}

// Memory per task has two targets: 400 B, and the 600 B it must stay under.
void memory_row(const std::string& figure, double per, const std::string& shown) {
    row(kScale, figure, "<= 400 B (< 600 B)",
        shown + (per > 400 && per < 600 ? "; < 600 B met" : ""), per <= 400);
}

// With 75-character commands: at most 300 B at 100,000 tasks, and at
// 1,000,000 no more than the 470 B measured before tasks lost their
// parsed fields and vectors.
void memory_75(long long rss0) {
    const std::string c = dir + "/75.toml";
    for (int n : {100000, 1000000}) {
        write_file(c, config_text(5, idle_entries(n, 0, kCommand75)));
        std::unique_ptr<DaemonProcess> d;
        start_time(c, 1, &d);
        std::string shown;
        const double per = per_task(*d, rss0, n, &shown);
        const double target = n == 100000 ? 300 : 470;
        row(kScale,
            "Memory per task, " + std::string(n == 100000 ? "100,000" : "1,000,000") +
                " tasks with 75-character commands, after start",
            "<= " + std::to_string(int(target)) + " B", shown, per <= target);
        if (d->stop() != 0) die("the 75-character daemon did not exit 0");
    }
}

// Refreshes of the running 100,000-entry daemon: unchanged, then changed
// lines (the file switched between two texts).
void refreshes(DaemonProcess& d, int reps, const std::string& config, const std::string& text_a,
               const std::string& text_b, const std::string& runs) {
    std::vector<Ns> same, changed;
    for (int r = 0; r < reps; ++r)
        same.push_back(d.refresh(kMinute, kStep));
    timed_row(kScale, "Refresh, 100,000 entries unchanged (SIGHUP to loop" + runs + ")", 20 * kMs,
              median(same));
    for (int r = 0; r < reps; ++r) {
        write_file(config, r % 2 == 0 ? text_b : text_a);
        changed.push_back(d.refresh(kMinute, kStep));
    }
    timed_row(kScale, "Refresh, 100,000 lines changed (SIGHUP to loop" + runs + ")", 300 * kMs,
              median(changed));
}

// corvane-check on the file, its output thrown away; median of reps.
void checker(const std::string& config, int reps, const std::string& runs) {
    std::vector<Ns> v;
    bool ok = true;
    for (int r = 0; r < reps; ++r) {
        const Ns t0 = mono_ns();
        Process p({CHECK_BIN, "--config", config}, Launch{});
        ok = p.wait_exit(kMinute) == 0 && ok;
        v.push_back(mono_ns() - t0);
    }
    timed_row(kScale, "corvane-check, 100,000 entries (to exit" + runs + ")", 500 * kMs,
              ok ? median(v) : -1);
}

void scale_100k(int reps, long long rss0) {
    const std::string c10k = dir + "/10k.toml", c100k = dir + "/100k.toml";
    write_file(c10k, config_text(5, idle_entries(10000, 0)));
    const std::string text_a = config_text(5, idle_entries(100000, 0)),
                      text_b = config_text(5, idle_entries(100000, 1));
    write_file(c100k, text_a);
    const std::string runs = reps > 1 ? ", median of " + std::to_string(reps) : "";

    row(kScale, "Start to loop, 10,000 entries (log.level 5" + runs + ")", "-",
        ms(start_time(c10k, reps, nullptr)), -1);
    std::unique_ptr<DaemonProcess> d;
    timed_row(kScale, "Start to loop, 100,000 entries (log.level 5" + runs + ")", 250 * kMs,
              start_time(c100k, reps, &d));
    std::string shown;
    const std::string mem = "Memory per task, 100,000 tasks (VmRSS less that of no tasks)";
    double per = per_task(*d, rss0, 100000, &shown);
    memory_row(mem + ", after start", per, shown + "; " + std::to_string(rss0) + " kB with none");
    refreshes(*d, reps, c100k, text_a, text_b, runs);
    per = per_task(*d, rss0, 100000, &shown);
    memory_row(mem + ", after the refreshes", per, shown);
    if (d->stop() != 0) die("the 100,000-entry daemon did not exit 0");
    write_file(c100k, text_a);
    checker(c100k, reps, runs);
}

void scale_1m(long long rss0) {
    const std::string c1m = dir + "/1m.toml";
    write_file(c1m, config_text(5, idle_entries(1000000, 0)));
    std::unique_ptr<DaemonProcess> d;
    row(kScale, "Start to loop, 1,000,000 entries (log.level 5)", "-", ms(start_time(c1m, 1, &d)),
        -1);
    std::string shown;
    const double per = per_task(*d, rss0, 1000000, &shown);
    memory_row("Memory per task, 1,000,000 tasks, after start", per, shown);
    if (d->stop() != 0) die("the 1,000,000-entry daemon did not exit 0");
}

// Every entry becomes a task: the log names each one.
void scale_logged() {
    const std::string c100k7 = dir + "/100k-level7.toml", log7 = dir + "/100k-level7.log";
    write_file(c100k7, config_text(7, idle_entries(100000, 0)));
    Ns t7 = 0;
    auto d7 = start(c100k7, log7, &t7);
    if (d7->stop() != 0) die("the level-7 daemon did not exit 0");
    const size_t n = count(read_file(log7), "scheduled task: ");
    row(kScale, "Start to loop, 100,000 entries (log.level 7, a record per entry to a file)", "-",
        ms(t7), -1);
    row(kScale, "Entries scheduled, of 100,000", "all", std::to_string(n), n == 100000);
}

// ---- metrics -----------------------------------------------------------------

std::string metrics_text(int level, const std::vector<std::string>& entries) {
    return "[metrics]\nlisten = \"127.0.0.1:0\"\n" + config_text(level, entries);
}

std::string kb(size_t bytes) {
    char b[32];
    snprintf(b, sizeof b, "%.1f MB", double(bytes) / 1e6);
    return b;
}

// Scrapes one after another from a thread of the benchmark's own while
// the object lives.
class Scraper {
public:
    explicit Scraper(const std::string& url)
        : thread_([this, url] {
              while (!done_)
                  if (http_get(url, kMinute).status == 200) ++made_;
          }) {}
    ~Scraper() {
        done_ = true;
        thread_.join();
    }
    int made() const { return made_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> made_{0};
    std::thread thread_;
};

void metrics(long long rss0) {
    progress("metrics: scrapes of 100,000 jobs, and a job due during them");
    const std::string empty = dir + "/metrics-empty.toml";
    write_file(empty, metrics_text(5, {}));
    std::unique_ptr<DaemonProcess> e;
    start_time(empty, 1, &e);
    nap(200 * kMs);
    const long long rss0_on = e->rss_kb();
    if (e->stop() != 0) die("the empty metrics daemon did not exit 0");

    const std::string config = dir + "/metrics.toml", log = dir + "/metrics.log";
    const std::string out = launch_dir + "/metrics.out";
    std::vector<std::string> entries = idle_entries(100000, 0);
    entries.push_back("\"probe\" = \"* * * * * " + probe_bin + " " + out + " probe\"");
    write_file(config, metrics_text(5, entries));
    Ns took = 0;
    auto d = start(config, log, &took);
    if (took < 0) die("the metrics daemon did not reach its loop");
    const unsigned port = metrics_port(log);
    if (!port) die("the metrics daemon serves no metrics");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    std::string shown;
    per_task(*d, rss0_on, 100001, &shown);
    row(kMetrics, "Memory per task, 100,000 tasks, metrics on (off: the row above), after start",
        "-",
        shown + "; " + std::to_string(rss0_on) + " kB with none (" + std::to_string(rss0) +
            " kB without metrics)",
        -1);

    std::vector<Ns> times;
    size_t size = 0;
    for (int r = 0; r < (quick ? 2 : 5); ++r) {
        const Ns t0 = mono_ns();
        const HttpGot got = http_get(url, kMinute);
        times.push_back(mono_ns() - t0);
        if (got.status != 200) die("a scrape failed");
        size = got.body.size();
    }
    row(kMetrics, "Scrape of 100,000 jobs: size", "-", kb(size), -1);
    row(kMetrics,
        "Scrape of 100,000 jobs: time to the last byte (median of " + std::to_string(times.size()) +
            ")",
        "-", ms(median(times)), -1);
    per_task(*d, rss0_on, 100001, &shown);
    row(kMetrics, "Memory per task, 100,000 tasks, metrics on, after the scrapes", "-", shown, -1);

    // Boundaries in turn without and with scrapes running across them.
    std::vector<Ns> with, without;
    const int boundaries = quick ? 2 : 6;
    const Ns first = boundary_after(3 * kSecond);
    for (int k = 0; k < boundaries; ++k) {
        const Ns b = first + k * kMinute;
        std::unique_ptr<Scraper> scraping;
        sleep_until(b - 2 * kSecond);
        if (k % 2 == 1) scraping = std::make_unique<Scraper>(url);
        sleep_until(b);
        wait_until([&] { return !delays(out, b).empty(); }, 40 * kSecond, 20 * kMs);
        const std::vector<Ns> got = delays(out, b);
        if (scraping) {
            nap(500 * kMs);  // the scrape under way at the boundary goes on past it
            if (scraping->made() == 0 && got.empty()) die("no scrape went through the boundary");
        }
        (k % 2 == 1 ? with : without)
            .insert((k % 2 == 1 ? with : without).end(), got.begin(), got.end());
    }
    const Ns m_with = median(with), m_without = median(without);
    const Ns worst_with = percentile(with, 100), worst_without = percentile(without, 100);
    row(kMetrics,
        "Launch delay of a job due during scrapes of 100,000 jobs, median (max) of " +
            std::to_string(with.size()) + " runs",
        "<= without + 2 ms",
        ms(m_with) + " (" + ms(worst_with) + "); without: " + ms(m_without) + " (" +
            ms(worst_without) + ")",
        !with.empty() && !without.empty() && worst_with <= worst_without + 2 * kMs);
    if (d->stop() != 0) die("the metrics daemon did not exit 0");
}

void scale() {
    progress("start, refresh and memory with 10,000, 100,000 and 1,000,000 entries");
    // The starts of an empty daemon take milliseconds, and the first few
    // of a series are slower: as many in a quick run.
    const long long rss0 = empty_rss_kb(11);
    scale_100k(quick ? 1 : 3, rss0);
    scale_1m(rss0);
    memory_75(rss0);
    scale_logged();
    metrics(rss0);
}

// ---- a job due during a refresh or a start -------------------------------------

// A daemon of `entries` idle entries and one job due every minute, whose
// file switches between two texts that differ in every idle line.
struct DueDuring {
    std::string name;
    int entries = 0;
    std::string config, out, text_a, text_b;
    std::unique_ptr<DaemonProcess> d;
    std::vector<Ns> delays;  // the job's, one per minute watched; -1: it did not run
};

std::string due_text(const DueDuring& g, int shift) {
    std::vector<std::string> v = probe_entries(1, g.out, "due-" + g.name);
    std::vector<std::string> idle = idle_entries(g.entries, shift);
    v.insert(v.end(), idle.begin(), idle.end());
    return config_text(5, v);
}

void due_setup(DueDuring& g) {
    g.config = dir + "/due-" + g.name + ".toml";
    g.out = launch_dir + "/due-" + g.name + ".out";
    g.text_a = due_text(g, 0);
    g.text_b = due_text(g, 1);
}

// The job's delay at boundary b, -1 when it did not run in that minute.
Ns due_delay(const DueDuring& g, Ns b) {
    wait_until([&] { return !delays(g.out, b).empty(); }, 20 * kSecond, 10 * kMs);
    const std::vector<Ns> v = delays(g.out, b);
    return v.empty() ? -1 : v.front();
}

// The refresh is asked for 0.1 s before the job's minute, the daemons of
// 100,000 and of 1,000,000 entries side by side, each minute another text.
void refresh_while_due(std::vector<DueDuring>& groups, int minutes) {
    for (DueDuring& g : groups) {
        due_setup(g);
        write_file(g.config, g.text_a);
        Ns took = 0;
        g.d = start(g.config, dir + "/due-" + g.name + ".log", &took);
        if (took < 0) die("a daemon of " + std::to_string(g.entries) + " did not reach its loop");
    }
    progress("a job due during changed refreshes of 100,000 and 1,000,000 entries: " +
             std::to_string(minutes) + " minute(s)");
    for (int k = 0; k < minutes; ++k) {
        for (DueDuring& g : groups)
            write_file(g.config, k % 2 == 0 ? g.text_b : g.text_a);
        const Ns b = boundary_after(3 * kSecond);
        std::vector<size_t> marks;
        sleep_until(b - 100 * kMs);
        for (DueDuring& g : groups) {
            marks.push_back(g.d->mark());
            g.d->send(SIGHUP);
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            DueDuring& g = groups[i];
            g.delays.push_back(due_delay(g, b));
            if (wait_text(g.d->log_path(), "notice: refreshed configuration ", marks[i],
                          wall_ns() + kMinute) == npos)
                die("a refresh of " + std::to_string(g.entries) + " entries did not end");
        }
    }
    for (DueDuring& g : groups)
        if (g.d->stop() != 0) die("a refreshed daemon did not exit 0");
}

void report_refresh_while_due(const std::vector<DueDuring>& groups, Ns quiet) {
    for (const DueDuring& g : groups) {
        Ns worst = 0;
        std::string each;
        for (Ns v : g.delays) {
            worst = v < 0 || worst < 0 ? -1 : std::max(worst, v);
            each += (each.empty() ? "" : ", ") + (v < 0 ? std::string("none") : ms(v));
        }
        const std::string n = g.entries == 100000 ? "100,000" : "1,000,000";
        row(kLaunch,
            "Launch delay of a job due 0.1 s after a SIGHUP, " + n + " lines changed (worst of " +
                std::to_string(g.delays.size()) + " min: " + each + ")",
            "<= " + ms(quiet + 2 * kMs) + " (quiet median + 2 ms)",
            worst < 0 ? "not run" : ms(worst),
            worst >= 0 && quiet >= 0 && worst <= quiet + 2 * kMs);
    }
}

// A start of 1,000,000 entries 1 s before the minute of its first job.
void start_while_due() {
    DueDuring g;
    g.name = "start";
    g.entries = 1000000;
    due_setup(g);
    write_file(g.config, g.text_a);
    progress("a job due during the start of 1,000,000 entries");
    const Ns b = boundary_after(3 * kSecond);
    sleep_until(b - kSecond);
    Ns took = 0;
    g.d = start(g.config, dir + "/due-start.log", &took);
    const Ns delay = due_delay(g, b);
    row(kLaunch, "Launch delay of a job due 1 s into a start of 1,000,000 entries", "<= 10 ms",
        delay < 0 ? "not run in that minute (start to loop " + ms(took) + ")" : ms(delay),
        delay >= 0 && delay <= 10 * kMs);
    if (g.d->stop() != 0) die("the starting daemon did not exit 0");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            fprintf(stderr, "usage: bench_daemon [--quick]\n");
            return 64;
        }
    }
    TempDir work("corvane-bench");
    dir = work.path();
    LaunchDir launch;
    launch_dir = launch.path();
    copy_probe();

    // Watched while everything else runs; none of that is its work.
    Idle idle;
    idle_start(idle);
    scale();

    LaunchGroup one{8, 1, "one", {}}, thousand{1, 1000, "thousand", {}}, tenk{1, 10000, "tenk", {}};
    LaunchGroup synced{1, 1000, "synced", {}, true};
    run_boundaries(one, quick ? 1 : 5);
    run_boundaries(thousand, quick ? 1 : 3);
    run_boundaries(synced, quick ? 1 : 3);
    if (!quick) run_boundaries(tenk, 2);
    std::vector<DueDuring> due(2);
    due[0].name = "100k";
    due[0].entries = 100000;
    due[1].name = "1m";
    due[1].entries = 1000000;
    refresh_while_due(due, quick ? 1 : 5);
    start_while_due();
    report_one_job(one);
    std::vector<Ns> quiet;
    for (const auto& m : one.minutes)
        quiet.insert(quiet.end(), m.begin(), m.end());
    report_refresh_while_due(due, median(quiet));
    report_many(thousand, "1,000", 100 * kMs);
    report_many(synced, "1,000 catch_up", 100 * kMs);
    if (!quick) report_many(tenk, "10,000", 0);
    progress("idle daemon, the rest of its watch");
    idle_report(idle, quick ? kMinute : 2 * kMinute);

    for (const auto& section : rows)
        for (const std::string& r : section)
            printf("%s\n", r.c_str());
    return missed == 0 ? 0 : 1;
}
