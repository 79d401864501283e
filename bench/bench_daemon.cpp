// The daemon's own figures, on the real binary: when its jobs start after
// second 0 of their minute, what it costs while nothing is due, how long it
// takes to start and to refresh with many entries, and its memory per task.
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
// its main thread sleeps in poll(2), and a refresh is over when that thread
// sleeps in poll again after the SIGHUP.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Ns = long long;
constexpr Ns kUs = 1000LL;
constexpr Ns kMs = 1000 * kUs;
constexpr Ns kSecond = 1000 * kMs;
constexpr Ns kMinute = 60 * kSecond;

bool quick = false;
std::string dir;  // every file of the run

// Wall clock (CLOCK_REALTIME): schedules follow it and the job probe records
// it, so minute boundaries and launch delays are read from it.
Ns wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

// Monotonic clock: durations that no clock step can disturb.
Ns mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

Ns minute_of(Ns t) { return t / kMinute * kMinute; }

void nap(Ns ns) {
    timespec ts = {time_t(ns / kSecond), long(ns % kSecond)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void sleep_until_wall(Ns t) {
    for (Ns left; (left = t - wall_ns()) > 0;)
        nap(std::min(left, 100 * kMs));
}

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bench_daemon: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(fd);
    return text;
}

// Replaces the file whole, so that a refresh never reads half of it. Mode
// 0600: the daemon refuses a configuration that others can write.
void write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die(tmp);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) die(tmp);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) die(path);
}

// The value of "Name:" in a /proc status file, 0 when absent.
long long status_field(const std::string& path, const char* name) {
    const std::string text = "\n" + read_file(path);
    const std::string key = std::string("\n") + name + ":";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : atoll(text.c_str() + at + key.size());
}

std::vector<std::string> thread_dirs(pid_t pid) {
    std::vector<std::string> tids;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    return tids;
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

// n entries that are not due for hours, each its own minute of a far hour;
// shift moves every minute on by one, which changes every line.
std::vector<std::string> idle_entries(int n, int shift) {
    std::vector<std::string> v;
    v.reserve(size_t(n));
    const int hour = far_hour();
    char buf[128];
    for (int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf,
                 "\"job.rotate-%06d\" = \"%d %d * * * /usr/local/bin/rotate-logs --keep 7\"", i,
                 (i + shift) % 60, hour);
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
        v.push_back("\"" + tag + "\" = \"* * * * * " JOBPROBE_BIN " " + out + " " + tag + "\"");
    }
    return v;
}

// ---- the daemon ------------------------------------------------------------

class Daemon {
public:
    // Starts corvane on the configuration, its stderr into log.
    Daemon(const std::string& config, const std::string& log) {
        started_ = mono_ns();
        pid_ = fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || err < 0) _exit(127);
            dup2(in, 0);
            dup2(err, 1);
            dup2(err, 2);
            execl(CORVANE_BIN, "corvane", "--config", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }

    // The syscall its main thread sleeps in, or -1 when it runs.
    long syscall_nr() const {
        const std::string s = read_file("/proc/" + std::to_string(pid_) + "/syscall");
        if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
        return atol(s.c_str());
    }

    bool in_loop() const {
        const long nr = syscall_nr();
#ifdef SYS_poll
        if (nr == SYS_poll) return true;
#endif
        return nr == SYS_ppoll;
    }

    long long main_switches() const {
        const std::string p =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/status";
        return status_field(p, "voluntary_ctxt_switches");
    }

    // Time from the fork until its main thread first sleeps in poll, or -1
    // when it exits or takes longer than a minute.
    Ns wait_loop() {
        while (!in_loop()) {
            if (exited() || mono_ns() - started_ > kMinute) return -1;
            nap(20 * kUs);
        }
        return mono_ns() - started_;
    }

    // A SIGHUP, then the time until the main thread has slept again and
    // sleeps in poll.
    Ns refresh() {
        const long long before = main_switches();
        const Ns t0 = mono_ns();
        kill(pid_, SIGHUP);
        while (main_switches() <= before || !in_loop()) {
            if (exited() || mono_ns() - t0 > kMinute) return -1;
            nap(20 * kUs);
        }
        return mono_ns() - t0;
    }

