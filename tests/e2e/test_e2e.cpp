// End-to-end tests: the real corvane binary on a configuration in a
// temporary directory, watched through its log (its stderr) and through
// what its jobs record.
//
// Many scenarios wait for a minute boundary. Each test starts its daemon at
// once, makes its edits right after, and then waits for the first boundary
// that follows them, so that tests run side by side (ctest -j) share one or
// two boundaries.
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>

namespace {

// The boundary after the test's set-up. Launches of an earlier boundary
// that fell into the set-up have all been logged once this returns.
Ns boundary_after_setup() {
    const Ns now = wall_ns();
    if (now - minute_of(now) < 2 * kSecond) sleep_until(minute_of(now) + 2 * kSecond);
    return next_minute(now);
}

// Each record of msgs, then of then, once in text and in this order.
void expect_records(const std::string& text, std::vector<std::string> msgs,
                    const std::vector<std::string>& then = {}) {
    msgs.insert(msgs.end(), then.begin(), then.end());
    size_t at = 0;
    for (const std::string& msg : msgs) {
        EXPECT_EQ(count(text, record(msg)), 1u) << "record: " << msg;
        const size_t found = text.find(record(msg), at);
        EXPECT_NE(found, npos) << "out of order: " << msg;
        if (found != npos) at = found;
    }
}

TEST(E2E, EveryMinuteJobRunsOnceEachMinute) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string tick = "* * * * * " + probe(runs, "tick");
    write_file(config, "[schedule]\n" + entry("tick", tick));

    const Ns before = wall_ns();
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tick, schedule: " + tick), npos);
    // The intake lies between the two readings; the first run is at the
    // first boundary after it.
    const Ns after = wall_ns();

    ASSERT_EQ(wait_runs(runs, 2, 0, next_minute(after) + kMinute + 10 * kSecond).size(), 2u);
    // Stopped before a third boundary: whatever it started is in the file.
    EXPECT_EQ(d.stop(), 0);
    const std::vector<JobRun> r = runs_after_exit(d, runs, 0, 0);
    ASSERT_EQ(r.size(), 2u);
    const Ns first = minute_of(r[0].start);
    EXPECT_TRUE(first == next_minute(before) || first == next_minute(after))
        << "first run " << (r[0].start - before) / kMs << " ms after start";
    EXPECT_LT(r[0].start - first, kSecond);
    EXPECT_EQ(minute_of(r[1].start), first + kMinute);
    EXPECT_LT(r[1].start - (first + kMinute), kSecond);
    EXPECT_EQ(launches_of(d.log(), JOBPROBE_BIN), 2u);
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
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: gone, schedule: " + gone), npos);

