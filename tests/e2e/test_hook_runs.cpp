// Hooks on the real binary: each failure kind sets off on_failure with
// the environment that says what happened (the hook writes it to a file),
// a success sets off on_success alone, a manual run's hook is told the
// moment it was asked, the tail of a run's output reaches its hook, a hook
// that hangs is killed at its timeout, and a job that fails every minute
// while its hook takes 90 s drops the next hook and counts it.
//
// Each test waits for minute boundaries; they run side by side.
#include "daemon_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace {

// The hook: its CORVANE_ variables in DIR/KIND-JOB.env (written whole),
// and what its output file held in DIR/KIND-JOB.out.
const char kRecord[] =
    "#!/bin/sh\n"
    "f=\"$(dirname \"$0\")/$1-$CORVANE_JOB\"\n"
    "[ -n \"$CORVANE_OUTPUT\" ] && cat \"$CORVANE_OUTPUT\" > \"$f.out\"\n"
    "env | grep '^CORVANE_' > \"$f.tmp\" && mv \"$f.tmp\" \"$f.env\"\n";

using Vars = std::map<std::string, std::string>;

Vars read_vars(const std::string& path) {
    Vars v;
    for (const std::string& line : lines(read_file(path))) {
        const size_t eq = line.find('=');
        if (eq != npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

// The variables of a hook's file, once it is there.
Vars wait_vars(const std::string& path, Ns limit = 20 * kSecond) {
    wait_until([&] { return access(path.c_str(), F_OK) == 0; }, limit);
    return read_vars(path);
}

std::string ctl(const std::string& socket, const std::string& args) {
    const std::string cmd =
        std::string(CORVANECTL_BIN) + " --socket " + socket + " " + args + " > /dev/null";
    return system(cmd.c_str()) == 0 ? "ok" : "failed";
}

// What the chatty job writes: far more than a hook is given.
std::string chatter() {
    std::string s;
    for (int i = 1; i <= 20000; ++i)
        s += std::to_string(i) + " ";
    return s;
}

TEST(HookRuns, EachFailureSetsOffItsHookWithWhatHappened) {
    TempDir dir;
    const std::string file = dir / "corvane.toml", sock = dir / "control";
    write_file(dir / "record.sh", kRecord, 0755);
    write_file(dir / "chatty.sh", "seq 1 20000 | tr '\\n' ' '\nexit 2\n", 0755);
    const std::string record = "/bin/sh " + dir / "record.sh";
    // Computed once: half an hour from now moves on at each minute.
    const std::string manual_line = far_line("/bin/false");
    write_config(file, "[log]\njob_output = \"log\"\n[control]\nsocket = \"" + sock +
                           "\"\n[hooks]\non_failure = \"" + record + " failure\"\non_success = \"" +
                           record + " success\"\ntimeout = 2\n[schedule]\n" +
                           entry("exit3", "* * * * * /bin/sh -c 'exit 3'") +
                           entry("killed", "* * * * * /bin/sh -c 'kill -TERM $$'") +
                           entry("noexec", "* * * * * /nonexistent/program") +
                           entry("slow", "* * * * * /bin/sleep 30") +
                           entry("skipper", "* * * * * /bin/sleep 100") +
                           entry("fine", "* * * * * /bin/true") +
                           entry("hanging", "* * * * * /bin/false") +
                           entry("chatty", "* * * * * /bin/sh " + dir / "chatty.sh") +
                           entry("manual", manual_line) +
                           "[job.slow]\ntimeout = 1\nkill_after = 1\n"
                           "[job.skipper]\noverlap = \"skip\"\non_success = \"\"\n"
                           "[job.hanging]\non_failure = \"/bin/sleep 1000\"\n");
    clear_of_boundary(15 * kSecond);
    DaemonProcess d(dir, file);
    ASSERT_NE(d.wait_record("scheduled task: manual, schedule: " + manual_line), npos);
    // A run of skipper still going at the boundary, and a manual run.
    ASSERT_NE(wait_text(d.log_path(), "notice: running corvane ", 0, wall_ns() + 10 * kSecond),
              npos);
    const long long asked = wall_ns() / kSecond;
    ASSERT_EQ(ctl(sock, "run skipper"), "ok");
    ASSERT_EQ(ctl(sock, "run manual"), "ok");
    const Vars manual = wait_vars(dir / "failure-manual.env");
    EXPECT_EQ(manual.at("CORVANE_RESULT"), "exit");
    const long long told = atoll(manual.at("CORVANE_INSTANT").c_str());
    EXPECT_TRUE(told >= asked && told <= wall_ns() / kSecond) << told << " asked " << asked;

    const Ns boundary = next_minute(wall_ns());
    const std::string instant = std::to_string(boundary / kSecond);
    const Ns limit = boundary - wall_ns() + 20 * kSecond;
    // What each failing job's hook is told, beside the job and the instant.
    const struct {
        std::string job;
        Vars want;
        std::set<std::string> absent;
    } cases[] = {
        {"exit3", {{"CORVANE_RESULT", "exit"}, {"CORVANE_EXIT_STATUS", "3"}}, {"CORVANE_SIGNAL"}},
        {"killed",
         {{"CORVANE_RESULT", "signal"}, {"CORVANE_SIGNAL", "SIGTERM"}},
         {"CORVANE_EXIT_STATUS"}},
        {"noexec",
         {{"CORVANE_RESULT", "exec-failed"}},
         {"CORVANE_PID", "CORVANE_DURATION_MS", "CORVANE_EXIT_STATUS", "CORVANE_OUTPUT"}},
        {"slow",
         {{"CORVANE_RESULT", "timeout"}, {"CORVANE_SIGNAL", "SIGTERM"}},
         {"CORVANE_EXIT_STATUS"}},
        {"skipper", {{"CORVANE_RESULT", "skipped-overlap"}}, {"CORVANE_PID", "CORVANE_OUTPUT"}},
        {"chatty", {{"CORVANE_RESULT", "exit"}, {"CORVANE_EXIT_STATUS", "2"}}, {}},
    };
    for (const auto& c : cases) {
        const Vars got = wait_vars(dir / ("failure-" + c.job + ".env"), limit);
        ASSERT_FALSE(got.empty()) << c.job << "'s hook left no record";
        EXPECT_EQ(got.at("CORVANE_JOB"), c.job);
        EXPECT_EQ(got.at("CORVANE_INSTANT"), instant) << c.job;
        EXPECT_EQ(got.at("CORVANE_HOOKS_DROPPED"), "0") << c.job;
        for (const auto& [name, value] : c.want)
            EXPECT_EQ(got.count(name) ? got.at(name) : "(unset)", value) << c.job << " " << name;
        for (const std::string& name : c.absent)
            EXPECT_EQ(got.count(name), 0u) << c.job << " " << name << "=" << got.at(name);
        const bool ran = !c.absent.count("CORVANE_PID");
        EXPECT_EQ(got.count("CORVANE_PID") && got.count("CORVANE_DURATION_MS"), ran) << c.job;
        EXPECT_EQ(got.count("CORVANE_OUTPUT"), size_t(ran)) << c.job;
    }
    // The slow job was stopped after its second, not at the end of its sleep.
    EXPECT_LT(atol(read_vars(dir / "failure-slow.env").at("CORVANE_DURATION_MS").c_str()), 5000);
    // The tail of chatty's output, as it wrote it; the file gone once the
    // hook ended.
    const std::string all = chatter();
    EXPECT_TRUE(read_file(dir / "failure-chatty.out") == all.substr(all.size() - 64 * 1024))
        << read_file(dir / "failure-chatty.out").size() << " bytes";
    const std::string output = read_vars(dir / "failure-chatty.env").at("CORVANE_OUTPUT");
    EXPECT_EQ(output.rfind(dir / "output/", 0), 0u) << output;
    EXPECT_TRUE(wait_until([&] { return access(output.c_str(), F_OK) != 0; }));
    // A success sets off on_success alone, and is told its status.
    const Vars fine = wait_vars(dir / "success-fine.env", limit);
    EXPECT_EQ(fine.at("CORVANE_RESULT"), "success");
    EXPECT_EQ(fine.at("CORVANE_EXIT_STATUS"), "0");
    // A hook that hangs is stopped at its timeout, with the job's kill rules.
    const size_t term =
        wait_text(d.log_path(), "timeout: sent SIGTERM to on_failure hook of hanging (pid ", 0,
                  boundary + 20 * kSecond);
    ASSERT_NE(term, npos);
    EXPECT_NE(wait_text(d.log_path(), ") after 2 s\n", term, wall_ns() + 10 * kSecond), npos);
    // Every hook that ran ends with a record, and only those ran: none set
    // off another.
    const std::set<std::string> expected = {
        "on_failure hook of manual", "on_failure hook of exit3",   "on_failure hook of killed",
        "on_failure hook of noexec", "on_failure hook of slow",    "on_failure hook of skipper",
        "on_failure hook of chatty", "on_failure hook of hanging", "on_success hook of fine"};
    const auto ended = [&](const std::string& log, const std::string& hook) {
        for (const std::string& line : lines(log))
            if (line.find(" " + hook + " (pid ") != npos &&
                (line.find("): exit status ") != npos || line.find("): killed by signal ") != npos))
                return true;
        return false;
    };
    for (const std::string& hook : expected)
        EXPECT_TRUE(wait_until([&] { return ended(d.log(), hook); })) << hook;
    const std::string log = d.log();
    std::set<std::string> ran;
    for (const std::string& line : lines(log)) {
        const size_t at = line.find("running on_");
        if (at == npos) continue;
        const std::string what = line.substr(at + 8);
        ran.insert(what.substr(0, what.find(" (pid")));
    }
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(count(log, "running on_"), expected.size());
    EXPECT_NE(log.find("on_failure hook of hanging (pid "), npos);
    EXPECT_NE(log.find("): killed by signal SIGTERM after ", term), npos);
    EXPECT_EQ(access((dir / "success-exit3.env").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir / "failure-fine.env").c_str(), F_OK), -1);
    EXPECT_EQ(d.stop(), 0);
}

// The job fails every minute; its hook takes 90 s. The hook due at the
// second boundary finds the first still running: it is dropped, and the
// hook of the third boundary is told so.
TEST(HookRuns, AHookDueWhileTheLastStillRunsIsDroppedAndCounted) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    write_file(dir / "slow.sh",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo $$ >> \"$d/pids\"\n"
               "env | grep '^CORVANE_' > \"$d/$CORVANE_INSTANT.tmp\" && "
               "mv \"$d/$CORVANE_INSTANT.tmp\" \"$d/$CORVANE_INSTANT.env\"\n"
               "exec sleep 90\n",
               0755);
    write_config(file, "[hooks]\ntimeout = 120\n[schedule]\n" +
                           entry("flaky", "* * * * * /bin/false") +
                           "[job.flaky]\non_failure = \"/bin/sh " + dir / "slow.sh" + "\"\n");
    clear_of_boundary(5 * kSecond);
    DaemonProcess d(dir, file);
    // The hooks run in process groups of their own: the test ends them.
    struct EndHooks {
        std::string pids;
        ~EndHooks() {
            for (const std::string& p : lines(read_file(pids)))
                kill(-atol(p.c_str()), SIGKILL);
        }
    } end{dir / "pids"};
    const Ns first = next_minute(wall_ns());
    const auto at = [&](int n) {
        return dir / (std::to_string(first / kSecond + 60 * n) + ".env");
    };
    const Vars one = wait_vars(at(0), first - wall_ns() + 20 * kSecond);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.at("CORVANE_HOOKS_DROPPED"), "0");
    EXPECT_NE(wait_text(d.log_path(), "on_failure hook of flaky dropped: previous hook (pid ", 0,
                        first + kMinute + 20 * kSecond),
              npos);
    const Vars three = wait_vars(at(2), first + 2 * kMinute + 20 * kSecond - wall_ns());
    ASSERT_FALSE(three.empty());
    EXPECT_EQ(three.at("CORVANE_HOOKS_DROPPED"), "1");
    EXPECT_EQ(three.at("CORVANE_RESULT"), "exit");
    EXPECT_EQ(access(at(1).c_str(), F_OK), -1) << "the dropped hook ran";
    EXPECT_EQ(count(d.log(), "running on_failure hook of flaky"), 2u);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
