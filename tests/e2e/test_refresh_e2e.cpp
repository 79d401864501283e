// A refresh of a large file never holds a launch: the real daemon with a
// few hundred thousand entries whose lines all change, refreshed just
// before a minute boundary at which an every-minute job is due. Also: the
// refreshes asked for during one, corvanectl's reload answer, and a stop
// during a refresh; and the same file at the start, the job due while its
// entries are being made (corvane_stepped puts the daemon's clock just
// short of the job's minute), and a stop then.
#include "daemon_harness.h"

#include <signal.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

// The daemon's threads but the one that looks at programs, which a refresh
// that changed lines leaves for a second.
size_t threads_but_looks(pid_t pid) {
    size_t n = 0;
    for (const std::string& t : thread_dirs(pid))
        n += read_file(t + "/comm") != "corvane-looks\n";
    return n;
}

// Enough that the read and the apply take well over a second under the
// sanitizers, and most of one without them.
constexpr int kEntries = 500000;

// The entries, none due while the test runs, each line carrying `version`
// so that a new version changes every line; and the job due each minute.
std::string file(const std::string& sock, const std::string& tick, const std::string& version,
                 int entries = kEntries, int level = 5) {
    std::string text = "[log]\nlevel = " + std::to_string(level) + "\n[control]\nsocket = \"" +
                       sock + "\"\n[schedule]\n" + entry("tick", tick);
    const std::string far = far_fields();
    text.reserve(size_t(entries) * 48);
    for (int i = 0; i < entries; ++i)
        text += "e" + std::to_string(i) + " = \"" + far + " /bin/true " + version + "\"\n";
    return text;
}

// The wall-clock stamp of the first record after from that begins with
// msg, -1 when there is none: "2025-03-01T14:05:09.123+01:00 corvane[4321]:
// ...".
Ns record_time(const std::string& log, const std::string& msg, size_t from) {
    const size_t at = log.find(msg, from);
    if (at == npos) return -1;
    const size_t line = log.rfind('\n', at);
    struct tm tm = {};
    int ms = 0, oh = 0, om = 0;
    char sign = '+';
    if (sscanf(log.c_str() + (line == npos ? 0 : line + 1), "%d-%d-%dT%d:%d:%d.%d%c%d:%d",
               &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms,
               &sign, &oh, &om) != 10)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const long long off = (sign == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    return (Ns(timegm(&tm)) - off) * kSecond + ms * kMs;
}

}  // namespace

TEST(RefreshE2E, ALargeRefreshHoldsNoLaunchAndFoldsTheRefreshesAskedForDuringIt) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml", sock = dir / "ctl.sock";
    const std::string tick = "* * * * * " + probe(runs, "tick");
    write_file(config, file(sock, tick, "a"));
    DaemonProcess d(dir, config);
    ASSERT_NE(wait_text(d.log_path(), "notice: running corvane ", 0, wall_ns() + 2 * kMinute),
              npos);

    // Every line but the job's changed; the refresh is asked for 0.2 s
    // before a boundary, and again while it is under way, once by a
    // signal and once by corvanectl, whose answer comes from a refresh that
    // began after it asked.
    write_file(config, file(sock, tick, "b"));
    const Ns boundary = boundary_after(3 * kSecond);
    sleep_until(boundary - 200 * kMs);
    const size_t from = d.mark();
    const size_t threads = threads_but_looks(d.pid());
    d.send(SIGHUP);
    // The reader's thread is there: the refresh is under way. (A daemon
    // that reads in its loop shows none, and holds the launch.)
    const bool reading =
        wait_until([&] { return threads_but_looks(d.pid()) > threads; }, 2 * kSecond, kMs);
    Launch how;
    how.out = dir / "reload.out";
    how.err = dir / "reload.err";
    Process reload({CORVANECTL_BIN, "--socket", sock, "--json", "reload"}, how);
    d.send(SIGHUP);

    const std::vector<JobRun> r = wait_runs(runs, 1, boundary, boundary + 30 * kSecond);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LT(r[0].start - boundary, 300 * kMs) << "the refresh held the launch";
    EXPECT_TRUE(reading) << "no thread read the file";

    const std::string changed = "refreshed configuration " + config + ": 0 added, " +
                                std::to_string(kEntries) + " changed, 1 unchanged, 0 removed, " +
                                "0 refused";
    ASSERT_NE(d.wait_record(changed, from, wall_ns() + 2 * kMinute), npos);
    // The launch came while the refresh was under way, not after it.
    EXPECT_GT(record_time(d.log(), changed, from), r[0].start);
    const std::string again = "refreshed configuration " + config + ": 0 added, 0 changed, " +
                              std::to_string(kEntries + 1) + " unchanged, 0 removed, 0 refused";
    ASSERT_NE(d.wait_record(again, from, wall_ns() + 2 * kMinute), npos);
    ASSERT_EQ(reload.wait_exit(kMinute), 0) << read_file(dir / "reload.err");
    const nlohmann::json answer = nlohmann::json::parse(read_file(dir / "reload.out"));
    EXPECT_EQ(answer["result"], "unchanged");
    EXPECT_EQ(answer["unchanged"], kEntries + 1);

    // A stop while the next refresh reads and parses the file: the daemon
    // exits within a second, with status 0, the refresh dropped.
    write_file(config, file(sock, tick, "c"));
    const size_t before_stop = d.mark();
    d.send(SIGHUP);
    ASSERT_TRUE(
        wait_until([&] { return threads_but_looks(d.pid()) > threads; }, 10 * kSecond, kMs));
    const Ns t0 = mono_ns();
    EXPECT_EQ(d.stop(kSecond), 0);
    EXPECT_LT(mono_ns() - t0, kSecond);
    const std::string log = d.log();
    EXPECT_EQ(count(log.substr(from), "refreshed configuration "), 2u)
        << "one refresh more, not two";
    EXPECT_EQ(count(log.substr(before_stop), "refreshed configuration "), 0u);
}

