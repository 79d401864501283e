// The watcher client against the real test watcher on loopback.
#include "watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock.h"
#include "support/fds.h"
#include "support/files.h"
#include "support/text.h"
#include "tavlog.h"

// The tests run the client's watch_connect and watch_shutdown against a TestWatcher child process
// and compare the log that child writes with the lines expected. The client's own log messages
// come to the tavlog defined here, which collects them in records; the Watch fixture empties that
// list before each test. The fixture also notes the open descriptors before the test body runs, so
// a test can check that a shutdown or a failed connect leaves none behind. WatchFailure runs one
// test body over a table of peers that refuse, stay silent or are not there.
extern char** environ;

struct Record {
    int severity;
    std::string text;
};
static std::vector<Record> records;

// Has the signature of the library's logger, so the client's calls are recorded here instead of
// being written out. vsnprintf cuts a message at 1023 characters and still terminates it.
void tavlog(TAVLOG*, int severity, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    records.push_back({severity, buf});
}

namespace {

using namespace std::chrono_literals;
const std::string kName = "corvane-test";

std::vector<std::string> read_lines(const std::string& path) { return lines(read_file(path)); }

// The testwatcher executable in a temporary directory of its own.
class TestWatcher {
public:
    explicit TestWatcher(std::vector<std::string> options) {
        std::vector<std::string> args = {TESTWATCHER_BIN, "--port-file", port_file(), "--log",
                                         log()};
        args.insert(args.end(), options.begin(), options.end());
        // argv holds pointers into the strings of args, so it is filled only after the last
        // insert, which could move them.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number, not -1. After a failure pid_ must be 0, so that the
        // destructor signals and waits for nothing.
        if (posix_spawn(&pid_, TESTWATCHER_BIN, nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        // The child picks its moment to write the port file. Until it does, the read fails and
        // port_ stays 0, so the poll goes on. If the wait gives up, port() is 0, which the tests
        // check before they connect.
        wait_until([this] {
            std::ifstream(port_file()) >> port_;
            return port_ != 0;
        });
    }
    ~TestWatcher() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, so that no zombie is left and the process has ended before dir_ is
            // destroyed.
            waitpid(pid_, nullptr, 0);
        }
    }

    unsigned short port() const { return port_; }
    std::string log() const { return dir_ / "log"; }

    // Waits until the log holds the line, then returns the whole log.
    std::vector<std::string> wait_for(const std::string& line) const {
        std::vector<std::string> lines;
        // Each poll reads the log afresh and looks for an equal line, not a substring. On a
        // timeout the test is marked failed but goes on, with the log as last read.
        if (!wait_until([&] {
                lines = read_lines(log());
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            }))
            ADD_FAILURE() << "the watcher never logged \"" << line << "\"";
        return lines;
    }

private:
    std::string port_file() const { return dir_ / "port"; }

