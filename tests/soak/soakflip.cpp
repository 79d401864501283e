// The soak's refresh storm: every INTERVAL_MS milliseconds makes CONFIG the
// file A, then B, then A again, and sends PID a SIGHUP, until it gets
// SIGTERM or PID has ended. Each switch renames a fresh hard link over
// CONFIG, so a reader always opens one whole file. PID is signalled through
// a pidfd, so that once it has ended no other process that gets its number
// is signalled. Prints the number of switches on exit.
//
// soakflip CONFIG A B PID INTERVAL_MS
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

volatile sig_atomic_t stop = 0;

void on_term(int) { stop = 1; }

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "soakflip: %s: %s\n", what, strerror(errno));
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: soakflip CONFIG A B PID INTERVAL_MS\n");
        return 64;
    }
    const std::string config = argv[1];
    const std::string tmp = config + ".flip";
    const char* files[2] = {argv[2], argv[3]};
    const pid_t pid = static_cast<pid_t>(atol(argv[4]));
    const long interval_ms = atol(argv[5]);
    if (pid <= 0 || interval_ms < 0) {
        fprintf(stderr, "soakflip: bad PID or INTERVAL_MS\n");
        return 64;
    }
    const int target = pidfd_open(pid, 0);
    if (target < 0) die("pidfd_open");
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_term;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);

    const timespec pause = {interval_ms / 1000, interval_ms % 1000 * 1000000};
    unsigned long switches = 0;
    for (int next = 1; !stop; next ^= 1) {
        unlink(tmp.c_str());
        if (link(files[next], tmp.c_str()) != 0) die("link");
        if (rename(tmp.c_str(), config.c_str()) != 0) die("rename");
        if (pidfd_send_signal(target, SIGHUP, nullptr, 0) != 0) {
            if (errno == ESRCH) break;
            die("pidfd_send_signal");
        }
        ++switches;
        nanosleep(&pause, nullptr);  // SIGTERM cuts it short
    }
    printf("%lu\n", switches);
    return 0;
}
