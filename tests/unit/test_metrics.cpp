// The metrics' text: Prometheus's own checker accepts a whole scrape,
// hostile job names included; each series reads as it should; the launch
// delay histogram counts each delay in its bucket; the listen address.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace {

// The scrape as the daemon writes it: its own series, then each per-job
// family over every job.
std::string scrape(const DaemonSample& d, const std::vector<JobSample>& jobs) {
    std::string out;
    metrics_daemon_text(out, d);
    // Families form the outer loop and jobs the inner one, because the text format wants the lines
    // of one family together under its head. Looping over jobs first would scatter each family
    // through the text.
    for (int f = 0; f < kJobFamilies; ++f) {
        metrics_family_head(out, JobFamily(f));
        for (const JobSample& j : jobs)
            metrics_job_text(out, JobFamily(f), j);
    }
    return out;
}

// promtool's verdict on the text: its exit status and what it said.
std::pair<int, std::string> promtool(const std::string& text) {
    TempDir dir;
    write_file(dir / "scrape.txt", text);
    Launch how;
    how.out = how.err = dir / "promtool.out";
    // The shell is there only for the redirect into standard input; exec then replaces it, so the
    // status waited for is promtool's own. The / binds tighter than +, so the path is joined
    // before it is appended to the command.
    Process p({"/bin/sh", "-c", "exec promtool check metrics < " + dir / "scrape.txt"}, how);
    const int rc = p.wait_exit(30 * kSecond);
    // Both output streams went to this one file, and it is read only after the process has ended,
    // so the text is complete.
    return {rc, read_file(dir / "promtool.out")};
}

TEST(Metrics, PromtoolAcceptsAScrapeWithHostileJobNames) {
    // The sample holds only a pointer to the delays, so they are declared first and must outlive
    // the call to scrape.
    LaunchDelays delays;
    // 700000 ns is 0.0007 s, which gives the checker a histogram that is not empty.
    delays.add(700000);
    DaemonSample d;
    d.version = "0.1.0";
    d.jobs = 5;
    d.refreshes[0] = 2;
    d.last_refresh_s = 1767225600;
    d.cluster = true;
    d.cluster_members = 3;
    d.delays = &delays;
    // All five jobs point at these same counters; their lines differ only in the job's name, which
    // is what is under test.
    JobCounters c;
    c.runs[int(RunResult::kSuccess)] = 10;
    c.runs[int(RunResult::kExit)] = 2;
    c.last_success_s = 1767225660;
    std::vector<JobSample> jobs;
    for (const char* name :
         {"backup", "quote\"d", "back\\slash", "new\nline", "\xc3\xa9t\xc3\xa9 job"})
        jobs.push_back({name, &c, 1767225600, 1767225720, 1500, 1});
    const std::string text = scrape(d, jobs);
    const auto [rc, said] = promtool(text);
    EXPECT_EQ(rc, 0) << said << "\n" << text;
    // Anything promtool prints fails the test, even a remark that leaves the exit status at 0.
    EXPECT_EQ(said, "");
    // One line per job, result and family: 8 results, 5 single series.
    EXPECT_EQ(count(text, "{job=\"new\\nline\""), size_t(kRunResults + 5));
    // Without the C++ escapes this looks for {job="quote\"d", the name as the text must carry it.
    // With 8 results that makes 13 lines for the job.
    EXPECT_EQ(count(text, "{job=\"quote\\\"d\""), size_t(kRunResults + 5));
    EXPECT_EQ(count(text, "{job=\"back\\\\slash\""), size_t(kRunResults + 5));
}