    const std::string edited = "[schedule]\n" + entry("keep", keep) + entry("inward", inward_new) +
                               entry("outward", outward_new) + entry("added", added);
    write_file(config, edited);
    size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("removed task: gone", from), npos);
    expect_records(d.log().substr(from),
                   {"scheduled task: keep, schedule: " + keep,
                    "scheduled task: inward, schedule: " + inward_new,
                    "scheduled task: outward, schedule: " + outward_new,
                    "scheduled task: added, schedule: " + added, "removed task: gone"});
    // A SIGHUP during a refresh is taken as part of it.
    ASSERT_TRUE(d.wait_idle());

    // A broken file: the cause is logged and nothing changes.
    write_file(config, "[schedule]\nkeep = \"* * * * *\n");
    from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(
        d.wait_record(
            "configuration " + config + ": not refreshed, the previous one stays in force", from),
        npos);
    ASSERT_TRUE(d.wait_idle());
    EXPECT_NE(d.log().find("configuration " + config + ": line 2", from), npos);
    EXPECT_EQ(count(d.log().substr(from), "task: "), 0u);

    // The next refresh goes through (a text other than the one in force).
    write_file(config, edited + "# fixed\n");
    from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("scheduled task: added, schedule: " + added, from), npos);

    const Ns boundary = boundary_after_setup();
    for (const JobRun& run : wait_runs(runs, 3, boundary, boundary + 10 * kSecond))
        EXPECT_LT(run.start - boundary, kSecond) << run.tag;
    EXPECT_EQ(tags_after_stop(d, runs, from, boundary),
              (std::vector<std::string>{"added", "inward-new", "keep"}));
    EXPECT_EQ(count(d.log().substr(from), "removed task: "), 0u);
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
    // The records of the entries that every intake refuses.
    const std::vector<std::string> refused = {
        "cannot schedule task: badline, schedule: 61 * * * * /bin/true rc: 4: minute field, "
        "column 1: 61 is out of range 0-59",
        "cannot schedule task: nocommand, schedule: * * * * * rc: 4: no command",
        "cannot schedule task: never, schedule: 0 0 30 2 * /bin/true rc: 2: never runs: no listed "
        "day exists in the listed months",
        "cannot reschedule task: notstring, schedule: (none), rc: 2: the value is not a string"};
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: tonever, schedule: " + to_never), npos);
    expect_records(d.log(), refused,
                   {"scheduled task: toparse, schedule: " + to_parse,
                    "scheduled task: tonocmd, schedule: " + to_nocmd,
                    "scheduled task: tonever, schedule: " + to_never});

    // The refused entries are tried again as new names; the three tasks
    // refuse their new lines.
    const std::string bad_parse = "61 * * * * " + probe(runs, "toparse-new");
    write_file(config, fixed + entry("toparse", bad_parse) + entry("tonocmd", "* * * * *") +
                           entry("tonever", "0 0 30 2 * /bin/true"));
    const size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("cannot reschedule task: tonever, schedule: 0 0 30 2 * /bin/true, rc: "
                            "2: never runs: no listed day exists in the listed months",
                            from),
              npos);
    expect_records(
        d.log().substr(from), refused,
        {"cannot reschedule task: toparse, schedule: " + bad_parse +
             ", rc: 1: minute field, column 1: 61 is out of range 0-59",
         "cannot reschedule task: tonocmd, schedule: * * * * *, rc: 4: no command",
         "cannot reschedule task: tonever, schedule: 0 0 30 2 * /bin/true, rc: 2: never runs: no "
         "listed day exists in the listed months"});

    // The tasks whose new line failed to parse or had no command keep the
    // old schedule and command.
    const Ns boundary = boundary_after_setup();
    const size_t before = d.mark();
    wait_runs(runs, 2, boundary, boundary + 10 * kSecond);
    EXPECT_EQ(tags_after_stop(d, runs, before, boundary),
              (std::vector<std::string>{"tonocmd", "toparse"}));
    EXPECT_EQ(count(d.log(), "removed task: "), 0u);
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
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: after, schedule: * * * * * " + probe(runs, "after")),
              npos);

    const Ns boundary = boundary_after_setup();
    const size_t from = d.mark();
    const std::string why = " No such file or directory";
    ASSERT_NE(d.wait_record("cannot exec " + missing + " for job missing:" + why, from,
                            boundary + 10 * kSecond),
              npos);
    ASSERT_NE(d.wait_record("cannot exec true for job bare:" + why, from, boundary + 10 * kSecond),
              npos);
    wait_runs(runs, 1, boundary, boundary + 10 * kSecond);
    EXPECT_EQ(tags_after_stop(d, runs, from, boundary), std::vector<std::string>{"after"});
    // The daemon reports the failure; nothing is said to have started.
    const std::string log = d.log().substr(from);
    EXPECT_EQ(count(log, "starting " + missing), 0u);
    EXPECT_EQ(count(log, "starting true"), 0u);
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
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: probe, schedule: " + line), npos);

    const Ns boundary = boundary_after_setup();
    const size_t from = d.mark();
    wait_runs(runs, 1, boundary, boundary + 10 * kSecond);
    EXPECT_EQ(d.stop(), 0);
    const std::vector<JobRun> r = runs_after_exit(d, runs, from, boundary);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sigign, "0000000000000000");
    EXPECT_EQ(r[0].sigblk, "0000000000000000");
    EXPECT_EQ(r[0].fds, "0,1,2");
}

