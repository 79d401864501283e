// Runs missed while the daemon was down, end to end: the real binary
// stopped across real minute boundaries, killed right after a launch, and
// started on a state file that is damaged or from the future; its jobs
// are the job probe, which records each start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "state.h"
#include "support/daemon.h"

namespace {

const size_t npos = std::string::npos;

std::string job_table(const std::string& name, const std::string& options) {
    return "[job." + name + "]\n" + options + "\n";
}

std::vector<JobRun> tagged(const std::vector<JobRun>& runs, const std::string& tag) {
    std::vector<JobRun> r;
    for (const JobRun& run : runs)
        if (run.tag == tag) r.push_back(run);
    return r;
}

std::string at(Ns boundary) { return std::to_string(boundary / kSecond); }

// Where the start's last record ends, npos when it does not come.
size_t started(const DaemonProcess& d) {
    return wait_text(d.log_path(), "running corvane ", 0, wall_ns() + 10 * kSecond);
}

// Down across two boundaries B1 and B2 of every-minute jobs, and the one
// boundary B1 of a job due then alone: each setting makes what it says,
// once, and a restart at once makes nothing again.
TEST(StateE2E, RunsMissedWhileDownAreMadeUpAsEachJobSays) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    clear_of_boundary(10 * kSecond);
    const Ns b1 = next_minute(wall_ns()), b2 = b1 + kMinute;
    time_t b1_s = time_t(b1 / kSecond);
    struct tm local;
    localtime_r(&b1_s, &local);
    const std::string once_fields =
        std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * *";
    const std::string control = dir / "control";
    // Each job's runs not made up set off its on_failure hook once, told of
    // the latest of them.
    const std::string hook = "/bin/sh -c 'env > " + dir / "$CORVANE_JOB.missed" + "'";
    write_file(config, "[control]\nsocket = \"" + control + "\"\n[hooks]\non_failure = \"" + hook +
                           "\"\n[schedule]\n" +
                           entry("unset", "* * * * * " + probe(runs, "unset")) +
                           entry("none", "* * * * * " + probe(runs, "none")) +
                           entry("last", "* * * * * " + probe(runs, "last")) +
                           entry("all", "* * * * * " + probe(runs, "all")) +
                           entry("within", "* * * * * " + probe(runs, "within")) +
                           entry("once", once_fields + " " + probe(runs, "once")) +
                           job_table("none", "catch_up = \"none\"") +
                           job_table("last", "catch_up = \"last\"") +
                           job_table("all", "catch_up = \"all\"") +
                           job_table("within", "catch_up = \"all\"\ncatch_up_within = 1") +
                           job_table("once", "catch_up = \"last\""));
    {
        DaemonProcess d(dir, config);
        ASSERT_NE(started(d), npos);
        ASSERT_EQ(d.stop(), 0);
    }
    sleep_until(b2 + 3 * kSecond);
    const Ns restarted = wall_ns();
    DaemonProcess d(dir, config);
    ASSERT_NE(started(d), npos);
    const std::string caught =
        "catching up all: run of " + at(b1) + " missed while the daemon was down";
    const std::string caught2 =
        "catching up all: run of " + at(b2) + " missed while the daemon was down";
    ASSERT_NE(d.wait_record(caught2), npos) << d.log();
    // last, all twice, once: four runs.
    ASSERT_EQ(wait_runs(runs, 4, restarted, wall_ns() + 10 * kSecond).size(), 4u);
    ASSERT_TRUE(d.wait_idle());
    const std::string log = d.log();
    EXPECT_LT(log.find(caught), log.find(caught2));
    EXPECT_NE(log.find("catching up last: run of " + at(b2) + " missed"), npos) << log;
    EXPECT_NE(log.find("missed run of last at " + at(b1) +
                       ": the daemon was down, not made up (catch_up is \"last\": a later run "
                       "is made up)"),
              npos)
        << log;
    EXPECT_NE(log.find("catching up once: run of " + at(b1) + " missed"), npos) << log;
    EXPECT_NE(log.find("missed run of none at " + at(b2) +
                       ": the daemon was down, not made up (catch_up is \"none\")"),
              npos)
        << log;
    EXPECT_NE(log.find("missed run of within at " + at(b2) +
                       ": the daemon was down, not made up (older than catch_up_within (1 s))"),
              npos)
        << log;
    EXPECT_EQ(log.find("unset: run of"), npos) << log;
    EXPECT_EQ(log.find("missed run of unset"), npos) << log;
    for (const auto& [job, latest] :
         {std::pair<std::string, Ns>{"none", b2}, {"within", b2}, {"last", b1}}) {
        const std::string file = dir / (job + ".missed");
        EXPECT_TRUE(wait_until([&] { return read_file(file).find("CORVANE_JOB=") != npos; }))
            << job;
        const std::string env = read_file(file);
        EXPECT_NE(env.find("CORVANE_RESULT=missed\n"), npos) << job << ": " << env;
        EXPECT_NE(env.find("CORVANE_INSTANT=" + at(latest) + "\n"), npos) << job << ": " << env;
    }
    EXPECT_EQ(count(log, "running on_failure hook of "), 3u) << log;
    // The list shows the last runs, and what was missed.
    const std::string listed =
        output_of(std::string(CORVANECTL_BIN) + " --json --socket " + control + " list");
    EXPECT_NE(listed.find("\"name\":\"none\""), npos) << listed;
    EXPECT_NE(listed.find("\"missed\":2"), npos) << listed;
    EXPECT_NE(listed.find("\"missed\":0"), npos) << listed;
    ASSERT_EQ(d.stop(), 0);
    const std::vector<JobRun> made = runs_after_exit(d, runs, 0, restarted);
    EXPECT_EQ(tagged(made, "all").size(), 2u);
    EXPECT_EQ(tagged(made, "last").size(), 1u);
    EXPECT_EQ(tagged(made, "once").size(), 1u);
    EXPECT_EQ(made.size(), 4u);