TEST(Metrics, EachSeriesReadsAsItShould) {
    JobCounters c;
    // The largest 32-bit unsigned value, 2^32 - 1, must come out in full, neither negative nor in
    // exponent form.
    c.runs[int(RunResult::kSkippedOverlap)] = 4294967295u;
    c.last_success_s = 1767225660;
    // After the counters come the last start, the next run (0 here), the last duration in
    // milliseconds and the number running; 5 ms must read as 0.005.
    const JobSample job = {"nightly", &c, 1767225600, 0, 5, 2};
    const struct {
        JobFamily f;
        std::string line;
    } cases[] = {
        {JobFamily::kRuns, "corvane_job_runs_total{job=\"nightly\",result=\"success\"} 0\n"},
        {JobFamily::kRuns,
         "corvane_job_runs_total{job=\"nightly\",result=\"skipped-overlap\"} 4294967295\n"},
        {JobFamily::kRuns, "corvane_job_runs_total{job=\"nightly\",result=\"missed\"} 0\n"},
        {JobFamily::kLastStart,
         "corvane_job_last_start_timestamp_seconds{job=\"nightly\"} 1767225600\n"},
        {JobFamily::kLastSuccess,
         "corvane_job_last_success_timestamp_seconds{job=\"nightly\"} 1767225660\n"},
        {JobFamily::kNextRun, "corvane_job_next_run_timestamp_seconds{job=\"nightly\"} 0\n"},
        {JobFamily::kLastDuration, "corvane_job_last_duration_seconds{job=\"nightly\"} 0.005\n"},
        {JobFamily::kRunning, "corvane_job_running{job=\"nightly\"} 2\n"},
    };
    // A search is used because the runs family writes several lines for one job. The newline that
    // ends each expected line pins the value's end, so 2 cannot match 20.
    for (const auto& k : cases) {
        std::string out;
        metrics_job_text(out, k.f, job);
        EXPECT_NE(out.find(k.line), npos) << out;
    }
    // Results that never happened still get a line with 0, so the number of lines is that of the
    // results. It also shows that the family's head is not written here.
    std::string runs;
    metrics_job_text(runs, JobFamily::kRuns, job);
    EXPECT_EQ(count(runs, "\n"), size_t(kRunResults));
    for (const long long ms : {0LL, 999LL, 1000LL, 86400123LL}) {
        JobSample j = job;
        j.last_duration_ms = ms;
        std::string out;
        metrics_job_text(out, JobFamily::kLastDuration, j);
        const std::string value = out.substr(out.rfind(' ') + 1);
        // Exact comparison holds: parsing the decimal text and dividing the whole milliseconds by
        // 1000 both round the same number to the nearest double, as with 86400.123.
        EXPECT_EQ(std::stod(value), double(ms) / 1000) << value;
        // The size counts the dot, three digits and the newline, so 1000 ms must read 1.000. A
        // value without a dot makes substr throw, which fails the test too.
        EXPECT_EQ(value.substr(value.find('.')).size(), 5u) << value;  // ".mmm\n"
    }
    // The daemon's series; those of a cluster only in one.
    DaemonSample d;
    d.version = "0.1.0";
    d.jobs = 7;
    d.hooks[kHookDropped] = 3;
    d.log_dropped = 12;
    std::string out;
    metrics_daemon_text(out, d);
    for (const char* line :
         {"corvane_build_info{version=\"0.1.0\"} 1\n", "corvane_jobs 7\n",
          "corvane_refreshes_total{result=\"refused\"} 0\n",
          "corvane_last_refresh_timestamp_seconds 0\n", "corvane_log_records_dropped_total 12\n",
          "corvane_hooks_total{result=\"dropped\"} 3\n",
          "corvane_hooks_total{result=\"exec-failed\"} 0\n"})
        EXPECT_NE(out.find(line), npos) << line;
    // Outside a cluster these series are absent altogether, not present with the value 0.
    EXPECT_EQ(out.find("corvane_cluster_members"), npos);
    EXPECT_EQ(out.find("corvane_claims_total"), npos);
    d.cluster = true;
    d.cluster_members = 2;
    d.claims[int(ClaimResult::kTaken)] = 9;
    // The metrics functions append to the string, so the text from before the cluster was switched
    // on has to go first.
    out.clear();
    metrics_daemon_text(out, d);
    EXPECT_NE(out.find("corvane_cluster_members 2\n"), npos);
    EXPECT_NE(out.find("corvane_claims_total{result=\"taken\"} 9\n"), npos);
}

