// Event dispatcher: one loop per context that delivers timer expiries and
// an optional work function, one call at a time, in the loop's thread.
//
// Timers follow the wall clock: an interval becomes a deadline on
// CLOCK_REALTIME, so a timer set for 03:00 fires when the clock shows 03:00,
// even after the clock was set or the machine slept. Every call accepts a
// null handle and then does nothing (GDisp_New returns null).
#ifndef CORVANE_GDISP_H
#define CORVANE_GDISP_H

typedef void (*GDispCallbackFn)(void*);

struct GDispCx;  // a dispatcher context and its loop
struct GDisp;    // a timer of one context, armed any number of times

// The three values are accepted for compatibility with the installation's
// callers and are ignored. Returns null when the context's kernel objects
// cannot be made.
GDispCx* GDispCx_New(int, int, unsigned);
// Runs the loop until GDispCx_Shutdown. A shutdown is used up by the return
// it causes: one that came before the loop started makes this return at
// once, and a later call runs the loop again with the timers still armed.
void GDispCx_DispatchLoop(GDispCx* cx);
// Thread-safe: makes the running (or next) loop return.
void GDispCx_Shutdown(GDispCx* cx);
// Thread-safe, also from within the work function: installs (fn, arg) as
// the work function, or removes it with (null, null). It is called only
// after GDispCx_Interrupt.
void GDispCx_SetWorkFunction(GDispCx* cx, GDispCallbackFn fn, void* arg);
// Thread-safe: wakes the loop so that it calls the installed work function
// once. Interrupts that come before that call are answered by it; one that
// comes while no loop runs is answered when the next loop starts.
void GDispCx_Interrupt(GDispCx* cx);
// Releases the context; no loop may run on it, its timers must be freed.
void GDispCx_Free(GDispCx* cx);

GDisp* GDisp_New(GDispCx* cx);
// Arms one expiry `ms` milliseconds from now on the wall clock, replacing
// any pending one: the loop calls fn(arg) once, never before the deadline.
// Equal deadlines fire in the order they were armed. Call it from the
// loop's thread (a callback or the work function) or while no loop runs.
void GDisp_Timer(GDisp* t, unsigned long ms, GDispCallbackFn fn, void* arg);
// The pending expiry, if any, does not happen. Same thread rule as above.
void GDisp_Cancel(GDisp* t);
// Cancels and releases the timer; allowed from within its own callback.
void GDisp_Free(GDisp* t);

// For tests, which must not step the machine's clock: the context reads
// its wall clock through now_ns (nanoseconds since the epoch) in place of
// CLOCK_REALTIME; null restores it. Set it while no loop runs. The loop
// sleeps for what remains on this clock, so it must advance with real time
// (a shifted or briefly frozen real clock); after moving it, wake the loop
// with GDispCx_Interrupt, as a step of the real clock wakes it.
void GDispCx_SetClock(GDispCx* cx, long long (*now_ns)());

#endif
