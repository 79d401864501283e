// corvanectl against the real daemon over its control socket: every
// command in text and JSON, the exit statuses, a refused edit as the
// daemon holds it, a peer of another user, and hostile clients while a job
// is due.
#include <gmock/gmock.h>

#include "daemon_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <sstream>

using nlohmann::json;

namespace {

struct Ctl {
    int status;
    std::string out, err;
    std::vector<json> objects() const {
        std::vector<json> v;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            v.push_back(json::parse(line));
        return v;
    }
};

// corvanectl with args, run as it is or through a prefix (setpriv ...).
Ctl ctl(const TempDir& dir, std::vector<std::string> args,
        const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {}) {
    static int n = 0;
    const std::string out = dir / ("ctl" + std::to_string(++n) + ".out");
    const std::string err = out + ".err";
    std::vector<std::string> argv = prefix;
    argv.push_back(CORVANECTL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    Launch how;
    how.out = out;
    how.err = err;
    how.env = env;
    Process p(argv, how);
    const int status = p.wait_exit(40 * kSecond);
    return {status, read_file(out), read_file(err)};
}

std::string control_table(const std::string& socket) {
    return "[control]\nsocket = \"" + socket + "\"\n";
}

class Control : public ::testing::Test {
protected:
    void start(const std::string& schedule, const std::string& tables = "") {
        write_config(config, control_table(sock) + tables + "[schedule]\n" + schedule);
        daemon = std::make_unique<DaemonProcess>(dir, config);
        ASSERT_NE(
            wait_text(daemon->log_path(), "notice: running corvane ", 0, wall_ns() + 10 * kSecond),
            npos);
    }
    Ctl ask(std::vector<std::string> args) {
        args.insert(args.begin(), {"--socket", sock});
        return ctl(dir, args);
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(), 0);
        }
    }