TEST(Metrics, EachLaunchDelayCountsInItsBucket) {
    LaunchDelays h;
    // A bound itself belongs to its bucket; a negative delay (the clock set
    // back) counts as none.
    for (const long long ns : {-5LL, 400000LL, 500000LL, 500001LL, 1900000LL, 20000000000LL})
        h.add(ns);
    DaemonSample d;
    d.delays = &h;
    std::string out;
    metrics_daemon_text(out, d);
    // Buckets are cumulative. -5, 400000 and 500000 ns make 3 up to 0.0005 s, 500001 makes 4 up to
    // 0.001, 1900000 makes 5 up to 0.002, and 20 s appears only in +Inf. The sum takes -5 as 0,
    // giving 20003300001 ns.
    for (const char* line : {"corvane_launch_delay_seconds_bucket{le=\"0.0005\"} 3\n",
                             "corvane_launch_delay_seconds_bucket{le=\"0.001\"} 4\n",
                             "corvane_launch_delay_seconds_bucket{le=\"0.002\"} 5\n",
                             "corvane_launch_delay_seconds_bucket{le=\"2.5\"} 5\n",
                             "corvane_launch_delay_seconds_bucket{le=\"10\"} 5\n",
                             "corvane_launch_delay_seconds_bucket{le=\"+Inf\"} 6\n",
                             "corvane_launch_delay_seconds_sum 20.003300001\n",
                             "corvane_launch_delay_seconds_count 6\n"})
        EXPECT_NE(out.find(line), npos) << line << out;
}

// What metrics.listen takes: numeric addresses and localhost only, never a
// name to look up, and nothing the operator did not write.
TEST(Metrics, TheListenAddressIsTakenOnlyAsWritten) {
    const struct {
        const char* text;
        int family;  // 0: refused
        const char* address;
        unsigned port;
    } cases[] = {
        {"127.0.0.1:9746", AF_INET, "127.0.0.1", 9746},
        {"localhost:9746", AF_INET, "127.0.0.1", 9746},
        {"0.0.0.0:80", AF_INET, "0.0.0.0", 80},
        {"[::1]:9746", AF_INET6, "::1", 9746},
        {"[::]:0", AF_INET6, "::", 0},
        {"127.0.0.1:65535", AF_INET, "127.0.0.1", 65535},
        {"127.0.0.1:65536", 0, "", 0},
        {"127.0.0.1:", 0, "", 0},
        {"127.0.0.1", 0, "", 0},
        {":9746", 0, "", 0},
        {"9746", 0, "", 0},
        {"127.1:9746", 0, "", 0},
        {"0177.0.0.1:9746", 0, "", 0},
        {"::1:9746", 0, "", 0},
        {"[::1]9746", 0, "", 0},
        {"[127.0.0.1]:9746", 0, "", 0},
        {"example.org:9746", 0, "", 0},
        {"127.0.0.1:+9746", 0, "", 0},
        {"127.0.0.1:9746 ", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto& c : cases) {
        sockaddr_storage addr;
        socklen_t len = 0;
        std::string why;
        const bool ok = parse_listen(c.text, addr, len, why);
        EXPECT_EQ(ok, c.family != 0) << c.text;
        // The branch follows the result, not the expected family, so the address, which starts
        // uninitialised, is read only after a successful parse.
        if (!ok) {
            EXPECT_EQ(why,
                      std::string("metrics.listen \"") + c.text +
                          "\" is not ADDRESS:PORT (127.0.0.1:9746, [::1]:9746, localhost:9746)");
            continue;
        }
        char shown[INET6_ADDRSTRLEN];
        EXPECT_EQ(addr.ss_family, c.family) << c.text;
        if (c.family == AF_INET) {
            const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, shown, sizeof shown);
            EXPECT_EQ(ntohs(a->sin_port), c.port) << c.text;
            // The length must be that of the family's own structure, not of the larger
            // sockaddr_storage it sits in.
            EXPECT_EQ(len, sizeof(sockaddr_in));
        } else {
            const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, shown, sizeof shown);
            EXPECT_EQ(ntohs(a->sin6_port), c.port) << c.text;
            EXPECT_EQ(len, sizeof(sockaddr_in6));
        }
        EXPECT_STREQ(shown, c.address) << c.text;
    }
}

}  // namespace
