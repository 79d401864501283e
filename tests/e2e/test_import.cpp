// corvane-check --import, the real binary: the runs of what it writes
// against an independent cron evaluator (croniter, through
// tests/helpers/cron_runs.py) and against corvane-check's own --next; the
// commands it writes run as cron's shell would run them; a realistic
// /etc/crontab comes out as a configuration that --config takes whole.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using Json = nlohmann::json;

struct Result {
    int status = -1;
    std::string out, err;
};

class ImportTest : public ::testing::Test {
protected:
    // args run with TZ=UTC, stdout and stderr read whole once it exits.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Launch how;
        how.out = dir_ / "stdout";
        how.err = dir_ / "stderr";
        how.truncate = true;
        how.env = env;
        how.env.push_back("TZ=UTC");
        Process p(args, how);
        Result r;
        r.status = p.wait_exit(120 * kSecond);
        r.out = read_file(how.out);
        r.err = read_file(how.err);
        return r;
    }

    Result check(std::vector<std::string> args) {
        args.insert(args.begin(), CHECK_BIN);
        return run(args);
    }

    // The table imported, the configuration written where --config takes it.
    std::string imported(const std::string& table, bool system, Result* r) {
        const std::string in = dir_ / "crontab";
        write_file(in, table, 0644);
        std::vector<std::string> args{"--import", in};
        if (system) args.push_back("--system");
        *r = check(args);
        const std::string config = dir_ / "corvane.toml";
        write_file(config, r->out);
        return config;
    }

    // Every entry of the configuration as --json shows it.
    std::vector<Json> entries(const std::vector<std::string>& args) {
        std::vector<Json> out;
        const Result r = check(args);
        EXPECT_NE(r.status, -1) << r.err;
        for (const std::string& l : lines(r.out)) {
            Json v = Json::parse(l, nullptr, false);
            EXPECT_TRUE(v.is_object()) << l;
            if (v.is_object()) out.push_back(v);
        }
        return out;
    }

    TempDir dir_{"corvane-import"};
};

std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> out;
    for (const Json& v : array)
        out.push_back(v.get<std::string>());
    return out;
}

// Where two lists of runs first differ, for a message of a few lines.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    auto at = [i](const std::vector<std::string>& v) { return i < v.size() ? v[i] : "(none)"; };
    return "run " + std::to_string(i + 1) + ": " + at(a) + " against " + at(b) + " (of " +
           std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
}

