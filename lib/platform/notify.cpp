#include "notify.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <systemd/sd-daemon.h>

// A longer status is cut; the manager shows one line anyway.
constexpr size_t kStatusMax = 512;

// A newline in a status (a job name may hold one) would start another
// assignment, such as MAINPID=, which the manager takes from the main
// process: every control character becomes a space.
static void clean(char* status) {
    for (unsigned char* c = (unsigned char*)status; *c; c++)
        if (*c < 0x20 || *c == 0x7f) *c = ' ';
}

static int send_with_status(const char* head, const char* status) {
    if (!status) return sd_notify(0, head);
    char line[kStatusMax + 1];
    snprintf(line, sizeof line, "%s", status);
    clean(line);
    return sd_notifyf(0, "%s\nSTATUS=%s", head, line);
}

int notify_ready(const char* status) { return send_with_status("READY=1", status); }

int notify_reloading() {
    // Newer managers pair the reload with the request it answers by this
    // CLOCK_MONOTONIC timestamp.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long usec = (unsigned long long)now.tv_sec * 1000000u + now.tv_nsec / 1000;
    return sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

int notify_stopping() { return sd_notify(0, "STOPPING=1"); }

int notify_status(const char* fmt, ...) {
    char line[kStatusMax + 1];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    clean(line);
    return sd_notifyf(0, "STATUS=%s", line);
}
