#include "service.h"

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sysexits.h>
#include <unistd.h>

#include "config.h"

namespace {

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Blocks the control signals in the calling thread, so that every thread
// created after it inherits the mask and none of them takes the default
// action. On destruction it discards whatever is still pending (it arrived
// after the service ended) and puts the caller's mask back with the control
// signals still blocked: the process is about to end with the service's
// status, and a late stop must not end it with a signal instead.
class ControlSignalBlock {
public:
    ControlSignalBlock() : set_(control_signals()) { pthread_sigmask(SIG_BLOCK, &set_, &saved_); }
    ~ControlSignalBlock() {
        const timespec now = {0, 0};
        while (sigtimedwait(&set_, nullptr, &now) > 0) {}
        sigset_t keep = saved_;
        sigaddset(&keep, SIGTERM);
        sigaddset(&keep, SIGINT);
        sigaddset(&keep, SIGHUP);
        pthread_sigmask(SIG_SETMASK, &keep, nullptr);
    }
    ControlSignalBlock(const ControlSignalBlock&) = delete;
    ControlSignalBlock& operator=(const ControlSignalBlock&) = delete;
    const sigset_t& set() const { return set_; }

private:
    sigset_t set_;
    sigset_t saved_;
};

// The control thread: reads the control signals from a signalfd and calls
// ctrl once for each, until the stop descriptor is written.
class ControlThread {
public:
    ControlThread(const sigset_t& set, yasr_service_ctrl ctrl, void* arg, const char* name)
        : ctrl_(ctrl), arg_(arg), name_(name) {
        sigfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sigfd_ < 0) {
            fail("signalfd");
            return;
        }
        stopfd_ = eventfd(0, EFD_CLOEXEC);
        if (stopfd_ < 0) {
            fail("eventfd");
            return;
        }
        const int rc = pthread_create(&thread_, nullptr, &ControlThread::main, this);
        if (rc != 0) {
            errno = rc;
            fail("pthread_create");
            return;
        }
        running_ = true;
    }

    // Returns only once the thread has ended, so that no ctrl call outlives it.
    ~ControlThread() {
        if (running_) {
            const uint64_t one = 1;
            while (write(stopfd_, &one, sizeof one) < 0 && errno == EINTR) {}
            pthread_join(thread_, nullptr);
        }
        if (stopfd_ >= 0) close(stopfd_);
        if (sigfd_ >= 0) close(sigfd_);
    }
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

    bool running() const { return running_; }

private:
    static void* main(void* self) {
        static_cast<ControlThread*>(self)->loop();
        return nullptr;
    }

    void loop() {
        pollfd fds[2] = {{stopfd_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                fail("poll");
                return;
            }
            // Once start has returned nothing more is delivered, even a
            // signal that is already waiting.
            if (fds[0].revents != 0) return;
            signalfd_siginfo info[8];
            const ssize_t n = read(sigfd_, info, sizeof info);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail("read signalfd");
                return;
            }
            for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i)
                ctrl_(info[i].ssi_signo == SIGHUP ? YASR_SERVICE_REFRESH : YASR_SERVICE_STOP, arg_);
        }
    }

    void fail(const char* what) {
        fprintf(stderr, "%s: control commands: %s: %s\n", name_, what, strerror(errno));
    }

    yasr_service_ctrl ctrl_;
    void* arg_;
    const char* name_;
    int sigfd_ = -1;
    int stopfd_ = -1;
    pthread_t thread_{};
    bool running_ = false;
};

void print_usage(FILE* out, const char* name) {
    fprintf(out,
            "Usage: %s [--config FILE]\n"
            "Runs in the foreground. SIGTERM or SIGINT stops it, SIGHUP re-reads the\n"
            "configuration.\n"
            "\n"
            "  --config FILE  read the configuration from FILE\n"
            "                 (default: $CORVANE_CONFIG, else " CORVANE_DEFAULT_CONFIG
            ")\n"
            "  --help         show this help and exit\n"
            "  --version      show the version and exit\n",
            name);
}

// As corvanectl and corvane-check answer one.
int usage_error(const char* name, const char* what, const char* arg) {
    fprintf(stderr, "%s: %s: %s\n", name, what, arg);
    fprintf(stderr, "Try '%s --help'.\n", name);
    return EX_USAGE;
}

}  // namespace

int service_start(const char* name, const char* display_name, int argc, char** argv,
                  yasr_service_start start, yasr_service_ctrl ctrl, void* arg) {
    // First of all, so that a control signal arriving from here on waits
    // for the control thread instead of ending the process.
    ControlSignalBlock block;

    // "+": no reordering, since start gets the command line unchanged; ":"
    // tells a missing file from an unknown option.
    static const option kOptions[] = {{"config", required_argument, nullptr, 'c'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {nullptr, 0, nullptr, 0}};
    const char* config = nullptr;
    opterr = 0;
    optind = 0;  // a fresh scan, for callers that start more than once
    for (int c; (c = getopt_long(argc, argv, "+:", kOptions, nullptr)) != -1;) {
        const char* opt = argv[optind - 1];
        if (c == 'h') {
            print_usage(stdout, name);
            return 0;
        }
        if (c == 'v') {
            printf("%s %s\n", display_name, CORVANE_VERSION);
            return 0;
        }
        if (c == ':' || (c == 'c' && optarg[0] == '\0'))
            return usage_error(name, "option needs a file", opt);
        if (c == '?') return usage_error(name, "unknown option", opt);
        config = optarg;
    }
    if (optind < argc) return usage_error(name, "unexpected argument", argv[optind]);
    if (config != nullptr) configmsg_setfile(config);

    // A service outlives the reader of its stderr: a write to a closed pipe
    // must fail with EPIPE, not end the process. SIGUSR1 and SIGUSR2 have no
    // meaning here, and a stray one must not end the service either.
    // Children start with the defaults again (the service resets them before
    // exec).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);

    ControlThread control(block.set(), ctrl, arg, name);
    if (!control.running()) return EX_OSERR;
    return start(argc, argv, arg);
}
