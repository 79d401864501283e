// Per-job options on the real binary: overlap skip and replace with a job
// that outlives its minute, a timeout that a job ignoring SIGTERM runs
// into, a job run as a user the test creates, the environment and the
// working directory, and the options refused with where and why.
//
// The tests that wait for minute boundaries run side by side (each its own
// ctest test) and share them.
#include "daemon_harness.h"
#include "policy.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace {

// A daemon started just after a minute boundary waits almost 60 s for its first run and 60 s more
// for the next, so a test that needs two boundaries can take 120 s; the other 10 s are slack for
// logging and polling.
constexpr Ns kRunWait = 130 * kSecond;  // two boundaries and a margin

// The end of the first text at or after from in the daemon's log, waiting
// for it; npos at the deadline.
size_t wait_in(const DaemonProcess& d, const std::string& text, size_t from, Ns deadline) {
    return wait_text(d.log_path(), text, from, deadline);
}

// The number right after the first text at or after from; 0 at the
// deadline.
long number_after(const DaemonProcess& d, const std::string& text, size_t from, Ns deadline) {
    const size_t at = wait_in(d, text, from, deadline);
    // The offset found by the wait is used on a fresh read of the log, which holds as long as the
    // log only grows. atol stops at the first character that is no digit, so "pid 123)" gives 123.
    // Text with no number behind it gives 0 as a timeout does, which is why callers assert that
    // the result is above 0 before using it as a pid.
    return at == npos ? 0 : atol(d.log().c_str() + at);
}

// Killed processes take a moment to go.
bool group_ends(pid_t pgrp) {
    return wait_until([&] { return group_count(pgrp) == 0; });
}

// Jobs the daemon may stop run in process groups of their own, which the
// harness does not end with the daemon's: the test ends those it saw.
struct GroupsToEnd {
    // Pids of job leaders as read from the log. Each is also the id of its process group, since
    // such a job leads its own.
    std::vector<long> groups;
    ~GroupsToEnd() {
        // The destructor also runs when an ASSERT leaves the test early. Tests add a pid before
        // checking it, so a 0 from a timed-out wait can be in the list; without the test for g >
        // 0, kill(-0) would send SIGKILL to the test's own process group.
        for (long g : groups)
            if (g > 0) kill(-g, SIGKILL);
    }
};

// What `corvanectl --json list` prints.
std::string listing(const std::string& socket) {
    return output_of(std::string(CORVANECTL_BIN) + " --json --socket " + socket + " list");
}

std::string config(const std::string& schedule, const std::string& jobs) {
    return "[log]\njob_output = \"log\"\n[schedule]\n" + schedule + jobs;
}

// The job sleeps 90 s, longer than the 60 s between two boundaries, so the second boundary must
// find the first run still going. The test then reads from the log that the due run was skipped
// and that nothing was sent to the earlier one.
TEST(PolicyOverlap, SkipLeavesTheEarlierRunAlone) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    write_file(file,
               config(entry("s", "* * * * * /bin/sleep 90"), "[job.s]\noverlap = \"skip\"\n"));
    DaemonProcess d(dir, file);
    // One deadline covers both waits, the first run and the skip a minute later, so the test
    // cannot take twice the time.
    const Ns deadline = wall_ns() + kRunWait;
    const long first = number_after(d, "starting /bin/sleep (job s, pid ", 0, deadline);
    ASSERT_GT(first, 0);
    const size_t skipped = d.wait_record(
        "skipped s: previous run (pid " + std::to_string(first) + ") still running", 0, deadline);
    ASSERT_NE(skipped, npos);
    const std::string log = d.log();
    // The log is read after the skip record, when the second run has already been decided on, so
    // one start in the whole log means that the second boundary started nothing.
    EXPECT_EQ(count(log, "starting /bin/sleep (job s"), 1u) << "a second run started";
    EXPECT_EQ(count(log, "sent SIGTERM"), 0u) << "skip stopped the earlier run";
    EXPECT_NE(log.find("warning: skipped s:"), npos) << "severity 4";
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The earlier run ignores SIGTERM, so it goes only at the SIGKILL: the new
// run starts after it has been reaped, never beside it.
TEST(PolicyOverlap, ReplaceStartsTheNewRunOnceTheOldOneIsGone) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    // The escapes pass through C++ and then TOML, so the shell sees trap "" TERM. An empty trap
    // ignores the signal, and an ignored signal stays ignored across fork and exec, so the sleep
    // ignores SIGTERM as well as the shell.
    write_file(file, config(entry("r", "* * * * * /bin/sh -c 'trap \\\"\\\" TERM; sleep 90'"),
                            "[job.r]\noverlap = \"replace\"\nkill_after = 2\n"));
    DaemonProcess d(dir, file);
    GroupsToEnd end;
    const Ns deadline = wall_ns() + kRunWait;
    const std::string starting = "starting /bin/sh (job r, pid ";
    const long first = number_after(d, starting, 0, deadline);
    ASSERT_GT(first, 0);
    end.groups.push_back(first);
    // The run as all three records name it, with its pid, so that a record about another run of r
    // cannot match.
    const std::string old = "r (pid " + std::to_string(first) + ")";
    const size_t term =
        d.wait_record("replace: sent SIGTERM to " + old + ", a new run is due", 0, deadline);
    ASSERT_NE(term, npos);
    // The search starts where the SIGTERM record ended, and the one for the end record starts
    // where this one ends, so the three must appear in this order: SIGTERM, SIGKILL, finished.
    const size_t kill9 = d.wait_record(
        "replace: sent SIGKILL to " + old + ", still running 2 s after SIGTERM", term);
    ASSERT_NE(kill9, npos);
    // The end record goes on with the run's duration.
    const size_t gone = wait_text(d.log_path(), "finished " + old + ": killed by signal SIGKILL",
                                  kill9, wall_ns() + 10 * kSecond);
    ASSERT_NE(gone, npos);
    // The search goes from the SIGTERM record and not from the end of the old run. A new run
    // started too early is thus found here and fails the comparison below, where a search from
    // gone would have passed over it.
    const long second = number_after(d, starting, term, wall_ns() + 10 * kSecond);
    // Added before the assertion, so that the new run's group is ended even when a later check
    // leaves the test.
    end.groups.push_back(second);
    ASSERT_GT(second, 0);
    // find gives the start of the record and gone is the end of the matched "finished" text, so a
    // greater position means the new run was logged wholly after the old one's end.
    EXPECT_GT(d.log().find(starting + std::to_string(second)), gone) << "started beside the old";
    // The shell has a sleep as its child. The group is empty only if the SIGKILL went to the whole
    // group and not to the leader alone.
    EXPECT_TRUE(group_ends(first)) << "the old run's own child outlived it";
    EXPECT_GT(group_count(second), 0);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// t ignores SIGTERM and runs into both signals, with its own child; e ends