    // At once again, before the next boundary: nothing is made again, and
    // the list has the last runs from the state.
    ASSERT_LT(wall_ns() + 10 * kSecond, b2 + kMinute);
    const Ns again = wall_ns();
    // The daemons of one directory share its log.
    const size_t mark = read_file(dir / "corvane.log").size();
    DaemonProcess e(dir, config);
    ASSERT_NE(started(e), npos);
    ASSERT_TRUE(e.wait_idle());
    const std::string relisted =
        output_of(std::string(CORVANECTL_BIN) + " --json --socket " + control + " list");
    EXPECT_NE(relisted.find("\"last_start\":" + at(b2)), npos) << relisted;
    ASSERT_EQ(e.stop(), 0);
    EXPECT_EQ(e.log().find("catching up", mark), npos) << e.log();
    EXPECT_TRUE(runs_after_exit(e, runs, mark, again).empty());
}

// The clock stepped forward over a run's instant (a resume from suspend is
// the same to the daemon): the run comes once, at once, unless its job says
// catch_up = "none". The daemon's clock is stepped, never the machine's.
TEST(StateE2E, AStepOverARunMakesItAtOnceUnlessCatchUpSaysNone) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    const std::string clock = dir / "clock", log = dir / "corvane.log";
    write_file(clock, "0");
    // Five minutes ahead: due only once the clock is stepped.
    const time_t ahead = time(nullptr) + 5 * 60;
    struct tm local;
    localtime_r(&ahead, &local);
    const std::string fields =
        std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " * * * ";
    write_file(config, "[schedule]\n" + entry("unset", fields + probe(runs, "unset")) +
                           entry("none", fields + probe(runs, "none")) +
                           entry("last", fields + probe(runs, "last")) +
                           job_table("none", "catch_up = \"none\"") +
                           job_table("last", "catch_up = \"last\""));
    Launch clocked;
    clocked.env = {"CORVANE_TEST_CLOCK_FILE=" + clock};
    const Launch how = DaemonProcess::in_dir(dir, log, clocked);
    Process d({CORVANE_STEPPED_BIN, "--config", config}, how);
    ASSERT_NE(wait_text(log, "running corvane ", 0, wall_ns() + 10 * kSecond), npos);
    const Ns stepped = wall_ns();
    write_file(clock, "600");
    const std::string dropped = "missed run of none at " + std::to_string(ahead / 60 * 60) +
                                ": the clock passed over it, not made up (catch_up is \"none\")\n";
    EXPECT_NE(wait_text(log, dropped, 0, wall_ns() + 10 * kSecond), npos) << read_file(log);
    EXPECT_EQ(wait_runs(runs, 2, stepped, wall_ns() + 10 * kSecond).size(), 2u);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(tags(read_runs(runs, stepped)), (std::vector<std::string>{"last", "unset"}));
}