    long long rss_kb() const {
        return status_field("/proc/" + std::to_string(pid_) + "/status", "VmRSS");
    }

    // Voluntary context switches of all its threads.
    long long wakeups() const {
        long long n = 0;
        for (const std::string& t : thread_dirs(pid_))
            n += status_field(t + "/status", "voluntary_ctxt_switches");
        return n;
    }

    // CPU time of all its threads (schedstat: ns on the CPU).
    Ns cpu_ns() const {
        Ns n = 0;
        for (const std::string& t : thread_dirs(pid_))
            n += atoll(read_file(t + "/schedstat").c_str());
        return n;
    }

    // SIGTERM and its exit status (-1 for a signal).
    int stop() {
        if (pid_ <= 0) return status_;
        if (!reaped_) kill(pid_, SIGTERM);
        int st = 0;
        if (!reaped_ && waitpid(pid_, &st, 0) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = 0;
        return status_;
    }

private:
    bool exited() {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }

    pid_t pid_ = 0;
    Ns started_ = 0;
    bool reaped_ = false;
    int status_ = -1;
};

// ---- the table -------------------------------------------------------------

// The rows of each section, printed together at the end in this order.
enum Section { kLaunch, kIdle, kScale, kSections };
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
    const std::string text = read_file(out);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t sp = text.find(' ', at);
        if (end == std::string::npos) break;
        if (sp < end) {
            const Ns t = atoll(text.c_str() + sp + 1);
            if (minute_of(t) == b) v.push_back(t - b);
        }
        at = end + 1;
    }
    return v;
}

// A group of daemons with `jobs` every-minute probes each, all writing to
// out, watched over a number of minute boundaries.
struct Launch {
    int daemons;
    int jobs;
    std::string name;
    std::vector<std::vector<Ns>> minutes;  // the delays at each boundary, all daemons together
};

void run_boundaries(std::vector<Launch*> groups, int boundaries) {
    std::vector<std::unique_ptr<Daemon>> running;
    std::vector<std::string> outs;
    for (Launch* g : groups) {
        const std::string out = dir + "/" + g->name + ".out";
        outs.push_back(out);
        for (int d = 0; d < g->daemons; ++d) {
            const std::string base = dir + "/" + g->name + "-" + std::to_string(d);
            write_file(
                base + ".toml",
                config_text(7, probe_entries(g->jobs, out, g->name + std::to_string(d) + "-")));
            running.push_back(std::make_unique<Daemon>(base + ".toml", base + ".log"));
        }
    }
    for (auto& d : running)
        if (d->wait_loop() < 0) die("a launch daemon did not reach its loop");
    // At least two seconds of quiet before the first boundary watched.
    const Ns first = minute_of(wall_ns() + 2 * kSecond) + kMinute;
    std::string what;
    for (Launch* g : groups)
        what += (what.empty() ? "" : " and ") + std::to_string(g->daemons) + " daemon(s) of " +
                std::to_string(g->jobs) + " job(s)";
    progress(what + ": watching " + std::to_string(boundaries) + " minute boundary(ies)");
    for (int k = 0; k < boundaries; ++k) {
        const Ns b = first + k * kMinute;
        sleep_until_wall(b);
        for (size_t i = 0; i < groups.size(); ++i) {
            const size_t want = size_t(groups[i]->daemons) * size_t(groups[i]->jobs);
            while (delays(outs[i], b).size() < want && wall_ns() < b + 40 * kSecond)
                nap(50 * kMs);
            groups[i]->minutes.push_back(delays(outs[i], b));
        }
    }
    for (auto& d : running)
        if (d->stop() != 0) die("a launch daemon did not exit 0");
}

