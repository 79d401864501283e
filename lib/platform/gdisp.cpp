// The timers of a context live in a binary min-heap ordered by deadline and
// arming sequence; each timer knows its slot, so arming and cancelling are
// O(log n) and a context needs two descriptors however many timers it has:
// a timerfd set to the earliest deadline, and an eventfd through which other
// threads wake the loop.
#include "gdisp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

constexpr int64_t kNsPerS = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kNotArmed = SIZE_MAX;

}  // namespace

struct GDisp {
    GDispCx* cx;
    int64_t deadline = 0;  // wall clock, ns since the epoch
    uint64_t seq = 0;      // arming order, breaks ties between equal deadlines
    size_t slot = kNotArmed;
    GDispCallbackFn fn = nullptr;
    void* arg = nullptr;
};

struct GDispCx {
    int timerfd = -1;
    int wakefd = -1;
    std::vector<GDisp*> heap;
    uint64_t next_seq = 0;
    long long (*clock)() = nullptr;  // a test's wall clock, null for the real one

    // Written by other threads.
    std::atomic<bool> stop{false};
    std::atomic<bool> interrupted{false};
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

bool earlier(const GDisp* a, const GDisp* b) {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->seq < b->seq;
}

void put(GDispCx* cx, size_t slot, GDisp* t) {
    cx->heap[slot] = t;
    t->slot = slot;
}

void sift_up(GDispCx* cx, size_t slot) {
    GDisp* t = cx->heap[slot];
    while (slot > 0) {
        size_t parent = (slot - 1) / 2;
        if (!earlier(t, cx->heap[parent])) break;
        put(cx, slot, cx->heap[parent]);
        slot = parent;
    }
    put(cx, slot, t);
}

void sift_down(GDispCx* cx, size_t slot) {
    GDisp* t = cx->heap[slot];
    const size_t n = cx->heap.size();
    for (;;) {
        size_t child = 2 * slot + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(cx->heap[child + 1], cx->heap[child])) ++child;
        if (!earlier(cx->heap[child], t)) break;
        put(cx, slot, cx->heap[child]);
        slot = child;
    }
    put(cx, slot, t);
}

// A timer that moved to another slot may belong above or below it.
void restore(GDispCx* cx, GDisp* t) {
    sift_up(cx, t->slot);
    sift_down(cx, t->slot);
}

void heap_remove(GDispCx* cx, GDisp* t) {
    GDisp* last = cx->heap.back();
    cx->heap.pop_back();
    if (last != t) {
        put(cx, t->slot, last);
        restore(cx, last);
    }
    t->slot = kNotArmed;
}

void drain(int fd) {
    uint64_t count;
    // EAGAIN: nothing left; ECANCELED: the clock was set. Either way the
    // loop looks at the clock afresh, which is all a wake-up asks.
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {}
}

void wake(GDispCx* cx) {
    const uint64_t one = 1;
    // EAGAIN means the counter is full, so the loop is awake already.
    while (write(cx->wakefd, &one, sizeof one) < 0 && errno == EINTR) {}
}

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
    while (!cx->heap.empty() && cx->heap[0]->deadline <= limit && !cx->stop.load()) {
        GDisp* t = cx->heap[0];
        heap_remove(cx, t);
        t->fn(t->arg);  // may re-arm or free t, or any other timer
        limit = std::min(limit, wall_ns(cx));
    }
}

// Sets the timerfd to the earliest deadline. CANCEL_ON_SET makes a step of
// the clock wake the loop (the read gives ECANCELED). An absolute deadline
// is kept by the kernel across steps and suspend, and one already past
// fires at once.
void arm_kernel_timer(GDispCx* cx) {
    itimerspec spec{};  // zero disarms
    if (!cx->heap.empty()) {
        int64_t at = cx->heap[0]->deadline;
        if (cx->clock) at = add_saturated(realtime_ns(), at - cx->clock());
        at = std::max<int64_t>(at, 1);  // zero would disarm
        spec.it_value.tv_sec = at / kNsPerS;
        spec.it_value.tv_nsec = at % kNsPerS;
    }
    // ECANCELED tells of a step since the last read, yet the timer is armed
    // all the same, and the deadline it holds is still right.
    timerfd_settime(cx->timerfd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

void wait_for_events(GDispCx* cx) {
    pollfd fds[2] = {{cx->timerfd, POLLIN, 0}, {cx->wakefd, POLLIN, 0}};
    // On EINTR the caller simply takes another turn.
    if (poll(fds, 2, -1) <= 0) return;
    if (fds[0].revents) drain(cx->timerfd);
    if (fds[1].revents) drain(cx->wakefd);
}

}  // namespace

GDispCx* GDispCx_New(int, int, unsigned) {
    int timerfd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timerfd < 0 || wakefd < 0) {
        if (timerfd >= 0) close(timerfd);
        if (wakefd >= 0) close(wakefd);
        return nullptr;
    }
    GDispCx* cx = new GDispCx;
    cx->timerfd = timerfd;
    cx->wakefd = wakefd;
    return cx;
}

void GDispCx_DispatchLoop(GDispCx* cx) {
    if (!cx) return;
    // A shutdown from a callback also wrote to the eventfd, so the wait
    // after it returns at once and the next turn ends the loop.
    while (!cx->stop.exchange(false)) {
        if (cx->interrupted.exchange(false)) run_work(cx);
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

void GDispCx_Free(GDispCx* cx) {
    if (!cx) return;
    close(cx->timerfd);
    close(cx->wakefd);
    delete cx;
}

void GDispCx_SetClock(GDispCx* cx, long long (*now_ns)()) {
    if (!cx) return;
    cx->clock = now_ns;
}

GDisp* GDisp_New(GDispCx* cx) {
    if (!cx) return nullptr;
    GDisp* t = new GDisp;
    t->cx = cx;
    return t;
}

void GDisp_Timer(GDisp* t, unsigned long ms, GDispCallbackFn fn, void* arg) {
    if (!t) return;
    GDispCx* cx = t->cx;
    const int64_t interval =
        ms > uint64_t(INT64_MAX / kNsPerMs) ? INT64_MAX : int64_t(ms) * kNsPerMs;
    t->deadline = add_saturated(wall_ns(cx), interval);
    t->seq = cx->next_seq++;
    t->fn = fn;
    t->arg = arg;
    if (t->slot == kNotArmed) {
        cx->heap.push_back(t);
        t->slot = cx->heap.size() - 1;
    }
    restore(cx, t);
}

void GDisp_Cancel(GDisp* t) {
    if (t && t->slot != kNotArmed) heap_remove(t->cx, t);
}

void GDisp_Free(GDisp* t) {
    GDisp_Cancel(t);
    delete t;
}