// A run's instant is on disk before its launch: killed right after it,
// the daemon does not make that run again.
TEST(StateE2E, AKillRightAfterALaunchNeverMakesThatRunTwice) {
    TempDir dir;
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    write_file(config, "[schedule]\n" + entry("tick", "* * * * * " + probe(runs, "tick")) +
                           job_table("tick", "catch_up = \"all\""));
    clear_of_boundary(5 * kSecond);
    const Ns b1 = next_minute(wall_ns());
    {
        DaemonProcess d(dir, config);
        ASSERT_NE(started(d), npos);
        ASSERT_EQ(wait_runs(runs, 1, b1, b1 + 10 * kSecond).size(), 1u);
        d.send(SIGKILL);
        d.wait_exit();
    }
    ASSERT_LT(wall_ns() + 10 * kSecond, b1 + kMinute);
    DaemonProcess d(dir, config);
    ASSERT_NE(started(d), npos);
    ASSERT_TRUE(d.wait_idle());
    ASSERT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log().find("catching up"), npos) << d.log();
    EXPECT_EQ(runs_after_exit(d, runs, 0, b1).size(), 1u);
}

// A state that cannot be trusted costs no job: a damaged file is set
// aside, an instant ahead of the clock is ignored, and the jobs run at
// the next boundary all the same.
TEST(StateE2E, ABadStateIsSetAsideAndTheJobsRunOnTime) {
    TempDir bad, ahead;
    const std::string line = "* * * * * ";
    auto setup = [&](const TempDir& dir) {
        write_file(dir / "corvane.toml", "[schedule]\n" +
                                             entry("tick", line + probe(dir / "runs", "tick")) +
                                             job_table("tick", "catch_up = \"all\""));
        mkdir((dir / "state").c_str(), 0700);
    };
    setup(bad);
    setup(ahead);
    write_file(bad / "state/state", "CORVSTAT\x01\x00\x00\x00 truncated");
    StateMap future;
    const long long later = wall_ns() / kSecond + 3600;
    future["tick"] = JobState{
        state_line_hash(line + probe(ahead / "runs", "tick")), later - 60, later, later, 1, 0, 5};
    write_file(ahead / "state/state", state_file(future));
    clear_of_boundary(5 * kSecond);
    const Ns b1 = next_minute(wall_ns());
    DaemonProcess d1(bad, bad / "corvane.toml"), d2(ahead, ahead / "corvane.toml");
    ASSERT_NE(started(d1), npos) << d1.log();
    ASSERT_NE(started(d2), npos) << d2.log();
    EXPECT_NE(d1.log().find("err: state file " + bad.path() +
                            "/state/state: not a state file: "
                            "set aside as " +
                            bad.path() + "/state/state.corrupt-"),
              npos)
        << d1.log();
    EXPECT_NE(d2.log().find("warning: state of tick: its last instant " + std::to_string(later) +
                            " lies ahead of the clock (was it set back?): ignored"),
              npos)
        << d2.log();
    EXPECT_EQ(wait_runs(bad / "runs", 1, b1, b1 + 10 * kSecond).size(), 1u);
    EXPECT_EQ(wait_runs(ahead / "runs", 1, b1, b1 + 10 * kSecond).size(), 1u);
    EXPECT_EQ(d1.stop(), 0);
    EXPECT_EQ(d2.stop(), 0);
}

}  // namespace
