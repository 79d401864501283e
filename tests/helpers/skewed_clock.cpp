// Linked into a test build of the daemon (corvane_skewed) with
// -Wl,--wrap=GDispCx_New: every dispatcher context reads a wall
// clock CORVANE_TEST_CLOCK_SHIFT_MS milliseconds off the machine's, so a
// test can run one daemon of a cluster with a skewed clock without setting
// the machine's.
#include <stdlib.h>
#include <time.h>

#include "gdisp.h"

namespace {

long long shift_ns = 0;

long long shifted_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + shift_ns;
}

}  // namespace

extern "C" GDispCx* __real_GDispCx_New(int, int, unsigned);
extern "C" GDispCx* __wrap_GDispCx_New(int a, int b, unsigned c) {
    GDispCx* cx = __real_GDispCx_New(a, b, c);
    const char* ms = getenv("CORVANE_TEST_CLOCK_SHIFT_MS");
    if (cx && ms) {
        shift_ns = atoll(ms) * 1000000LL;
        GDispCx_SetClock(cx, shifted_now);
    }
    return cx;
}
