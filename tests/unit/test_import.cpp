// The crontab importer as a library call: each case a crontab and the
// configuration it becomes (what follows "[schedule]"), with the lines it
// names as not carried over exactly.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import.h"
#include "support/files.h"

namespace {

using namespace std::string_literals;

// One table and what the importer must make of it: expect_cases gives the table to import_crontab
// and compares the other two fields with the result. A case that leaves noted out claims that no
// line is named, since the default is an empty list and the comparison is exact.
struct Case {
    std::string table;
    std::string body;                // the configuration after "[schedule]\n"
    std::vector<size_t> noted = {};  // the lines named as not carried over
};

// Cuts off the heading lines, so that a case need not repeat them. The newlines at both ends of
// the search string make it match the table header only as a whole line, not inside a comment. It
// is 12 characters long, two newlines and the ten of "[schedule]", hence the 12 skipped. Without
// the header a marker comes back that no case expects; npos + 12 would wrap round to 11 and cut
// the text at an arbitrary place.
std::string body_of(const CrontabImport& r) {
    const size_t at = r.config.find("\n[schedule]\n");
    return at == std::string::npos ? "(no [schedule] table)" : r.config.substr(at + 12);
}

// Runs every case of one test with the same system flag: true for a table whose lines have a user
// field after the times, false for one without. The checks are EXPECT rather than ASSERT, so one
// mismatch does not hide the cases after it, and the table printed with it tells which case
// failed.
void expect_cases(const std::vector<Case>& cases, bool system) {
    for (const Case& c : cases) {
        // The source name can be the same for all cases: it stands in the heading above the
        // schedule, which body_of cuts away.
        const CrontabImport r = import_crontab(c.table, system, "crontab");
        EXPECT_EQ(r.refusal, "") << c.table;
        EXPECT_EQ(body_of(r), c.body) << c.table;
        std::vector<size_t> noted;
        // Just the numbers are gathered here. The wording of a reason is checked through the body,
        // where left() puts it.
        for (const ImportNote& n : r.notes)
            noted.push_back(n.line);
        // Equality of the whole vectors: a missing, extra, repeated or out-of-order line number
        // fails the case.
        EXPECT_EQ(noted, c.noted) << c.table;
    }
}

// One line carried over as `name`.
std::string entry(const std::string& line, const std::string& name, const std::string& value) {
    // Both texts are pasted in unchanged, so a caller must write them as they stand in the file.
    // The value sits inside a TOML basic string: a double quote in a command has to be passed as
    // backslash and quote, which takes three backslashes and a quote in a C++ literal.
    return "# " + line + "\n" + name + " = \"" + value + "\"\n";
}

// One line left as a comment.
std::string left(const std::string& line, size_t number, const std::string& reason) {
    // Numbers count the lines of the table from 1, assignments included. Nothing is escaped here
    // either: where the importer rewrites bytes, the caller passes the rewritten line, as with
    // "caf\\xe9" for a raw 0xe9 byte.
    return "# " + line + "\n# not carried over (line " + std::to_string(number) + "): " + reason +
           "\n";
}

// The expected fields list their values in ascending order, with three or more neighbours joined
// into a range and two left apart: 1,2,3,5-7,9,10 becomes 1-3,5-7,9,10. Folding 7 into 0 comes
// before the ordering, so 5-7 gives 5, 6 and 0 and is written 0,5,6, and 1/2 gives 1, 3, 5 and 7
// and is written 0,1,3,5. Leading zeros go: 00 08 becomes 0 8.
TEST(Import, TimeFieldsBecomeCorvaneListsAndRanges) {
    // The last case also fixes how names are kept apart. Seven lines run the same program, so the
    // first is "true" and the later ones take -2 to -7 in table order; without the suffix they
    // would be duplicate keys in one TOML table.
    const std::vector<Case> cases = {
        {"*/15 * * * * /bin/true\n",
         entry("*/15 * * * * /bin/true", "true", "0,15,30,45 * * * * /bin/true")},
        {"0 8-18/5 * * * /bin/true\n",
         entry("0 8-18/5 * * * /bin/true", "true", "0 8,13,18 * * * /bin/true")},
        // A value with a step runs to the end of the field.
        {"5/20 * * * * /bin/true\n",
         entry("5/20 * * * * /bin/true", "true", "5,25,45 * * * * /bin/true")},
        {"1,2,3,5-7,9,10 * * * * /bin/true\n",
         entry("1,2,3,5-7,9,10 * * * * /bin/true", "true", "1-3,5-7,9,10 * * * * /bin/true")},
        {"00 08 01 01 * /bin/true\n",
         entry("00 08 01 01 * /bin/true", "true", "0 8 1 1 * /bin/true")},
        // A starred field that lists everything is "*" again; a list of
        // every value stays a list.
        {"*/1 */1 */1 */1 */1 /bin/true\n",
         entry("*/1 */1 */1 */1 */1 /bin/true", "true", "* * * * * /bin/true")},
        {"0-59 0 1 1-12 * /bin/true\n",
         entry("0-59 0 1 1-12 * /bin/true", "true", "0-59 0 1 1-12 * /bin/true")},
        // Names in any case, as the ends of ranges too; 7 is Sunday.
        {"0 9 * * MON-Fri /bin/true\n",
         entry("0 9 * * MON-Fri /bin/true", "true", "0 9 * * 1-5 /bin/true")},
        {"0 0 1 jan,Jul,dec-DEC * /bin/true\n",
         entry("0 0 1 jan,Jul,dec-DEC * /bin/true", "true", "0 0 1 1,7,12 * /bin/true")},
        {"0 0 1 jan-dec/3 * /bin/true\n",
         entry("0 0 1 jan-dec/3 * /bin/true", "true", "0 0 1 1,4,7,10 * /bin/true")},
        {"0 0 * * 7 /bin/true\n", entry("0 0 * * 7 /bin/true", "true", "0 0 * * 0 /bin/true")},
        {"0 0 * * 5-7 /bin/true\n",
         entry("0 0 * * 5-7 /bin/true", "true", "0 0 * * 0,5,6 /bin/true")},
        {"0 0 * * 1/2 /bin/true\n",
         entry("0 0 * * 1/2 /bin/true", "true", "0 0 * * 0,1,3,5 /bin/true")},
        {"0 0 * * sat-7,0 /bin/true\n",
         entry("0 0 * * sat-7,0 /bin/true", "true", "0 0 * * 0,6 /bin/true")},
        // Both day fields restricted: either matches, in corvane as in cron.
        {"0 0 1-31 * 0-7 /bin/true\n",
         entry("0 0 1-31 * 0-7 /bin/true", "true", "0 0 1-31 * 0-6 /bin/true")},
        // A starred day field beside "*" is only a list.
        {"0 0 */10 * * /bin/true\n",
         entry("0 0 */10 * * /bin/true", "true", "0 0 1,11,21,31 * * /bin/true")},
        {"@yearly /bin/true\n@annually /bin/true\n@monthly /bin/true\n@weekly /bin/true\n"
         "@daily /bin/true\n@midnight /bin/true\n@hourly /bin/true\n",
         entry("@yearly /bin/true", "true", "0 0 1 1 * /bin/true") +
             entry("@annually /bin/true", "true-2", "0 0 1 1 * /bin/true") +
             entry("@monthly /bin/true", "true-3", "0 0 1 * * /bin/true") +
             entry("@weekly /bin/true", "true-4", "0 0 * * 0 /bin/true") +
             entry("@daily /bin/true", "true-5", "0 0 * * * /bin/true") +
             entry("@midnight /bin/true", "true-6", "0 0 * * * /bin/true") +
             entry("@hourly /bin/true", "true-7", "0 * * * * /bin/true")},
    };
    // No case here fills in noted, so each one also claims that rewriting a field into another
    // spelling of the same times is not worth a note.
    expect_cases(cases, false);
}

// Never a line that runs at other minutes: a comment with the reason.
TEST(Import, WhatCannotBeCarriedOverExactlyStaysAComment) {
    // Marks the lines that cron itself rejects. Reasons without this prefix belong to lines that
    // cron accepts but whose meaning corvane cannot reproduce, such as @reboot or a date like 31
    // February that never comes.
    const std::string refuses = "cron refuses this line: ";
    // One bad line does not spoil its neighbours: in the table with "mon" and "monday" the third
    // line is still imported and just 1, 2 and 4 are named. A time zone line is named although the
    // job below it is carried over. The table with a NUL needs the s suffix, because a string
    // built from a plain literal would end at the \0; the letter after it is no octal digit, so
    // the escape stops there.
    const std::vector<Case> cases = {
        {"@reboot /bin/true\n",
         left("@reboot /bin/true", 1,
              "there is no @reboot in corvane: a job runs only at the times it lists"),
         {1}},
        {"0 0 */2 * 1 /bin/true\n",
         left("0 0 */2 * 1 /bin/true", 1,
              "the day-of-month field \"*/2\" begins with a star beside a restricted "
              "day-of-week field: crons disagree on whether a day must then match one field or "
              "both; write the days you mean"),
         {1}},
        {"0 0 */2 * */3 /bin/true\n0 0 1 * *,1 /bin/true\n",
         left("0 0 */2 * */3 /bin/true", 1,
              "the day-of-month field \"*/2\" begins with a star beside a restricted "
              "day-of-week field: crons disagree on whether a day must then match one field or "
              "both; write the days you mean") +
             left("0 0 1 * *,1 /bin/true", 2,
                  "the day-of-week field \"*,1\" begins with a star beside a restricted "
                  "day-of-month field: crons disagree on whether a day must then match one field "
                  "or both; write the days you mean"),
         {1, 2}},
        {"0 0 31 2 * /bin/true\n",
         left("0 0 31 2 * /bin/true", 1, "never runs: no listed day exists in the listed months"),
         {1}},
        {"60 * * * * /bin/true\n",
         left("60 * * * * /bin/true", 1,
              refuses + "the minute field \"60\": 60 is out of range 0-59"),
         {1}},
        {"0 0 * * 8 /bin/true\n0 0 0 * * /bin/true\n0 99999999999 * * * /bin/true\n",
         left("0 0 * * 8 /bin/true", 1,
              refuses + "the day-of-week field \"8\": 8 is out of range 0-7") +
             left("0 0 0 * * /bin/true", 2,
                  refuses + "the day-of-month field \"0\": 0 is out of range 1-31") +
             left("0 99999999999 * * * /bin/true", 3,
                  refuses + "the hour field \"99999999999\": 99999999999 is out of range 0-23"),
         {1, 2, 3}},
        {"0 0 5-1 * * /bin/true\n",
         left("0 0 5-1 * * /bin/true", 1,
              refuses + "the day-of-month field \"5-1\": the range \"5-1\" runs backwards"),
         {1}},
        {"*/0 * * * * /bin/true\n0 0 1,,2 * * /bin/true\n0 0 * * 1- /bin/true\n",
         left("*/0 * * * * /bin/true", 1, refuses + "the minute field \"*/0\": a step of 0") +
             left("0 0 1,,2 * * /bin/true", 2,
                  refuses + "the day-of-month field \"1,,2\": an empty item in a list") +
             left("0 0 * * 1- /bin/true", 3,
                  refuses + "the day-of-week field \"1-\": a number is missing"),
         {1, 2, 3}},
        {"0 mon * * * /bin/true\n0 0 * * monday /bin/true\n0 0 * jan * /bin/true\n"
         "0 0 1 * jan /bin/true\n",
         left("0 mon * * * /bin/true", 1,
              refuses + "the hour field \"mon\": names are for months and days of the week "
                        "only, not \"mon\"") +
             left("0 0 * * monday /bin/true", 2,
                  refuses + "the day-of-week field \"monday\": \"monday\" is no day name") +
             entry("0 0 * jan * /bin/true", "true", "0 0 * 1 * /bin/true") +
             left("0 0 1 * jan /bin/true", 4,
                  refuses + "the day-of-week field \"jan\": \"jan\" is no day name"),
         {1, 2, 4}},
        {"0 0 * *\n@sometimes /bin/true\n0 0 * * *\n0 0 * * * %input\n",
         left("0 0 * *", 1, refuses + "the day-of-week field is missing") +
             left("@sometimes /bin/true", 2, refuses + "there is no \"@sometimes\"") +
             left("0 0 * * *", 3, refuses + "there is no command") +
             left("0 0 * * * %input", 4, refuses + "there is no command"),
         {1, 2, 3, 4}},
        {"0 0 * * * /bin/echo caf\xe9\n0 0 * * * /bin/echo a\0b\n"s,
         left("0 0 * * * /bin/echo caf\\xe9", 1,
              "the line is not UTF-8, which a TOML file must be") +
             left("0 0 * * * /bin/echo a\\x00b", 2,
                  "the line holds a NUL byte, which a TOML file cannot"),
         {1, 2}},
        // One zone for the daemon: the line says so, and what follows runs on.
        {"CRON_TZ=Europe/Paris\nTZ = \"Asia/Tokyo\"\n0 0 * * * /bin/true\n",
         left("CRON_TZ=Europe/Paris", 1,
              "CRON_TZ \"Europe/Paris\": corvane runs every job in one zone, the daemon's own (TZ "
              "in its environment), so the lines after this one run in that zone") +
             left("TZ = \"Asia/Tokyo\"", 2,
                  "TZ \"Asia/Tokyo\": corvane runs every job in one zone, the daemon's own (TZ in "
                  "its environment), so the lines after this one run in that zone") +
             entry("0 0 * * * /bin/true", "true", "0 0 * * * /bin/true"),
         {1, 2}},
    };
    expect_cases(cases, false);
}

// A command without shell syntax is run directly; every other one through
// SHELL -c, quoted so that corvane's splitter gives the shell the command
// exactly (whether it does is run for real in the end-to-end tests).
TEST(Import, CommandsRunDirectlyOrThroughTheTablesShell) {
    // The lookup along PATH needs real files, so this test makes its own directory with one
    // program and one file that is none.
    TempDir dir("corvane-import");
    const std::string tool = dir / "tool";
    // The modes decide the two lookup cases. With 0755 "tool -v" becomes the full path and runs
    // directly; with 0644 "data x" is handed to /bin/sh. The second file has no execute bit at
    // all, so the result is the same when the tests run as root.
    write_file(tool, "#!/bin/sh\n", 0755);
    write_file(dir / "data", "", 0644);
    // The program is found through the third entry: the first does not name a directory that holds
    // it, and the second is not an absolute path.
    const std::string path = "PATH=/nowhere:relative:" + dir.path() + "\n";
    // The PATH reaches the job whole, entries without the program included, even though the
    // schedule line already holds the full path: what the program starts in turn still sees the
    // table's PATH.
    const std::string env =
        "\n[job.tool]\nenv = { PATH = \"/nowhere:relative:" + dir.path() + "\" }\n";
    // The expected commands pass through C++, TOML, corvane's splitter and the shell, and each may
    // take off a layer of backslashes. In the case with both kinds of quote, eight backslashes
    // before 0040 in this source are four in the file and two after TOML. The splitter leaves them
    // alone inside single quotes, the shell makes them one, and printf %b reads \0040 as octal 40,
    // a space; \0042 and \0047 are the double and single quote. The tar case needs a real
    // /usr/bin/tar on the machine.
    const std::vector<Case> cases = {
        {"0 0 * * * /usr/local/bin/x --all a=b\n",
         entry("0 0 * * * /usr/local/bin/x --all a=b", "x",
               "0 0 * * * /usr/local/bin/x --all a=b")},
        // Found along the table's PATH; a file that cannot be run is not.
        {path + "0 0 * * * tool -v\n",
         "# " + path + entry("0 0 * * * tool -v", "tool", "0 0 * * * " + tool + " -v") + env},
        {"PATH=" + dir.path() + "\n0 0 * * * data x\n",
         "# PATH=" + dir.path() + "\n" +
             entry("0 0 * * * data x", "data", "0 0 * * * /bin/sh -c 'data x'") +
             "\n[job.data]\nenv = { PATH = \"" + dir.path() + "\" }\n"},
        // The default PATH is /usr/bin:/bin.
        {"0 0 * * * tar czf /tmp/x.tgz /srv\n0 0 * * * no-such-program x\n",
         entry("0 0 * * * tar czf /tmp/x.tgz /srv", "tar",
               "0 0 * * * /usr/bin/tar czf /tmp/x.tgz /srv") +
             entry("0 0 * * * no-such-program x", "no-such-program",
                   "0 0 * * * /bin/sh -c 'no-such-program x'")},
        // What a shell runs itself, or reads as syntax, stays with it.
        {"0 0 * * * echo hi\n0 0 * * * A=1 /bin/env\n0 0 * * * bin/x\n",
         entry("0 0 * * * echo hi", "echo", "0 0 * * * /bin/sh -c 'echo hi'") +
             entry("0 0 * * * A=1 /bin/env", "env", "0 0 * * * /bin/sh -c 'A=1 /bin/env'") +
             entry("0 0 * * * bin/x", "x", "0 0 * * * /bin/sh -c 'bin/x'")},
        {"0 0 * * * /bin/date >> /tmp/log 2>&1\n",
         entry("0 0 * * * /bin/date >> /tmp/log 2>&1", "date",
               "0 0 * * * /bin/sh -c '/bin/date >> /tmp/log 2>&1'")},
        // The outer quote is the one the command's own quotes leave whole;
        // with both kinds the shell decodes an encoded command.
        {"0 0 * * * /bin/echo \"a b\"\n0 0 * * * /bin/echo 'a b'\n0 0 * * * /bin/echo \"a b\" "
         "'c d'\n",
         entry("0 0 * * * /bin/echo \"a b\"", "echo",
               "0 0 * * * /bin/sh -c '/bin/echo \\\"a b\\\"'") +
             entry("0 0 * * * /bin/echo 'a b'", "echo-2",
                   "0 0 * * * /bin/sh -c \\\"/bin/echo 'a b'\\\"") +
             entry("0 0 * * * /bin/echo \"a b\" 'c d'", "echo-3",
                   "0 0 * * * /bin/sh -c 'eval \\\"$(printf %b "
                   "/bin/echo\\\\\\\\0040\\\\\\\\0042a\\\\\\\\0040b"
                   "\\\\\\\\0042\\\\\\\\0040\\\\\\\\0047c\\\\\\\\0040d\\\\\\\\0047)\\\"'")},
        {"0 0 * * * /bin/echo a\\ b \\$HOME\n",
         entry("0 0 * * * /bin/echo a\\ b \\$HOME", "echo",
               "0 0 * * * /bin/sh -c '/bin/echo a\\\\ b \\\\$HOME'")},
        // Standard input after "%", each further "%" a newline; "\%" is "%".
        {"0 0 * * * /usr/bin/mail -s hi root%Dear root,%it is 100\\% done\n",
         entry("0 0 * * * /usr/bin/mail -s hi root%Dear root,%it is 100\\% done", "mail",
               "0 0 * * * /bin/sh -c \\\"printf %s 'Dear root,\\nit is 100% done' | "
               "{\\n/usr/bin/mail -s hi root\\n}\\\"")},
        {"0 0 * * * /bin/date +\\%F\n",
         entry("0 0 * * * /bin/date +\\%F", "date", "0 0 * * * /bin/sh -c '/bin/date +%F'")},
        // SHELL picks the shell; one that is not POSIX gets plain quoting only.
        {"SHELL=/bin/bash\n0 0 * * * echo {a,b}\n",
         "# SHELL=/bin/bash\n" +
             entry("0 0 * * * echo {a,b}", "echo", "0 0 * * * /bin/bash -c 'echo {a,b}'") +
             "\n[job.echo]\nenv = { SHELL = \"/bin/bash\" }\n"},
        {"SHELL=/usr/bin/fish\n0 0 * * * /bin/echo 'a b' \"c d\"\n0 0 * * * /bin/cat%x\n",
         "# SHELL=/usr/bin/fish\n" +
             left("0 0 * * * /bin/echo 'a b' \"c d\"", 2,
                  "its quotes cannot be carried in one argument for SHELL \"/usr/bin/fish\", "
                  "which is no POSIX shell") +
             left("0 0 * * * /bin/cat%x", 3,
                  "standard input (%) is handed over through a POSIX shell, and SHELL "
                  "\"/usr/bin/fish\" is none"),
         {2, 3}},
        {"SHELL=sh\n0 0 * * * /bin/date > /tmp/x\n",
         "# SHELL=sh\n" + left("0 0 * * * /bin/date > /tmp/x", 2,
                               "SHELL \"sh\" is not an absolute path that a corvane line can hold"),
         {2}},
    };
    expect_cases(cases, false);
}

// A job gets the variables as they stand at its own line. Here a comes before any assignment and
// has no table, b sees A as 1, and c sees it as x, while b keeps its 1. An empty value is kept as
// "". The job tables follow the whole schedule, because a [job.b] header in between would end
// [schedule] and put the later lines into that job.
TEST(Import, VariablesBecomeTheEnvOfTheJobsAfterThem) {
    // Expected under each of the two mail lines. Neither variable reaches the job's env, and
    // neither line is named in the notes: the remark in the file is all that is said.
    const std::string mail =
        "#   corvane sends no mail: each job's output and exit status are in its log (and "
        "on_failure hooks, once they exist, can send them)\n";
    // In the last case HOME sets workdir as well as the env entry. The key my.var is quoted, since
    // TOML reads a bare dot as a nested table, and the value a"b\c is escaped in env but stands
    // raw in the comment, where TOML has no escapes.
    const std::vector<Case> cases = {
        {"0 0 * * * /bin/a\nA=1\nB = \" two words \"\n0 0 * * * /bin/b\nA='x'\nC=\n"
         "0 0 * * * /bin/c\n",
         entry("0 0 * * * /bin/a", "a", "0 0 * * * /bin/a") + "# A=1\n# B = \" two words \"\n" +
             entry("0 0 * * * /bin/b", "b", "0 0 * * * /bin/b") + "# A='x'\n# C=\n" +
             entry("0 0 * * * /bin/c", "c", "0 0 * * * /bin/c") +
             "\n[job.b]\nenv = { A = \"1\", B = \" two words \" }\n"
             "\n[job.c]\nenv = { A = \"x\", B = \" two words \", C = \"\" }\n"},
        {"MAILTO=ops@example.com\nMAILFROM=cron\n0 0 * * * /bin/a\n",
         "# MAILTO=ops@example.com\n" + mail + "# MAILFROM=cron\n" + mail +
             entry("0 0 * * * /bin/a", "a", "0 0 * * * /bin/a")},
        {"HOME=/\nmy.var = a\"b\\c\n0 0 * * * /bin/a\n",
         "# HOME=/\n# my.var = a\"b\\c\n" + entry("0 0 * * * /bin/a", "a", "0 0 * * * /bin/a") +
             "\n[job.a]\nworkdir = \"/\"\nenv = { HOME = \"/\", \"my.var\" = \"a\\\"b\\\\c\" }\n"},
    };
    expect_cases(cases, false);
}

TEST(Import, JobsAreNamedAfterTheirProgramOrTheCommentAbove) {
    // Naming and running are separate: the third line is called backup but runs /usr/bin/nice,
    // found along the default PATH, so the machine must have it there. In the second table the
    // name a is still free for the second job, because the first, which runs the same program,
    // took its name from the comment.
    const std::vector<Case> cases = {
        {"0 0 * * * test -x /usr/sbin/logrotate && /usr/sbin/logrotate /etc/logrotate.conf\n"
         "0 1 * * * cd /srv && ./backup.sh --full\n0 2 * * * nice -n 10 /usr/local/bin/backup\n"
         "0 3 * * * 2>/dev/null\n",
         entry("0 0 * * * test -x /usr/sbin/logrotate && /usr/sbin/logrotate /etc/logrotate.conf",
               "logrotate",
               "0 0 * * * /bin/sh -c 'test -x /usr/sbin/logrotate && /usr/sbin/logrotate "
               "/etc/logrotate.conf'") +
             entry("0 1 * * * cd /srv && ./backup.sh --full", "backup-sh",
                   "0 1 * * * /bin/sh -c 'cd /srv && ./backup.sh --full'") +
             entry("0 2 * * * nice -n 10 /usr/local/bin/backup", "backup",
                   "0 2 * * * /usr/bin/nice -n 10 /usr/local/bin/backup") +
             entry("0 3 * * * 2>/dev/null", "null", "0 3 * * * /bin/sh -c '2>/dev/null'")},
        {"# name: nightly backup!\n0 0 * * * /bin/a\n# name: a\n\n0 0 * * * /bin/a\n"
         "# name: a\nX=1\n0 0 * * * /bin/b\n",
         "# name: nightly backup!\n" +
             entry("0 0 * * * /bin/a", "nightly-backup", "0 0 * * * /bin/a") + "# name: a\n\n" +
             entry("0 0 * * * /bin/a", "a", "0 0 * * * /bin/a") + "# name: a\n# X=1\n" +
             entry("0 0 * * * /bin/b", "b", "0 0 * * * /bin/b") +
             "\n[job.b]\nenv = { X = \"1\" }\n"},
    };
    expect_cases(cases, false);
}

// The user field becomes the job's user and is left out of the command. Without a HOME in the
// table, workdir is the user's home directory; with HOME=/tmp it is /tmp, and the variable goes
// into env as well.
TEST(Import, SystemTablesGiveEachJobItsUser) {
    struct stat st;
    const bool root_home = stat("/root", &st) == 0 && S_ISDIR(st.st_mode);
    // The expected workdir lines spell out /root, so the test stops here, with the cause, rather
    // than failing on every comparison below.
    ASSERT_TRUE(root_home) << "root's home /root is missing here";
    const std::vector<Case> cases = {
        {"17 * * * * root cd / && run-parts --report /etc/cron.hourly\n"
         "@daily root /bin/true\n0 0 * * * no-such-user-here /bin/true\n0 0 * * * root\n",
         entry("17 * * * * root cd / && run-parts --report /etc/cron.hourly", "run-parts",
               "17 * * * * /bin/sh -c 'cd / && run-parts --report /etc/cron.hourly'") +
             entry("@daily root /bin/true", "true", "0 0 * * * /bin/true") +
             left("0 0 * * * no-such-user-here /bin/true", 3,
                  "there is no user \"no-such-user-here\" on this machine") +
             left("0 0 * * * root", 4, "cron refuses this line: there is no command") +
             "\n[job.run-parts]\nuser = \"root\"\nworkdir = \"/root\"\n"
             "\n[job.true]\nuser = \"root\"\nworkdir = \"/root\"\n",
         {3, 4}},
        // The table's HOME is where cron runs the command.
        {"HOME=/tmp\n0 0 * * * root /bin/true\n",
         "# HOME=/tmp\n" + entry("0 0 * * * root /bin/true", "true", "0 0 * * * /bin/true") +
             "\n[job.true]\nuser = \"root\"\nworkdir = \"/tmp\"\nenv = { HOME = \"/tmp\" }\n"},
        {"0 0 * * *\n",
         left("0 0 * * *", 1, "cron refuses this line: the user field is missing"),
         {1}},
    };
    // With the flag true the word after the five time fields is the user. That is why "0 0 * * *"
    // lacks its user here, while the same line in a table without users lacks its command.
    expect_cases(cases, true);
}

// Whatever the text, the output is a configuration, comments escaped so
// that TOML takes them.
TEST(Import, CommentsAndTheSourceNameAreEscaped) {
    // Calls the importer directly, because expect_cases cuts away the heading, where the source
    // name stands, and always passes the same name.
    const CrontabImport r =
        import_crontab("# caf\xc3\xa9 \x01\xff\xf8\xa6\xa6\xa6\r\n\t \n", false, "tab\tname");
    // The two bytes of the é are valid UTF-8 and stay. The control byte 0x01, the 0xff and each
    // byte of the sequence from 0xf8, which cannot begin a UTF-8 character, are written out one by
    // one as \x and two digits. Lines end at the newline alone, so the carriage return counts as
    // text and shows as \r. The line of blanks becomes an empty one, and [schedule] is written
    // although no job follows.
    EXPECT_EQ(r.config,
              "# Imported from tab\\tname by corvane-check --import.\n"
              "# Each line of the table stands as a comment above what it became; its\n"
              "# variables are the env of the jobs after them ([job.NAME] below).\n"
              "\n[schedule]\n# caf\xc3\xa9 \\x01\\xff\\xf8\\xa6\\xa6\\xa6\\r\n\n");
    // Escaping a comment loses no job and no variable, so it earns no note.
    EXPECT_TRUE(r.notes.empty());
}

}  // namespace
