// A job for the daemon's tests and launch benchmarks: records when it
// started and what it inherited, as one line appended to FILE:
//
//   TAG START_NS SIGIGN SIGBLK FDS
//
// START_NS is the wall clock (CLOCK_REALTIME) in nanoseconds since the
// epoch, read before anything else; SIGIGN and SIGBLK are the hexadecimal
// masks of /proc/self/status; FDS lists the open descriptors, e.g. "0,1,2".
//
// jobprobe FILE TAG
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/fds.h"

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "jobprobe: %s: %s\n", what, strerror(errno));
    exit(1);
}

// The value of one "Name:\tvalue" line of /proc/self/status.
std::string status_field(const std::string& status, const char* name) {
    const std::string key = std::string("\n") + name + ":";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "?";
    size_t begin = status.find_first_not_of(" \t", at + key.size());
    size_t end = status.find('\n', begin);
    return status.substr(begin, end - begin);
}

std::string read_status() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("/proc/self/status");
    std::string text = "\n";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The open descriptors, comma-separated. A job of the daemon always has
// its standard three, so none at all means /proc could not be read.
std::string fd_list() {
    std::string fds;
    for (int fd : open_fds())
        fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    if (fds.empty()) die("/proc/self/fd");
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    timespec start;
    clock_gettime(CLOCK_REALTIME, &start);
    if (argc != 3) {
        fprintf(stderr, "usage: jobprobe FILE TAG\n");
        return 64;
    }
    const std::string status = read_status();
    const std::string line = std::string(argv[2]) + " " +
                             std::to_string(start.tv_sec * 1000000000LL + start.tv_nsec) + " " +
                             status_field(status, "SigIgn") + " " + status_field(status, "SigBlk") +
                             " " + fd_list() + "\n";
    // One write on an O_APPEND descriptor: jobs sharing the file never
    // interleave their lines.
    const int out = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) die(argv[1]);
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die(argv[1]);
    close(out);
    return 0;
}
