/*
 * Arming and cancelling a timer append to one shared log and update the caller's GDisp, while made
 * and freed counters let a test check that contexts and timers balance. This state is global, so
 * it carries over between tests until reset clears it.
 */
#include "helpers/fake_gdisp.h"

namespace fake_gdisp {

std::vector<Call> calls;
int timers_made, timers_freed, contexts_made, contexts_freed;
bool fail_context, fail_timer;
GDispCx* last_context;
long long now_ns;

void reset() {
    calls.clear();
    timers_made = timers_freed = contexts_made = contexts_freed = 0;
    fail_context = fail_timer = false;
    // Only forgets the context; whoever holds it must still free it.
    last_context = nullptr;
    now_ns = 0;
}

}  // namespace fake_gdisp

using namespace fake_gdisp;

GDispCx* GDispCx_New(int a, int b, unsigned c) {
    if (fail_context) return nullptr;
    ++contexts_made;
    last_context = new GDispCx;
    last_context->a = a;
    last_context->b = b;
    last_context->c = c;
    return last_context;
}

void GDispCx_DispatchLoop(GDispCx*) {}
void GDispCx_Shutdown(GDispCx*) {}

void GDispCx_SetWorkFunction(GDispCx* cx, GDispCallbackFn fn, void* arg) {
    cx->work = fn;
    cx->work_arg = arg;
}

void GDispCx_Interrupt(GDispCx* cx) { ++cx->interrupts; }

void GDispCx_SetClockChange(GDispCx* cx, GDispCallbackFn fn, void* arg) {
    cx->clock_fn = fn;
    cx->clock_arg = arg;
}

long long GDispCx_Now(GDispCx*) { return now_ns; }

// No loop runs, so the notice comes at once.
void GDispCx_ClockChanged(GDispCx* cx) {
    if (cx->clock_fn) cx->clock_fn(cx->clock_arg);
}

void GDispCx_Free(GDispCx* cx) {
    if (!cx) return;
    ++contexts_freed;
    // Freeing an older context leaves the pointer to the newest one intact.
    if (cx == last_context) last_context = nullptr;
    delete cx;
}

int GDisp_Init(GDispCx* cx, GDisp* t) {
    *t = GDisp{};
    // The timer is already zeroed here, so releasing it after a failure counts nothing.
    if (fail_timer) return -1;
    ++timers_made;
    t->cx = cx;
    return 0;
}

void GDisp_TimerAt(GDisp* t, long long at_ns, GDispCallbackFn fn, void* arg) {
    calls.push_back({Call::Timer, t, at_ns});
    t->slot = 1;
    t->deadline = at_ns;
    t->fn = fn;
    t->arg = arg;
}

void GDisp_Cancel(GDisp* t) {
    // Logged even when nothing is pending.
    calls.push_back({Call::Cancel, t, 0});
    t->slot = 0;
}

void GDisp_Release(GDisp* t) {
    // A null cx means never set up or already released, so a second release is not counted.
    if (!t->cx) return;
    ++timers_freed;
    *t = GDisp{};
}
