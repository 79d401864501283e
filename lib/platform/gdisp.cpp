// The timers of a context live in a binary min-heap ordered by deadline and
// arming sequence; each timer knows its slot, so arming and cancelling are
// O(log n). The loop sleeps in epoll_wait on one epoll descriptor that holds
// a timerfd set to the earliest deadline, an eventfd through which other
// threads wake the loop, and every watched descriptor: three descriptors of
// its own however many timers and watches a context has.
#include "gdisp.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

constexpr int64_t kNsPerS = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
constexpr unsigned kNotArmed = UINT_MAX;
constexpr int kEventsPerTurn = 64;

}  // namespace

// A timer in a caller's record is all the memory a timer has: 48 bytes.
static_assert(sizeof(GDisp) == 48, "a timer grew");

struct GDispFd {
    GDispCx* cx;
    int fd;
    unsigned events = 0;  // asked for; 0: not in the epoll set
    bool freed = false;   // freed during the turn that reported it
    GDispFd* next_freed = nullptr;
    GDispFdFn fn;
    void* arg;
};

struct GDispCx {
    int epollfd = -1;
    int timerfd = -1;
    int wakefd = -1;
    // The heap has room for every timer of the context, made in GDisp_Init,
    // so that arming never allocates.
    GDisp** heap = nullptr;
    unsigned heap_used = 0;
    unsigned heap_room = 0;
    unsigned timers = 0;
    uint64_t next_seq = 0;           // never wraps: a billion armings a second for 500 years
    long long (*clock)() = nullptr;  // a test's wall clock, null for the real one
    GDispCallbackFn clock_fn = nullptr;
    void* clock_arg = nullptr;
    bool in_turn = false;              // watches are being called
    GDispFd* freed_watches = nullptr;  // released at the end of the turn

