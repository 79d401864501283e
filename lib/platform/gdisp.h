// Event dispatcher: one loop per context that delivers timer expiries and
// an optional work function, one call at a time, in the loop's thread.
//
// Timers follow the wall clock: an interval becomes a deadline on
// CLOCK_REALTIME, so a timer set for 03:00 fires when the clock shows 03:00,
// even after the clock was set or the machine slept. Every call accepts a
// null handle and then does nothing (GDisp_New returns null).
#ifndef CORVANE_GDISP_H
#define CORVANE_GDISP_H

// C linkage, as for the rest of the installation's platform calls: a test
// may stand in for one at link time by its plain name.
#ifdef __cplusplus
extern "C" {
#endif

typedef void (*GDispCallbackFn)(void*);

struct GDispCx;  // a dispatcher context and its loop

// A timer of one context, armed any number of times. A caller may keep it
// inside a record of its own (GDisp_Init, GDisp_Release), so that a timer
// per record costs no allocation of its own, or have one made (GDisp_New,
// GDisp_Free). The fields are the dispatcher's: read and write none of
// them. A zero-filled timer is a released one, on which every call does
// nothing.
struct GDisp {
    struct GDispCx* cx;  // null once released
    long long deadline;  // wall clock, ns since the epoch
    GDispCallbackFn fn;
    void* arg;
    unsigned slot;           // in the context's heap while armed
    unsigned long long seq;  // arming order, which breaks ties between equal deadlines
};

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
// Releases the context; no loop may run on it, its timers must be released.
void GDispCx_Free(GDispCx* cx);

// Makes *t, memory of the caller's, an unarmed timer of cx and reserves its
// room in the context's heap, so that arming it never allocates. Returns 0,
// or -1 when cx is null or memory ran out (*t is then a released timer).
// *t must not be a timer that is not released yet, and must not move until
// it is released: the context points at it. Same thread rule as GDisp_Timer.
int GDisp_Init(GDispCx* cx, GDisp* t);
// Cancels the timer and gives its room back; *t is then a released timer,
// which may be initialised again. Allowed from within its own callback;
// same thread rule as GDisp_Timer.
void GDisp_Release(GDisp* t);
// A timer on the heap, as GDisp_Init; null when cx is null or memory ran out.
GDisp* GDisp_New(GDispCx* cx);
// Arms one expiry `ms` milliseconds from now on the wall clock, replacing
// any pending one: the loop calls fn(arg) once, never before the deadline.
// Equal deadlines fire in the order they were armed. Call it from the
// loop's thread (a callback or the work function) or while no loop runs.
void GDisp_Timer(GDisp* t, unsigned long ms, GDispCallbackFn fn, void* arg);
// The pending expiry, if any, does not happen. Same thread rule as above.
void GDisp_Cancel(GDisp* t);
// Releases and frees a timer from GDisp_New; allowed from within its own
// callback.
void GDisp_Free(GDisp* t);

// ---- descriptors ---------------------------------------------------------

struct GDispFd;  // a descriptor that one context's loop watches

// Events of a watched descriptor. HANGUP and ERROR are reported whether
// asked for or not; a watch is level-triggered, as poll(2) is.
enum {
    GDISP_READABLE = 1,
    GDISP_WRITABLE = 2,
    GDISP_HANGUP = 4,
    GDISP_ERROR = 8,
};
typedef void (*GDispFdFn)(void* arg, int fd, unsigned events);

// Watches fd (which the caller keeps open, and closes only after freeing
// the watch) for `events` (READABLE, WRITABLE, or 0 for none yet): the loop
// calls fn(arg, fd, got) for each turn in which any of them, or a hang-up
// or error, holds. Null when the watch cannot be made (errno says why).
// Same thread rule as GDisp_Timer; an idle watch costs no wake-up.
GDispFd* GDispFd_New(GDispCx* cx, int fd, unsigned events, GDispFdFn fn, void* arg);
// Watches for other events from the next turn on; 0 pauses the watch.
void GDispFd_Modify(GDispFd* w, unsigned events);
// Stops watching and releases the watch, also from within its own callback
// (no call for it follows); the descriptor stays open.
void GDispFd_Free(GDispFd* w);

// Called in the loop after the wall clock was set (a step forward or back,
// or a resume from suspend that the kernel reports as one): the deadlines
// stay as they were, and fn may move them. One function per context; null
// removes it.
void GDispCx_SetClockChange(GDispCx* cx, GDispCallbackFn fn, void* arg);
// The context's wall clock in ns since the epoch (the test clock when set).
long long GDispCx_Now(GDispCx* cx);
// Thread-safe: has the loop act as after a step of the clock, for tests
// that move their own clock (below).
void GDispCx_ClockChanged(GDispCx* cx);
// Arms one expiry at the wall-clock instant at_ns (ns since the epoch),
// replacing any pending one; otherwise as GDisp_Timer.
void GDisp_TimerAt(GDisp* t, long long at_ns, GDispCallbackFn fn, void* arg);

// For tests, which must not step the machine's clock: the context reads
// its wall clock through now_ns (nanoseconds since the epoch) in place of
// CLOCK_REALTIME; null restores it. Set it while no loop runs. The loop
// sleeps for what remains on this clock, so it must advance with real time
// (a shifted or briefly frozen real clock); after moving it, wake the loop
// with GDispCx_Interrupt, as a step of the real clock wakes it.
void GDispCx_SetClock(GDispCx* cx, long long (*now_ns)());

#ifdef __cplusplus
}
#endif

#endif