    TempDir dir;
    const std::string config = dir / "corvane.toml", sock = dir / "control", runs = dir / "runs";
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(Control, StatusListRunAndTheirExitStatuses) {
    const std::string tick = far_line(probe(runs, "tick"));
    ASSERT_NO_FATAL_FAILURE(start(entry("tick", tick) + entry("never", "0 0 30 2 * /bin/true")));

    Ctl status = ask({"--json", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    json s = status.objects().at(0);
    EXPECT_EQ(s["configuration"], config);
    EXPECT_EQ(s["jobs"], 1);
    EXPECT_EQ(s["pid"], daemon->pid());
    EXPECT_TRUE(s["last_refresh"].is_null());
    Ctl text = ask({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("configuration"), npos) << text.out;
    EXPECT_NE(text.out.find(config), npos) << text.out;

    Ctl list = ask({"--json", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_EQ(list.objects().size(), 1u) << list.out;
    json tickj = list.objects()[0];
    EXPECT_EQ(tickj["name"], "tick");
    EXPECT_EQ(tickj["line"], tick);
    EXPECT_EQ(tickj["state"], "scheduled");
    EXPECT_TRUE(tickj["next"].is_number());
    EXPECT_TRUE(tickj["last_start"].is_null());

    const size_t mark = daemon->mark();
    Ctl run = ask({"run", "tick"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(daemon->wait_record("manual run of tick", mark), npos);
    EXPECT_NE(wait_text(daemon->log_path(), "finished tick (pid ", mark, wall_ns() + 10 * kSecond),
              npos)
        << daemon->log();
    ASSERT_EQ(wait_runs(runs, 1, 0, wall_ns() + 10 * kSecond).size(), 1u);
    tickj = ask({"--json", "list"}).objects().at(0);
    EXPECT_TRUE(tickj["last_start"].is_number()) << tickj;
    EXPECT_EQ(tickj["last_result"]["exit"], 0) << tickj;
    Ctl listed = ask({"list"});
    EXPECT_NE(listed.out.find("tick: scheduled"), npos) << listed.out;
    EXPECT_NE(listed.out.find("exit status 0"), npos) << listed.out;

    Ctl unknown = ask({"run", "nosuch"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("unknown job nosuch"), npos) << unknown.err;
    EXPECT_EQ(ask({"frobnicate"}).status, 64);
    EXPECT_EQ(ask({"run"}).status, 64);
    EXPECT_EQ(ctl(dir, {"--socket", dir / "nobody-here", "status"}).status, 2);
}

// A changed line that is refused leaves the job on its earlier line, and
// list says so; a reload says what it did, or why the file was refused.
TEST_F(Control, ReloadReportsAndListShowsARefusedEdit) {
    const std::string tick = far_line("/bin/true");
    ASSERT_NO_FATAL_FAILURE(start(entry("tick", tick) + entry("gone", tick)));

    write_config(config, control_table(sock) + "[schedule]\n" +
                             entry("tick", "61 * * * * /bin/true") + entry("new", tick));
    Ctl reload = ask({"--json", "reload"});
    ASSERT_EQ(reload.status, 3) << reload.err;
    json r = reload.objects().at(0);
    EXPECT_EQ(r["result"], "applied");
    EXPECT_EQ(r["added"], 1);
    EXPECT_EQ(r["removed"], 1);
    EXPECT_EQ(r["refused"], 1);

    json tickj;
    for (const json& j : ask({"--json", "list"}).objects())
        if (j["name"] == "tick") tickj = j;
    EXPECT_EQ(tickj["state"], "refused edit") << tickj;
    EXPECT_EQ(tickj["line"], tick);
    EXPECT_EQ(tickj["refused_line"], "61 * * * * /bin/true");
    EXPECT_NE(ask({"list"}).out.find("refused  61 * * * * /bin/true"), npos);

    EXPECT_EQ(ask({"--json", "reload"}).objects().at(0)["result"], "unchanged");

    write_config(config, "[schedule\n");
    Ctl broken = ask({"reload"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("line 1"), npos) << broken.err;
    json s = ask({"--json", "status"}).objects().at(0);
    EXPECT_EQ(s["last_refresh"]["result"], "refused") << s;
    EXPECT_EQ(s["jobs"], 2);
}

// The socket is the daemon user's alone; a client of another user that
// gets past the file's mode (it may override it) is still refused.
TEST_F(Control, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_NO_FATAL_FAILURE(start(entry("tick", far_line("/bin/true"))));
    EXPECT_EQ(file_mode(sock) & 0777, 0600);
    chmod(dir.path().c_str(), 0755);
    const size_t mark = daemon->mark();
    Ctl other = ctl(dir, {"--socket", sock, "status"},
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_NE(other.err.find("permission denied"), npos) << other.err;
    EXPECT_NE(wait_text(daemon->log_path(), "control: refused a client with uid 65534 (pid ", mark,
                        wall_ns() + 10 * kSecond),
              npos);
}

// A file rewritten in place (truncated, then written in two halves) is
// read once it holds still, and the loop answers meanwhile: no entry of
// the missing half is removed.
TEST_F(Control, FileBeingRewrittenIsWaitedForWithoutHoldingTheLoop) {
    std::string first, second;
    for (int i = 0; i < 100; ++i)
        (i < 50 ? first : second) += entry("job" + std::to_string(i), far_line("/bin/true"));
    ASSERT_NO_FATAL_FAILURE(start(first + second + "# v1\n"));
    const std::string head = control_table(sock) + "[schedule]\n";
    const size_t mark = daemon->mark();
    write_in_place(config, head + first);
    ASSERT_TRUE(daemon->send(SIGHUP));
    ASSERT_NE(wait_text(daemon->log_path(), "was changed in place moments ago", mark,
                        wall_ns() + 10 * kSecond),
              npos);
    EXPECT_EQ(ask({"status"}).status, 0);
    append_file(config, second);
    EXPECT_NE(daemon->wait_record("refreshed configuration " + config +
                                      ": 0 added, 0 changed, 100 unchanged, 0 removed, 0 refused",
                                  mark, wall_ns() + 20 * kSecond),
              npos);
    EXPECT_EQ(count(daemon->log().substr(mark), "removed task"), 0u);
}

// A file that goes on changing in place is refused after its bound, the
// loop answering meanwhile; a reload asked for while the refresh waits for
// it is answered with that refusal.
TEST_F(Control, FileStillChangingIsRefusedAfterItsBoundAndTheReloadSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start(entry("a", far_line("/bin/true"))));
    const std::string text =
        control_table(sock) + "[schedule]\n" + entry("a", far_line("/bin/true")) + "# edited\n";
    const size_t mark = daemon->mark();
    write_in_place(config, text);
    ASSERT_TRUE(daemon->send(SIGHUP));
    ASSERT_NE(wait_text(daemon->log_path(), "was changed in place moments ago", mark,
                        wall_ns() + 10 * kSecond),
              npos);
    // A writer that appends every 200 ms, for longer than the bound.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 25 && !done; ++i) {
            append_file(config, "# more\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_EQ(ask({"status"}).status, 0);
    const Ctl reload = ask({"reload"});
    done = true;
    writer.join();
    EXPECT_EQ(reload.status, 1) << reload.out << reload.err;
    EXPECT_NE(reload.err.find("still being written after 3 seconds: refused"), npos) << reload.err;
    EXPECT_NE(
        daemon->wait_record(
            "configuration " + config + ": still being written after 3 seconds: refused", mark),
        npos);
    EXPECT_EQ(count(daemon->log().substr(mark), "removed task"), 0u);
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, size_t(n));
    return s;
}

// A list longer than a slice arrives whole: every job once, then OK.
TEST_F(Control, ListOfManySlicesHasEveryJobOnce) {
    std::string schedule;
    std::set<std::string> names;
    for (int i = 0; i < 1234; ++i) {
        names.insert("job" + std::to_string(i));
        schedule += entry("job" + std::to_string(i), far_line("/bin/true"));
    }
    ASSERT_NO_FATAL_FAILURE(start(schedule));
    Ctl list = ask({"--json", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::multiset<std::string> listed;
    for (const json& j : list.objects())
        listed.insert(j.at("name").get<std::string>());
    EXPECT_EQ(listed, std::multiset<std::string>(names.begin(), names.end()));
}

// A thousand clients that never speak, one that never reads a long answer
// and one that sends a megabyte without a newline: the job due at the next
// boundary still starts on time, the long request is refused, and once the
// idle ones are dropped the daemon answers again.
TEST_F(Control, HostileClientsDelayNoJob) {
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::string schedule = entry("tick", "* * * * * " + probe(runs, "tick"));
    for (int i = 0; i < 2000; ++i)
        schedule +=
            entry("filler" + std::to_string(i), far_line("/bin/true --" + std::string(100, 'x')));
    clear_of_boundary(15 * kSecond);
    ASSERT_NO_FATAL_FAILURE(start(schedule));
    const Ns boundary = next_minute(wall_ns());

    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_unix(sock);
        if (fd >= 0) idle.push_back(fd);
    }
    int silent = connect_unix(sock);  // asks for a long list, never reads it
    ASSERT_GE(silent, 0);
    ASSERT_EQ(write(silent, "list\n", 5), 5);
    int flood = connect_unix(sock);
    ASSERT_GE(flood, 0);
    const std::string mb(1 << 20, 'a');
    (void)send(flood, mb.data(), mb.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(flood, SHUT_WR);

    const std::vector<JobRun> r = wait_runs(runs, 1, boundary, boundary + 20 * kSecond);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LT(r[0].start - boundary, kSecond)
        << "started " << (r[0].start - boundary) / kMs << " ms after second 0";
    const std::string flood_answer = read_all(flood);
    EXPECT_TRUE(flood_answer.empty() || flood_answer.find("ERR") == 0)
        << flood_answer.substr(0, 80);

    // The idle clients go after their limit; then a plain request is served.
    Ctl status{1, "", ""};
    wait_until([&] { return (status = ask({"status"})).status == 0; }, 30 * kSecond);
    EXPECT_EQ(status.status, 0) << status.err;
    for (int fd : idle)
        close(fd);
    close(silent);
    close(flood);
}

// What the daemon says to one request sent as these bytes, up to its close.
std::string talk(const std::string& sock, const std::string& bytes) {
    int fd = connect_unix(sock);
    if (fd < 0) return "(no connection)";
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = read_all(fd);
    close(fd);
    return answer;
}

// A request is its line, all of it: one with a NUL is refused rather than
// cut short, and a name with a newline or terminal controls is carried by
// corvanectl as a JSON string, listed and logged escaped as the log does.
TEST_F(Control, AnyNameIsCarriedWholeAndShownEscaped) {
    const std::string odd = R"(odd\nname\u001b[31m\u2028)";  // as TOML writes it
    const std::string name = "odd\nname\x1b[31m\xe2\x80\xa8";
    const std::string shown = "odd\\x0aname\\x1b[31m\\xe2\\x80\\xa8";
    ASSERT_NO_FATAL_FAILURE(start(entry("tick", far_line(probe(runs, "tick"))) + "\"" + odd +
                                  "\" = \"" + far_line(probe(runs, "odd")) + "\"\n"));
    EXPECT_NE(daemon->log().find("scheduled task: " + shown + ", schedule: "), npos)
        << daemon->log();

    const size_t mark = daemon->mark();
    const std::string nul = talk(sock, std::string("run tick\0garbage\n", 18));
    EXPECT_EQ(nul.compare(0, 4, "ERR "), 0) << nul;
    EXPECT_EQ(talk(sock, "run-json \"tick\n").compare(0, 4, "ERR "), 0);
    EXPECT_EQ(talk(sock, "run-json 5\n").compare(0, 4, "ERR "), 0);
    EXPECT_EQ(talk(sock, "run-json \"nosuch\\nERR x\"\n"), "ERR unknown job nosuch\\x0aERR x\n");

    Ctl run = ask({"run", name});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<JobRun> r = wait_runs(runs, 1, 0, wall_ns() + 10 * kSecond);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tag, "odd") << "the request with a NUL ran its job";
    EXPECT_EQ(count(daemon->log().substr(mark), "manual run of "), 1u) << daemon->log();
    EXPECT_EQ(ask({"run", "tick"}).status, 0) << "plain names go as before";
    EXPECT_EQ(wait_runs(runs, 2, 0, wall_ns() + 10 * kSecond).size(), 2u);

    Ctl list = ask({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(shown + ": scheduled\n"), npos) << list.out;
    EXPECT_EQ(list.out.find('\x1b'), npos) << "a raw ESC reached the terminal";
    EXPECT_EQ(list.out.find("\xe2\x80\xa8"), npos) << "a raw line separator";
    Ctl unknown = ask({"run", "no\x1b]0;such"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("unknown job no\\x1b]0;such"), npos) << unknown.err;
}

// A client that trickles its request a byte at a time, each well within
// the idle limit, still has only the limit from its connection's start.
TEST_F(Control, ARequestMustBeWholeWithinItsLimit) {
    ASSERT_NO_FATAL_FAILURE(start(entry("tick", far_line("/bin/true"))));
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0);
    const Ns t0 = mono_ns();
    bool closed = false;
    while (!closed && mono_ns() - t0 < 12 * kSecond) {
        if (send(fd, "s", 1, MSG_NOSIGNAL) != 1) break;
        pollfd p = {fd, POLLIN, 0};
        closed = poll(&p, 1, 1000) == 1;  // the answer, or the close
    }
    const Ns held = mono_ns() - t0;
    close(fd);
    EXPECT_TRUE(closed) << "the trickling client was still served after " << held / kMs << " ms";
}

// The socket's directory decides who can replace the socket after the
// start: one of another user's, one others may write to, and a symlink are
// refused, and the daemon runs its jobs without the socket.
TEST_F(Control, TheSocketsDirectoryMustBeTheDaemonsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"another user's",
         [](const std::string& d) {
             ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         }},
        {"writable by others",
         [](const std::string& d) {
             ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
             ASSERT_EQ(chmod(d.c_str(), 01777), 0);
         }},
        {"a symlink",
         [this](const std::string& d) {
             ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((dir / "real").c_str(), d.c_str()), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = dir / ("sockdir" + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(c.make(d));
        write_config(config, control_table(d + "/control") + "[schedule]\n" +
                                 entry("tick", far_line("/bin/true")));
        DaemonProcess p(dir, config);
        EXPECT_NE(p.wait_record("control socket " + d +
                                "/control not open: corvanectl cannot "
                                "reach this daemon"),
                  npos)
            << p.log();
        EXPECT_NE(p.log().find("control socket " + d + "/control: unsafe directory " + d), npos)
            << p.log();
        EXPECT_EQ(file_mode(d + "/control"), -1) << "a socket was bound there";
        EXPECT_EQ(p.stop(), 0);
        unlink((dir / "corvane.log").c_str());
    }
}

// Whoever can bind the path can answer in the daemon's place: corvanectl
// believes only a socket served by root or by its own user.
TEST_F(Control, CorvanectlBelievesOnlyRootOrItsOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    const std::string d = dir / "other";
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    const std::string forged = d + "/control";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // Answers every request with a forged success, as uid 65534.
        close(ready[0]);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, forged.c_str(), forged.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)
            _exit(1);
        (void)write(ready[1], "r", 1);
        for (;;) {
            const int c = accept(fd, nullptr, nullptr);
            char buf[256];
            (void)read(c, buf, sizeof buf);
            const char answer[] = "{\"name\":\"job\",\"queued\":true}\nOK\n";
            (void)write(c, answer, sizeof answer - 1);
            close(c);
        }
    }
    close(ready[1]);
    char r;
    const bool up = read(ready[0], &r, 1) == 1;
    close(ready[0]);
    Ctl run{0, "", ""};
    if (up) run = ctl(dir, {"--socket", forged, "run", "job"});
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(up) << "the forged server did not start";
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("served by uid 65534"), npos) << run.err;
}

std::vector<std::string> refused_names(const json& reload) {
    std::vector<std::string> names;
    for (const json& r : reload["refused_entries"]) {
        names.push_back(r["name"]);
        EXPECT_FALSE(r["reason"].get<std::string>().empty()) << r;
    }
    return names;
}

// A reload answers the refresh it caused, one that waits for its file to
// settle too, with counts that add up to the file's entries and every
// refused entry named with its reason; its exit status says whether all of
// it is in force. A line put back clears its refused edit, and a schedule
// line that fell into a [job.NAME] table is named for what it is.
TEST_F(Control, ReloadAnswersItsOwnRefreshAndNamesEveryRefusal) {
    const std::string far = far_line("/bin/true"), bad = "61 * * * * /bin/true";
    const std::string entries =
        entry("a", far) + entry("b", far) + entry("c", far) + entry("d", far);
    ASSERT_NO_FATAL_FAILURE(start(entries));
    const std::string head = control_table(sock) + "[schedule]\n";

    write_in_place(config,
                   head + entry("a", bad) + entry("b", bad) + entry("c", bad) + entry("d", far));
    Ctl first = ask({"--json", "reload"});
    EXPECT_EQ(first.status, 3) << first.err;
    json r = first.objects().at(0);
    EXPECT_EQ(r["result"], "applied") << r;
    EXPECT_EQ(r["refused"], 3) << r;
    EXPECT_EQ(r["unchanged"], 1) << r;
    EXPECT_EQ(refused_names(r), (std::vector<std::string>{"a", "b", "c"})) << r;

    Ctl again = ask({"--json", "reload"});
    EXPECT_EQ(again.status, 3) << again.err;
    r = again.objects().at(0);
    EXPECT_EQ(r["result"], "unchanged") << r;
    EXPECT_EQ(r["refused"], 3) << r;
    EXPECT_EQ(r["unchanged"], 1) << r;
    EXPECT_EQ(r["added"].get<int>() + r["changed"].get<int>() + r["removed"].get<int>(), 0) << r;
    EXPECT_EQ(refused_names(r).size(), 3u) << r;
    Ctl text = ask({"reload"});
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.out.find("refused a: "), npos) << text.out;

    write_config(config, head + entries);
    Ctl restored = ask({"--json", "reload"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.objects().at(0)["refused"], 0);
    for (const json& j : ask({"--json", "list"}).objects()) {
        EXPECT_EQ(j["state"], "scheduled") << j;
        EXPECT_FALSE(j.contains("refused_line")) << j;
    }

    write_config(config, head + entries + "[job.d]\noverlap = \"skip\"\n" +
                             entry("newjob", "30 2 * * * /bin/true"));
    Ctl misplaced = ask({"--json", "reload"});
    EXPECT_EQ(misplaced.status, 3) << misplaced.err;
    r = misplaced.objects().at(0);
    ASSERT_EQ(refused_names(r), std::vector<std::string>{"d"}) << r;
    const std::string why = r["refused_entries"][0]["reason"];
    EXPECT_NE(why.find("job.d.newjob"), npos) << why;
    EXPECT_NE(why.find("looks like a schedule entry: a [job.NAME] table runs to the next table "
                       "header; put it under [schedule]"),
              npos)
        << why;
    Ctl listed = ask({"list"});
    EXPECT_NE(listed.out.find("because  " + why), npos) << listed.out;
}

// Two daemons on two files in one runtime directory have a socket each;
// corvanectl --config FILE (or CORVANE_CONFIG) reaches the daemon of FILE,
// at the socket the file names when it names one.
TEST(ControlSockets, EachConfigurationHasADaemonOfItsOwn) {
    TempDir dir;
    const std::string one = dir / "one.toml", two = dir / "two.toml", three = dir / "three.toml";
    write_config(one, "[schedule]\n" + entry("first", far_line("/bin/true")));
    write_config(two, "[schedule]\n" + entry("second", far_line("/bin/true")));
    write_config(three, control_table(dir / "named") + "[schedule]\n" +
                            entry("third", far_line("/bin/true")));
    DaemonProcess a(dir, one), b(dir, two), c(dir, three);
    for (const std::string& f : {one, two, three})
        ASSERT_NE(
            wait_text(a.log_path(), "on configuration " + f + ":", 0, wall_ns() + 10 * kSecond),
            npos)
            << a.log();
    EXPECT_EQ(a.log().find("not open"), npos) << a.log();
    const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + dir.path()};
    for (const std::string& f : {one, two, three}) {
        Ctl status = ctl(dir, {"--config", f, "--json", "status"}, {}, env);
        ASSERT_EQ(status.status, 0) << f << ": " << status.err;
        EXPECT_EQ(status.objects().at(0)["configuration"], f);
    }
    std::vector<std::string> by_env = env;
    by_env.push_back("CORVANE_CONFIG=" + two);
    Ctl status = ctl(dir, {"--json", "status"}, {}, by_env);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.objects().at(0)["configuration"], two);
    Ctl help = ctl(dir, {"--help"});
    EXPECT_NE(help.out.find("control.socket"), npos) << help.out;
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(c.stop(), 0);
}

// Ends the job's process however the test ends.
struct Killed {
    pid_t pid = 0;
    ~Killed() {
        if (pid > 0) kill(pid, SIGKILL);
    }
};

// A run by hand answers with what will happen: one that the overlap rule
// skips says so and fails. With --wait the answer comes at the run's end,
// shown as list shows the job, and the exit status is the run's success.
// A run that succeeded leaves a record at info.
TEST_F(Control, RunSaysWhatHappensAndWaitsForTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start(entry("slow", far_line("/bin/sleep 600")) +
                                      entry("ok", far_line("/bin/true")) +
                                      entry("bad", far_line("/bin/false")),
                                  "[log]\nlevel = 6\n[job.slow]\noverlap = \"skip\"\n"));
    Ctl queued = ask({"run", "slow"});
    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(queued.out, "slow: queued\n");
    Killed slow;
    ASSERT_TRUE(wait_until([&] {
        for (const json& j : ask({"--json", "list"}).objects())
            if (j["name"] == "slow" && !j["running"].empty())
                slow.pid = j["running"][0].get<pid_t>();
        return slow.pid > 0;
    }));
    Ctl skipped = ask({"run", "slow"});
    EXPECT_EQ(skipped.status, 1) << skipped.out;
    EXPECT_NE(skipped.err.find("skipped: previous run (pid " + std::to_string(slow.pid) +
                               ") still running"),
              npos)
        << skipped.err;
    EXPECT_EQ(skipped.out.find("queued"), npos) << skipped.out;

    Ctl ok = ask({"run", "--wait", "ok"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("ok: scheduled"), npos) << ok.out;
    EXPECT_NE(ok.out.find("exit status 0"), npos) << ok.out;
    EXPECT_NE(daemon->log().find("info: finished ok (pid "), npos) << daemon->log();
    Ctl bad = ask({"--json", "run", "--wait", "bad"});
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_EQ(bad.objects().at(0)["last_result"]["exit"], 1) << bad.out;
    EXPECT_NE(bad.err.find("exit status 1"), npos) << bad.err;
    EXPECT_EQ(ask({"run", "--wait"}).status, 64);
    EXPECT_EQ(ask({"--wait", "list"}).status, 64);
}

// Text answers in words: status without JSON keys, list in the file's
// order with the job's options, times as corvane-check shows them.
TEST_F(Control, TextAnswersReadAsWords) {
    ASSERT_NO_FATAL_FAILURE(start(entry("zulu", far_line("/bin/true")) +
                                      entry("alpha", far_line("/bin/true")) +
                                      entry("mike", far_line("/bin/true")),
                                  "[job.mike]\ntimeout = 90\n"));
    Ctl status = ask({"status"});
    EXPECT_EQ(status.out.find("last_refresh"), npos) << status.out;
    EXPECT_EQ(status.out.find("null"), npos) << status.out;
    EXPECT_NE(status.out.find("last refresh   none"), npos) << status.out;
    ask({"reload"});
    status = ask({"status"});
    EXPECT_NE(status.out.find("unchanged (0 added, 0 changed, 3 unchanged, 0 removed, 0 refused)"),
              npos)
        << status.out;
    EXPECT_EQ(status.out.find(".counts"), npos) << status.out;

    const std::string list = ask({"list"}).out;
    const size_t z = list.find("zulu:"), a = list.find("alpha:"), m = list.find("mike:");
    EXPECT_TRUE(z < a && a < m && m != npos) << list;
    EXPECT_NE(list.find("  timeout  90 s\n"), npos) << list;
    EXPECT_NE(list.find("  overlap  allow\n"), npos) << list;
    const size_t next = list.find("  next     ");
    ASSERT_NE(next, npos) << list;
    const std::string when = list.substr(next + 11, list.find('\n', next) - next - 11);
    EXPECT_THAT(when, ::testing::MatchesRegex("[A-Z][a-z]{2} [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                              "[0-9]{2}:[0-9]{2} [+-][0-9]{2}:[0-9]{2} [^ ]+"));

    // After refreshes, still the file's order: an entry added in the
    // middle, one removed, then put back at the top.
    auto names = [this] {
        std::vector<std::string> listed;
        for (const json& j : ask({"--json", "list"}).objects())
            listed.push_back(j.at("name").get<std::string>());
        return listed;
    };
    const std::string head = control_table(sock) + "[job.mike]\ntimeout = 90\n[schedule]\n";
    const std::string zulu = entry("zulu", far_line("/bin/true")),
                      kilo = entry("kilo", far_line("/bin/true")),
                      mike = entry("mike", far_line("/bin/true"));
    for (const auto& [schedule, order] :
         {std::pair<std::string, std::vector<std::string>>{zulu + kilo + mike,
                                                           {"zulu", "kilo", "mike"}},
          {entry("alpha", far_line("/bin/true")) + zulu + kilo + mike,
           {"alpha", "zulu", "kilo", "mike"}}}) {
        write_config(config, head + schedule);
        ASSERT_EQ(ask({"reload"}).status, 0);
        EXPECT_EQ(names(), order);
    }
}

// The three programs answer a bad command line alike: what is wrong, where
// to read more, exit status 64.
TEST(CommandLines, ABadOptionIsAnsweredAlikeByAllThree) {
    TempDir dir;
    for (const auto& [program, name] : {std::pair<std::string, std::string>{CORVANE_BIN, "corvane"},
                                        {CORVANECTL_BIN, "corvanectl"},
                                        {CHECK_BIN, "corvane-check"}}) {
        Launch how;
        how.out = dir / (name + ".out");
        how.err = dir / (name + ".err");
        Process p({program, "--bogus"}, how);
        EXPECT_EQ(p.wait_exit(10 * kSecond), 64) << name;
        EXPECT_EQ(read_file(how.err),
                  name + ": unknown option: --bogus\nTry '" + name + " --help'.\n");
    }
}

// Clients that list in a loop, as many as may be served at once: the loop
// makes one slice per turn for all of them together, so that a job due
// meanwhile waits for a slice or two, not one for every client. The bound
// is counted in slices as a quiet list of the same jobs makes them here.
TEST_F(Control, ManyListingClientsDelayADueJobByASliceAtMost) {
    constexpr int kJobs = 20000, kClients = 64, kSlice = 500;
    std::string schedule = entry("tick", "* * * * * " + probe(runs, "tick"));
    for (int i = 0; i < kJobs; ++i)
        schedule +=
            entry("filler" + std::to_string(i), far_line("/bin/true --" + std::string(200, 'x')));
    clear_of_boundary(20 * kSecond);
    ASSERT_NO_FATAL_FAILURE(start(schedule));
    ASSERT_TRUE(daemon->wait_idle());
    const Ns boundary = next_minute(wall_ns());

    // One quiet list first: what a slice costs on this machine now.
    Ns quiet = mono_ns();
    const std::string whole = talk(sock, "list\n");
    quiet = mono_ns() - quiet;
    ASSERT_EQ(whole.substr(whole.size() - 3), "OK\n");
    const Ns slice = quiet / ((kJobs + kSlice - 1) / kSlice);

    std::atomic<bool> done{false};
    std::atomic<long> lists{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            while (!done)
                if (talk(sock, "list\n").size() > 3) ++lists;
        });
    const std::vector<JobRun> r = wait_runs(runs, 1, boundary, boundary + 20 * kSecond);
    done = true;
    for (std::thread& t : clients)
        t.join();
    ASSERT_EQ(r.size(), 1u);
    const Ns late = r[0].start - boundary;
    EXPECT_GT(lists.load(), kClients) << "the clients did not keep listing";
    EXPECT_LT(late, 8 * slice + 5 * kMs)
        << "started " << late / kUs << " us after second 0; a slice takes " << slice / kUs << " us";
}

}  // namespace