TEST(StartE2E, AJobDueDuringALargeStartRunsOnTimeAndAStopEndsTheStart) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml", sock = dir / "ctl.sock";
    const std::string clock = dir / "clock", log = dir / "corvane.log";
    // Each task made is a record at level 7: the intake of 400,000 takes
    // over a second here, where it takes a third of that without.
    write_file(config, file(sock, "* * * * * " + probe(runs, "tick"), "a", 400000, 7));
    write_file(clock, "0");
    // What a failure shows of the log: its start, not 400,000 records.
    const auto head = [&] { return read_file(log).substr(0, 4000); };
    Launch clocked;
    clocked.env = {"CORVANE_TEST_CLOCK_FILE=" + clock};
    const Launch how = DaemonProcess::in_dir(dir, log, clocked);

    // "starting up" is said once the file is read and parsed; the loop then
    // makes the tasks, the job's first. The daemon's clock is put 0.2 s
    // short of the job's next minute at once, while the rest are made.
    {
        Process d({CORVANE_STEPPED_BIN, "--config", config}, how);
        ASSERT_NE(wait_text(log, "notice: starting up", 0, wall_ns() + 2 * kMinute), npos)
            << head();
        // Too close to a minute for the step to come before it: the next.
        if (next_minute(wall_ns()) - wall_ns() < 500 * kMs) sleep_until(next_minute(wall_ns()));
        const Ns now = wall_ns(), due = next_minute(now);
        const Ns shift = due - 200 * kMs - now;
        char text[32];
        snprintf(text, sizeof text, "%.3f", double(shift) / kSecond);
        write_file(clock, text);
        // The minute as the machine's clock reads it.
        const Ns boundary = due - shift;
        const std::vector<JobRun> r = wait_runs(runs, 1, now, wall_ns() + kMinute);
        ASSERT_EQ(r.size(), 1u) << head();
        EXPECT_GE(r[0].start, boundary);
        EXPECT_LT(r[0].start - boundary, 300 * kMs) << "the start held the launch";
        const std::string running = "notice: running corvane ";
        ASSERT_NE(wait_text(log, running, 0, wall_ns() + 2 * kMinute), npos);
        // The job ran while the tasks were still being made, not after.
        EXPECT_GT(record_time(read_file(log), running, 0), r[0].start) << head();
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }

    // A stop while the tasks are being made ends the start within a
    // second, with status 0, before it says it runs.
    write_file(log, "");
    Process d({CORVANE_STEPPED_BIN, "--config", config}, how);
    ASSERT_NE(wait_text(log, "notice: starting up", 0, wall_ns() + 2 * kMinute), npos);
    const Ns t0 = mono_ns();
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(kSecond), 0);
    EXPECT_LT(mono_ns() - t0, kSecond);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("running corvane "), npos) << "the stop came after the intake";
    EXPECT_NE(text.find("notice: shutting down"), npos) << head();
}
