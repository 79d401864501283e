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

struct GDisp {
    bool pending = false;
    long long at = 0;  // deadline, ns since the epoch
    GDispCallbackFn fn = nullptr;
    void* arg = nullptr;
};

namespace fake_gdisp {

struct Call {
    enum Kind { Timer, Cancel } kind;
    GDisp* timer;
    long long at;  // Timer only
};

// Every arming and GDisp_Cancel, in order.
extern std::vector<Call> calls;
extern int timers_made, timers_freed, contexts_made, contexts_freed;
// Make the next GDispCx_New / GDisp_New calls return null.
extern bool fail_context, fail_timer;
extern GDispCx* last_context;
// What GDispCx_Now answers, ns since the epoch.
extern long long now_ns;

void reset();

}  // namespace fake_gdisp

#endif