TEST(E2E, StopLogsShuttingDownAndExitsZeroOnce) {
    TempDir dir;
    const std::string config = dir / "corvane.toml";
    const std::string line = far_fields() + " /bin/true";
    write_file(config, "[schedule]\n" + entry("a", line));
    DaemonProcess d(dir, config);
    ASSERT_NE(d.wait_record("scheduled task: a, schedule: " + line), npos);

    d.send(SIGTERM);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    const std::string log = d.log();
    EXPECT_EQ(count(log, record("shutting down")), 1u);
    EXPECT_GT(log.find(record("shutting down")),
              log.find(record("scheduled task: a, schedule: " + line)));
}

// Records above log.level are not written: each record has its severity.
TEST(E2E, RecordsCarryTheirSeverity) {
    struct Case {
        int level;
        std::vector<std::string> shown, hidden;
    };
    const std::string good = far_fields() + " /bin/true";
    const std::string bad =
        "cannot schedule task: bad, schedule: 61 * * * * /bin/true rc: 4: minute field, column 1: "
        "61 is out of range 0-59";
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
        DaemonProcess d(dir, config);
        ASSERT_NE(d.wait_record(bad), npos);
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        const std::string log = d.log();
        for (const std::string& msg : c.shown)
            EXPECT_EQ(count(log, record(msg)), 1u) << msg;
        for (const std::string& msg : c.hidden)
            EXPECT_EQ(count(log, record(msg)), 0u) << msg;
    }
}

TEST(E2E, WatcherSeesRegistrationAndGoodbye) {
    TempDir dir;
    Watcher w(dir);
    const std::string config = dir / "corvane.toml";
    const std::string line = far_fields() + " /bin/true";
    write_file(config, watcher_table(w.port()) + "[schedule]\n" + entry("a", line));
    DaemonProcess d(dir, config);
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
    write_file(config,
               watcher_table(port) + "[schedule]\n" + entry("a", far_fields() + " /bin/true"));
    DaemonProcess d(dir, config);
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
    DaemonProcess d(dir, config);
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string log = d.log();
    EXPECT_EQ(count(log, "ERROR: Could not initialize config system\n"), 1u);
    EXPECT_NE(log.find(config), npos) << "the cause names the file";
}

// A key read at the start alone, changed in the file, is said once, not
// at every refresh, and said again only after it was back at its value
// from the start; a value of the wrong type is warned about by its reader
// alone.
TEST(E2E, AKeyReadAtTheStartAloneIsSaidOnceWhenItChanges) {
    TempDir dir;
    const std::string config = dir / "corvane.toml";
    const std::string rest = "[schedule]\n" + entry("x", "0 2 * * * /bin/true");
    write_config(config, "[launch]\nthreads = 2\n" + rest);
    DaemonProcess d(dir, config);
    ASSERT_NE(wait_text(d.log_path(), "running corvane ", 0, wall_ns() + 10 * kSecond), npos)
        << d.log();
    const auto refresh = [&](const std::string& launch) {
        write_config(config, launch + rest);
        return d.refresh() >= 0;
    };
    const std::string told =
        "configuration key launch.threads changed; the daemon keeps its value from the start "
        "until it is restarted";
    ASSERT_TRUE(refresh("[launch]\nthreads = 3\n"));
    ASSERT_TRUE(refresh("[launch]\nthreads = 3\n# the same value\n"));
    ASSERT_TRUE(refresh("[launch]\nthreads = \"3\"\n"));
    EXPECT_EQ(count(d.log(), told), 1u) << d.log();
    EXPECT_EQ(count(d.log(), "configuration key \"launch.threads\": expected an integer from "), 1u)
        << d.log();
    EXPECT_EQ(count(d.log(), "found a string"), 0u) << d.log();
    ASSERT_TRUE(refresh("[launch]\nthreads = 2\n"));
    ASSERT_TRUE(refresh("[launch]\nthreads = 4\n"));
    EXPECT_EQ(count(d.log(), told), 2u) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