// before its timeout, which then never fires.
TEST(PolicyTimeout, TermThenKillAndAnEarlyEndCancels) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    // For t, SIGTERM is due 2 s after the start and SIGKILL 1 s later, at 3 s. The job e sleeps 1
    // s under a timeout of 2 s, so it ends with about a second to spare and its pending timeout
    // has to be dropped.
    write_file(file, config(entry("t", "* * * * * /bin/sh -c 'trap \\\"\\\" TERM; sleep 1000'") +
                                entry("e", "* * * * * /bin/sleep 1"),
                            "[job.t]\ntimeout = 2\nkill_after = 1\n[job.e]\ntimeout = 2\n"));
    DaemonProcess d(dir, file);
    GroupsToEnd end;
    const Ns deadline = wall_ns() + kRunWait;
    const long pid = number_after(d, "starting /bin/sh (job t, pid ", 0, deadline);
    ASSERT_GT(pid, 0);
    end.groups.push_back(pid);
    const std::string run = "t (pid " + std::to_string(pid) + ")";
    const size_t term = d.wait_record("timeout: sent SIGTERM to " + run + " after 2 s");
    ASSERT_NE(term, npos);
    const size_t kill9 = d.wait_record(
        "timeout: sent SIGKILL to " + run + ", still running 1 s after SIGTERM", term);
    ASSERT_NE(kill9, npos);
    // The end record gives the run's duration right after this text, so number_after reads
    // milliseconds here and not a pid.
    const long ms = number_after(d, "finished " + run + ": killed by signal SIGKILL after ", kill9,
                                 wall_ns() + 10 * kSecond);
    // 2 s of timeout and 1 s of kill_after make 3000 ms at the least. Only the lower bound is
    // checked, as a loaded machine can make the run longer.
    EXPECT_GE(ms, 3000) << "ms from its start";
    EXPECT_TRUE(group_ends(pid)) << "its sleep outlived it";
    // Both jobs are due at the same boundary and t lasts at least 3 s, so when the log is read
    // here the 2 s timeout of e would have fired if it were still set.
    const std::string log = d.log();
    EXPECT_NE(log.find("finished e (pid "), npos);
    // "to e (pid" is a part of both "sent SIGTERM to e (pid" and "sent SIGKILL to e (pid", so one
    // search rules out both signals.
    EXPECT_EQ(log.find("to e (pid"), npos) << "e's timeout fired after it ended";
    EXPECT_NE(log.find("warning: timeout: sent SIGTERM"), npos) << "severity 4";
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A job whose leader goes first and leaves a child that ignores SIGTERM:
// the group gets its SIGKILL at kill_after all the same, and until the
// group is gone a run of the job counts as running, for replace (which
// starts the new run only then) and for skip. Runs are asked for through
// the socket, so no boundary is waited for.
TEST(PolicyGroup, ARunLastsUntilItsWholeGroupIsGone) {
    TempDir dir;
    const std::string file = dir / "corvane.toml", socket = dir / "control";
    // The shell puts a subshell in the background that ignores SIGTERM and becomes a sleep by
    // exec, which keeps the signal ignored. The shell itself becomes a second sleep that dies of
    // SIGTERM as usual. A SIGTERM to the group therefore ends the leader and leaves the child.
    const std::string stubborn =
        "/bin/sh -c '(trap \\\"\\\" TERM; exec sleep 1000) & exec sleep 1000'";
    // Here no signal is needed to part the two: the leader exits with status 0 at once, and the
    // child that ignores SIGTERM stays behind in the group.
    const std::string leaves = "/bin/sh -c '(trap \\\"\\\" TERM; exec sleep 1000) & exit 0'";
    // The timeout of 1000 s for s is far beyond the test's length and does not fire. It makes s a
    // job that the daemon may stop, and so one with a process group of its own, which the last
    // part of the test needs.
    write_file(file, "[control]\nsocket = \"" + socket + "\"\n" +
                         config(entry("t", far_line(stubborn)) + entry("r", far_line(stubborn)) +
                                    entry("s", far_line(leaves)),
                                "[job.t]\ntimeout = 1\nkill_after = 2\n"
                                "[job.r]\noverlap = \"replace\"\nkill_after = 2\n"
                                "[job.s]\noverlap = \"skip\"\ntimeout = 1000\n"));
    DaemonProcess d(dir, file);
    GroupsToEnd end;
    ASSERT_NE(wait_in(d, "scheduled task: s, ", 0, wall_ns() + 10 * kSecond), npos);
    // Asks for one run over the control socket and checks the exit status of the client: 0 when
    // the run is accepted, 1 when it is refused or skipped.
    const auto run = [&](const std::string& job, int want = 0) {
        int status = 0;
        output_of(std::string(CORVANECTL_BIN) + " --socket " + socket + " run " + job, &status);
        EXPECT_EQ(status, want) << job;
    };
    // Finds the start of a job's run at or after from and notes its group for the clean-up. It
    // returns 0 when none started in 10 s, which the caller has to check, as an ASSERT cannot be
    // used in a lambda that returns a value.
    const auto started = [&](const std::string& job, size_t from) {
        const long pid = number_after(d, "starting /bin/sh (job " + job + ", pid ", from,
                                      wall_ns() + 10 * kSecond);
        end.groups.push_back(pid);
        return pid;
    };
    // Shared by the waits for signals in all three parts. The first part needs about 3 s (1 s of
    // timeout and 2 s of kill_after) and the second about 2 s, so 20 s leave a wide margin.
    const Ns deadline = wall_ns() + 20 * kSecond;

    run("t");
    const long t = started("t", 0);
    ASSERT_GT(t, 0);
    const std::string tn = "t (pid " + std::to_string(t) + ")";
    ASSERT_NE(d.wait_record("timeout: sent SIGTERM to " + tn + " after 1 s", 0, deadline), npos);
    // The leader dies of the SIGTERM and its end is logged at about 1 s, yet the SIGKILL is still
    // due at about 3 s. The reaping of the leader must therefore not cancel what is planned for
    // the group.
    EXPECT_NE(wait_in(d, "finished " + tn + ": killed by signal SIGTERM", 0, deadline), npos);
    EXPECT_NE(d.wait_record("timeout: sent SIGKILL to " + tn + ", still running 2 s after SIGTERM",
                            0, deadline),
              npos);
    EXPECT_TRUE(group_ends(t)) << "the child that ignores SIGTERM outlived the timeout";

    run("r");
    const long r1 = started("r", 0);
    ASSERT_GT(r1, 0);
    // Marked before the second request, so that searches from here cannot match the start of the
    // first run.
    const size_t second = d.mark();
    // r has no timeout: it is this second request, coming while the first run is alive, that makes
    // the daemon send SIGTERM to the earlier group.
    run("r");
    const std::string rn = "r (pid " + std::to_string(r1) + ")";
    ASSERT_NE(wait_in(d, "finished " + rn + ": killed by signal SIGTERM", second, deadline), npos);
    // By now the leader has been logged as finished, so this SIGKILL is for the child that ignored
    // SIGTERM. The end of this record is what the start of the new run is compared with.
    const size_t kill9 = d.wait_record(
        "replace: sent SIGKILL to " + rn + ", still running 2 s after SIGTERM", second, deadline);
    ASSERT_NE(kill9, npos) << "no SIGKILL for the group once its leader was gone";
    const long r2 = started("r", second);
    ASSERT_GT(r2, 0);
    EXPECT_GT(d.log().find("starting /bin/sh (job r, pid " + std::to_string(r2)), kill9)
        << "the new run started beside the old run's survivor";
    EXPECT_TRUE(group_ends(r1));

    run("s");
    const long s1 = started("s", 0);
    ASSERT_GT(s1, 0);
    const std::string sn = "s (pid " + std::to_string(s1) + ")";
    // The leader's end must be in the log before the next request. Only then does the skip show
    // that the group's remaining child counts as the running job, and not the leader.
    ASSERT_NE(wait_in(d, "finished " + sn + ": exit status 0", 0, deadline), npos);
    const size_t again = d.mark();
    run("s", 1);  // skipped, and said so
    // The record names the pid of the leader, although that process has already gone: the run
    // keeps its first pid as its name until its group is empty.
    EXPECT_NE(d.wait_record(
                  "skipped s: previous run (pid " + std::to_string(s1) + ") still running", again),
              npos);
    EXPECT_EQ(d.log().find("starting /bin/sh (job s", again), npos)
        << "a run started beside the earlier run's group";
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A user and a group of the test's, removed at the end.
class TestUser {
public:
    // The pid in the name keeps tests that ctest runs side by side from creating the same user.
    // The name with a "g" behind it is a separate group, added as a supplementary one with -G, so
    // the user's primary group and this one have different ids.
    TestUser() : name_("cvpol" + std::to_string(getpid())), group_(name_ + "g") {
        // With && between the commands the status is 0 only when both the group and the user were
        // made. -M makes no home directory, so the home in the database is a path that does not
        // exist, and tests can recognise it in a job's output.
        ok_ = system(("groupadd " + group_ + " && useradd -M -d /nonexistent/" + name_ + " -G " +
                      group_ + " " + name_)
                         .c_str()) == 0;
        // getpwnam and getgrnam return pointers to static storage that a later call may overwrite,
        // so the ids are copied out at once.
        const passwd* pw = ok_ ? getpwnam(name_.c_str()) : nullptr;
        const group* gr = ok_ ? getgrnam(group_.c_str()) : nullptr;
        ok_ = pw && gr;
        if (ok_) uid_ = pw->pw_uid, gid_ = pw->pw_gid, extra_ = gr->gr_gid;
    }
    // Runs also when the user was not made or a test has already deleted it, so errors are
    // dropped. The user goes before the group.
    ~TestUser() {
        system(("userdel " + name_ + " 2>/dev/null; groupdel " + group_ + " 2>/dev/null").c_str());
    }
    // To be checked before any of the ids is used: they stay 0 when the creation failed, and 0 is
    // root.
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& group_name() const { return group_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The id of the supplementary group, the one that group_name() names.
    gid_t extra() const { return extra_; }

private:
    std::string name_, group_;
    bool ok_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0, extra_ = 0;
};

// The ids from /proc/self/status and id(1), the variables from the user
// database (HOME replaced by the table), checked from inside the job.
TEST(PolicyUser, TheJobRunsWithTheUsersIdsGroupsAndVariables) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Declared before the directory and the daemon, so it is destroyed after them: the user is
    // deleted only once the daemon has been ended, and userdel refuses a user who still has
    // processes.
    TestUser user;
    ASSERT_TRUE(user.ok()) << "useradd";
    TempDir dir;
    // 0711 gives others search permission only, so a process of the test user can pass through the
    // directory but not list it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string file = dir / "corvane.toml";
    // grep reads its own /proc/self/status, and its ids are those it inherited from the job's
    // shell, so the lines show what the daemon gave the job.
    const std::string show =
        "/bin/sh -c 'grep -e ^Uid: -e ^Gid: -e ^Groups: /proc/self/status; id -un; "
        "echo home=$HOME user=$USER logname=$LOGNAME'";
    write_file(file, config(entry("u", "* * * * * " + show) + entry("g", "* * * * * " + show) +
                                entry("nobody", "* * * * * /bin/true"),
                            "[job.u]\nuser = \"" + user.name() +
                                "\"\nenv = { HOME = \"/tmp\" }\n[job.g]\nuser = \"" + user.name() +
                                "\"\ngroup = \"" + user.group_name() +
                                "\"\n[job.nobody]\nuser = \"no-such-user-here\"\n"));
    DaemonProcess d(dir, file);
    const Ns deadline = wall_ns() + kRunWait;
    // The line number follows from config(): three lines of head, entries on 4 to 6, [job.u] with
    // two options on 7 to 9, [job.g] with two on 10 to 12, [job.nobody] on 13 and its user on 14.
    // The value starts after the seven characters of "user = ", in column 8.
    ASSERT_NE(d.wait_record("cannot schedule task: nobody, schedule: * * * * * /bin/true rc: 4: "
                            "job.nobody.user, line 14, column 8: unknown user "
                            "\"no-such-user-here\""),
              npos);
    const long u = number_after(d, "starting /bin/sh (job u, pid ", 0, deadline);
    const long g = number_after(d, "starting /bin/sh (job g, pid ", 0, deadline);
    ASSERT_GT(u, 0);
    ASSERT_GT(g, 0);
    ASSERT_NE(
        wait_in(d, "finished u (pid " + std::to_string(u) + "): exit status 0 after ", 0, deadline),
        npos);
    ASSERT_NE(
        wait_in(d, "finished g (pid " + std::to_string(g) + "): exit status 0 after ", 0, deadline),
        npos);
    // The log writes the tabs of /proc/self/status as \x09.
    std::string log = d.log();
    // The search is for the four characters \x09 as they stand in the log. Each round replaces one
    // of them with a real tab, which the search no longer matches, so the loop ends when none is
    // left.
    for (size_t tab; (tab = log.find("\\x09")) != npos;)
        log.replace(tab, 4, "\t");
    const std::string id = std::to_string(user.uid());
    // Lines that a job prints stand in the log behind its name and pid, as in "u[123]: ". The
    // prefix keeps the output of u apart from that of g, which runs the same command.
    const std::string ju = "u[" + std::to_string(u) + "]: ";
    const std::string jg = "g[" + std::to_string(g) + "]: ";
    // The line begins with the real, effective and saved uid. All three must be the user's: a
    // saved uid of 0 would let the job become root again.
    EXPECT_NE(log.find(ju + "Uid:\t" + id + "\t" + id + "\t" + id), npos);
    EXPECT_NE(log.find(ju + "Gid:\t" + std::to_string(user.gid())), npos);
    const size_t groups = log.find(ju + "Groups:");
    ASSERT_NE(groups, npos);
    // The line gets a space at both ends and its tabs become spaces, so that an id is matched as a
    // whole: " 100 " is not found in " 1001 ".
    std::string line = " " + log.substr(groups, log.find('\n', groups) - groups) + " ";
    std::replace(line.begin(), line.end(), '\t', ' ');
    EXPECT_NE(line.find(" " + std::to_string(user.gid()) + " "), npos) << line;
    EXPECT_NE(line.find(" " + std::to_string(user.extra()) + " "), npos) << line;
    EXPECT_NE(log.find(ju + user.name() + "\n"), npos);
    EXPECT_NE(log.find(ju + "home=/tmp user=" + user.name() + " logname=" + user.name()), npos);
    // With a group option the gid is that group's and not the user's primary one, which u was
    // checked for above.
    EXPECT_NE(log.find(jg + "Gid:\t" + std::to_string(user.extra())), npos) << "group";
    // g has no env table, so its HOME is the one from the user database, where the table of u put
    // /tmp in its place.
    EXPECT_NE(log.find(jg + "home=/nonexistent/" + user.name()), npos);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A user deleted from the database, with the file left as it was: after a
// refresh the job makes no run (also when its uid goes to another user)
// until a user of its name is there again, whose ids and HOME it then gets.
TEST(PolicyUser, ADeletedUserMakesNoRunUntilItResolvesAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user;
    ASSERT_TRUE(user.ok()) << "useradd";
    // A second user, who will take over the uid of the deleted one. TestUser knows nothing of this
    // name, so the test has to delete it itself.
    const std::string other = user.name() + "x";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string file = dir / "corvane.toml", socket = dir / "control";
    write_file(file, "[control]\nsocket = \"" + socket + "\"\n" +
                         config(entry("u", far_line("/bin/sh -c 'echo uid=$(id -u) home=$HOME'")),
                                "[job.u]\nuser = \"" + user.name() + "\"\n"));
    DaemonProcess d(dir, file);
    ASSERT_TRUE(d.wait_idle());
    // The file is not edited in this test, so each refresh counts the job as unchanged, also while
    // its user cannot be resolved and it makes no run.
    const std::string refreshed = "refreshed configuration " + file +
                                  ": 0 added, 0 changed, 1 unchanged, 0 removed, 0 refused";
    // Asks for a run after a refresh; what it printed, or "" when none ran.
    const auto run_after_refresh = [&](int expect) {
        // Marked before the signal, so the record waited for belongs to this refresh and not to an
        // earlier one with the same text. The run is asked for only after it, when the daemon has
        // looked the user up again.
        const size_t from = d.mark();
        d.send(SIGHUP);
        EXPECT_NE(d.wait_record(refreshed, from), npos);
        int status = 0;
        output_of(std::string(CORVANECTL_BIN) + " --socket " + socket + " run u", &status);
        EXPECT_EQ(status, expect);
        if (status != 0) return std::string();
        const long pid =
            number_after(d, "starting /bin/sh (job u, pid ", from, wall_ns() + 10 * kSecond);
        const std::string tag = "u[" + std::to_string(pid) + "]: ";
        // The tag holds the pid of this run, so the output of an earlier run cannot be taken for
        // it. at is the end of the tag, and the result is the rest of that line.
        const size_t at = wait_in(d, tag, from, wall_ns() + 10 * kSecond);
        return at == npos ? std::string() : d.log().substr(at, d.log().find('\n', at) - at);
    };
    // The run before any change shows that the job works and which uid and HOME it has, so the
    // refusals that follow come from the deletion.
    const std::string first = run_after_refresh(0);
    EXPECT_EQ(first, "uid=" + std::to_string(user.uid()) + " home=/nonexistent/" + user.name());

    ASSERT_EQ(system(("userdel " + user.name()).c_str()), 0);
    size_t from = d.mark();
    EXPECT_EQ(run_after_refresh(1), "") << "ran as a deleted user's uid";
    const std::string unknown = "unknown user \"" + user.name() + "\"";
    EXPECT_NE(
        d.log().find("err: job u makes no run until its user resolves again: " + unknown, from),
        npos)
        << d.log().substr(from);
    // Logged as the run is refused, which corvanectl may hear first.
    EXPECT_NE(d.wait_record("err: cannot run job u: " + unknown, from), npos);

    // The new user gets the very uid that the deleted one had. A daemon that kept the number and
    // only asked whether it exists would now run the job as this other user.
    ASSERT_EQ(system(("useradd -M -u " + std::to_string(user.uid()) + " -d /nonexistent/" + other +
                      " " + other)
                         .c_str()),
              0);
    EXPECT_EQ(run_after_refresh(1), "") << "ran as the user who has the uid now";
    // The name comes back while the old uid is taken by the other user, so it gets a different
    // one, and its home is a new path too. Output with both new values shows a fresh look-up and
    // not the remembered entry.
    ASSERT_EQ(system(("useradd -M -d /nonexistent/again " + user.name()).c_str()), 0);
    const passwd* again = getpwnam(user.name().c_str());
    ASSERT_NE(again, nullptr);
    // Copied at once, because the entry is in static storage. From here on user.uid() is the id of
    // the deleted user and no longer that of the name.
    const uid_t uid = again->pw_uid;
    from = d.mark();
    EXPECT_EQ(run_after_refresh(0), "uid=" + std::to_string(uid) + " home=/nonexistent/again");
    EXPECT_NE(d.log().find("notice: job u: its user resolves again", from), npos);
    system(("userdel " + other).c_str());
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A daemon that is not root cannot give its jobs to a user.
TEST(PolicyUser, RefusedWhenTheDaemonIsNotRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    TestUser user;
    ASSERT_TRUE(user.ok()) << "useradd";
    TempDir dir;
    // The daemon keeps its lock and control socket in the directory.
    ASSERT_EQ(chown(dir.path().c_str(), user.uid(), user.gid()), 0);
    const std::string file = dir / "corvane.toml";
    // root is a user that exists, so the refusal can only come from the daemon's own lack of
    // privilege and not from an unknown name.
    write_file(file, config(entry("r", "* * * * * /bin/true"), "[job.r]\nuser = \"root\"\n"));
    ASSERT_EQ(chown(file.c_str(), user.uid(), user.gid()), 0);
    // Starts the daemon under the test user's uid, while the test itself stays root and can still
    // remove the user at the end.
    Launch how;
    how.as_user = true;
    how.uid = user.uid();
    DaemonProcess d(dir, file, how);
    EXPECT_NE(d.wait_record("cannot schedule task: r, schedule: * * * * * /bin/true rc: 4: "
                            "job.r.user, line 6, column 8: only a daemon that runs as root can "
                            "run a job as a user"),
              npos);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(PolicyEnv, VariablesAddedOrReplacedAndTheWorkingDirectory) {
    TempDir dir;
    // The space in the directory's name, like the space and the "=" in the value of ADDED below,
    // checks that neither is split: only the first "=" separates a variable from its value.
    const std::string work = dir / "work dir";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string file = dir / "corvane.toml";
    write_file(file,
               config(entry("v", "* * * * * /bin/sh -c 'echo \\\"[$ADDED] [$PATH]\\\"; pwd'") +
                          entry("w", "* * * * * /bin/true") + entry("x", "* * * * * /bin/true"),
                      "[job.v]\nworkdir = \"" + work +
                          "\"\nenv = { ADDED = \"a b=c\", PATH = \"/usr/bin:/bin\" }\n"
                          "[job.w]\nworkdir = \"" +
                          dir / "missing" + "\"\n"));
    // Three jobs are due at the same boundary: v with a good directory and variables, w with a
    // directory that does not exist, and x without options for comparison. A missing directory
    // does not refuse the entry; it is found out when the run is due.
    DaemonProcess d(dir, file);
    const Ns deadline = wall_ns() + kRunWait;
    const long v = number_after(d, "starting /bin/sh (job v, pid ", 0, deadline);
    ASSERT_GT(v, 0);
    ASSERT_NE(d.wait_record(
                  "cannot change to " + dir / "missing" + " for job w: No such file or directory",
                  0, deadline),
              npos);
    ASSERT_NE(
        wait_in(d, "finished v (pid " + std::to_string(v) + "): exit status 0 after ", 0, deadline),
        npos);
    EXPECT_NE(wait_in(d, "starting /bin/true (job x", 0, deadline), npos) << "others ran as usual";
    const std::string log = d.log();
    const std::string jv = "v[" + std::to_string(v) + "]: ";
    EXPECT_NE(log.find(jv + "[a b=c] [/usr/bin:/bin]\n"), npos);
    EXPECT_NE(log.find(jv + work + "\n"), npos);
    // Checked once v has ended and the error for w is in the log: w must not have been started in
    // some other directory instead.
    EXPECT_EQ(log.find("starting /bin/true (job w"), npos) << "w ran elsewhere";
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The test's own inheritable capabilities, which a daemon it starts
// inherits; false when they cannot be set.
bool set_inheritable(unsigned caps) {
    // Version 3 of the interface carries 64 capabilities in two 32-bit words, so data needs two
    // elements. The pid of 0 means the calling thread.
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The present sets are read first, because capset writes all three: with only the inheritable
    // words filled in, the effective and permitted sets would be emptied and the test would lose
    // its privileges.
    if (syscall(SYS_capget, &head, data) != 0) return false;
    // The mask covers capabilities 0 to 31. CAP_NET_BIND_SERVICE is number 10, so 1u << 10 sets
    // bit 10 of the first word; the second word, for 32 and up, is cleared.
    data[0].inheritable = caps;
    data[1].inheritable = 0;
    return syscall(SYS_capset, &head, data) == 0;
}

// A job gets none of what the daemon's service manager gave the daemon
// alone, and no inheritable capabilities; one run as another user gets that
// user's shell and a plain PATH, unless its env says otherwise. Each run is
// asked for through the socket, so no boundary is waited for.
TEST(PolicyEnv, NothingOfTheDaemonsServiceReachesAJob) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user;
    ASSERT_TRUE(user.ok()) << "useradd";
    // The shell is copied into a string, as the entry returned by getpwnam can be overwritten by a
    // later call.
    const std::string shell = getpwnam(user.name().c_str())->pw_shell;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string file = dir / "corvane.toml", socket = dir / "control";
    // The programs are given by their full paths, because the job mine runs with a PATH of
    // /opt/bin and would not find them by name.
    const std::string show =
        far_line("/bin/sh -c '/usr/bin/env; /bin/grep -e ^CapInh -e ^CapAmb /proc/self/status'");
    write_file(file, "[control]\nsocket = \"" + socket + "\"\n" +
                         config(entry("plain", show) + entry("env", show) + entry("other", show) +
                                    entry("mine", show),
                                "[job.env]\nenv = { A = \"1\" }\n[job.other]\nuser = \"" +
                                    user.name() + "\"\n[job.mine]\nuser = \"" + user.name() +
                                    "\"\nenv = { PATH = \"/opt/bin\", SHELL = \"/bin/dash\" }\n"));
    Launch how;
    // The environment given to the daemon: variables a service manager sets for the service alone,
    // which must not reach a job, and a PATH and SHELL that are easy to tell from the ones a job
    // of another user should get.
    how.env = {"NOTIFY_SOCKET=" + dir / "notify",
               "INVOCATION_ID=0123abcd",
               "WATCHDOG_USEC=9000000",
               "WATCHDOG_PID=1",
               "LISTEN_FDS=0",
               "LISTEN_PID=1",
               "LISTEN_FDNAMES=x",
               "STATE_DIRECTORY=/var/lib/x",
               "JOURNAL_STREAM=1:1",
               "PATH=/root/bin:/usr/bin:/bin",
               "SHELL=/bin/bash"};
    // Set just before the daemon is started, which inherits it, and cleared right after, so the
    // test process does not keep it. Without it the empty CapInh in the jobs would prove nothing.
    ASSERT_TRUE(set_inheritable(1u << CAP_NET_BIND_SERVICE));
    DaemonProcess d(dir, file, how);
    set_inheritable(0);
    ASSERT_NE(d.wait_record("scheduled task: mine, schedule: " + show), npos);
    ASSERT_TRUE(d.wait_idle());
    std::map<std::string, std::string> out;  // each job's lines
    for (const std::string job : {"plain", "env", "other", "mine"}) {
        int status = 0;
        output_of(std::string(CORVANECTL_BIN) + " --socket " + socket + " run " + job, &status);
        EXPECT_EQ(status, 0) << job;
        const long pid =
            number_after(d, "starting /bin/sh (job " + job + ", pid ", 0, wall_ns() + 10 * kSecond);
        ASSERT_GT(pid, 0) << job;
        const std::string tag = job + "[" + std::to_string(pid) + "]: ";
        ASSERT_NE(
            wait_in(d, "finished " + job + " (pid " + std::to_string(pid) + "): exit status 0", 0,
                    wall_ns() + 10 * kSecond),
            npos)
            << job;
        // The text begins with a newline, so that a search for "\nNAME=" also finds a variable on
        // the first line and does not match the same letters in the middle of a value.
        out[job] = "\n";
        for (const std::string& line : lines(d.log()))
            if (line.find(tag) != npos) out[job] += line.substr(line.find(tag) + tag.size()) + "\n";
    }
    for (const auto& [job, text] : out) {
        SCOPED_TRACE(job);
        for (const char* var : {"NOTIFY_SOCKET=", "INVOCATION_ID=", "WATCHDOG_USEC=",
                                "WATCHDOG_PID=", "LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=",
                                "RUNTIME_DIRECTORY=", "STATE_DIRECTORY=", "JOURNAL_STREAM="})
            EXPECT_EQ(text.find(std::string("\n") + var), npos) << var << " in\n" << text;
        // The tab is still written as \x09 here, since this test searches the log's text as it is.
        // Sixteen zeros are an empty set.
        EXPECT_NE(text.find("CapInh:\\x090000000000000000\n"), npos) << text;
        EXPECT_NE(text.find("CapAmb:\\x090000000000000000\n"), npos) << text;
    }
    // A job without a user keeps the daemon's own PATH. The /root/bin in it tells it from the
    // plain PATH that other, run as another user, gets below.
    EXPECT_NE(out["plain"].find("\nPATH=/root/bin:/usr/bin:/bin\n"), npos) << out["plain"];
    EXPECT_NE(out["env"].find("\nSHELL=/bin/bash\n"), npos) << out["env"];
    EXPECT_NE(out["other"].find("\nPATH=/usr/local/bin:/usr/bin:/bin\n"), npos) << out["other"];
    EXPECT_NE(out["other"].find("\nSHELL=" + shell + "\n"), npos) << out["other"];
    // Both values come from the job's env table, which is applied over what the switch to another
    // user sets.
    EXPECT_NE(out["mine"].find("\nPATH=/opt/bin\n"), npos) << out["mine"];
    EXPECT_NE(out["mine"].find("\nSHELL=/bin/dash\n"), npos) << out["mine"];
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// Every way an option can be wrong refuses its entry, naming the option,
// where it is and why; the other entries are scheduled.
TEST(PolicyRefused, EveryBadOptionRefusesItsEntryWithWhereAndWhy) {
    struct Case {
        std::string option, reason;
    } cases[] = {
        {"overlap = \"queue\"",
         "overlap, line 7, column 11: must be \"allow\", \"skip\" or "
         "\"replace\""},
        {"overlap = 1", "overlap, line 7, column 11: must be a string, not an integer"},
        {"timeout = 0", "timeout, line 7, column 11: must be 1 to 31622400 seconds"},
        {"timeout = \"5\"",
         "timeout, line 7, column 11: must be seconds, or a duration such as \"90s\", \"15m\", "
         "\"2h\" or \"1h30m\", not \"5\""},
        {"timeout = \"30m1h\"",
         "timeout, line 7, column 11: must be seconds, or a duration such as \"90s\", \"15m\", "
         "\"2h\" or \"1h30m\", not \"30m1h\""},
        {"timeout = \"400d\"", "timeout, line 7, column 11: must be 1 to 31622400 seconds"},
        {"timeout = 1.5",
         "timeout, line 7, column 11: must be seconds, or a duration such as \"90s\", \"15m\", "
         "\"2h\" or \"1h30m\", not a floating-point number"},
        {"kill_after = -1", "kill_after, line 7, column 14: must be 0 to 31622400 seconds"},
        {"user = \"\"", "user, line 7, column 8: must not be empty"},
        {"user = 0", "user, line 7, column 8: must be a string, not an integer"},
        {"group = \"root\"", "group, line 7, column 9: needs a user"},
        {"env = { A = 1 }", "env, line 7, column 7: \"A\" must be a string"},
        {"env = { \"A=B\" = \"x\" }", "env, line 7, column 7: \"A=B\" is no variable name"},
        {"env = \"A=1\"", "env, line 7, column 7: must be a table of strings, not a string"},
        {"workdir = \"tmp\"", "workdir, line 7, column 11: must be an absolute path"},
        {"run_on = \"some\"", "run_on, line 7, column 10: must be \"one\" or \"all\""},
        {"tags = \"db\"", "tags, line 7, column 8: must be an array of strings, not a string"},
        {"tags = [\"db\", 1]",
         "tags, line 7, column 8: each tag must be 1 to 64 letters, digits, '.', '_' or '-'"},
        {"tags = [\"a b\"]",
         "tags, line 7, column 8: each tag must be 1 to 64 letters, digits, '.', '_' or '-'"},
        {"random_delay = 3601", "random_delay, line 7, column 16: must be 0 to 3600 seconds"},
        {"random_delay = -1", "random_delay, line 7, column 16: must be 0 to 3600 seconds"},
        {"timout = 5", "timout, line 7, column 10: unknown option"},
        {"nightly = \"30 2 * * * /bin/true\"",
         "nightly, line 7, column 11: unknown option: \"nightly = ...\" looks like a schedule "
         "entry: a [job.NAME] table runs to the next table header; put it under [schedule]"},
    };
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        write_file(file,
                   config(entry("bad", "0 0 1 1 * /bin/true") + entry("ok", "0 0 1 1 * /bin/true"),
                          "[job.bad]\n" + c.option + "\n"));
        // Each case has a daemon of its own. The schedule is the first of January, so the entries
        // are there to be accepted or refused and not to be run.
        DaemonProcess d(dir, file);
        EXPECT_NE(d.wait_record("cannot schedule task: bad, schedule: 0 0 1 1 * /bin/true rc: 4: "
                                "job.bad." +
                                c.reason),
                  npos);
        // One task is left, the entry ok: the bad option took away its own entry and neither the
        // other one nor the start.
        EXPECT_NE(
            wait_in(d,
                    "running corvane " CORVANE_VERSION " on configuration " + file + ": 1 tasks, ",
                    0, wall_ns() + 10 * kSecond),
            npos);
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        // The next daemon logs to the same path, and the waits search from offset 0, so records
        // left over from this case could be taken for those of the next.
        unlink((dir / "corvane.log").c_str());
    }
}

// At a refresh: an option changed alone counts as a change, a bad one keeps
// what was in force, and a table whose entry is gone is warned about.
TEST(PolicyRefused, RefreshKeepsTheOptionsInForceAndWarnsAboutStrayTables) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    const std::string sched = entry("a", "0 0 1 1 * /bin/true");
    const std::string socket = dir / "control";
    const std::string control = "[control]\nsocket = \"" + socket + "\"\n";
    write_file(file, config(sched, "[job.a]\ntimeout = 5\n" + control));
    DaemonProcess d(dir, file);
    const std::string refreshed = "refreshed configuration " + file + ": ";
    ASSERT_NE(d.wait_record("scheduled task: a, schedule: 0 0 1 1 * /bin/true"), npos);
    size_t from = d.mark();
    // The schedule line is the same as before. Only the options differ, with the timeout going
    // from 5 to 6 and a variable added, and this alone must count as one change.
    write_file(file, config(sched,
                            "[job.a]\ntimeout = 6\nenv = { A = \"1\" }\n"
                            "[job.stray]\noverlap = \"skip\"\n" +
                                control));
    d.send(SIGHUP);
    EXPECT_NE(
        d.wait_record(refreshed + "0 added, 1 changed, 0 unchanged, 0 removed, 0 refused", from),
        npos);
    EXPECT_NE(d.log().find("warning: [job.stray] has no entry stray in [schedule]: ignored", from),
              npos);
    // The listing gives each option, with the default for those not set. The timeout of 6 and the
    // variable show that the refresh put the new options in force.
    EXPECT_NE(listing(socket).find("\"options\":{\"catch_up\":null,\"catch_up_limit\":10,"
                                   "\"catch_up_within\":86400,\"env\":{\"A\":\"1\"},\"group\":null,"
                                   "\"kill_after\":10,\"overlap\":\"allow\",\"random_delay\":0,"
                                   "\"run_on\":\"one\",\"start_delay\":0,\"tags\":[],\"timeout\":6,"
                                   "\"user\":null,"
                                   "\"workdir\":null}"),
              npos)
        << listing(socket);
    from = d.mark();
    // A string of digits without a unit is no duration, so this edit is refused although the
    // number is the one in force.
    write_file(file, config(sched, "[job.a]\ntimeout = \"6\"\nenv = { A = \"1\" }\n" + control));
    d.send(SIGHUP);
    EXPECT_NE(d.wait_record("cannot reschedule task: a, schedule: 0 0 1 1 * /bin/true, rc: 4: "
                            "job.a.timeout, line 6, column 11: must be seconds, or a duration "
                            "such as \"90s\", \"15m\", \"2h\" or \"1h30m\", not \"6\"",
                            from),
              npos);
    EXPECT_NE(
        d.wait_record(refreshed + "0 added, 0 changed, 0 unchanged, 0 removed, 1 refused", from),
        npos);
    // The job stays, with the state telling that its edit was refused and with the timeout of 6
    // from the last good file.
    const std::string held = listing(socket);
    EXPECT_NE(held.find("\"state\":\"refused edit\""), npos) << held;
    EXPECT_NE(held.find("\"timeout\":6,"), npos) << held;
    from = d.mark();
    // The good options once more. The daemon compares them with what it holds, so "unchanged"
    // proves that the refused edit replaced nothing; otherwise the job would count as changed.
    write_file(file, config(sched, "[job.a]\ntimeout = 6\nenv = { A = \"1\" }\n" + control));
    d.send(SIGHUP);
    EXPECT_NE(
        d.wait_record(refreshed + "0 added, 0 changed, 1 unchanged, 0 removed, 0 refused", from),
        npos)
        << "the refused edit left the earlier options in force";
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The checker answers for the daemon: the options shown with the entry,
// refused ones with where and why, a table without an entry warned about.
TEST(PolicyCheck, TheCheckerShowsAndRefusesOptionsAsTheDaemonDoes) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    write_file(file, config(entry("a", "0 2 * * * /bin/true") + entry("b", "0 2 * * * /bin/true") +
                                entry("c", "0 2 * * * /bin/true"),
                            "[job.a]\noverlap = \"skip\"\nenv = { X = \"1\" }\n"
                            "random_delay = 600\ntags = [\"eu\", \"db\"]\nrun_on = \"all\"\n"
                            "[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\nnode = \"n1\"\n"
                            "[job.b]\nworkdir = 5\n[job.stray]\ntimeout = 5\n"));
    int status = 0;
    const std::string text = output_of(std::string(CHECK_BIN) + " --config " + file, &status);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("a: scheduled\n"), npos) << text;
    // The delay is the one node n1 takes.
    EXPECT_NE(text.find("  options  {\"overlap\":\"skip\",\"timeout\":null,\"kill_after\":10,"
                        "\"user\":null,\"group\":null,\"env\":{\"X\":\"1\"},\"workdir\":null,"
                        "\"catch_up\":null,\"catch_up_limit\":10,\"catch_up_within\":86400,"
                        "\"run_on\":\"all\",\"tags\":[\"db\",\"eu\"],\"random_delay\":600,"
                        "\"start_delay\":" +
                        std::to_string(spread_delay_s("n1", "a", 600)) + "}\n"),
              npos)
        << text;
    EXPECT_NE(text.find("b: refused (rc 4): job.b.workdir, line 17, column 11: must be a string, "
                        "not an integer\n"),
              npos)
        << text;
    EXPECT_EQ(count(text, "  options  "), 1u) << "c has no table, b is refused";
    // A daemon that holds b already keeps its line: its runs are shown.
    const size_t b = text.find("b: refused"), c = text.find("\nc: ");
    ASSERT_LT(b, c) << text;
    const std::string b_block = text.substr(b, c - b);
    // Only the option of b is wrong and its schedule is good, so its block must still show next
    // runs and not "(never)".
    EXPECT_EQ(b_block.find("(never)"), npos) << b_block;
    EXPECT_NE(b_block.find("  next     "), npos) << b_block;
    EXPECT_NE(text.find("warning: [job.stray] has no entry stray in [schedule]: ignored"), npos)
        << text;
    EXPECT_NE(text.find("3 entries: 2 scheduled, 1 refused"), npos) << text;
    const std::string json = output_of(std::string(CHECK_BIN) + " --json --config " + file);
    // The text shows options only for an entry with a table, but the JSON gives them for c too,
    // with the defaults filled in.
    EXPECT_NE(json.find("\"warnings\":[],\"options\":{\"overlap\":\"allow\","), npos)
        << "c: the defaults";
}

// Durations beside integer seconds, read alike by the daemon and the
// checker.
TEST(PolicyCheck, DurationsAreReadAsSecondsByBoth) {
    TempDir dir;
    const std::string file = dir / "corvane.toml", socket = dir / "control";
    // "1h30m" is 3600 + 1800 = 5400 s, "90s" is 90 s and "1d12h" is 86400 + 43200 = 129600 s.
    // These sums are looked for in the output of both programs.
    write_file(file, config(entry("a", "0 2 * * * /bin/true"),
                            "[job.a]\ntimeout = \"1h30m\"\nkill_after = \"90s\"\n"
                            "catch_up = \"last\"\ncatch_up_within = \"1d12h\"\n"
                            "[control]\nsocket = \"" +
                                socket + "\"\n"));
    int status = 0;
    const std::string text = output_of(std::string(CHECK_BIN) + " --config " + file, &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("\"timeout\":5400,\"kill_after\":90,"), npos) << text;
    DaemonProcess d(dir, file);
    ASSERT_NE(wait_in(d, "running corvane ", 0, wall_ns() + 10 * kSecond), npos) << d.log();
    const std::string listed = listing(socket);
    EXPECT_NE(listed.find("\"kill_after\":90,"), npos) << listed;
    EXPECT_NE(listed.find("\"timeout\":5400,"), npos) << listed;
    EXPECT_NE(listed.find("\"catch_up_within\":129600"), npos) << listed;
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The checker and the daemon say the same of a file: its settings, its
// unknown keys, its hooks and metrics, its programs; and --strict fails on
// any such warning.
TEST(PolicyCheck, TheCheckerWarnsOfAllTheDaemonWarnsOf) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    const std::string entries = "[schedule]\n" + entry("gone", "0 2 * * * /nonexistent/prog") +
                                entry("ok", "0 2 * * * /bin/true");
    // A piece of configuration and the warnings it must cause, each a fragment that both programs
    // have to print. The one for launch.threads stops before the upper limit, so the test does not
    // depend on that number. The hook commands cover a blank string and one whose first word is an
    // empty pair of quotes.
    struct Case {
        std::string text;
        std::vector<std::string> said;
    } cases[] = {
        {"[log]\ntarget = \"syslg\"\nlevel = \"7\"\nlevle = 6\njob_output = 5\n"
         "[launch]\nthreads = \"4\"\n",
         {"configuration key \"log.target\": expected \"stderr\", \"syslog\" or \"journal\"; "
          "using \"stderr\"",
          "configuration key \"log.level\": expected an integer from 0 to 7; using 7",
          "unknown key \"log.levle\"",
          "configuration key \"log.job_output\": expected \"inherit\" or \"log\"; using "
          "\"inherit\"",
          "configuration key \"launch.threads\": expected an integer from 1 to "}},
        {"[hooks]\non_failure = \"   \"\non_success = \"'' /bin/true\"\ntimeout = 0\n"
         "[metrics]\nlisten = \"localhost\"\nper_job = \"yes\"\n",
         {"configuration key \"hooks.on_failure\": expected a command; no hook",
          "configuration key \"hooks.on_success\": expected a command; no hook",
          "configuration key \"hooks.timeout\": expected seconds, or a duration such as \"90s\", "
          "\"15m\", \"2h\" or \"1h30m\", from 1 to 31622400 seconds; using 60",
          "metrics not served on localhost: metrics.listen \"localhost\" is not ADDRESS:PORT",
          "configuration key \"metrics.per_job\": expected a boolean, found a string; using the "
          "default"}},
        {"[hooks]\ntimeout = \"1 minute\"\non_failure = 5\n[metrics]\nper_job = false\n",
         {"configuration key \"hooks.timeout\": expected seconds, or a duration such as \"90s\", "
          "\"15m\", \"2h\" or \"1h30m\", from 1 to 31622400 seconds; using 60",
          "configuration key \"hooks.on_failure\": expected a string, found an integer; using the "
          "default",
          "configuration " + file + ": [metrics] has no listen: not served"}},
        {"[control]\nsocket = \"\"\n",
         {"configuration key \"control.socket\": expected a path; using the default"}},
        {"[control]\nsocket = 5\n[local.watcher]\nenable = \"yes\"\n[service]\nlistenaddr = 1\n",
         {"configuration key \"control.socket\": expected a string, found an integer; using the "
          "default",
          "configuration key \"local.watcher.enable\": expected a boolean, found a string; using "
          "the default",
          "configuration key \"service.listenaddr\": expected a string, found an integer; using "
          "the default"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text + entries);
        int status = 0, strict = 0;
        const std::string text = output_of(std::string(CHECK_BIN) + " --config " + file, &status);
        // Without --strict, warnings leave the exit status at 0, even with a program that does not
        // exist.
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("program \"/nonexistent/prog\" does not exist"), npos) << text;
        // The settings alone fail --strict, without the program.
        const std::string sound = dir / "sound-entries.toml";
        write_file(sound, c.text + "[schedule]\n" + entry("ok", "0 2 * * * /bin/true"));
        const std::string strict_text =
            output_of(std::string(CHECK_BIN) + " --strict --config " + sound, &strict);
        EXPECT_EQ(strict, 1) << strict_text;
        DaemonProcess d(dir, file);
        ASSERT_NE(wait_in(d, "running corvane ", 0, wall_ns() + 10 * kSecond), npos) << d.log();
        EXPECT_NE(d.wait_record("task gone: program \"/nonexistent/prog\" does not exist"), npos);
        for (const std::string& w : c.said) {
            EXPECT_NE(text.find(w), npos) << "the checker: " << w << "\n" << text;
            EXPECT_NE(wait_in(d, w, 0, wall_ns() + 10 * kSecond), npos)
                << "the daemon: " << w << "\n"
                << d.log();
        }
        d.send(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        // Nor does the daemon say of a key what the checker does not.
        for (const std::string& line : lines(d.log())) {
            // Looked at after the daemon has exited, when its log is complete. The loop above went
            // from the expected warnings to both outputs; this one goes from what the daemon said
            // to the checker.
            const size_t at = line.find("warning: configuration key ");
            if (at == npos) continue;
            // The 9 skips the length of "warning: ", so the comparison begins at "configuration
            // key" and does not depend on how each program marks a warning.
            EXPECT_NE(text.find(line.substr(at + 9)), npos) << "the daemon alone: " << line;
        }
        unlink((dir / "corvane.log").c_str());
    }
    // Sound values of the same keys pass --strict; a hook's timeout is a
    // duration as a job's is.
    write_file(file,
               "[hooks]\non_failure = \"/bin/true\"\ntimeout = \"1h30m\"\n"
               "[metrics]\nlisten = \"127.0.0.1:0\"\nper_job = false\n[schedule]\n" +
                   entry("ok", "0 2 * * * /bin/true"));
    // The other side of the cases above: with the same keys set to good values and a program that
    // exists, --strict must find nothing to fail on.
    int strict = 0;
    const std::string text =
        output_of(std::string(CHECK_BIN) + " --strict --config " + file, &strict);
    EXPECT_EQ(strict, 0) << text;
}

// A value that stops the daemon's start makes the checker say so in the
// same words and exit 2, after checking the entries all the same.
TEST(PolicyCheck, TheCheckerRefusesWhatStopsTheDaemonsStart) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    const std::string in_file = "configuration " + file + ": ";
    // A table that stops the start, the words both programs must use for it, and how the daemon
    // exits. "2h" is a well-formed duration, but 7200 s are over the limit of 3600; 70000 is above
    // 65535, the highest port.
    const struct {
        std::string table, said;
        int daemon;  // the daemon's exit status
    } cases[] = {
        {"[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\nwhen_unreachable = \"sometimes\"\n",
         in_file + "cluster.when_unreachable must be \"skip\" or \"run\"", 1},
        {"[cluster]\nendpoints = []\n",
         in_file + "cluster.endpoints must be an array of http:// or https:// URLs", 1},
        {"[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\nfailover_delay = \"2h\"\n",
         in_file +
             "cluster.failover_delay must be seconds, or a duration such as \"90s\", \"15m\", "
             "\"2h\" or \"1h30m\", from 0 to 3600 seconds",
         1},
        {"[local.watcher]\nenable = true\nport = 70000\n",
         "local.watcher.port 70000 is not a port number", EX_TEMPFAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        write_file(file, c.table + "[schedule]\n" + entry("ok", "0 2 * * * /bin/true"));
        int status = 0;
        const std::string text = output_of(std::string(CHECK_BIN) + " --config " + file, &status);
        EXPECT_EQ(status, 2) << text;
        EXPECT_NE(text.find(c.said), npos) << text;
        // The entry is still checked and reported, so one bad setting does not hide the state of
        // the schedule.
        EXPECT_NE(text.find("ok: scheduled\n"), npos) << text;
        DaemonProcess d(dir, file);
        // No signal is sent here: the daemon has to end by itself, with the status of the case.
        EXPECT_EQ(d.wait_exit(), c.daemon);
        EXPECT_NE(d.log().find(c.said), npos) << d.log();
        unlink((dir / "corvane.log").c_str());
    }
}

// The daemon looks at the program of each new or changed line, once, as
// the user the job runs as: one that is missing is warned about at the
// start and again when its line changes, not at a refresh that leaves the
// line; one its job's user cannot run names that user; one that can run is
// not warned about. The looks are made in the file's order, so the warning
// about a marker's program says that those before it are done.
TEST(PolicyPrograms, TheDaemonWarnsOnceOfAProgramItsJobCannotRun) {
    TempDir dir;
    const bool root = geteuid() == 0;
    // Made without root too, where the creation fails and nothing more comes of it: the name and
    // ids are used only when root is true.
    TestUser user;
    if (root) {
        ASSERT_TRUE(user.ok()) << "useradd";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string file = dir / "corvane.toml", mine = dir / "mine", gone = dir / "gone";
    // A copy of /bin/true with mode 0700 can be run by its owner, the user running the test, and
    // by no other ordinary user. The directory's 0711 lets the test user get as far as the file,
    // so it is the file's own mode that stops it.
    write_file(mine, read_file("/bin/true"));
    ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
    const std::string fields = "0 0 1 1 * ";
    // Builds the file for one round. Only the line of gone and the program of the marker vary. The
    // marker is the last entry, which makes its warning the sign that the lines before it have
    // been looked at; the entry theirs and its table are there only under root.
    auto text = [&](const std::string& gone_line, const std::string& marker) {
        std::string jobs = root ? "[job.theirs]\nuser = \"" + user.name() + "\"\n" : "";
        return config(entry("gone", fields + gone_line) + entry("ok", fields + "/bin/true") +
                          entry("mine", fields + mine) +
                          (root ? entry("theirs", fields + mine) : "") +
                          entry("marker", fields + dir / marker),
                      jobs);
    };
    auto missing = [](const std::string& job, const std::string& program) {
        return "warning: task " + job + ": program \"" + program + "\" does not exist";
    };
    write_file(file, text(gone, "m1"));
    DaemonProcess d(dir, file);
    ASSERT_NE(d.wait_record(missing("marker", dir / "m1")), npos);
    if (root) {
        EXPECT_NE(d.log().find("warning: task theirs: program \"" + mine +
                               "\" is not executable for uid " + std::to_string(user.uid()) + " (" +
                               user.name() + "), the user the job runs as"),
                  npos);
    }
    // The marker alone changes, then gone's line.
    for (const auto& [gone_line, marker, times] :
         {std::tuple<std::string, std::string, size_t>{gone, "m2", 1},
          {gone + " --now", "m3", 2}}) {
        // times is the count over the whole log, from the start on. In the first round the line of
        // gone is as before, so its one warning from the start stays alone; in the second " --now"
        // makes it a changed line and the count goes to 2, with the same program named.
        write_file(file, text(gone_line, marker));
        d.send(SIGHUP);
        // Each round gives the marker a new name, so this wait, which searches the whole log,
        // cannot be met by the warning of an earlier round.
        ASSERT_NE(d.wait_record(missing("marker", dir / marker)), npos) << marker;
        EXPECT_EQ(count(d.log(), missing("gone", gone)), times) << marker;
    }
    const std::string log = d.log();
    for (const char* fine : {"task ok:", "task mine:"})
        EXPECT_EQ(log.find(fine), npos) << fine;
    // The line of theirs is the same in all three versions of the file, so it is warned about
    // once, at the start. Without root the entry is not in the file and the count is 0.
    EXPECT_EQ(count(log, "warning: task theirs:"), root ? 1u : 0u);
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
