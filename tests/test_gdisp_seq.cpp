// The dispatcher built with its arming sequence ending at 1,000
// (GDISP_SEQ_END), so that a few thousand armings cross its renumbering
// several times.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gdisp.h"

namespace {

// The real clock, or standing still at `frozen` while that is nonzero, so
// that timers get equal deadlines.
std::atomic<long long> frozen{0};
long long test_clock() {
    if (long long f = frozen.load()) return f;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Rec {
    GDisp timer;
    int id;
    std::vector<int>* log;
};
void fired(void* p) {
    auto* r = static_cast<Rec*>(p);
    r->log->push_back(r->id);
}
void stop(void* cx) { GDispCx_Shutdown(static_cast<GDispCx*>(cx)); }

}  // namespace

TEST(DispatcherSequence, EqualDeadlinesKeepTheirArmingOrderAcrossRenumbering) {
    const int n = 600, rearms = 3000;
    GDispCx* cx = GDispCx_New(0, 10, 16384);
    ASSERT_NE(cx, nullptr);
    GDispCx_SetClock(cx, test_clock);
    frozen = test_clock();
    std::vector<int> log;
    std::vector<Rec> recs(n);
    std::vector<int> ms(n), order(n);  // deadline and latest arming of each
    std::mt19937 rng(11);
    for (int i = 0; i < n + rearms; ++i) {
        const int k = i < n ? i : int(rng() % n);
        if (i < n) {
            recs[k] = {{}, k, &log};
            ASSERT_EQ(GDisp_Init(cx, &recs[k].timer), 0);
        }
        ms[k] = int(rng() % 10);
        order[k] = i;
        GDisp_Timer(&recs[k].timer, ms[k], fired, &recs[k]);
    }
    std::vector<int> expected(n);
    for (int k = 0; k < n; ++k)
        expected[k] = k;
    std::sort(expected.begin(), expected.end(),
              [&](int x, int y) { return ms[x] != ms[y] ? ms[x] < ms[y] : order[x] < order[y]; });
    GDisp last{};
    ASSERT_EQ(GDisp_Init(cx, &last), 0);
    GDisp_Timer(&last, 20, stop, cx);
    frozen = 0;
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, expected);
    for (Rec& r : recs)
        GDisp_Release(&r.timer);
    GDisp_Release(&last);
    GDispCx_Free(cx);
}
