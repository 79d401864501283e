// The metrics on the real binary: a real Prometheus server (Debian's) that
// the test starts on loopback scrapes the daemon over two minute
// boundaries and its query API sees the runs; promtool accepts a scrape;
// series come at intake, go with their job and survive a refresh; a
// daemon without [metrics] loads nothing of the server; hostile clients
// make no job late.
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "support/http.h"

namespace {

std::string metrics_table(const std::string& extra = "") {
    return "[metrics]\nlisten = \"127.0.0.1:0\"\n" + extra;
}

std::string scrape_of(unsigned port) {
    return http_get("http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
}

// The value of one series in a scrape's text, "" when it is not there.
std::string value_of(const std::string& text, const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    if (at == npos) return "";
    const size_t from = at + series.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

// Whether a record of the job's end has appeared n times.
bool finished(const DaemonProcess& d, const std::string& job, size_t n) {
    return count(d.log(), "finished " + job + " (pid ") >= n;
}

long long now_s() { return wall_ns() / kSecond; }

// The example alert rules of corvane(8), as the page shows them.
std::string manual_rules(const TempDir& dir) {
    Launch how;
    how.out = dir / "corvane.8.txt";
    how.env = {"LC_ALL=C", "MANWIDTH=200"};
    Process man({"/usr/bin/man", "-l", MAN8}, how);
    man.wait_exit(30 * kSecond);
    std::string rules;
    for (const std::string& line : lines(read_file(how.out))) {
        if (rules.empty() && line != "       groups:") continue;
        if (line.empty()) break;
        rules += line.substr(std::min<size_t>(7, line.size())) + "\n";
    }
    return rules;
}

TEST(MetricsScrape, PrometheusSeesTheRunsOfTwoMinutes) {
    TempDir dir;
    const std::string file = dir / "corvane.toml";
    write_config(file, metrics_table() + "[schedule]\n" + entry("tick", "* * * * * /bin/true") +
                           entry("fails", "* * * * * /bin/false") +
                           entry("later", far_line("/bin/true")));
    clear_of_boundary(25 * kSecond);
    DaemonProcess d(dir, file);
    const unsigned port = metrics_port(d.log_path());
    ASSERT_NE(port, 0u);
    TempDir pdir("corvane-prometheus");
    const std::string rules = manual_rules(pdir);
    ASSERT_NE(rules.find("alert: JobLastRunFailed"), npos) << rules;
    Prometheus prom(pdir, "127.0.0.1:" + std::to_string(port), rules);
    ASSERT_TRUE(prom.ready()) << read_file(pdir / "prometheus.log");
    // A first scrape before any run: every job's series are there, at zero.
    ASSERT_TRUE(wait_until([&] { return prom.query("corvane_jobs", now_s()) == "3"; }, 20 * kSecond,
                           200 * kMs));
    const long long before = now_s();
    const std::string tick = "corvane_job_runs_total{job=\"tick\",result=\"success\"}";
    const std::string success = "corvane_job_last_success_timestamp_seconds{job=\"tick\"}";
    EXPECT_EQ(prom.query(tick, before), "0");
    EXPECT_EQ(prom.query(success, before), "0");
    EXPECT_EQ(prom.query("corvane_job_runs_total{job=\"later\",result=\"exit\"}", before), "0");
    const Ns first = next_minute(wall_ns());
    const Ns limit = first - wall_ns() + kMinute + 30 * kSecond;
    ASSERT_TRUE(
        wait_until([&] { return finished(d, "tick", 2) && finished(d, "fails", 2); }, limit));
    // Up by the runs made, once scraped after them.
    ASSERT_TRUE(
        wait_until([&] { return prom.query(tick, now_s()) == "2"; }, 20 * kSecond, 200 * kMs))
        << prom.query(tick, now_s());
    const long long after = now_s();
    EXPECT_EQ(prom.query("corvane_job_runs_total{job=\"fails\",result=\"exit\"}", after), "2");
    EXPECT_EQ(prom.query("corvane_job_runs_total{job=\"fails\",result=\"success\"}", after), "0");
    EXPECT_EQ(prom.query("corvane_job_runs_total{job=\"later\",result=\"success\"}", after), "0");
    // The last success moved from the first minute to the second.
    const long long b1 = first / kSecond, b2 = b1 + 60;
    const long long s1 = atoll(prom.query(success, b1 + 30).c_str());
    const long long s2 = atoll(prom.query(success, after).c_str());
    EXPECT_TRUE(s1 >= b1 && s1 < b1 + 5) << s1 << " for the run of " << b1;
    EXPECT_TRUE(s2 >= b2 && s2 < b2 + 5) << s2 << " for the run of " << b2;
    EXPECT_EQ(prom.query("corvane_job_last_start_timestamp_seconds{job=\"fails\"}", after),
              std::to_string(b2));
    EXPECT_EQ(prom.query("corvane_job_running{job=\"tick\"}", after), "0");
    EXPECT_EQ(prom.query("corvane_launch_delay_seconds_count", after), "4");
    EXPECT_EQ(prom.query("corvane_build_info{version=\"" CORVANE_VERSION "\"}", after), "1");
    const long long next =
        atoll(prom.query("corvane_job_next_run_timestamp_seconds{job=\"later\"}", after).c_str());
    EXPECT_GT(next, after);
    // The manual's rule fires for the job whose last run failed, and for no
    // other.
    const std::string alert = "ALERTS{alertname=\"JobLastRunFailed\",alertstate=\"firing\"";
    EXPECT_TRUE(wait_until([&] { return prom.query(alert + ",job=\"fails\"}", now_s()) == "1"; },
                           10 * kSecond, 200 * kMs));
    EXPECT_EQ(prom.query(alert + ",job=\"tick\"}", now_s()), "");
    EXPECT_EQ(prom.query(alert + ",job=\"later\"}", now_s()), "");
    EXPECT_EQ(d.stop(), 0);
}

// The libraries a process maps, by file name.
std::set<std::string> mapped(pid_t pid) {
    std::set<std::string> names;
    for (const std::string& line : lines(read_file("/proc/" + std::to_string(pid) + "/maps"))) {
        const size_t slash = line.rfind('/');
        if (slash != npos) names.insert(line.substr(slash + 1));
    }
    return names;
}

bool maps_like(pid_t pid, const std::string& part) {
    for (const std::string& name : mapped(pid))
        if (name.find(part) != npos) return true;
    return false;
}

// The inodes of the TCP sockets the system has.
std::set<std::string> tcp_inodes() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const std::string& line : lines(read_file(table))) {
            const std::vector<std::string> w = words(line);
            if (w.size() > 9 && w[0] != "sl") inodes.insert(w[9]);
        }
    return inodes;
}

// Whether any descriptor of pid is a TCP socket.
bool has_tcp_socket(pid_t pid) {
    const std::set<std::string> tcp = tcp_inodes();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr) {
        char target[256];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, size_t(n));
        if (t.rfind("socket:[", 0) == 0 && tcp.count(t.substr(8, t.size() - 9))) found = true;
    }
    if (d) closedir(d);
    return found;
}

