// A recording stand-in for the event dispatcher, linked in its place. No
// loop runs: a test moves the fake wall clock and fires a pending timer
// itself.
#ifndef CORVANE_FAKE_GDISP_H
#define CORVANE_FAKE_GDISP_H

#include <vector>

#include "gdisp.h"

struct GDispCx {
    int a = 0, b = 0;
    unsigned c = 0;
    GDispCallbackFn work = nullptr;
    void* work_arg = nullptr;
    int interrupts = 0;
    GDispCallbackFn clock_fn = nullptr;
    void* clock_arg = nullptr;
};

// The fake keeps its own state in the dispatcher's timer: cx, deadline, fn
// and arg as the real one does, and slot 1 for a pending expiry.
namespace fake_gdisp {

inline bool pending(const GDisp* t) { return t->slot == 1; }

struct Call {
    enum Kind { Timer, Cancel } kind;
    GDisp* timer;
    long long at;  // Timer only
};

// Every arming and GDisp_Cancel, in order.
extern std::vector<Call> calls;
extern int timers_made, timers_freed, contexts_made, contexts_freed;
// Make the next GDispCx_New calls return null / GDisp_Init calls fail.
extern bool fail_context, fail_timer;
extern GDispCx* last_context;
// What GDispCx_Now answers, ns since the epoch.
extern long long now_ns;

void reset();

}  // namespace fake_gdisp

#endif