    // Declared first: the paths are ready when the constructor body starts the child, and the
    // directory outlives the destructor body that stops it.
    TempDir dir_{"test_watch"};
    pid_t pid_ = 0;
    unsigned short port_ = 0;
};

class Watch : public ::testing::Test {
protected:
    void SetUp() override { records.clear(); }
    // Taken when the fixture is constructed, before the test body opens anything.
    const std::vector<int> fds_before_ = open_fds();
};

TEST_F(Watch, RegistersKeepsTheConnectionAndSaysGoodbye) {
    TestWatcher w({});
    ASSERT_NE(w.port(), 0);
    ASSERT_EQ(watch_connect(nullptr, "localhost", w.port(), kName.c_str(), 0), 0);
    EXPECT_TRUE(records.empty());
    const std::string registered = "REGISTER " + kName + " " + std::to_string(getpid());
    w.wait_for(registered);

    const std::vector<int> now = open_fds();
    std::vector<int> added;
    // set_difference needs both lists in ascending order, so this relies on open_fds returning
    // them sorted.
    std::set_difference(now.begin(), now.end(), fds_before_.begin(), fds_before_.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    // Without close-on-exec, a program started by the service would inherit the connection and
    // hold it open after the service had ended.
    EXPECT_EQ(fcntl(*added.begin(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    watch_shutdown();
    // The whole log is compared, so a second registration, or a close logged before the goodbye,
    // fails too.
    EXPECT_EQ(w.wait_for("CLOSED " + kName),
              (std::vector<std::string>{registered, "BYE " + kName, "CLOSED " + kName}));
    EXPECT_EQ(open_fds(), fds_before_);
    EXPECT_TRUE(records.empty());
}

TEST_F(Watch, RegistersOverIPv6) {
    // Binding to ::1 with port 0, any free port, shows whether this host has an IPv6 loopback. The
    // probe is closed before the skip, so it does not leak.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    const bool usable =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    if (probe >= 0) close(probe);
    if (!usable) GTEST_SKIP() << "no IPv6 loopback here";

    TestWatcher w({"--bind", "::1"});
    ASSERT_NE(w.port(), 0);
    ASSERT_EQ(watch_connect(nullptr, "::1", w.port(), kName.c_str(), 0), 0);
    w.wait_for("REGISTER " + kName + " " + std::to_string(getpid()));
    watch_shutdown();
    w.wait_for("CLOSED " + kName);
}

// The open connection is what tells the watcher that the service ended.
TEST_F(Watch, WatcherSeesAServiceDieWithoutGoodbye) {
    TestWatcher w({});
    ASSERT_NE(w.port(), 0);
    const pid_t child = fork();
    // _exit runs no destructors, so the child's copy of w neither stops the watcher nor removes
    // its directory. The connection is closed by the kernel as the process ends, and the exit
    // status carries the result of watch_connect.
    if (child == 0) _exit(watch_connect(nullptr, "127.0.0.1", w.port(), kName.c_str(), 0));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(w.wait_for("CLOSED " + kName),
              (std::vector<std::string>{"REGISTER " + kName + " " + std::to_string(child),
                                        "CLOSED " + kName}));
}

TEST_F(Watch, GoneWatcherDoesNotRaiseSigpipe) {
    TestWatcher w({"--reset"});
    ASSERT_NE(w.port(), 0);
    ASSERT_EQ(watch_connect(nullptr, "127.0.0.1", w.port(), kName.c_str(), 0), 0);
    // The reset must have happened before the shutdown, or the goodbye could still be sent without
    // an error.
    w.wait_for("RESET " + kName);

    // Blocked, a SIGPIPE stays pending where the test can see it.
    sigset_t pipe, saved, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    watch_shutdown();
    sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE);
    const timespec now = {0, 0};
    // Takes a pending SIGPIPE off the queue without waiting. Left there, it would be delivered
    // once the old mask is back and by default would end the test process.
    if (raised) sigtimedwait(&pipe, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    EXPECT_FALSE(raised);
    ASSERT_EQ(records.size(), 1u);
    // Severities are syslog levels: 4 is LOG_WARNING.
    EXPECT_EQ(records[0].severity, 4);
    EXPECT_NE(records[0].text.find("did not get the goodbye"), std::string::npos)
        << records[0].text;
    EXPECT_EQ(open_fds(), fds_before_);
}

enum class Peer { nothing_listening, answers_err, answers_nul, never_answers, port_zero };

struct FailureCase {
    const char* label;
    Peer peer;
    // Text that the one logged record must contain.
    const char* cause;
};

// gtest finds this by argument lookup and shows the label in place of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class WatchFailure : public Watch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WatchFailure, LogsOneRecordAndReturnsNonZero) {
    const FailureCase& c = GetParam();
    std::unique_ptr<TestWatcher> w;
    unsigned short port = 0;
    int bound_only = -1;  // holds a port on which nothing listens
    if (c.peer == Peer::nothing_listening) {
        bound_only = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Port 0 lets the kernel choose, and getsockname then tells which port it took. As listen
        // is not called, a connect is refused, while the bind keeps the port from being given to
        // another process.
        ASSERT_EQ(bind(bound_only, reinterpret_cast<sockaddr*>(&sa), len), 0);
        getsockname(bound_only, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    } else if (c.peer != Peer::port_zero) {
        w = std::make_unique<TestWatcher>(
            std::vector<std::string>{"--answer", c.peer == Peer::answers_err   ? "err"
                                                 : c.peer == Peer::answers_nul ? "nul"
                                                                               : "none"});
        port = w->port();
        ASSERT_NE(port, 0);
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(watch_connect(nullptr, "localhost", port, kName.c_str(), 0), 0);
    // Leaves ample room above the 5 s that the NeverAnswers case waits, yet catches a connect that
    // hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    ASSERT_EQ(records.size(), 1u);
    // 3 is LOG_ERR: a failed registration is logged as an error, a lost goodbye only as a warning.
    EXPECT_EQ(records[0].severity, 3);
    const std::string& text = records[0].text;
    EXPECT_NE(text.find("at localhost port " + std::to_string(port) + ": "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // The test's own socket has to be closed before the comparison, or it would count as a leak.
    if (bound_only >= 0) close(bound_only);
    w.reset();
    EXPECT_EQ(open_fds(), fds_before_);
}

// The labels become the ends of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, WatchFailure,
    ::testing::Values(
        FailureCase{"NothingListening", Peer::nothing_listening, "Connection refused"},
        FailureCase{"AnswersErr", Peer::answers_err, "refused: refused by test watcher"},
        FailureCase{"AnswersWithANul", Peer::answers_nul, "refused: busy?"},
        FailureCase{"NeverAnswers", Peer::never_answers, "no answer within 5 s"},
        FailureCase{"PortZero", Peer::port_zero, "no port given"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.label); });

}  // namespace