    // Written by other threads.
    std::atomic<bool> stop{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> clock_set{false};
    std::mutex work_mutex;  // keeps the work function and its argument a pair
    GDispCallbackFn work = nullptr;
    void* work_arg = nullptr;
};

namespace {

// Wall clock: CLOCK_REALTIME in ns since the epoch, the clock schedules are
// written in; it may be set or jump, which the loop notices.
int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

int64_t wall_ns(const GDispCx* cx) { return cx->clock ? cx->clock() : realtime_ns(); }

int64_t add_saturated(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// ---- the heap ----

// Compare seq when both have the same deadline: equal deadlines fire in the
// order they were armed.
bool earlier(const GDisp* a, const GDisp* b) {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->seq < b->seq;
}

void put(GDispCx* cx, unsigned slot, GDisp* t) {
    cx->heap[slot] = t;
    t->slot = slot;
}

void sift_up(GDispCx* cx, unsigned slot) {
    GDisp* t = cx->heap[slot];
    while (slot > 0) {
        unsigned parent = (slot - 1) / 2;
        if (!earlier(t, cx->heap[parent])) break;
        put(cx, slot, cx->heap[parent]);
        slot = parent;
    }
    put(cx, slot, t);
}

void sift_down(GDispCx* cx, unsigned slot) {
    GDisp* t = cx->heap[slot];
    const size_t n = cx->heap_used;
    for (;;) {
        size_t child = 2 * size_t(slot) + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(cx->heap[child + 1], cx->heap[child])) ++child;
        if (!earlier(cx->heap[child], t)) break;
        put(cx, slot, cx->heap[child]);
        slot = unsigned(child);
    }
    put(cx, slot, t);
}

// A timer that moved to another slot may belong above or below it.
void restore(GDispCx* cx, GDisp* t) {
    sift_up(cx, t->slot);
    sift_down(cx, t->slot);
}

void heap_remove(GDispCx* cx, GDisp* t) {
    GDisp* last = cx->heap[--cx->heap_used];
    if (last != t) {
        put(cx, t->slot, last);
        restore(cx, last);
    }
    t->slot = kNotArmed;
}

// Room for one more timer; a slot number is 32 bits, kNotArmed excluded.
bool heap_reserve(GDispCx* cx) {
    if (cx->timers < cx->heap_room) return true;
    if (cx->timers >= kNotArmed - 1) return false;
    const size_t grown =
        std::min<size_t>(std::max<size_t>(16, 2 * size_t(cx->heap_room)), kNotArmed - 1);
    void* p = realloc(cx->heap, grown * sizeof(GDisp*));
    if (!p) return false;
    cx->heap = static_cast<GDisp**>(p);
    cx->heap_room = unsigned(grown);
    return true;
}

void arm_at(GDisp* t, int64_t deadline, GDispCallbackFn fn, void* arg) {
    GDispCx* cx = t->cx;
    t->deadline = deadline;
    t->seq = cx->next_seq++;
    t->fn = fn;
    t->arg = arg;
    if (t->slot == kNotArmed) put(cx, cx->heap_used++, t);
    restore(cx, t);
}

// ---- the kernel objects ----

// Reads a timerfd or eventfd empty. ECANCELED from the timerfd says that the
// clock was set since the last read.
void drain(GDispCx* cx, int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0) {
        if (errno == ECANCELED) cx->clock_set.store(true);
        if (errno != EINTR) break;
    }
}

void wake(GDispCx* cx) {
    const uint64_t one = 1;
    // EAGAIN means the counter is full, so the loop is awake already.
    while (write(cx->wakefd, &one, sizeof one) < 0 && errno == EINTR) {}
}

// Sets the timerfd to the earliest deadline. CANCEL_ON_SET makes a step of
// the clock wake the loop (the read gives ECANCELED). An absolute deadline
// is kept by the kernel across steps and suspend, and one already past
// fires at once.
void arm_kernel_timer(GDispCx* cx) {
    itimerspec spec{};  // zero disarms
    if (cx->heap_used > 0) {
        int64_t at = cx->heap[0]->deadline;
        if (cx->clock) at = add_saturated(realtime_ns(), at - cx->clock());
        at = std::max<int64_t>(at, 1);  // zero would disarm
        spec.it_value.tv_sec = at / kNsPerS;
        spec.it_value.tv_nsec = at % kNsPerS;
    }
    // ECANCELED tells of a step since the last read, yet the timer is armed
    // all the same, and the deadline it holds is still right.
    if (timerfd_settime(cx->timerfd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) <
            0 &&
        errno == ECANCELED)
        cx->clock_set.store(true);
}

int epoll_add(int epollfd, int fd, uint32_t events, void* ptr) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = ptr;
    return epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &ev);
}

uint32_t to_epoll(unsigned events) {
    uint32_t ev = 0;
    if (events & GDISP_READABLE) ev |= EPOLLIN | EPOLLRDHUP;
    if (events & GDISP_WRITABLE) ev |= EPOLLOUT;
    return ev;
}

unsigned from_epoll(uint32_t ev) {
    unsigned events = 0;
    if (ev & EPOLLIN) events |= GDISP_READABLE;
    if (ev & EPOLLOUT) events |= GDISP_WRITABLE;
    if (ev & (EPOLLHUP | EPOLLRDHUP)) events |= GDISP_HANGUP;
    if (ev & EPOLLERR) events |= GDISP_ERROR;
    return events;
}

// ---- one turn of the loop ----

void run_work(GDispCx* cx) {
    GDispCallbackFn fn;
    void* arg;
    {
        std::lock_guard<std::mutex> lock(cx->work_mutex);
        fn = cx->work;
        arg = cx->work_arg;
    }
    if (fn) fn(arg);
}

// Fires every timer whose deadline has passed. The limit never moves
// forward within one pass, so a timer re-armed for 0 ms from its own
// callback waits for the next turn of the loop instead of starving it; it
// moves back when a callback sees the clock set back, so that no timer
// armed after that fires early.
void run_due_timers(GDispCx* cx) {
    int64_t limit = wall_ns(cx);
    while (cx->heap_used > 0 && cx->heap[0]->deadline <= limit && !cx->stop.load()) {
        GDisp* t = cx->heap[0];
        heap_remove(cx, t);
        t->fn(t->arg);  // may re-arm or free t, or any other timer
        limit = std::min(limit, wall_ns(cx));
    }
}