void report_one_job(const Launch& g) {
    std::vector<Ns> all;
    for (const auto& m : g.minutes)
        all.insert(all.end(), m.begin(), m.end());
    const bool complete = all.size() == size_t(g.daemons) * g.minutes.size();
    const std::string got = complete ? "" : " (" + std::to_string(all.size()) + " started)";
    const std::string n = " (" + std::to_string(g.daemons * g.minutes.size()) +
                          " runs: " + std::to_string(g.daemons) + " daemons x " +
                          std::to_string(g.minutes.size()) + " min)";
    row(kLaunch, "Launch delay, 1 job: median" + n, "-", ms(median(all)) + got, -1);
    const Ns p99 = percentile(all, 99);
    row(kLaunch, "Launch delay, 1 job: p99", "< 5 ms", ms(p99) + got, complete && p99 < 5 * kMs);
    row(kLaunch, "Launch delay, 1 job: max", "-", ms(percentile(all, 100)) + got, -1);
}

// The last start of each minute; the figure is the worst of them.
void report_many(const Launch& g, const char* jobs, Ns target) {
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
        row(kLaunch, label, "< " + ms(target), measured, complete && worst < target);
    else
        row(kLaunch, label, "-", measured, -1);
    row(kLaunch, std::string("Launch delay, ") + jobs + " jobs: median", "-", ms(median(all)), -1);
}

// ---- idle cost ---------------------------------------------------------------

struct Idle {
    std::unique_ptr<Daemon> daemon;
    Ns t0 = 0;
    long long w0 = 0;
    Ns cpu0 = 0;
};

void idle_start(Idle& s) {
    write_file(dir + "/idle.toml", config_text(7, idle_entries(1000, 0)));
    s.daemon = std::make_unique<Daemon>(dir + "/idle.toml", dir + "/idle.log");
    if (s.daemon->wait_loop() < 0) die("the idle daemon did not reach its loop");
    nap(500 * kMs);  // the start's last records
    s.t0 = mono_ns();
    s.w0 = s.daemon->wakeups();
    s.cpu0 = s.daemon->cpu_ns();
}

// Waits until the daemon has been watched for at least `window`; the span
// shown is the one watched.
void idle_report(Idle& s, Ns window) {
    const Ns end = s.t0 + window;
    while (mono_ns() < end)
        nap(std::min<Ns>(end - mono_ns(), 100 * kMs) + 1);
    const long long w = s.daemon->wakeups() - s.w0;
    const Ns cpu = s.daemon->cpu_ns() - s.cpu0;
    const std::string span = std::to_string((mono_ns() - s.t0) / kSecond) + " s";
    row(kIdle,
        "Idle, 1,000 tasks none due: wakeups in " + span + " (voluntary switches, all threads)",
        "0", std::to_string(w), w == 0);
    row(kIdle, "Idle, 1,000 tasks none due: CPU time in " + span, "-", ms(cpu), -1);
    if (s.daemon->stop() != 0) die("the idle daemon did not exit 0");
}

// ---- scale -------------------------------------------------------------------

// Median time from fork to the loop over `reps` starts at log level 5 (no
// per-task record); the last daemon is handed back still running.
Ns start_time(const std::string& config, int reps, std::unique_ptr<Daemon>* keep) {
    std::vector<Ns> v;
    for (int r = 0; r < reps; ++r) {
        auto d = std::make_unique<Daemon>(config, dir + "/scale.log");
        const Ns t = d->wait_loop();
        if (t < 0) die("a daemon did not reach its loop: " + config);
        v.push_back(t);
        if (r + 1 == reps && keep) *keep = std::move(d);
    }
    return median(v);
}

