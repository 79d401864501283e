// The service framework with real signals sent to this process. Each case
// leaves the process's signal state as it found it, so the cases also run
// one after another in one process.
#include "service.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string config_file;  // what configmsg_setfile received
int config_calls = 0;

// Commands that ctrl received, in order, from the control thread.
std::mutex mu;
std::condition_variable changed;
std::vector<yasr_service_cmd> commands;
std::chrono::milliseconds ctrl_delay{0};

void record(yasr_service_cmd cmd, void*) {
    {
        std::lock_guard<std::mutex> lock(mu);
        commands.push_back(cmd);
    }
    changed.notify_all();
    std::this_thread::sleep_for(ctrl_delay);
}

std::vector<yasr_service_cmd> received() {
    std::lock_guard<std::mutex> lock(mu);
    return commands;
}

// False when fewer than n commands came within a generous time.
bool wait_for_commands(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [n] { return commands.size() >= n; });
}

int threads_in_process() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

sigset_t current_mask() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

int run(std::vector<std::string> args, yasr_service_start start) {
    args.insert(args.begin(), "corvane");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return service_start("corvane", "corvane", static_cast<int>(args.size()), argv.data(), start,
                         record, nullptr);
}

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        commands.clear();
        ctrl_delay = 0ms;
        config_file.clear();
        config_calls = 0;
    }
};

const std::vector<yasr_service_cmd> kStopStopRefreshRefresh = {
    YASR_SERVICE_STOP, YASR_SERVICE_STOP, YASR_SERVICE_REFRESH, YASR_SERVICE_REFRESH};

TEST_F(Service, EachSignalGivesOneCommand) {
    const int status = run({}, [](int, char**, void*) {
        int sent = 0;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGHUP}) {
            kill(getpid(), sig);
            if (!wait_for_commands(++sent)) return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(received(), kStopStopRefreshRefresh);
}

// A stray SIGUSR1 or SIGUSR2 neither ends the service nor becomes a command.
TEST_F(Service, UserSignalsAreIgnored) {
    const int status = run({}, [](int, char**, void*) {
        for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
            kill(getpid(), sig);
        return wait_for_commands(1) ? 0 : 1;
    });
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(received(), std::vector<yasr_service_cmd>{YASR_SERVICE_STOP});
}

// Sent at once, before start has done anything: nothing may be lost, and
// none may take the default action in a thread that start creates.
TEST_F(Service, SignalsDuringSetUpAreKept) {
    const int status = run({}, [](int, char**, void*) {
        for (int sig : {SIGHUP, SIGTERM, SIGINT})
            kill(getpid(), sig);
        bool all_blocked = false;
        std::thread worker([&all_blocked] {
            const sigset_t mask = current_mask();
            all_blocked = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) &&
                          sigismember(&mask, SIGHUP);
        });
        worker.join();
        return all_blocked && wait_for_commands(3) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // Pending signals are taken lowest number first, whatever the order sent.
    std::vector<yasr_service_cmd> got = received();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<yasr_service_cmd>{YASR_SERVICE_STOP, YASR_SERVICE_STOP,
                                                  YASR_SERVICE_REFRESH}));
}

// A SIGHUP still pending when start returns is neither delivered nor left
// to kill the process; the caller's own mask (here SIGUSR1 blocked) comes
// back with the control signals still blocked, so that one arriving after
// the return cannot end the process either, and the control thread is gone.
TEST_F(Service, NothingAfterStartReturns) {
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved);
    const sigset_t before = current_mask();

    ctrl_delay = 300ms;  // the control thread is busy when start returns
    static int threads_in_start;
    const int status = run({}, [](int, char**, void*) {
        threads_in_start = threads_in_process();
        kill(getpid(), SIGTERM);
        if (!wait_for_commands(1)) return 1;
        kill(getpid(), SIGHUP);
        return 5;
    });

    EXPECT_EQ(status, 5);
    EXPECT_EQ(received(), std::vector<yasr_service_cmd>{YASR_SERVICE_STOP});
    EXPECT_EQ(threads_in_process(), threads_in_start - 1);
    const sigset_t after = current_mask();
    for (int sig = 1; sig < NSIG; ++sig) {
        const bool control = sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
        EXPECT_EQ(sigismember(&after, sig), control ? 1 : sigismember(&before, sig))
            << "signal " << sig;
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGHUP));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

struct OptionCase {
    const char* label;
    std::vector<std::string> args;
    int status;          // 23 when start ran
    const char* config;  // what configmsg_setfile got; null: not called
    const char* out;     // on stdout
    const char* err;     // on stderr
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class ServiceOptions : public Service, public ::testing::WithParamInterface<OptionCase> {};

int start_calls;
std::vector<std::string> start_args;

TEST_P(ServiceOptions, Parse) {
    const OptionCase& c = GetParam();
    start_calls = 0;
    start_args.clear();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run(c.args, [](int argc, char** argv, void*) {
        ++start_calls;
        start_args.assign(argv, argv + argc);
        return 23;
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(start_calls, c.status == 23 ? 1 : 0);
    if (start_calls == 1) {
        std::vector<std::string> whole = c.args;
        whole.insert(whole.begin(), "corvane");
        EXPECT_EQ(start_args, whole);
    }
    EXPECT_EQ(config_calls, c.config != nullptr ? 1 : 0);
    EXPECT_EQ(config_file, c.config != nullptr ? c.config : "");
    EXPECT_THAT(out, HasSubstr(c.out));
    EXPECT_THAT(err, HasSubstr(c.err));
    if (c.status == 64) {
        EXPECT_THAT(err, HasSubstr("Try 'corvane --help'."));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceOptions,
    ::testing::Values(
        OptionCase{"None", {}, 23, nullptr, "", ""},
        OptionCase{"Config", {"--config", "/etc/x.toml"}, 23, "/etc/x.toml", "", ""},
        OptionCase{"ConfigEquals", {"--config=/etc/y.toml"}, 23, "/etc/y.toml", "", ""},
        OptionCase{"ConfigTwiceLastWins", {"--config", "a", "--config=b"}, 23, "b", "", ""},
        OptionCase{"Help", {"--help"}, 0, nullptr, "Usage: corvane [--config FILE]", ""},
        OptionCase{"HelpBeforeConfig", {"--help", "--config", "a"}, 0, nullptr, "Usage:", ""},
        OptionCase{"Version", {"--version"}, 0, nullptr, "corvane " CORVANE_VERSION "\n", ""},
        OptionCase{"Unknown", {"--verbose"}, 64, nullptr, "", "unknown option: --verbose"},
        OptionCase{"ConfigWithoutFile", {"--config"}, 64, nullptr, "", "needs a file"},
        OptionCase{"ConfigEmpty", {"--config="}, 64, nullptr, "", "needs a file"},
        OptionCase{
            "Operand", {"corvane.toml"}, 64, nullptr, "", "unexpected argument: corvane.toml"}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.label); });

}  // namespace

// Stands in for the configuration library.
void configmsg_setfile(const char* path) {
    config_file = path;
    ++config_calls;
}