void release_freed_watches(GDispCx* cx) {
    while (GDispFd* w = cx->freed_watches) {
        cx->freed_watches = w->next_freed;
        delete w;
    }
}

// Calls the watches that epoll reported. One freed by an earlier callback
// of the same turn is skipped, and released only once the turn is over.
void run_watches(GDispCx* cx, const epoll_event* evs, int n) {
    cx->in_turn = true;
    for (int i = 0; i < n && !cx->stop.load(); ++i) {
        void* p = evs[i].data.ptr;
        if (p == &cx->timerfd) {
            drain(cx, cx->timerfd);
        } else if (p == &cx->wakefd) {
            drain(cx, cx->wakefd);
        } else {
            GDispFd* w = static_cast<GDispFd*>(p);
            if (!w->freed) w->fn(w->arg, w->fd, from_epoll(evs[i].events));
        }
    }
    cx->in_turn = false;
    release_freed_watches(cx);
}

// Blocks until a deadline, a wake-up or a watched descriptor. An error
// other than EINTR means the epoll descriptor itself is broken, which no
// retry mends: going on would spin, and a loop that cannot wait cannot run
// anything on time, so the process ends loudly and its supervisor restarts it.
void wait_for_events(GDispCx* cx) {
    epoll_event evs[kEventsPerTurn];
    int n = epoll_wait(cx->epollfd, evs, kEventsPerTurn, -1);
    if (n < 0) {
        if (errno == EINTR) return;
        fprintf(stderr, "dispatcher: epoll_wait: %s\n", strerror(errno));
        abort();
    }
    run_watches(cx, evs, n);
}

void run_clock_change(GDispCx* cx) {
    if (cx->clock_set.exchange(false) && cx->clock_fn) cx->clock_fn(cx->clock_arg);
}

void close_all(GDispCx* cx) {
    if (cx->epollfd >= 0) close(cx->epollfd);
    if (cx->timerfd >= 0) close(cx->timerfd);
    if (cx->wakefd >= 0) close(cx->wakefd);
}

}  // namespace

// ---- the context ----

GDispCx* GDispCx_New(int, int, unsigned) {
    GDispCx* cx = new (std::nothrow) GDispCx;
    if (!cx) return nullptr;
    cx->epollfd = epoll_create1(EPOLL_CLOEXEC);
    cx->timerfd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    cx->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cx->epollfd < 0 || cx->timerfd < 0 || cx->wakefd < 0 ||
        epoll_add(cx->epollfd, cx->timerfd, EPOLLIN, &cx->timerfd) < 0 ||
        epoll_add(cx->epollfd, cx->wakefd, EPOLLIN, &cx->wakefd) < 0) {
        close_all(cx);
        delete cx;
        return nullptr;
    }
    return cx;
}

void GDispCx_DispatchLoop(GDispCx* cx) {
    if (!cx) return;
    // A shutdown from a callback also wrote to the eventfd, so the wait
    // after it returns at once and the next turn ends the loop.
    while (!cx->stop.exchange(false)) {
        if (cx->interrupted.exchange(false)) run_work(cx);
        run_clock_change(cx);
        run_due_timers(cx);
        arm_kernel_timer(cx);
        wait_for_events(cx);
    }
}

void GDispCx_Shutdown(GDispCx* cx) {
    if (!cx) return;
    cx->stop.store(true);
    wake(cx);
}

void GDispCx_SetWorkFunction(GDispCx* cx, GDispCallbackFn fn, void* arg) {
    if (!cx) return;
    std::lock_guard<std::mutex> lock(cx->work_mutex);
    cx->work = fn;
    cx->work_arg = arg;
}

void GDispCx_Interrupt(GDispCx* cx) {
    if (!cx) return;
    // The flag is set before the wake-up, and the loop clears it only after
    // waking, so no interrupt goes unanswered.
    cx->interrupted.store(true);
    wake(cx);
}

void GDispCx_SetClockChange(GDispCx* cx, GDispCallbackFn fn, void* arg) {
    if (!cx) return;
    cx->clock_fn = fn;
    cx->clock_arg = arg;
}

