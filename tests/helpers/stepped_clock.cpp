// Linked into a test build of the daemon (corvane_stepped) with
// -Wl,--wrap=GDispCx_New: the dispatcher's wall clock is the machine's
// shifted by the seconds that the file CORVANE_TEST_CLOCK_FILE holds, and
// each change of the file is a step of that clock, told to the dispatcher
// as the kernel tells a real one. The machine's clock is never set.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "gdisp.h"

namespace {

std::atomic<long long> shift_ns{0};

long long stepped_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + shift_ns;
}

// Seconds, a fraction allowed ("-0.25"), so that a test can put the
// clock just short of an instant.
long long read_shift(const std::string& path) {
    double s = 0;
    std::ifstream(path) >> s;
    return llround(s * 1e9);
}

// A test binary's helper: it looks at the file every 20 ms.
void watch(GDispCx* cx, std::string path) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    struct timespec seen = {};
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
            seen = st.st_mtim;
            const long long s = read_shift(path);
            if (s != shift_ns) {
                shift_ns = s;
                GDispCx_ClockChanged(cx);
            }
        }
        usleep(20000);
    }
}

}  // namespace

extern "C" GDispCx* __real_GDispCx_New(int, int, unsigned);
extern "C" GDispCx* __wrap_GDispCx_New(int a, int b, unsigned c) {
    GDispCx* cx = __real_GDispCx_New(a, b, c);
    const char* file = getenv("CORVANE_TEST_CLOCK_FILE");
    if (cx && file) {
        shift_ns = read_shift(file);
        GDispCx_SetClock(cx, stepped_now);
        std::thread(watch, cx, std::string(file)).detach();
    }
    return cx;
}