void scale() {
    const int reps = quick ? 1 : 3;
    const std::string empty = dir + "/empty.toml", c10k = dir + "/10k.toml",
                      c100k = dir + "/100k.toml";
    const std::string c100k7 = dir + "/100k-level7.toml";
    write_file(empty, config_text(5, {}));
    write_file(c10k, config_text(5, idle_entries(10000, 0)));
    const std::vector<std::string> lines_a = idle_entries(100000, 0),
                                   lines_b = idle_entries(100000, 1);
    const std::string text_a = config_text(5, lines_a), text_b = config_text(5, lines_b);
    write_file(c100k, text_a);
    write_file(c100k7, config_text(7, lines_a));
    const std::string runs = reps > 1 ? ", median of " + std::to_string(reps) : "";

    progress("start, refresh and memory with 10,000 and 100,000 entries");
    std::unique_ptr<Daemon> d;
    start_time(empty, 1, &d);
    nap(200 * kMs);
    const long long rss0 = d->rss_kb();
    d.reset();

    const Ns t10k = start_time(c10k, reps, nullptr);
    row(kScale, "Start to loop, 10,000 entries (log.level 5" + runs + ")", "-", ms(t10k), -1);
    const Ns t100k = start_time(c100k, reps, &d);
    row(kScale, "Start to loop, 100,000 entries (log.level 5" + runs + ")", "< 500 ms", ms(t100k),
        t100k < 500 * kMs);
    nap(200 * kMs);
    const long long rss = d->rss_kb();
    const double per_task = double(rss - rss0) * 1024 / 100000;
    char b[96];
    snprintf(b, sizeof b, "%.0f B (VmRSS %lld kB; %lld kB with none)", per_task, rss, rss0);
    const std::string mem = "Memory per task, 100,000 tasks (VmRSS less that of no tasks)";
    row(kScale, mem + ", after start", "< 600 B", b, per_task < 600);

    std::vector<Ns> same, changed;
    for (int r = 0; r < reps; ++r)
        same.push_back(d->refresh());
    row(kScale, "Refresh, 100,000 entries unchanged (SIGHUP to loop" + runs + ")", "< 300 ms",
        ms(median(same)), median(same) >= 0 && median(same) < 300 * kMs);
    for (int r = 0; r < reps; ++r) {
        write_file(c100k, r % 2 == 0 ? text_b : text_a);
        changed.push_back(d->refresh());
    }
    row(kScale, "Refresh, 100,000 lines changed (SIGHUP to loop" + runs + ")", "-",
        ms(median(changed)), -1);
    nap(200 * kMs);
    const long long rss2 = d->rss_kb();
    snprintf(b, sizeof b, "%.0f B (VmRSS %lld kB)", double(rss2 - rss0) * 1024 / 100000, rss2);
    row(kScale, mem + ", after the refreshes", "-", b, -1);
    if (d->stop() != 0) die("the 100,000-entry daemon did not exit 0");

    // Every entry becomes a task: the log names each one.
    const std::string log7 = dir + "/100k-level7.log";
    auto d7 = std::make_unique<Daemon>(c100k7, log7);
    const Ns t7 = d7->wait_loop();
    if (d7->stop() != 0) die("the level-7 daemon did not exit 0");
    const std::string text = read_file(log7);
    long n = 0;
    for (size_t at = text.find("scheduled task: "); at != std::string::npos;
         at = text.find("scheduled task: ", at + 1))
        ++n;
    row(kScale, "Start to loop, 100,000 entries (log.level 7, a record per entry to a file)", "-",
        ms(t7), -1);
    row(kScale, "Entries scheduled, of 100,000", "all", std::to_string(n), n == 100000);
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
    char tmpl[] = "/tmp/corvane-bench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;

    // Watched while everything else runs; none of that is its work.
    Idle idle;
    idle_start(idle);
    scale();

    Launch one{8, 1, "one", {}}, thousand{1, 1000, "thousand", {}}, tenk{1, 10000, "tenk", {}};
    if (quick) {
        // The single jobs share their minute with the thousand.
        run_boundaries({&one, &thousand}, 1);
        run_boundaries({&tenk}, 1);
    } else {
        run_boundaries({&one}, 5);
        run_boundaries({&thousand}, 3);
        run_boundaries({&tenk}, 2);
    }
    report_one_job(one);
    report_many(thousand, "1,000", 300 * kMs);
    report_many(tenk, "10,000", 0);
    progress("idle daemon, the rest of its watch");
    idle_report(idle, quick ? kMinute : 2 * kMinute);

    for (const auto& section : rows)
        for (const std::string& r : section)
            printf("%s\n", r.c_str());
    std::filesystem::remove_all(dir);
    return missed == 0 ? 0 : 1;
}