void GDispCx_ClockChanged(GDispCx* cx) {
    if (!cx) return;
    cx->clock_set.store(true);
    wake(cx);
}

long long GDispCx_Now(GDispCx* cx) { return cx ? wall_ns(cx) : realtime_ns(); }

void GDispCx_Free(GDispCx* cx) {
    if (!cx) return;
    close_all(cx);
    release_freed_watches(cx);
    free(cx->heap);
    delete cx;
}

void GDispCx_SetClock(GDispCx* cx, long long (*now_ns)()) {
    if (!cx) return;
    cx->clock = now_ns;
}

// ---- timers ----

int GDisp_Init(GDispCx* cx, GDisp* t) {
    if (!t) return -1;
    *t = GDisp{};
    if (!cx || !heap_reserve(cx)) return -1;
    t->cx = cx;
    t->slot = kNotArmed;
    ++cx->timers;
    return 0;
}

void GDisp_Release(GDisp* t) {
    if (!t || !t->cx) return;
    GDisp_Cancel(t);
    --t->cx->timers;
    *t = GDisp{};
}

GDisp* GDisp_New(GDispCx* cx) {
    GDisp* t = static_cast<GDisp*>(malloc(sizeof(GDisp)));
    if (GDisp_Init(cx, t) == 0) return t;
    free(t);
    return nullptr;
}

void GDisp_Timer(GDisp* t, unsigned long ms, GDispCallbackFn fn, void* arg) {
    if (!t || !t->cx) return;
    const int64_t interval =
        ms > uint64_t(INT64_MAX / kNsPerMs) ? INT64_MAX : int64_t(ms) * kNsPerMs;
    arm_at(t, add_saturated(wall_ns(t->cx), interval), fn, arg);
}

void GDisp_TimerAt(GDisp* t, long long at_ns, GDispCallbackFn fn, void* arg) {
    if (t && t->cx) arm_at(t, at_ns, fn, arg);
}

void GDisp_Cancel(GDisp* t) {
    if (t && t->cx && t->slot != kNotArmed) heap_remove(t->cx, t);
}

void GDisp_Free(GDisp* t) {
    GDisp_Release(t);
    free(t);
}

// ---- descriptors ----

GDispFd* GDispFd_New(GDispCx* cx, int fd, unsigned events, GDispFdFn fn, void* arg) {
    if (!cx || !fn) {
        errno = EINVAL;
        return nullptr;
    }
    GDispFd* w = new (std::nothrow) GDispFd{cx, fd, 0, false, nullptr, fn, arg};
    if (!w) {
        errno = ENOMEM;
        return nullptr;
    }
    // Registered here even when paused, so that a descriptor epoll cannot
    // watch (a regular file) fails now rather than at a later Modify.
    if (epoll_add(cx->epollfd, fd, to_epoll(events), w) < 0) {
        const int err = errno;
        delete w;
        errno = err;
        return nullptr;
    }
    w->events = events & (GDISP_READABLE | GDISP_WRITABLE);
    if (w->events == 0) epoll_ctl(cx->epollfd, EPOLL_CTL_DEL, fd, nullptr);
    return w;
}

// A paused watch leaves the epoll set: epoll reports a hang-up even to an
// entry that asks for nothing, which would wake the loop for ever.
void GDispFd_Modify(GDispFd* w, unsigned events) {
    if (!w) return;
    events &= GDISP_READABLE | GDISP_WRITABLE;
    const int epollfd = w->cx->epollfd;
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.ptr = w;
    if (events == 0)
        epoll_ctl(epollfd, EPOLL_CTL_DEL, w->fd, nullptr);
    else if (w->events == 0)
        epoll_ctl(epollfd, EPOLL_CTL_ADD, w->fd, &ev);
    else
        epoll_ctl(epollfd, EPOLL_CTL_MOD, w->fd, &ev);
    w->events = events;
}

void GDispFd_Free(GDispFd* w) {
    if (!w) return;
    GDispFd_Modify(w, 0);
    GDispCx* cx = w->cx;
    if (!cx->in_turn) {
        delete w;
        return;
    }
    w->freed = true;
    w->next_freed = cx->freed_watches;
    cx->freed_watches = w;
}