int threads_named(pid_t pid, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : thread_dirs(pid))
        n += read_file(t + "/comm").rfind(prefix, 0) == 0;
    return n;
}

TEST(MetricsScrape, AScrapeIsSoundAndItsSeriesFollowTheJobs) {
    TempDir dir;
    const std::string file = dir / "corvane.toml", sock = dir / "control";
    const std::string control = "[control]\nsocket = \"" + sock + "\"\n";
    const std::string hostile = "\"quote\\\"d\" = \"" + far_line("/bin/true") + "\"\n" +
                                "\"back\\\\slash\" = \"" + far_line("/bin/true") + "\"\n" +
                                "\"new\\nline\" = \"" + far_line("/bin/true") + "\"\n";
    write_config(file, metrics_table() + control + "[schedule]\n" +
                           entry("kept", far_line("/bin/true")) +
                           entry("gone", far_line("/bin/true")) + hostile);
    DaemonProcess d(dir, file);
    const unsigned port = metrics_port(d.log_path());
    ASSERT_NE(port, 0u);
    // Only now is the server's library there, with its thread and the TLS
    // library it links.
    EXPECT_TRUE(maps_like(d.pid(), "libmicrohttpd"));
    EXPECT_TRUE(maps_like(d.pid(), "libgnutls"));
    EXPECT_EQ(threads_named(d.pid(), "MHD"), 1);
    std::string text = scrape_of(port);
    // Prometheus's own checker accepts it whole.
    write_file(dir / "scrape.txt", text);
    Launch how;
    how.out = how.err = dir / "promtool.out";
    Process check({"/bin/sh", "-c", "exec promtool check metrics < " + dir / "scrape.txt"}, how);
    EXPECT_EQ(check.wait_exit(30 * kSecond), 0) << read_file(dir / "promtool.out");
    EXPECT_EQ(read_file(dir / "promtool.out"), "");
    // Every job from its intake, at zero, its name escaped.
    for (const char* job : {"kept", "gone", "quote\\\"d", "back\\\\slash", "new\\nline"})
        EXPECT_EQ(value_of(text, "corvane_job_runs_total{job=\"" + std::string(job) +
                                     "\",result=\"success\"}"),
                  "0")
            << job;
    EXPECT_EQ(value_of(text, "corvane_jobs"), "5");
    // A manual run counts; a refresh that drops one job and adds another
    // resets no counter.
    const std::string ctl =
        std::string(CORVANECTL_BIN) + " --socket " + sock + " run kept >/dev/null";
    ASSERT_EQ(system(ctl.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return finished(d, "kept", 1); }));
    const std::string kept = "corvane_job_runs_total{job=\"kept\",result=\"success\"}";
    EXPECT_EQ(value_of(scrape_of(port), kept), "1");
    write_config(file, metrics_table() + control + "[schedule]\n" +
                           entry("kept", far_line("/bin/false")) +
                           entry("fresh", far_line("/bin/true")) + hostile);
    const size_t from = d.mark();
    d.send(SIGHUP);
    ASSERT_NE(d.wait_record("refreshed configuration " + file +
                                ": 1 added, 1 changed, 3 unchanged, 1 removed, 0 refused",
                            from),
              npos);
    text = scrape_of(port);
    EXPECT_EQ(value_of(text, kept), "1");
    EXPECT_EQ(value_of(text, "corvane_job_runs_total{job=\"fresh\",result=\"success\"}"), "0");
    EXPECT_EQ(text.find("job=\"gone\""), npos);
    EXPECT_EQ(value_of(text, "corvane_refreshes_total{result=\"applied\"}"), "1");
    EXPECT_EQ(d.stop(), 0);

    // per_job = false: the daemon's series alone.
    TempDir lean_dir;
    const std::string lean_file = lean_dir / "corvane.toml";
    write_config(lean_file, metrics_table("per_job = false\n") + "[schedule]\n" +
                                entry("kept", far_line("/bin/true")));
    DaemonProcess lean(lean_dir, lean_file);
    const unsigned lean_port = metrics_port(lean.log_path());
    ASSERT_NE(lean_port, 0u);
    text = scrape_of(lean_port);
    EXPECT_EQ(value_of(text, "corvane_jobs"), "1");
    EXPECT_EQ(text.find("corvane_job_"), npos);
    EXPECT_EQ(lean.stop(), 0);

    // Without [metrics]: no socket, no thread, no library of the server.
    TempDir plain_dir;
    const std::string plain_file = plain_dir / "corvane.toml";
    write_config(plain_file, "[schedule]\n" + entry("kept", far_line("/bin/true")));
    DaemonProcess plain(plain_dir, plain_file);
    ASSERT_NE(wait_text(plain.log_path(), "notice: running corvane ", 0, wall_ns() + 10 * kSecond),
              npos);
    EXPECT_FALSE(maps_like(plain.pid(), "libmicrohttpd"));
    EXPECT_FALSE(maps_like(plain.pid(), "metrics-http"));
    EXPECT_FALSE(maps_like(plain.pid(), "libgnutls"));
    EXPECT_EQ(threads_named(plain.pid(), "MHD"), 0);
    EXPECT_FALSE(has_tcp_socket(plain.pid()));
    EXPECT_EQ(plain.stop(), 0);
}

