#include "notify.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The datagram protocol itself rather than libsystemd's sd_notify, whose
// send blocks while the manager's queue is full (as during a daemon-reload):
// here a full queue loses the notice and the loop goes on.

// A longer status is cut; the manager shows one line anyway.
constexpr size_t kStatusMax = 512;

static int send_notice(const char* text) {
    const char* where = getenv("NOTIFY_SOCKET");
    if (!where || !*where) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(where);
    // A path, or '@' for the abstract namespace; no other address family.
    if ((where[0] != '/' && where[0] != '@') || len >= sizeof addr.sun_path) return -EAFNOSUPPORT;
    memcpy(addr.sun_path, where, len);
    if (where[0] == '@') addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // The kernel adds the credentials by which the manager knows the main
    // process.
    ssize_t sent = sendto(fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&addr),
                          socklen_t(offsetof(sockaddr_un, sun_path) + len));
    int err = errno;
    close(fd);
    return sent < 0 ? -err : 1;
}

// A newline in a status (a job name may hold one) would start another
// assignment, such as MAINPID=, which the manager takes from the main
// process: every control character becomes a space.
static void clean(char* status) {
    for (unsigned char* c = (unsigned char*)status; *c; c++)
        if (*c < 0x20 || *c == 0x7f) *c = ' ';
}

// head: assignments before the status, or "".
static int send_with_status(const char* head, const char* status) {
    char line[kStatusMax + 1];
    snprintf(line, sizeof line, "%s", status);
    clean(line);
    char text[kStatusMax + 64];
    snprintf(text, sizeof text, "%s%sSTATUS=%s", head, *head ? "\n" : "", line);
    return send_notice(text);
}

int notify_ready(const char* status) {
    return status ? send_with_status("READY=1", status) : send_notice("READY=1");
}

int notify_reloading() {
    // Newer managers pair the reload with the request it answers by this
    // CLOCK_MONOTONIC timestamp.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[64];
    snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
             (unsigned long long)now.tv_sec * 1000000u + now.tv_nsec / 1000);
    return send_notice(text);
}

int notify_stopping() { return send_notice("STOPPING=1"); }

int notify_status(const char* fmt, ...) {
    char line[kStatusMax + 1];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return send_with_status("", line);
}
