// corvane-check, run as a program on configurations and lines of the
// test's, with TZ set for each run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"

// Runs the corvane-check program as a child process and compares its exit status, stdout and
// stderr with what the tests expect. A test writes a configuration into the fixture's temporary
// directory or passes a single line, and run() spawns the checker with a controlled environment,
// waits for it and returns both streams as strings. JSON output then goes through json_lines,
// which checks the shape of each object, and refusal() bundles these steps for a line that must be
// refused. The capture files have fixed names in the shared directory and are truncated by the
// next run, whereas a returned Result holds its own copies and stays valid.
extern char** environ;

namespace {

// What one run of the checker left behind. The streams are whole copies, so results of several
// runs in a test can be compared side by side. A child that could not be spawned or was ended by a
// signal keeps status -1, which equals none of the exit codes the tests expect.
struct Result {
    std::string out, err;
    int status = -1;  // the exit status; -1 when it did not exit normally
};

// Fixture that owns the files of one test; GoogleTest builds a new one for each test, so
// configurations and captured output do not leak between tests. refusal() is only declared in the
// class because its definition needs json_lines, which comes later.
class CheckTest : public ::testing::Test {
protected:
    // The configuration component refuses files that others can write.
    std::string write_config(const std::string& text, mode_t mode = 0600) {
        // The name is fixed, so a second call in the same test returns the same path with new
        // contents. Finish the runs on the first text before writing the next one.
        return write_file("corvane.toml", text, mode);
    }

    // This member hides the free function of the same name, so the body has to call it as
    // ::write_file. Without the qualifier the call would match this member again and recurse
    // without end.
    std::string write_file(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_ / name;
        ::write_file(path, text, mode);
        return path;
    }

    // Runs the checker with args in zone tz; CORVANE_CONFIG is the given
    // one, or unset.
    Result run(const std::vector<std::string>& args, const std::string& tz = "UTC",
               const std::string& config_env = "") {
        // The inherited TZ and CORVANE_CONFIG are dropped before the test's own values are added,
        // since with two entries of one name the child might read the inherited one. The compared
        // prefixes include the equals sign, so a variable such as TZDIR is still passed on.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "TZ=", 3) != 0 && strncmp(*e, "CORVANE_CONFIG=", 15) != 0)
                env.push_back(*e);
        // TZ is set even when tz is empty: "TZ=" is not the same as an unset TZ, and the zone test
        // has a case for it. An empty config_env, on the other hand, leaves CORVANE_CONFIG out
        // altogether.
        env.push_back("TZ=" + tz);
        if (!config_env.empty()) env.push_back("CORVANE_CONFIG=" + config_env);
        // These pointers lead into the strings held by env, so env must be complete by now: adding
        // an entry later could move the strings and leave the pointers dangling. The same holds
        // for argv and all below.
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        // posix_spawn finds the end of the environment, as of the argument vector, by its null
        // pointer.
        envp.push_back(nullptr);

        // By convention the first argument is the program itself, so the caller's args start at
        // argv[1].
        std::vector<std::string> all{CHECK_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // The output goes to files and not to pipes, so the child can write any amount while
        // nobody reads, and waiting for its exit before reading cannot deadlock. O_TRUNC keeps the
        // tail of a longer earlier run out of a shorter later one.
        const std::string out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // With /dev/null as stdin, a child that reads input gets end of file at once instead of
        // waiting on the terminal of whoever runs the tests.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        Result r;
        // posix_spawn returns the error number itself and is not required to set errno, hence
        // strerror(rc) below. The file actions are destroyed before rc is examined, so both
        // outcomes release them.
        const int rc = posix_spawn(&pid, CHECK_BIN, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // The failure is recorded without leaving the function, because the ASSERT macros work
            // only in functions returning void. The return must come before waitpid, as pid has no
            // value when nothing was spawned.
            ADD_FAILURE() << "posix_spawn: " << strerror(rc);
            return r;
        }
        int status;
        // A signal arriving in the test process can interrupt the wait; it is then repeated, so
        // that status is filled in before it is read.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        // WEXITSTATUS has a meaning only after a normal exit. A child ended by a signal skips this
        // and keeps the -1.
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        // Read only after the child has ended, when both files are complete.
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // The checker's verdict on a line it refuses as a schedule (rc 4); an
    // empty object when it wrote none.
    nlohmann::ordered_json refusal(const std::string& line);

    // Holds the configurations, helper programs and captured streams of one test; its / operator
    // joins a name to the directory's path.
    TempDir dir_{"corvane-check"};
};

// ---- JSON output --------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Every line of out as one JSON object with the entry's keys, in order.
// The parser refuses what is not JSON, bad escapes and bytes that are not
// UTF-8 included.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> objects;
    size_t at = 0;
    // Only text ended by a newline is taken as a line. A remainder stays behind at, where the
    // check after the loop finds it: for "{}\n{" at stops at 3 while the size is 4. Empty output
    // passes with no objects, so callers check the count themselves.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        // The false argument turns exceptions off: text that does not parse gives a discarded
        // value, which is not an object either. Such a line is reported with its text and skipped,
        // and the lines after it are still examined.
        Json v = Json::parse(line, nullptr, false);
        EXPECT_FALSE(v.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(v.is_object()) << line;
        if (!v.is_object()) continue;
        std::vector<std::string> keys;
        for (const auto& m : v.items())
            keys.push_back(m.key());
        // Comparing the order works only because ordered_json keeps the keys as they were read;
        // plain nlohmann::json would sort them. A key that is missing, added or moved fails here
        // for any test that parses output, so a change of the format must update this list.
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "schedule", "scheduled", "rc", "reason",
                                                  "field", "column", "argv", "next", "warnings",
                                                  "options"}))
            << line;
        objects.push_back(v);
    }
    EXPECT_EQ(at, out.size()) << "output does not end in a newline";
    return objects;
}