// Just before a job is due, a thousand connections that send half a
// request, a request with huge headers, others for other paths and
// methods: the job starts on time, and once they are gone a scrape is
// answered.
TEST(MetricsScrape, HostileScrapersDelayNoJob) {
    rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 1200);
    setrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < 1100) GTEST_SKIP() << "needs 1,100 descriptors";
    TempDir dir;
    const std::string file = dir / "corvane.toml", runs = dir / "runs";
    write_config(file, metrics_table() + "[schedule]\n" +
                           entry("probe", "* * * * * " + probe(runs, "probe")));
    clear_of_boundary(10 * kSecond);
    DaemonProcess d(dir, file);
    const unsigned port = metrics_port(d.log_path());
    ASSERT_NE(port, 0u);
    const Ns boundary = next_minute(wall_ns());
    sleep_until(boundary - 3 * kSecond);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> hostile;
    const std::vector<std::string> requests = {
        "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(100000, 'a') + "\r\n\r\n",
        "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc",
        "GET /../../etc/passwd HTTP/1.1\r\n\r\n",
        "GET /met",
    };
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        hostile.push_back(fd);
    }
    // Each sends its request once connected (the last kind, most of them).
    for (size_t i = 0; i < hostile.size(); ++i) {
        pollfd p = {hostile[i], POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
            const std::string& r = requests[std::min(i, requests.size() - 1)];
            send(hostile[i], r.data(), r.size(), MSG_NOSIGNAL);
        }
    }
    const std::vector<JobRun> got = wait_runs(runs, 1, boundary, boundary + 30 * kSecond);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].start - boundary, 500 * kMs) << "the job started late";
    for (int fd : hostile)
        close(fd);
    EXPECT_TRUE(wait_until([&] { return !value_of(scrape_of(port), "corvane_jobs").empty(); },
                           60 * kSecond, 500 * kMs));
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
