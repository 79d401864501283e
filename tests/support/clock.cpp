/*
 * Reads the wall and monotonic clocks in nanoseconds and builds the sleeps and polls on them;
 * polling limits run on the monotonic clock, so a step of the wall clock neither shortens nor
 * stretches them.
 */
#include "support/clock.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

namespace {

Ns read_clock(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

}  // namespace

Ns wall_ns() { return read_clock(CLOCK_REALTIME); }
Ns mono_ns() { return read_clock(CLOCK_MONOTONIC); }

void nap(Ns ns) {
    if (ns <= 0) return;
    timespec ts = {time_t(ns / kSecond), long(ns % kSecond)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void sleep_until(Ns t) {
    for (Ns left; (left = t - wall_ns()) > 0;)
        nap(std::min(left, 100 * kMs));
}

void pause_briefly() { nap(10 * kMs); }

bool wait_until(const std::function<bool()>& done, Ns limit, Ns step) {
    const Ns end = mono_ns() + limit;
    for (;;) {
        // done() is looked at first, so even a limit already spent gets one look.
        if (done()) return true;
        if (mono_ns() > end) return false;
        nap(step);
    }
}

void clear_of_boundary(Ns margin) {
    const Ns now = wall_ns(), next = next_minute(now);
    if (next - now < margin) sleep_until(next + 100 * kMs);
}