// Copies a JSON array of strings in order. A null value iterates as empty and so gives the same
// result as an empty array; a test that must tell the two apart asks is_null() itself. An element
// that is not a string makes get throw, which GoogleTest reports as a failure.
std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> out;
    for (const Json& v : array)
        out.push_back(v.get<std::string>());
    return out;
}

// Runs the line alone in UTC and requires both signs of a refusal: exit status 1 for the program
// and rc 4 in the object.
Json CheckTest::refusal(const std::string& line) {
    const Result r = run({"--line", line, "--json"});
    EXPECT_EQ(r.status, 1) << line;
    const std::vector<Json> v = json_lines(r.out);
    EXPECT_EQ(v.size(), 1u) << line;
    // Indexing an empty vector would be undefined, so anything but one object ends here. The
    // callers read the result through value() with defaults, so an empty object shows up as a
    // mismatch and not as an exception.
    if (v.size() != 1) return Json::object();
    EXPECT_EQ(v[0].at("rc"), 4) << line;
    return v[0];
}

// ---- a configuration --------------------------------------------------------

TEST_F(CheckTest, ReportsEveryEntryInFileOrder) {
    // Keys out of alphabetical order: the report follows the file.
    const std::string path = write_config(
        "[schedule]\n"
        "report = \"59 23 * * * /usr/bin/report --title 'end of day' '' \\\"tab\\there\\\"\"\n"
        "typo = \"0 24 * * * /bin/true\"\n"
        "nocmd = \"0 0 * * *\"\n"
        "feb30 = \"0 0 30 2 * /bin/true\"\n"
        "nested = { not = \"a line\" }\n"
        "leap = \"0 12 29 2 * /bin/true\"\n");
    // The reference lies 30 seconds into the minute 23:59, so that day's run of "report" has
    // already passed and its first run is on 1 February. For "leap" two runs span four years: 29
    // February 2024 and then 2028.
    const Result r = run({"--config", path, "--at", "2024-01-31T23:59:30Z", "--next", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The whole text is compared, so spacing and order count too. The caret line shows how a
    // column is placed: the label takes 11 characters and the error is in column 3, so 13 blanks
    // precede the caret.
    EXPECT_EQ(r.out,
              "reference time: Wed 2024-01-31 23:59:30 +00:00 UTC (zone UTC)\n"
              "\n"
              "report: scheduled\n"
              "  schedule 59 23 * * * /usr/bin/report --title 'end of day' '' \"tab\\there\"\n"
              "  argv     [/usr/bin/report] [--title] [end of day] [] [tab\\there]\n"
              "  next     Thu 2024-02-01 23:59 +00:00 UTC\n"
              "  next     Fri 2024-02-02 23:59 +00:00 UTC\n"
              "  warning  program \"/usr/bin/report\" does not exist\n"
              "\n"
              "typo: refused (rc 4): hour field, column 3: 24 is out of range 0-23\n"
              "  schedule 0 24 * * * /bin/true\n"
              "             ^\n"
              "\n"
              "nocmd: refused (rc 4): no command\n"
              "  schedule 0 0 * * *\n"
              "  argv     (none)\n"
              "\n"
              "feb30: refused (rc 2): never runs: no listed day exists in the listed months\n"
              "  schedule 0 0 30 2 * /bin/true\n"
              "  argv     [/bin/true]\n"
              "  next     (never)\n"
              "\n"
              "nested: refused (rc 2): no line (the value is not a string)\n"
              "  schedule (none)\n"
              "\n"
              "leap: scheduled\n"
              "  schedule 0 12 29 2 * /bin/true\n"
              "  argv     [/bin/true]\n"
              "  next     Thu 2024-02-29 12:00 +00:00 UTC\n"
              "  next     Tue 2028-02-29 12:00 +00:00 UTC\n"
              "\n"
              "6 entries: 2 scheduled, 4 refused, 1 with warnings\n");

    // The same verdicts for scripts.
    const Result j =
        run({"--config", path, "--at", "2024-01-31T23:59:30Z", "--next", "2", "--json"});
    EXPECT_EQ(j.status, 1);
    const std::vector<Json> entries = json_lines(j.out);
    // Fatal on purpose: the loop and the checks below index six entries.
    ASSERT_EQ(entries.size(), 6u);
    const char* names[] = {"report", "typo", "nocmd", "feb30", "nested", "leap"};
    // 4 goes to a line whose fields or command cannot be used, 2 to an entry whose line can never
    // run or that has no line at all. Only 0 counts as scheduled.
    const int rcs[] = {0, 4, 4, 2, 2, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(entries[i].at("name"), names[i]);
        EXPECT_EQ(entries[i].at("rc"), rcs[i]) << names[i];
        EXPECT_EQ(entries[i].at("scheduled"), rcs[i] == 0) << names[i];
    }
    // An empty quoted argument survives as an empty string, and the tab is a real one here, since
    // TOML has already decoded its escape; the text report above shows it as a backslash and a t.
    EXPECT_EQ(
        strings(entries[0].at("argv")),
        (std::vector<std::string>{"/usr/bin/report", "--title", "end of day", "", "tab\there"}));
    EXPECT_EQ(strings(entries[0].at("next")),
              (std::vector<std::string>{"2024-02-01T23:59:00+00:00", "2024-02-02T23:59:00+00:00"}));
    EXPECT_EQ(entries[1].at("field"), "hour");
    EXPECT_EQ(entries[1].at("column"), 3);
    // Without a command there is no vector, so argv is null. The entry for 30 February fails only
    // on its dates: its argv is still reported, next to an empty list of runs.
    EXPECT_TRUE(entries[2].at("argv").is_null());
    EXPECT_EQ(strings(entries[3].at("argv")), std::vector<std::string>{"/bin/true"});
    EXPECT_TRUE(entries[3].at("next").empty());
    EXPECT_TRUE(entries[4].at("schedule").is_null());
}

TEST_F(CheckTest, EveryEntryScheduledExitsZero) {
    const std::string path = write_config(
        "[schedule]\n"
        "a = \"* * * * * /bin/true\"\n"
        "b = \"0 0 31 * * /bin/true\"\n");
    // Counted from 15 April, the 31st first exists in May, because April has 30 days; a day that a
    // month lacks is passed over and not moved to the month's end.
    const Result r = run({"--config", path, "--at", "2023-04-15T00:00:00Z", "--next", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  next     Wed 2023-05-31 00:00 +00:00 UTC\n"), std::string::npos)
        << r.out;
    // The newline in front ties the count to the start of a line, so "12 entries" could not match.
    // The one right after "refused" also requires that no entry has a warning, so /bin/true must
    // exist where the tests run.
    EXPECT_NE(r.out.find("\n2 entries: 2 scheduled, 0 refused\n"), std::string::npos) << r.out;

    // Found through CORVANE_CONFIG, as the daemon finds it.
    const Result env = run({"--at", "2023-04-15T00:00:00Z"}, "UTC", path);
    // No --config is given here, so the path reaches the checker through the environment alone.
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_NE(env.out.find("\n2 entries: 2 scheduled, 0 refused\n"), std::string::npos) << env.out;

    // A configuration without a [schedule] table is valid and has no entries, which counts as
    // success. This call replaces the file that path names, so it has to stay after the runs
    // above.
    const Result none = run({"--config", write_config("[log]\nlevel = 5\n")});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("\n0 entries: 0 scheduled, 0 refused\n"), std::string::npos)
        << none.out;
}

// Entries that share some or all of their time fields, spaced differently:
// each gets the runs that it gets alone.
TEST_F(CheckTest, RunsOfAnEntryDoNotDependOnTheEntriesBefore) {
    // The list mixes exact repeats, lines differing in one field and one with a double blank, so a
    // result carried over wrongly from an earlier entry would show as a difference.
    const std::vector<std::string> lines = {
        "0 12 * * * /bin/a",   "0 12 * * * /bin/b", "0  12 * * * /bin/c", "0 12 1 * * /bin/d",
        "0 12 * * 1 /bin/e",   "0 12 1 * 1 /bin/f", "0 12 * 2 * /bin/g",  "0 12 * * * /bin/h",
        "5 12 * * * /bin/i",   "0 13 * * * /bin/j", "0 12 31 * * /bin/k", "0 12 1 * 1 /bin/l",
        "0 0 29 2 * /bin/true"};
    std::string text = "[schedule]\n";
    for (size_t i = 0; i < lines.size(); ++i)
        text += "e" + std::to_string(i) + " = \"" + lines[i] + "\"\n";
    // Shared by the joint run and the single ones, so that both count from the same instant. It is
    // itself a noon that many lines list, and a run must be later than the reference: "0 12 * * *"
    // starts on 16 January.
    const std::vector<std::string> at = {"--at", "2024-01-15T12:00:00Z", "--next", "4", "--json"};
    std::vector<std::string> args = {"--config", write_config(text)};
    args.insert(args.end(), at.begin(), at.end());
    const std::vector<Json> all = json_lines(run(args).out);
    ASSERT_EQ(all.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> one = {"--line", lines[i]};
        one.insert(one.end(), at.begin(), at.end());
        const std::vector<Json> alone = json_lines(run(one).out);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(strings(all[i].at("next")), strings(alone[0].at("next"))) << lines[i];
        // Two lists that are both empty or cut short would also be equal, so the length is checked
        // as well. Even 29 February must give four runs: 2024, 2028, 2032 and 2036.
        EXPECT_EQ(all[i].at("next").size(), 4u) << lines[i];
    }
}

TEST_F(CheckTest, UnreadableConfigurationExitsTwoWithTheCause) {
    // One configuration that cannot be read. A null text means that no file is written, and cause
    // is a piece of text that stderr must contain besides the general message.
    struct Case {
        const char* what;
        const char* text;
        mode_t mode;
        const char* cause;
    };
    // The first text is valid TOML, so only its mode 0620, which lets the group write, can be the
    // reason for the refusal.
    const Case cases[] = {
        {"group-writable", "[schedule]\n", 0620, "corvane.toml"},
        {"not TOML", "[schedule\n", 0600, "line 1"},
        {"missing", nullptr, 0, "nothing-here.toml"},
    };
    for (const Case& c : cases) {
        const std::string path = c.text ? write_config(c.text, c.mode) : dir_ / "nothing-here.toml";
        const Result r = run({"--config", path});
        // Status 2 separates a configuration that could not be read from status 1, where it was
        // read but an entry was refused. Stdout stays empty, so a script does not mistake a
        // failure for a report without entries.
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("corvane-check: cannot read the configuration\n"), std::string::npos)
            << c.what << ": " << r.err;
    }
}

// ---- one line -----------------------------------------------------------------

TEST_F(CheckTest, RefusedLineNamesFieldAndColumnOfFirstError) {
    // Columns count from 1 in the line as given, and a tab counts as one. In "\t0  0 1,,2" the
    // second comma is the ninth character. An error at the end of the line is placed one past its
    // last character.
    struct Case {
        const char* line;
        const char* field;
        int column;
        const char* reason;
    };
    // For a number out of range the column is that of its first digit: in "0 8-24" the 24 starts
    // at 5. A newline does not separate fields, so it is itself the unexpected character after the
    // fifth star. The two bytes of an accented letter are quoted together as one character.
    const Case cases[] = {
        {"60 * * * * /bin/x", "minute", 1, "minute field, column 1: 60 is out of range 0-59"},
        {"0,15,60 * * * * /bin/x", "minute", 6, "minute field, column 6: 60 is out of range 0-59"},
        {"*5 * * * * /bin/x", "minute", 2, "minute field, column 2: unexpected '5' after the star"},
        {"0 8-24 * * * /bin/x", "hour", 5, "hour field, column 5: 24 is out of range 0-23"},
        {"\t0  0 1,,2 * * /bin/x", "day-of-month", 9,
         "day-of-month field, column 9: unexpected ','"},
        {"0 0 0 * * /bin/x", "day-of-month", 5,
         "day-of-month field, column 5: 0 is out of range 1-31"},
        {"0 0 * 1-13 * /bin/x", "month", 9, "month field, column 9: 13 is out of range 1-12"},
        {"0 0 * * 0", "day-of-week", 10,
         "day-of-week field, column 10: the line ends right after it, with no command"},
        {"0 0 * *", "day-of-week", 8, "day-of-week field, column 8: missing, the line ends"},
        {"0 0 1", "day-of-month", 6,
         "day-of-month field, column 6: the line ends right after it; the month field is missing"},
        {"* * * * *\n/bin/x", "day-of-week", 10,
         "day-of-week field, column 10: unexpected '\\n' after the star"},
        {"", "minute", 1, "minute field, column 1: missing, the line ends"},
        {"0 0 * * mon\xc2\x85 /bin/x", "day-of-week", 9,
         "day-of-week field, column 9: unexpected 'm'; there are no names: use numbers"},
        {"0 0 * * 1,\xc3\xa9 /bin/x", "day-of-week", 11,
         "day-of-week field, column 11: unexpected '\xc3\xa9'"},
    };
    for (const Case& c : cases) {
        const Json v = refusal(c.line);
        EXPECT_EQ(v.value("field", ""), c.field) << c.line;
        EXPECT_EQ(v.value("column", 0), c.column) << c.line;
        EXPECT_EQ(v.value("reason", ""), c.reason) << c.line;
    }
}

// Cron syntax that the grammar lacks: the reason names what to write.
TEST_F(CheckTest, RefusedCronSyntaxNamesTheReplacement) {
    // A replacement is offered only where one exists. The note that Sunday is 0 comes for 7 and 07
    // in the day-of-week field but not for 8, and an unknown @ form gets no advice.
    struct Case {
        const char* line;
        const char* reason;
    };
    // Steps are written out within the field's bounds: 10/10 as a day of the month runs from 10 up
    // to 31 and gives 10,20,30. A step of 0 or a reversed range such as 5-1/2 gives no list. Names
    // count only in their own field, in any case, and the whole field is rewritten, so 1,sun
    // becomes 1,0. A word like "mond" or an unfinished "mon-" gets just the general hint.
    const Case cases[] = {
        {"*/15 * * * * /bin/x",
         "minute field, column 2: unexpected '/' after the star; there are no steps: write "
         "0,15,30,45 for */15"},
        {"0 8-17/3 * * * /bin/x",
         "hour field, column 7: unexpected '/'; there are no steps: write 8,11,14,17 for 8-17/3"},
        {"0 0 1,10/10 * * /bin/x",
         "day-of-month field, column 9: unexpected '/'; there are no steps: write 10,20,30 for "
         "10/10"},
        {"*/0 * * * * /bin/x",
         "minute field, column 2: unexpected '/' after the star; there are no steps: list the "
         "values instead"},
        {"0 0 * * 5-1/2 /bin/x",
         "day-of-week field, column 12: unexpected '/'; there are no steps: list the values "
         "instead"},
        {"0 9 * * MON-Fri /bin/x",
         "day-of-week field, column 9: unexpected 'M'; there are no names: write 1-5 for MON-Fri"},
        {"0 9 1 jan,Jul * /bin/x",
         "month field, column 7: unexpected 'j'; there are no names: write 1,7 for jan,Jul"},
        {"0 9 * * 1,sun /bin/x",
         "day-of-week field, column 11: unexpected 's'; there are no names: write 1,0 for 1,sun"},
        {"0 9 * * jan /bin/x",
         "day-of-week field, column 9: unexpected 'j'; there are no names: use numbers"},
        {"0 9 * * mond /bin/x",
         "day-of-week field, column 9: unexpected 'm'; there are no names: use numbers"},
        {"0 9 * * mon- /bin/x",
         "day-of-week field, column 9: unexpected 'm'; there are no names: use numbers"},
        {"0 mon * * * /bin/x", "hour field, column 3: unexpected 'm'"},
        {"@daily /bin/x",
         "minute field, column 1: unexpected '@'; there are no @ forms: write 0 0 * * * for "
         "@daily"},
        {"  @weekly /bin/x",
         "minute field, column 3: unexpected '@'; there are no @ forms: write 0 0 * * 0 for "
         "@weekly"},
        {"@reboot /bin/x",
         "minute field, column 1: unexpected '@'; there is no @reboot: a job runs only at the "
         "times it lists"},
        {"@sometimes /bin/x", "minute field, column 1: unexpected '@'"},
        {"0 0 * * 7 /bin/x", "day-of-week field, column 9: 7 is out of range 0-6; Sunday is 0"},
        {"0 0 * * 1-7 /bin/x", "day-of-week field, column 11: 7 is out of range 0-6; Sunday is 0"},
        {"0 0 * 7 8 /bin/x", "day-of-week field, column 9: 8 is out of range 0-6"},
        {"0 0 7 * 07 /bin/x", "day-of-week field, column 9: 07 is out of range 0-6; Sunday is 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.line).value("reason", ""), c.reason) << c.line;
}

// Lines the daemon accepts but whose runs would fail or do something else
// than meant. The verdict stays "scheduled": warnings alone exit 0, and 1
// with --strict.
TEST_F(CheckTest, WarnsAboutLinesThatFailAtEveryRun) {
    // Real files, so that the checks on the program itself are under control: bin has its execute
    // bits and gives no warning, which leaves only the ones caused by the arguments, while plain
    // has no execute bit for anyone.
    const std::string bin = write_file("bin", "#!/bin/sh\n", 0755);
    const std::string plain = write_file("plain", "data\n", 0644);
    // The warnings are the complete list in the expected order; an empty one means that the line
    // must give none.
    struct Case {
        std::string line;
        std::vector<std::string> warnings;
    };
    const std::string shell =
        "is shell syntax, but no shell reads the command; to use one, "
        "run /bin/sh -c '...'";
    const std::string fields = "; a line has five time fields, then the program";
    const std::string kept =
        " stay in the argument: only a quote that begins a word is removed, "
        "with the word's last character";
    // Shell characters are accepted inside a quoted word, after a backslash, and for & in the
    // middle of a word. Quote columns are computed because the path's length varies: the schedule
    // and its blank take 10 characters, then come the program and a blank, so an argument starts
    // at 10 + size + 2. In 'it's done' the second quote closes the first, and the third, ten
    // characters further on, stays open.
    const Case cases[] = {
        {"0 0 * * * " + bin + " --all", {}},
        {"0 0 * * * /bin/sh -c 'date >> /tmp/log 2>&1; echo $HOME | cat'", {}},
        {"0 0 * * * /bin/sh -c \"echo $HOME `date`\"", {}},
        {"0 0 * * * " + bin + " '{print $1}' a\\>b 100\\% x&y", {}},
        {"0 0 * * * date +%F",
         {"program \"date\" is not an absolute path; there is no search along PATH"}},
        {"0 0 * * * " + dir_ / "nothing", {"program \"" + dir_ / "nothing" + "\" does not exist"}},
        {"0 0 * * * " + plain + " x",
         {"program \"" + plain + "\" is not executable for uid " + std::to_string(getuid()) +
          ", the user this check runs as"}},
        {"0 0 * * * " + dir_.path(), {"program \"" + dir_.path() + "\" is a directory"}},
        {"0 0 * * * * " + bin,
         {"the command begins with \"*\", which looks like a sixth time field" + fields}},
        {"0 0 1 * * ? 2024 " + bin,
         {"the command begins with \"? 2024\", which looks like a sixth and seventh time "
          "field" +
          fields}},
        {"17 * * * * root cd / && run-parts /etc/cron.hourly",
         {"program \"root\" is not an absolute path, and looks like the user field of a "
          "system crontab line; drop it, and set user = \"root\" in the job's [job.NAME] table "
          "to run it as that user",
          "\"&&\" " + shell}},
        {"0 0 * * * " + bin + " > /tmp/out", {"\">\" " + shell}},
        {"0 0 * * * " + bin + " x 2>&1", {"\"2>&1\" " + shell}},
        {"0 0 * * * " + bin + " a|b", {"\"a|b\" " + shell}},
        {"0 0 * * * " + bin + " $HOME/x", {"\"$HOME/x\" " + shell}},
        {"0 0 * * * " + bin + " --dir=\"${HOME}\"",
         {"\"--dir=\"${HOME}\"\" " + shell, "quotes in \"--dir=\"${HOME}\"\"" + kept}},
        {"0 0 * * * " + bin + " --title='a b'", {"quotes in \"--title='a b'\"" + kept}},
        {"0 0 * * * " + bin + " ~/backup", {"\"~/backup\" " + shell}},
        {"0 0 * * * " + bin + " x &", {"\"&\" " + shell}},
        {"0 0 * * * " + bin + " 'a b' c;d", {"\"c;d\" " + shell}},
        {"0 0 * * * " + bin + " +%",
         {"the command ends in \"%\", which a crontab line would turn into standard input; "
          "here it is an ordinary character"}},
        {"0 0 * * * " + bin + " 'it's done'",
         {"quotes in \"'it's\"" + kept,
          "the quote (') at column " + std::to_string(10 + bin.size() + 12) +
              " never closes, so the rest of the line is one argument"}},
        {"0 0 * * * " + bin + " \"a b",
         {"the quote (\") at column " + std::to_string(10 + bin.size() + 2) +
          " never closes, so the rest of the line is one argument"}},
    };
    for (const Case& c : cases) {
        for (bool strict : {false, true}) {
            std::vector<std::string> args{"--line", c.line, "--json", "--next", "1"};
            if (strict) args.push_back("--strict");
            const Result r = run(args);
            // The conditional applies to the whole of strict && !empty, so a line without warnings
            // must exit 0 under --strict too. The checks below are the same for both modes:
            // --strict alters the exit status, not the object.
            EXPECT_EQ(r.status, strict && !c.warnings.empty() ? 1 : 0) << c.line;
            const std::vector<Json> v = json_lines(r.out);
            ASSERT_EQ(v.size(), 1u) << c.line;
            EXPECT_EQ(v[0].at("scheduled"), true) << c.line;
            EXPECT_EQ(strings(v[0].at("warnings")), c.warnings) << c.line;
        }
    }
}

// A refused line is warned about too once its command is known; --strict
// turns warnings of an otherwise good file into exit 1.
TEST_F(CheckTest, StrictFailsAFileWithWarnings) {
    const std::string path = write_config(
        "[schedule]\n"
        "good = \"0 0 * * * /bin/true\"\n"
        "relative = \"0 0 * * * true\"\n"
        "feb30 = \"0 0 30 2 * true\"\n");
    // Status 1 comes from the refused feb30 entry here, as --strict is not given.
    const Result r = run({"--config", path, "--at", "2024-01-01T00:00:00Z", "--next", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string relative =
        "  warning  program \"true\" is not an absolute path; there is no search along PATH\n";
    // The pieces are searched as one text, so the warning must follow directly after the last run
    // of this entry. The warning does not name its entry, which is why the same string serves for
    // feb30 below.
    EXPECT_NE(r.out.find("relative: scheduled\n"
                         "  schedule 0 0 * * * true\n"
                         "  argv     [true]\n"
                         "  next     Tue 2024-01-02 00:00 +00:00 UTC\n" +
                         relative),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  next     (never)\n" + relative), std::string::npos) << r.out;
    // The count of warnings cuts across the verdicts: one of the two belongs to a scheduled entry,
    // the other to the refused one.
    EXPECT_NE(r.out.find("\n3 entries: 2 scheduled, 1 refused, 2 with warnings\n"),
              std::string::npos)
        << r.out;

    // The same file without feb30, so nothing is refused and the warning alone decides: 0 without
    // --strict, 1 with it. The last check shows that --strict lets a file without warnings pass.
    const std::string warned = write_config(
        "[schedule]\n"
        "good = \"0 0 * * * /bin/true\"\n"
        "relative = \"0 0 * * * true\"\n");
    EXPECT_EQ(run({"--config", warned}).status, 0);
    EXPECT_EQ(run({"--config", warned, "--strict"}).status, 1);
    EXPECT_EQ(
        run({"--config", write_config("[schedule]\na = \"0 0 * * * /bin/true\"\n"), "--strict"})
            .status,
        0);
}

// The first line names the zone every time shown is in; a TZ that names no
// zone makes local time UTC, which is said on stderr.
TEST_F(CheckTest, FirstLineNamesTheZoneAndAnUnknownTzIsWarned) {
    // The offset is the text expected after the time of day, and zone is the name in parentheses.
    struct Case {
        const char* tz;
        const char* offset;
        const char* zone;
        const char* warning;  // on stderr, or null
    };
    // The reference is in January, so Berlin shows winter time. A leading colon or the zoneinfo
    // directory is left out of the name shown. POSIX rules count westward, so -3:30 means +03:30.
    // An empty TZ is plain UTC and gives no warning. "Europe" is a directory and not a zone file,
    // and a name after a colon is not tried as a rule, so its message does not mention one.
    const Case cases[] = {
        {"Europe/Berlin", "+01:00 CET", "Europe/Berlin", nullptr},
        {":Asia/Tokyo", "+09:00 JST", "Asia/Tokyo", nullptr},
        {"/usr/share/zoneinfo/Asia/Tokyo", "+09:00 JST", "Asia/Tokyo", nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "+01:00 CET", "CET-1CEST,M3.5.0,M10.5.0/3", nullptr},
        {"<+0330>-3:30", "+03:30 +0330", "<+0330>-3:30", nullptr},
        {"", "+00:00 UTC", "UTC", nullptr},
        {"Europe/Berln", "+00:00", "UTC",
         "corvane-check: warning: TZ=Europe/Berln names no zone this system knows (no zone "
         "file /usr/share/zoneinfo/Europe/Berln, not a POSIX TZ rule): local time is UTC\n"},
        {":Europe/Berln", "+00:00", "UTC",
         "corvane-check: warning: TZ=:Europe/Berln names no zone this system knows (no zone "
         "file /usr/share/zoneinfo/Europe/Berln): local time is UTC\n"},
        {"Europe", "+00:00", "UTC",
         "corvane-check: warning: TZ=Europe names no zone this system knows (no zone file "
         "/usr/share/zoneinfo/Europe, not a POSIX TZ rule): local time is UTC\n"},
    };
    const std::string path = write_config("[schedule]\n");
    for (const Case& c : cases) {
        // The warning belongs on stderr in both formats, so stderr is compared each time, and
        // exactly: a known zone must leave it empty. JSON has no reference line, so the rest
        // applies to the text format only.
        for (const bool json : {false, true}) {
            std::vector<std::string> args{"--config", path, "--at", "2024-01-15T12:00:00Z"};
            if (json) args.push_back("--json");
            const Result r = run(args, c.tz);
            EXPECT_EQ(r.status, 0) << c.tz;
            EXPECT_EQ(r.err, c.warning ? c.warning : "") << c.tz;
            if (json) continue;
            const std::string first = r.out.substr(0, r.out.find('\n'));
            // rfind with position 0 looks only at the start, which makes it a test for a prefix.
            // At 12:00 UTC the date is still Monday the 15th in each of the listed zones.
            EXPECT_EQ(first.rfind(std::string("reference time: Mon 2024-01-15 "), 0), 0u) << first;
            EXPECT_NE(first.find(std::string(":00 ") + c.offset), std::string::npos) << first;
            // Compared up to the end of the line, so nothing may follow the zone. If the marker is
            // missing, substr throws and the test fails that way.
            EXPECT_EQ(first.substr(first.find(" (zone ")), std::string(" (zone ") + c.zone + ")")
                << first;
        }
    }
}

// The tab is one column of the line but is printed as two characters. The x is in column 5, so the
// caret needs 11 blanks for the label, 4 for the columns before it and 1 more for the wider tab,
// 16 in all.
TEST_F(CheckTest, CaretPointsAtTheColumnPastEscapedTabs) {
    const Result r = run({"--line", "\t0 7x * * * /bin/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("line: refused (rc 4): hour field, column 5: unexpected 'x'\n"
                         "  schedule \\t0 7x * * * /bin/x\n"
                         "                ^\n"),
              std::string::npos)
        << r.out;
}

// Runs across the changes of 2023 in America/New_York: the next runs are
// the instants at which the wall clock shows a listed minute; a skipped
// minute runs right after the jump, a repeated one again only for a star
// in the minute or hour field.
TEST_F(CheckTest, NextRunsAcrossDaylightSavingChanges) {
    struct Case {
        const char* line;
        const char* at;
        std::vector<std::string> next;
    };
    // On 5 November 01:59 -04:00 is followed by 01:00 -05:00. "30 1" therefore runs at the first
    // 01:30 only, even when counting starts exactly there, while "30 *" runs at both. 05:59Z is
    // that last minute before the change, so the star line goes on at 01:00 -05:00. A daily noon
    // stays at noon although the day has 25 hours.
    const Case cases[] = {
        {"30 1 * * * /bin/x",
         "2023-11-05T00:00:00",
         {"2023-11-05T01:30:00-04:00", "2023-11-06T01:30:00-05:00", "2023-11-07T01:30:00-05:00"}},
        {"30 1 * * * /bin/x",
         "2023-11-05T01:30:00-04:00",
         {"2023-11-06T01:30:00-05:00", "2023-11-07T01:30:00-05:00", "2023-11-08T01:30:00-05:00"}},
        {"0 12 * * * /bin/x",
         "2023-11-04T12:00:30",
         {"2023-11-05T12:00:00-05:00", "2023-11-06T12:00:00-05:00", "2023-11-07T12:00:00-05:00"}},
        {"30 * * * * /bin/x",
         "2023-11-05T00:45:00",
         {"2023-11-05T01:30:00-04:00", "2023-11-05T01:30:00-05:00", "2023-11-05T02:30:00-05:00"}},
        {"* * * * * /bin/x",
         "2023-11-05T05:59:00Z",
         {"2023-11-05T01:00:00-05:00", "2023-11-05T01:01:00-05:00", "2023-11-05T01:02:00-05:00"}},
        {"30 2 * * * /bin/x",
         "2023-03-11T12:00:00",
         {"2023-03-12T03:30:00-04:00", "2023-03-13T02:30:00-04:00", "2023-03-14T02:30:00-04:00"}},
        {"0 12 * * * /bin/x",
         "2023-03-11T12:00:30",
         {"2023-03-12T12:00:00-04:00", "2023-03-13T12:00:00-04:00", "2023-03-14T12:00:00-04:00"}},
    };
    for (const Case& c : cases) {
        // No --next is passed, so the rows also fix the default of three runs.
        const Result r = run({"--line", c.line, "--at", c.at, "--json"}, "America/New_York");
        EXPECT_EQ(r.status, 0) << c.line << " at " << c.at << ": " << r.err;
        const std::vector<Json> v = json_lines(r.out);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(strings(v[0].at("next")), c.next) << c.line << " at " << c.at;
    }
}

TEST_F(CheckTest, AtTakesLocalTimeOrAnOffset) {
    // One spelling of --at and the reference line it must produce in New York.
    struct Case {
        const char* at;
        const char* reference;
        bool twice;  // the local time is shown twice: a note on stderr
    };
    // An offset decides which of the two 01:30 is meant: -04:00 is the first, -05:00 the second,
    // an hour later. Without one the first is taken, and the user is told. The separator may be a
    // blank, the seconds may be left out and count as 0, and the offset may lack its colon.
    const Case cases[] = {
        {"2023-11-05T06:30:00Z", "Sun 2023-11-05 01:30:00 -05:00 EST", false},
        {"2023-11-05T01:30:00-04:00", "Sun 2023-11-05 01:30:00 -04:00 EDT", false},
        {"2023-11-05 01:30-0500", "Sun 2023-11-05 01:30:00 -05:00 EST", false},
        {"2023-11-05T01:30:00", "Sun 2023-11-05 01:30:00 -04:00 EDT", true},
        {"2023-07-01T09:15", "Sat 2023-07-01 09:15:00 -04:00 EDT", false},
    };
    for (const Case& c : cases) {
        const Result r =
            run({"--line", "* * * * * /bin/x", "--at", c.at, "--next", "0"}, "America/New_York");
        EXPECT_EQ(r.status, 0) << c.at;
        EXPECT_EQ(
            r.out.rfind(
                std::string("reference time: ") + c.reference + " (zone America/New_York)\n", 0),
            0u)
            << c.at << ": " << r.out;
        // Compares presence with expectation, so the note must also be absent when the time is not
        // ambiguous.
        EXPECT_EQ(r.err.find("shows this time twice") != std::string::npos, c.twice)
            << c.at << ": " << r.err;
    }
    // A local time the clock skips has no instant.
    const Result skipped =
        run({"--line", "* * * * * /bin/x", "--at", "2023-03-12T02:30:00"}, "America/New_York");
    // Treated as a usage error, status 64, because no instant corresponds to the argument.
    EXPECT_EQ(skipped.status, 64);
    EXPECT_NE(skipped.err.find("skips this time"), std::string::npos) << skipped.err;
}

TEST_F(CheckTest, JsonEscapesEveryStringItWrites) {
    // TOML escapes put a quote, a backslash, a control character and
    // non-ASCII text into names and lines.
    const std::string path = write_config(
        "[schedule]\n"
        "\"say \\\"hi\\\" \\\\ now\" = \"0 9 * * 1-5 /bin/echo \\\"caf\\u00e9\\\" a\\\\b \\u0001 "
        "'x\\ty'\"\n"
        "\"tab\\tname\" = \"0 9 * * 1-5\\n/bin/echo\"\n");
    // The strings pass through C++, TOML and JSON escapes in turn; the checks compare the values
    // after the last decoding with those the TOML text stands for.
    const Result r =
        run({"--config", path, "--json", "--next", "1", "--at", "2024-01-01T00:00:00Z"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Json> v = json_lines(r.out);
    ASSERT_EQ(v.size(), 2u) << r.out;
    EXPECT_EQ(v[0].at("name"), "say \"hi\" \\ now");
    EXPECT_EQ(v[0].at("schedule"), "0 9 * * 1-5 /bin/echo \"caf\xc3\xa9\" a\\b \x01 'x\ty'");
    // The quotes that group words are gone, but the backslash in a\b stays in the argument.
    EXPECT_EQ(strings(v[0].at("argv")),
              (std::vector<std::string>{"/bin/echo", "caf\xc3\xa9", "a\\b", "\x01", "x\ty"}));
    EXPECT_EQ(strings(v[0].at("next")), std::vector<std::string>{"2024-01-01T09:00:00+00:00"});
    EXPECT_EQ(v[1].at("name"), "tab\tname");
    EXPECT_EQ(v[1].at("schedule"), "0 9 * * 1-5\n/bin/echo");
    // The five fields take 11 characters, so the newline that wrongly ends the fifth is in column
    // 12.
    EXPECT_EQ(v[1].at("column"), 12);

    // Bytes that are not UTF-8 still give JSON.
    const Result bytes = run({"--line", "* * * * * /bin/\xff\xfe", "--json"});
    const std::vector<Json> b = json_lines(bytes.out);
    ASSERT_EQ(b.size(), 1u);
    // JSON text must be UTF-8, so each of the two invalid bytes is replaced by U+FFFD, whose
    // encoding is these three bytes.
    EXPECT_EQ(strings(b[0].at("argv")), std::vector<std::string>{"/bin/\xef\xbf\xbd\xef\xbf\xbd"});

    // And the terminal gets no control character raw.
    const Result text = run({"--config", path, "--at", "2024-01-01T00:00:00Z"});
    // The text report doubles the backslash, so that a literal one cannot be confused with the
    // start of an escape, and passes valid UTF-8 through unchanged.
    EXPECT_NE(text.out.find("  argv     [/bin/echo] [caf\xc3\xa9] [a\\\\b] [\\x01] [x\\ty]\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("tab\\tname: refused"), std::string::npos) << text.out;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
    // accented letter would fail the comparison.
    for (char c : text.out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text.out;
}

// ---- the command line ----------------------------------------------------------

TEST_F(CheckTest, UsageErrorsExit64) {
    // Covers options without their value, --next outside its range, --config combined with --line,
    // and times that are incomplete, do not exist or have trailing text. The last one is time 0,
    // which next_time would take to mean the current time.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"stray"},
        {"--next"},
        {"--next", "x"},
        {"--next", "-1"},
        {"--next", "1001"},
        {"--line"},
        {"--config", ""},
        {"--config", "a.toml", "--line", "* * * * * /bin/x"},
        {"--line", "* * * * * /bin/x", "--at", "yesterday"},
        {"--line", "* * * * * /bin/x", "--at", "2023-02-29T00:00:00"},
        {"--line", "* * * * * /bin/x", "--at", "2023-11-05T24:00:00"},
        {"--line", "* * * * * /bin/x", "--at", "2023-11-05"},
        {"--line", "* * * * * /bin/x", "--at", "2023-11-05T01:30:00+05:00x"},
        {"--line", "* * * * * /bin/x", "--at", "1970-01-01T00:00:00Z"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        // Each argument is quoted in the failure message, so that an empty one remains visible.
        std::string shown;
        for (const std::string& a : args)
            shown += "'" + a + "' ";
        // 64 is EX_USAGE of sysexits.h, apart from the 1 and 2 that describe a configuration.
        // Stdout must be empty, so a wrong call leaves no partial report behind.
        EXPECT_EQ(r.status, 64) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("corvane-check: "), std::string::npos) << shown << r.err;
    }
}

// Both are answered without a configuration or a line and succeed. The help text is checked only
// by its start, so its wording can change freely.
TEST_F(CheckTest, HelpAndVersion) {
    const Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: corvane-check ", 0), 0u) << help.out;
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // The literals are joined at compile time, so CORVANE_VERSION must be a string literal, and
    // the same version that the checker was built with.
    EXPECT_EQ(version.out, "corvane-check " CORVANE_VERSION "\n");
}

}  // namespace
