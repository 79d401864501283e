// Cost of the dispatcher's timers with 1, 1,000 and 100,000 of them armed.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "gdisp.h"

namespace {

void nothing(void*) {}
void stop(void* cx) { GDispCx_Shutdown(static_cast<GDispCx*>(cx)); }

// Wall clock, CLOCK_REALTIME in ns, which the batch benchmark moves ahead
// so that all its timers are due at once.
std::atomic<long long> offset{0};
long long shifted_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + offset.load();
}

std::vector<unsigned long> random_intervals(size_t n) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<unsigned long> ms(1000000, 2000000);  // 17 to 33 minutes
    std::vector<unsigned long> v(n);
    for (auto& x : v)
        x = ms(rng);
    return v;
}

// A context with n timers pending far ahead, at random deadlines.
struct Armed {
    explicit Armed(size_t n) : cx(GDispCx_New(0, 10, 16384)) {
        for (unsigned long ms : random_intervals(n)) {
            timers.push_back(GDisp_New(cx));
            GDisp_Timer(timers.back(), ms, nothing, nullptr);
        }
    }
    ~Armed() {
        for (GDisp* t : timers)
            GDisp_Free(t);
        GDispCx_Free(cx);
    }
    GDispCx* cx;
    std::vector<GDisp*> timers;
};

// Arming a timer at a random place among the n-1 others, then cancelling it.
void BM_ArmCancel(benchmark::State& state) {
    Armed armed(state.range(0) - 1);
    GDisp* t = GDisp_New(armed.cx);
    const std::vector<unsigned long> ms = random_intervals(4096);
    size_t i = 0;
    for (auto _ : state) {
        GDisp_Timer(t, ms[i++ & 4095], nothing, nullptr);
        GDisp_Cancel(t);
    }
    GDisp_Free(t);
    state.SetItemsProcessed(state.iterations());
}

// Re-arming one of n pending timers to a new random deadline.
void BM_Rearm(benchmark::State& state) {
    Armed armed(state.range(0));
    const std::vector<unsigned long> ms = random_intervals(4096);
    std::mt19937 rng(7);
    size_t i = 0;
    for (auto _ : state) {
        GDisp* t = armed.timers[rng() % armed.timers.size()];
        GDisp_Timer(t, ms[i++ & 4095], nothing, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

// One expiry that wakes the loop, with n-1 other timers pending: the
// timerfd, the wait and the heap at that size.
struct Repeat {
    GDispCx* cx;
    GDisp* t;
    int64_t left;
};
void repeat(void* p) {
    auto* r = static_cast<Repeat*>(p);
    if (--r->left > 0)
        GDisp_Timer(r->t, 0, repeat, r);
    else
        GDispCx_Shutdown(r->cx);
}
void BM_Expiry(benchmark::State& state) {
    Armed armed(state.range(0) - 1);
    Repeat r{armed.cx, GDisp_New(armed.cx), 0};
    const int64_t per_round = 1000;
    for (auto _ : state) {
        r.left = per_round;
        GDisp_Timer(r.t, 0, repeat, &r);
        GDispCx_DispatchLoop(armed.cx);
    }
    GDisp_Free(r.t);
    state.SetItemsProcessed(state.iterations() * per_round);
}

// n timers armed at random deadlines, then the clock moves past them all
// and one pass of the loop fires them: arming plus firing, per timer.
void BM_ArmAndFireBatch(benchmark::State& state) {
    Armed armed(0);
    GDispCx_SetClock(armed.cx, shifted_clock);
    const std::vector<unsigned long> ms = random_intervals(state.range(0));
    for (unsigned long i = 0; i < ms.size(); ++i)
        armed.timers.push_back(GDisp_New(armed.cx));
    GDisp* last = GDisp_New(armed.cx);
    for (auto _ : state) {
        for (size_t i = 0; i < ms.size(); ++i)
            GDisp_Timer(armed.timers[i], ms[i], nothing, nullptr);
        GDisp_Timer(last, 2000001, stop, armed.cx);  // after all of them
        offset += 3000000LL * 1000000;               // 50 minutes on
        GDispCx_DispatchLoop(armed.cx);
    }
    GDisp_Free(last);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ArmCancel)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Rearm)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Expiry)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ArmAndFireBatch)->Arg(1)->Arg(1000)->Arg(100000);
