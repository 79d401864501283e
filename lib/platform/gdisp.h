// Event dispatcher: one loop per context that delivers timer expiries and
// an optional work function, one call at a time, in the loop's thread.
#ifndef CORVANE_GDISP_H
#define CORVANE_GDISP_H

typedef void (*GDispCallbackFn)(void*);

struct GDispCx;  // a dispatcher context and its loop
struct GDisp;    // a timer of one context, armed any number of times

// The three values are accepted for compatibility with the installation's
// callers and may be ignored. Returns null when the context's kernel
// objects cannot be made.
GDispCx* GDispCx_New(int, int, unsigned);
// Runs the loop until GDispCx_Shutdown; returns at once when a shutdown
// came before the loop started.
void GDispCx_DispatchLoop(GDispCx* cx);
// Thread-safe: makes the running (or next) loop return.
void GDispCx_Shutdown(GDispCx* cx);
// Thread-safe: installs (fn, arg) as the work function, or removes it with
// (null, null). The loop calls it after GDispCx_Interrupt.
void GDispCx_SetWorkFunction(GDispCx* cx, GDispCallbackFn fn, void* arg);
// Thread-safe: wakes the loop so that it calls the installed work function.
void GDispCx_Interrupt(GDispCx* cx);
// Releases the context; no loop may run on it, its timers must be freed.
void GDispCx_Free(GDispCx* cx);

GDisp* GDisp_New(GDispCx* cx);
// Arms one expiry `ms` milliseconds from now on the wall clock, replacing
// any pending one: the loop calls fn(arg) once, never before the deadline.
void GDisp_Timer(GDisp* t, unsigned long ms, GDispCallbackFn fn, void* arg);
// The pending expiry, if any, does not happen.
void GDisp_Cancel(GDisp* t);
// Cancels and releases the timer.
void GDisp_Free(GDisp* t);

#endif