// Each kind of line the importer carries over: the next 2,000 runs of
// what it writes, from several instants, as corvane-check counts them, are
// croniter's for the original line. UTC throughout: the importer
// translates fields; daylight saving is corvane's own rule either way.
TEST_F(ImportTest, RunsAreTheOriginalLinesRuns) {
    const std::vector<std::string> schedules = {
        "*/15 * * * *",
        "0 */6 * * *",
        "5/20 1-23/7 * * *",
        "*/1 */1 */1 */1 */1",
        "0 9 * * mon-fri",
        "30 18 * * Sat,SUN",
        "0 0 * * 7",
        "0 0 * * 5-7",
        "0 0 * * 1-7/2",
        "0 0 * * sun/2",
        "0 12 1 jan,Jul *",
        "0 0 1 jan-dec/3 *",
        "0 0 1-31 * 1",
        "0 0 13 * 5",
        "0 0 1,15 * 0-7",
        "0 6 */2 * *",
        "0 6 * * */3",
        "15 3 31 * *",
        "0 0 29 2,3 *",
        "59 23 31 12 *",
        "0-59/10 0-23/4 1-31/8 1-12/5 0-6/2",
        "00 08 01 01 *",
        "0 0 * * 0,7",
        "*/5 9-17 * 1-6,9-12 mon-fri",
        "1,2,3,5-7,10-12 * * * *",
        "0 0 1 * 1,*/3",
        "@yearly",
        "@annually",
        "@monthly",
        "@weekly",
        "@daily",
        "@midnight",
        "@hourly",
    };
    const std::vector<std::string> refs = {"2024-01-01T00:00:00Z", "2023-12-31T23:59:59Z",
                                           "2024-02-28T23:59:30Z", "2025-07-04T12:34:56Z"};
    std::string table, listed;
    for (size_t i = 0; i < schedules.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        table += "# name: " + name + "\n" + schedules[i] + " /bin/true\n";
        listed += name + "\t" + schedules[i] + "\n";
    }
    Result r;
    const std::string config = imported(table, false, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // croniter's runs, by name and reference.
    write_file(dir_ / "schedules", listed);
    std::vector<std::string> py{"/usr/bin/python3", CRON_RUNS_PY, dir_ / "schedules", "2000"};
    py.insert(py.end(), refs.begin(), refs.end());
    const Result cron = run(py);
    ASSERT_EQ(cron.status, 0) << cron.err;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> expected;
    for (const std::string& l : lines(cron.out)) {
        const size_t a = l.find('\t'), b = l.find('\t', a + 1);
        expected[{l.substr(0, a), l.substr(a + 1, b - a - 1)}] = words(l.substr(b + 1));
    }
    ASSERT_EQ(expected.size(), schedules.size() * refs.size()) << cron.out;

    for (const std::string& ref : refs) {
        const std::vector<Json> first =
            entries({"--config", config, "--json", "--next", "1000", "--at", ref});
        ASSERT_EQ(first.size(), schedules.size()) << ref;
        for (const Json& e : first) {
            const std::string name = e.at("name");
            std::vector<std::string> runs = strings(e.at("next"));
            ASSERT_EQ(runs.size(), 1000u) << name;
            // --next stops at 1,000: the rest from the last of them.
            const std::vector<Json> rest = entries(
                {"--line", e.at("schedule"), "--json", "--next", "1000", "--at", runs.back()});
            ASSERT_EQ(rest.size(), 1u) << name;
            for (const std::string& t : strings(rest[0].at("next")))
                runs.push_back(t);
            const std::vector<std::string>& want = expected[{name, ref}];
            EXPECT_TRUE(runs == want) << name << " \"" << schedules[std::stoul(name.substr(1))]
                                      << "\", written \"" << e.at("schedule").get<std::string>()
                                      << "\", from " << ref << ": " << first_difference(runs, want);
        }
    }
}

// The commands, run from the vector corvane-check says the daemon would
// execute, print what cron's shell prints for the original line: quotes
// and backslashes reach the shell as they stand, "%" feeds standard input.
TEST_F(ImportTest, CommandsRunAsCronsShellRunsThem) {
    struct Case {
        std::string command;  // as the crontab has it
        std::string output;
    };
    const std::vector<Case> cases = {
        {"/bin/echo plain  words", "plain words\n"},
        {"expr 6 + 7", "13\n"},
        {"echo \"a  b\" 'c  d'", "a  b c  d\n"},
        {"echo 'it'\\''s' \"say \\\"hi\\\"\" a\\ \\ b", "it's say \"hi\" a  b\n"},
        {"echo \"a'b\" 'c\"d' `echo x` $((1+2))", "a'b c\"d x 3\n"},
        {"for w in x 'y z'; do echo \"<$w>\"; done", "<x>\n<y z>\n"},
        {"echo \"tab\there\" | od -An -c | tr -s ' '", " t a b \\t h e r e \\n\n"},
        {"cat%line one%line two", "line one\nline two"},
        {"cat%", ""},
        {"tr a-z A-Z%abc\\%def", "ABC%DEF"},
        {"echo 100\\% done", "100% done\n"},
        {"cat%it's \"quoted\"%  and  spaced", "it's \"quoted\"\n  and  spaced"},
        {"echo 50%off", "50\n"},
    };
    std::string table = "SHELL=/bin/sh\n";
    for (size_t i = 0; i < cases.size(); ++i)
        table += "# name: c" + std::to_string(i) + "\n0 0 * * * " + cases[i].command + "\n";
    // SHELL picks the shell: bash expands braces, sh would not.
    table += "SHELL=/bin/bash\n# name: bash\n0 0 * * * echo {a,b}\n";
    Result r;
    const std::string config = imported(table, false, &r);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<Json> all = entries({"--config", config, "--json", "--next", "0"});
    ASSERT_EQ(all.size(), cases.size() + 1);
    for (const Json& e : all) {
        const std::string name = e.at("name");
        const std::vector<std::string> argv = strings(e.at("argv"));
        ASSERT_FALSE(argv.empty()) << name;
        std::vector<std::string> env;
        for (const auto& [k, v] : e.at("options").at("env").items())
            env.push_back(k + "=" + v.get<std::string>());
        const Result job = run(argv, env);
        const bool bash = name == "bash";
        const Case& c = bash ? Case{"echo {a,b}", "a b\n"} : cases[std::stoul(name.substr(1))];
        EXPECT_EQ(job.status, 0) << c.command << ": " << job.err;
        EXPECT_EQ(job.out, c.output) << c.command << ", run as " << e.at("argv").dump();
        EXPECT_TRUE(e.at("warnings").empty() || (argv.size() > 2 && argv[2].rfind("eval ", 0) == 0))
            << c.command << ": " << e.at("warnings").dump();
    }
}

// A system table as Debian ships it and an operator extends it: variables,
// users, comments, "%" and every macro. Only @reboot is left for a hand,
// and corvane-check takes every entry the import wrote.
TEST_F(ImportTest, ARealisticSystemCrontabIsAcceptedWhole) {
    const std::string table =
        "# /etc/crontab: system-wide crontab\n"
        "# Unlike any other crontab you don't have to run the `crontab'\n"
        "# command to install the new version when you edit this file\n"
        "# and files in /etc/cron.d. These files also have username fields,\n"
        "# that none of the other crontabs do.\n"
        "\n"
        "SHELL=/bin/sh\n"
        "PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin\n"
        "MAILTO=ops@example.com\n"
        "\n"
        "# Example of job definition:\n"
        "# .---------------- minute (0 - 59)\n"
        "# |  .------------- hour (0 - 23)\n"
        "# |  |  .---------- day of month (1 - 31)\n"
        "# |  |  |  .------- month (1 - 12) OR jan,feb,mar,apr ...\n"
        "# |  |  |  |  .---- day of week (0 - 6) (Sunday=0 or 7) OR sun,mon,tue,wed,thu,fri,sat\n"
        "# |  |  |  |  |\n"
        "# *  *  *  *  * user-name command to be executed\n"
        "17 *\t* * *\troot\tcd / && run-parts --report /etc/cron.hourly\n"
        "25 6\t* * *\troot\ttest -x /usr/sbin/anacron || { cd / && run-parts --report "
        "/etc/cron.daily; }\n"
        "47 6\t* * 7\troot\ttest -x /usr/sbin/anacron || { cd / && run-parts --report "
        "/etc/cron.weekly; }\n"
        "52 6\t1 * *\troot\ttest -x /usr/sbin/anacron || { cd / && run-parts --report "
        "/etc/cron.monthly; }\n"
        "#\n"
        "\n"
        "# Local additions\n"
        "MAILTO=\"\"\n"
        "HOME=/\n"
        "*/5 * * * * root [ -x /usr/lib/php/sessionclean ] && /usr/lib/php/sessionclean\n"
        "*/10 8-18 * * mon-fri nobody /usr/bin/uptime >> /tmp/uptime.log\n"
        "# name: dump\n"
        "30 2 * * * root /usr/bin/pg_dumpall -f /var/backups/db-$(date +\\%F).sql\n"
        "0 7 * * 1 root /usr/bin/mail -s \"weekly report\" ops@example.com%See the dashboard.%--"
        "cron\n"
        "@reboot root /usr/local/bin/warm-cache\n"
        "@yearly root /usr/bin/find /var/log -name '*.gz' -mtime +365 -delete\n"
        "@annually root /bin/true\n"
        "@monthly root /usr/bin/apt-get -qq autoclean\n"
        "@weekly nobody /bin/true\n"
        "@daily root test -x /usr/sbin/logrotate && /usr/sbin/logrotate /etc/logrotate.conf\n"
        "@midnight root /bin/sync\n"
        "@hourly root /usr/bin/uptime\n"
        "LANG=C.UTF-8\n"
        "0 0 1 jan,jul * root /usr/bin/uptime\n";
    Result r;
    const std::string config = imported(table, true, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane-check: " + dir_ / "crontab" +
                         ", line 33: there is no @reboot in corvane: a job runs only at the times "
                         "it lists\n");
    EXPECT_NE(r.out.find("# @reboot root /usr/local/bin/warm-cache\n# not carried over (line 33)"),
              std::string::npos)
        << r.out;

    const Result checked = check({"--config", config, "--next", "1"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.out.substr(checked.out.rfind("\n\n")),
              "\n\n16 entries: 16 scheduled, 0 refused\n")
        << checked.out;

    // Each job has its user, the variables set above it and, for root, the
    // home cron would run it in.
    const std::vector<Json> all = entries({"--config", config, "--json", "--next", "0"});
    ASSERT_EQ(all.size(), 16u);
    const std::map<std::string, std::string> users = {{"uptime", "nobody"}, {"true-2", "nobody"}};
    for (const Json& e : all) {
        const std::string name = e.at("name");
        const Json& o = e.at("options");
        const auto user = users.find(name);
        EXPECT_EQ(o.at("user"), user == users.end() ? "root" : user->second) << name;
        EXPECT_EQ(o.at("env").at("PATH"),
                  "/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin")
            << name;
        EXPECT_FALSE(o.at("env").contains("MAILTO")) << name;
    }
    EXPECT_EQ(all[0].at("name"), "run-parts");
    EXPECT_EQ(all[0].at("options").at("workdir"), "/root");
    EXPECT_EQ(all[4].at("options").at("workdir"), "/");  // HOME=/ from here on
    EXPECT_EQ(all[6].at("name"), "dump");
    EXPECT_EQ(all.back().at("options").at("env").at("LANG"), "C.UTF-8");
    EXPECT_EQ(all.back().at("schedule"), "0 0 1 1,7 * /usr/bin/uptime");
}

// Standard input as the table, and the statuses: 2 for a table that cannot
// be read, 64 for options that do not go together.
TEST_F(ImportTest, StandardInputAndExitStatuses) {
    write_file(dir_ / "crontab", "@daily root /bin/true\n", 0644);
    const Result in = run(
        {"/bin/sh", "-c", "exec \"$0\" --import - --system < \"$1\"", CHECK_BIN, dir_ / "crontab"});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(
        in.out.rfind("# Imported from standard input by corvane-check --import --system.\n", 0), 0u)
        << in.out;
    EXPECT_NE(in.out.find("\ntrue = \"0 0 * * * /bin/true\"\n"), std::string::npos) << in.out;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the first line of stderr
    };
    const std::vector<Case> cases = {
        {{"--import", dir_ / "missing"},
         2,
         "corvane-check: cannot open " + dir_ / "missing" + ": No such file or directory"},
        {{"--import", dir_.path()},
         2,
         "corvane-check: cannot read " + dir_.path() + ": Is a directory"},
        {{"--import"}, 64, "corvane-check: option needs a value: --import"},
        {{"--import", ""}, 64, "corvane-check: option needs a file: --import"},
        {{"--system"}, 64, "corvane-check: option goes with --import only: --system"},
        {{"--import", "x", "--json"},
         64,
         "corvane-check: option does not go with --import: --json"},
        {{"--import", "x", "--next", "3"},
         64,
         "corvane-check: option does not go with --import: --next"},
        {{"--import", "x", "--config", "y"},
         64,
         "corvane-check: --import excludes --config and --line: x"},
        {{"--system=1"}, 64, "corvane-check: option takes no value: --system=1"},
    };
    for (const Case& c : cases) {
        const Result r = check(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    }
}

}  // namespace
