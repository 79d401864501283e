// The event dispatcher: timer order, deadlines on the wall clock, changes
// to timers from callbacks, the work function and shutdown across threads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gdisp.h"
#include "support/clock.h"
#include "support/fds.h"
#include "support/files.h"
#include "support/process.h"

namespace {

constexpr long long ms_ns = 1000000;
constexpr long long hour_ns = 3600LL * 1000 * ms_ns;

// Wall clock as the dispatcher reads it: CLOCK_REALTIME in ns.
long long realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The test clock: the real clock moved by `offset`, or standing still at
// `frozen` while that is nonzero, so that timers get equal deadlines.
std::atomic<long long> offset{0};
std::atomic<long long> frozen{0};
long long test_clock() {
    long long f = frozen.load();
    return f ? f : realtime_ns() + offset.load();
}

using Action = std::function<void()>;
void invoke(void* action) { (*static_cast<Action*>(action))(); }

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        offset = 0;
        frozen = 0;
        cx = GDispCx_New(0, 10, 16384);
        ASSERT_NE(cx, nullptr);
    }
    void TearDown() override {
        for (GDisp* t : timers)
            GDisp_Free(t);
        GDispCx_Free(cx);
    }
    GDisp* timer() {
        timers.push_back(GDisp_New(cx));
        return timers.back();
    }
    // For a timer that a callback frees: the fixture no longer owns it.
    void disown(GDisp* t) { *std::find(timers.begin(), timers.end(), t) = nullptr; }
    void use_test_clock() { GDispCx_SetClock(cx, test_clock); }

    GDispCx* cx = nullptr;
    std::vector<GDisp*> timers;
    std::vector<int> log;
};

TEST_F(Dispatcher, FiresByDeadlineAndEqualDeadlinesInArmingOrder) {
    use_test_clock();
    frozen = realtime_ns();
    GDisp *a = timer(), *b = timer(), *c = timer(), *d = timer(), *e = timer();
    Action fa = [&] {
        log.push_back('a');
        GDispCx_Shutdown(cx);
    };
    Action fb = [&] { log.push_back('b'); };
    Action fc = [&] { log.push_back('c'); };
    Action fd = [&] { log.push_back('d'); };
    Action fe = [&] { log.push_back('e'); };
    GDisp_Timer(a, 20, invoke, &fa);
    GDisp_Timer(b, 10, invoke, &fb);
    GDisp_Timer(c, 10, invoke, &fc);
    GDisp_Timer(d, 0, invoke, &fd);
    GDisp_Timer(e, 10, invoke, &fe);
    GDisp_Timer(b, 10, invoke, &fb);  // re-arming makes b the latest of the three
    frozen = 0;
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, (std::vector<int>{'d', 'c', 'e', 'b', 'a'}));
}

struct Shot {
    std::vector<int>* log;
    int id;
};
void record(void* p) {
    auto* s = static_cast<Shot*>(p);
    s->log->push_back(s->id);
}

TEST_F(Dispatcher, HundredThousandTimersFireOnceInOrder) {
    const int n = 100000;
    use_test_clock();
    frozen = realtime_ns();
    std::vector<Shot> shots(n);
    std::vector<unsigned long> ms(n);
    for (int i = 0; i < n; ++i) {
        shots[i] = {&log, i};
        ms[i] = (i * 7919UL) % 50;  // many equal deadlines, armed out of order
        GDisp_Timer(timer(), ms[i], record, &shots[i]);
    }
    std::vector<int> expected;
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 0)
            GDisp_Cancel(timers[i]);
        else
            expected.push_back(i);
    }
    std::stable_sort(expected.begin(), expected.end(), [&](int x, int y) { return ms[x] < ms[y]; });
    Action stop = [&] { GDispCx_Shutdown(cx); };
    GDisp_Timer(timer(), 50, invoke, &stop);
    frozen = 0;
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, expected);
}

// A timer that re-arms itself from its callback a few times and checks,
// on the real clock, that no expiry comes before its deadline.
struct Chain {
    GDispCx* cx;
    GDisp* t;
    unsigned long ms;
    int left;
    int* running;
    long long earliest = 0;
    std::vector<long long> early_by;
    int fired = 0;
};
void chain_arm(Chain* c);
void chain_fire(void* p) {
    auto* c = static_cast<Chain*>(p);
    long long now = realtime_ns();
    ++c->fired;
    if (now < c->earliest) c->early_by.push_back(c->earliest - now);
    if (--c->left > 0)
        chain_arm(c);
    else if (--*c->running == 0)
        GDispCx_Shutdown(c->cx);
}
void chain_arm(Chain* c) {
    c->earliest = realtime_ns() + (long long)c->ms * ms_ns;
    GDisp_Timer(c->t, c->ms, chain_fire, c);
}

TEST_F(Dispatcher, NeverFiresBeforeItsDeadlineAndRearmsFromItsCallback) {
    const unsigned long intervals[] = {0, 1, 2, 3, 5};
    const int rounds = 5;
    int running = 0;
    std::vector<Chain> chains;
    for (unsigned long ms : intervals)
        chains.push_back({cx, timer(), ms, rounds, &running, 0, {}, 0});
    for (Chain& c : chains) {
        ++running;
        chain_arm(&c);
    }
    GDispCx_DispatchLoop(cx);
    for (const Chain& c : chains) {
        EXPECT_EQ(c.fired, rounds) << c.ms << " ms";
        EXPECT_TRUE(c.early_by.empty())
            << c.ms << " ms timer fired " << c.early_by[0] << " ns early";
    }
}

TEST_F(Dispatcher, CallbacksMayCancelRearmAndFreeAnyTimer) {
    GDisp *t1 = timer(), *t2 = timer(), *t3 = timer(), *t4 = timer(), *t5 = timer();
    Action f3 = [&] { log.push_back(3); };
    Action f4 = [&] { log.push_back(4); };
    Action f5 = [&] {
        log.push_back(5);
        GDisp_Cancel(t3);  // nothing pending: harmless
        GDispCx_Shutdown(cx);
    };
    Action f1 = [&] {
        log.push_back(1);
        GDisp_Cancel(t3);
        disown(t4);
        GDisp_Free(t4);
        disown(t1);
        GDisp_Free(t1);
    };
    int t2_runs = 0;
    Action f2 = [&] {
        log.push_back(2);
        if (++t2_runs == 1)
            GDisp_Timer(t2, 1, invoke, &f2);
        else
            GDisp_Timer(t5, 20, invoke, &f5);  // after t3 and t4 would have fired
    };
    GDisp_Timer(t1, 1, invoke, &f1);
    GDisp_Timer(t2, 50, invoke, &f2);
    GDisp_Timer(t2, 2, invoke, &f2);  // replaces the pending expiry
    GDisp_Timer(t3, 5, invoke, &f3);
    GDisp_Timer(t4, 5, invoke, &f4);
    GDisp_Cancel(t5);  // never armed: harmless
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 2, 5}));
}

// Timers inside records of the caller's, as the Scheduler keeps them: the
// context points into the records, so a release must leave nothing behind.
struct Rec {
    GDisp timer;
    int id;
    std::vector<int>* log;
};
void rec_fired(void* p) {
    auto* r = static_cast<Rec*>(p);
    r->log->push_back(r->id);
}
void rec_fired_and_released(void* p) {
    rec_fired(p);
    GDisp_Release(&static_cast<Rec*>(p)->timer);
}

TEST_F(Dispatcher, EmbeddedTimersFireInOrderAndReleasedOnesNever) {
    const int n = 10000;
    use_test_clock();
    frozen = realtime_ns();
    std::vector<Rec> recs(n);  // never moves while the timers live
    std::vector<int> expected;
    for (int i = 0; i < n; ++i) {
        recs[i] = {{}, i, &log};
        ASSERT_EQ(GDisp_Init(cx, &recs[i].timer), 0);
        GDispCallbackFn fn = i % 5 == 0 ? rec_fired_and_released : rec_fired;
        GDisp_Timer(&recs[i].timer, 1 + i % 7, fn, &recs[i]);
    }
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 0)
            GDisp_Release(&recs[i].timer);  // armed: its expiry goes too
        else
            expected.push_back(i);
    }
    std::stable_sort(expected.begin(), expected.end(), [](int x, int y) { return x % 7 < y % 7; });
    // A released timer ignores every call, and may be initialised again.
    GDisp_Timer(&recs[0].timer, 0, rec_fired, &recs[0]);
    GDisp_Cancel(&recs[0].timer);
    GDisp_Release(&recs[0].timer);
    ASSERT_EQ(GDisp_Init(cx, &recs[3].timer), 0);
    GDisp_Timer(&recs[3].timer, 8, rec_fired, &recs[3]);
    expected.push_back(3);
    Action stop = [&] { GDispCx_Shutdown(cx); };
    GDisp_Timer(timer(), 20, invoke, &stop);
    frozen = 0;
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, expected);

    // Those released from their callbacks stay silent when armed again.
    log.clear();
    for (int i = 0; i < n; i += 5)
        GDisp_Timer(&recs[i].timer, 0, rec_fired, &recs[i]);
    GDisp_Timer(timers.back(), 5, invoke, &stop);
    GDispCx_DispatchLoop(cx);
    EXPECT_TRUE(log.empty());
    for (Rec& r : recs)
        GDisp_Release(&r.timer);
}

// The loop must wake up when the clock is stepped; the test clock is moved
// instead of the machine's, and the interrupt stands for the kernel's
// notice of the step.
TEST_F(Dispatcher, StepForwardFiresPassedTimersAtOnceAndOnce) {
    use_test_clock();
    const long long armed_at = test_clock();
    // After the step of an hour the first two are past; the third is 5 ms
    // ahead, and must fire then; the last is an hour ahead.
    const unsigned long ms[] = {10 * 60000, 20 * 60000, 60 * 60000 + 5, 120 * 60000};
    std::vector<long long> late_by;
    std::vector<Action> actions;
    actions.reserve(4);
    for (int i = 0; i < 4; ++i) {
        actions.push_back([&, i] {
            log.push_back(i);
            late_by.push_back(test_clock() - (armed_at + (long long)ms[i] * ms_ns));
            if (i == 2) GDispCx_Shutdown(cx);
        });
        GDisp_Timer(timer(), ms[i], invoke, &actions.back());
    }
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        offset = hour_ns;
        GDispCx_Interrupt(cx);
        wait_until([&] { return done.load(); }, 5 * kSecond, kMs);
        GDispCx_Shutdown(cx);  // the loop did not wake: let the test fail, not hang
    });
    GDispCx_DispatchLoop(cx);
    done = true;
    stepper.join();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
    for (long long late : late_by)
        EXPECT_GE(late, 0);
}

TEST_F(Dispatcher, StepBackDelaysTimersThatFollowTheClock) {
    use_test_clock();
    GDisp *a = timer(), *step = timer(), *stop = timer();
    Action fa = [&] {
        log.push_back('a');
        GDispCx_Shutdown(cx);
    };
    Action fstop = [&] {
        log.push_back('s');
        GDispCx_Shutdown(cx);
    };
    Action fstep = [&] {
        offset = -hour_ns;
        GDisp_Timer(stop, 20, invoke, &fstop);
    };
    GDisp_Timer(a, 50, invoke, &fa);
    GDisp_Timer(step, 5, invoke, &fstep);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, (std::vector<int>{'s'}));

    offset = 0;  // and back: a is due again, and a new loop fires it
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, (std::vector<int>{'s', 'a'}));
}

TEST_F(Dispatcher, ShutdownBeforeTheLoopReturnsAtOnceAndIsUsedUp) {
    GDisp *guard = timer(), *stop = timer();
    int work_calls = 0;
    Action fguard = [&] {
        log.push_back('g');
        GDispCx_Shutdown(cx);
    };
    Action fstop = [&] {
        log.push_back('s');
        GDispCx_Shutdown(cx);
    };
    Action work = [&] { ++work_calls; };
    GDisp_Timer(guard, 5000, invoke, &fguard);
    GDispCx_SetWorkFunction(cx, invoke, &work);
    GDispCx_Interrupt(cx);
    GDispCx_Shutdown(cx);
    GDispCx_Shutdown(cx);  // both before the loop: one return
    GDispCx_DispatchLoop(cx);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(work_calls, 0);

    // The next loop runs, answers the interrupt that is still pending, and
    // keeps the timers armed before.
    GDisp_Timer(stop, 1, invoke, &fstop);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(log, (std::vector<int>{'s'}));
    EXPECT_EQ(work_calls, 1);
}

TEST_F(Dispatcher, WorkFunctionRemovesItselfFromWithin) {
    GDisp *t = timer(), *stop = timer();
    int calls = 0;
    Action fstop = [&] { GDispCx_Shutdown(cx); };
    Action ft = [&] {
        GDispCx_Interrupt(cx);  // answered by no one now
        GDisp_Timer(stop, 2, invoke, &fstop);
    };
    Action work = [&] {
        ++calls;
        GDispCx_SetWorkFunction(cx, nullptr, nullptr);
        GDisp_Timer(t, 1, invoke, &ft);
    };
    GDispCx_SetWorkFunction(cx, invoke, &work);
    GDispCx_Interrupt(cx);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(calls, 1);
}

TEST_F(Dispatcher, AnotherThreadInterruptsInstallsAndShutsDown) {
    // A timer ticks all along, so that work calls meet expiries in the loop.
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false}, overlap{false}, elsewhere{false};
    auto enter = [&] {
        if (inside.exchange(true)) overlap = true;
        if (std::this_thread::get_id() != loop_thread) elsewhere = true;
    };
    GDisp* tick = timer();
    Action ftick = [&] {
        enter();
        GDisp_Timer(tick, 0, invoke, &ftick);
        inside = false;
    };
    Action work = [&] {
        enter();
        ++calls;
        inside = false;
    };
    GDisp_Timer(tick, 0, invoke, &ftick);

    const int interrupts = 200;
    int unanswered = 0;
    std::thread control([&] {
        GDispCx_SetWorkFunction(cx, invoke, &work);
        for (int i = 0; i < interrupts; ++i) {
            int before = calls;
            GDispCx_Interrupt(cx);
            if (!wait_until([&] { return calls != before; }, 5 * kSecond, 100 * kUs)) ++unanswered;
        }
        GDispCx_Shutdown(cx);
    });
    GDispCx_DispatchLoop(cx);
    control.join();
    EXPECT_EQ(unanswered, 0);
    EXPECT_GE(calls, interrupts);
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(elsewhere);
}

// With no timer and nothing to read, the loop waits with no deadline: the
// shutdown comes once it is seen resting in that wait, and must end it.
TEST_F(Dispatcher, ShutdownFromAnotherThreadWakesAnIdleLoop) {
    std::atomic<pid_t> loop_tid{0};
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        loop_tid = gettid();
        GDispCx_DispatchLoop(cx);  // no timer, nothing else would wake it
        returned = true;
    });
    EXPECT_TRUE(wait_until([&] { return loop_tid != 0 && waits_for_events(getpid(), loop_tid); }))
        << "the loop never came to rest in its wait";
    EXPECT_FALSE(returned);
    GDispCx_Shutdown(cx);
    const bool woke = wait_until([&] { return returned.load(); });
    EXPECT_TRUE(woke) << "the shutdown left the loop waiting";
    if (!woke) std::abort();  // the loop still holds cx: give up on the process
    loop.join();
}

TEST(DispatcherDescriptors, FewAndCloseOnExecWhateverTheTimers) {
    std::vector<int> before = open_fds();
    GDispCx* cx = GDispCx_New(0, 10, 16384);
    ASSERT_NE(cx, nullptr);
    std::vector<int> with_cx = open_fds(), added;
    std::set_difference(with_cx.begin(), with_cx.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    EXPECT_FALSE(added.empty());
    for (int fd : added)
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;

    std::vector<GDisp*> timers;
    Action stop = [&] { GDispCx_Shutdown(cx); };
    for (int i = 0; i < 10000; ++i) {
        timers.push_back(GDisp_New(cx));
        GDisp_Timer(timers.back(), 1000000 + i, invoke, &stop);
    }
    GDisp_Timer(timers[0], 1, invoke, &stop);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(open_fds(), with_cx);

    for (GDisp* t : timers)
        GDisp_Free(t);
    GDispCx_Free(cx);
    EXPECT_EQ(open_fds(), before);
}

// With room for none of its three descriptors, or for some of them,
// creation fails cleanly: null, and nothing left open.
TEST(DispatcherDescriptors, NewReturnsNullWhenDescriptorsRunOut) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int room : {0, 1, 2}) {
        int lowest = dup(0);  // new descriptors take the lowest free number
        ASSERT_GE(lowest, 0);
        close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = lowest + room;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        GDispCx* cx = GDispCx_New(0, 10, 16384);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(cx, nullptr) << "room for " << room;
        GDispCx_Free(cx);
        int next = dup(0);
        EXPECT_EQ(next, lowest) << "room for " << room << ": a descriptor was left open";
        close(next);
    }
}

TEST(DispatcherNull, EveryCallAcceptsANullHandle) {
    EXPECT_EQ(GDisp_New(nullptr), nullptr);
    GDisp_Timer(nullptr, 1, invoke, nullptr);
    GDisp_Cancel(nullptr);
    GDisp_Free(nullptr);
    GDispCx_SetWorkFunction(nullptr, invoke, nullptr);
    GDispCx_Interrupt(nullptr);
    GDispCx_Shutdown(nullptr);
    GDispCx_SetClock(nullptr, test_clock);
    GDispCx_DispatchLoop(nullptr);
    GDispCx_Free(nullptr);
    EXPECT_EQ(GDispFd_New(nullptr, 0, GDISP_READABLE, nullptr, nullptr), nullptr);
    GDispFd_Modify(nullptr, GDISP_READABLE);
    GDispFd_Free(nullptr);
    GDisp_TimerAt(nullptr, 0, invoke, nullptr);
    EXPECT_EQ(GDisp_Init(nullptr, nullptr), -1);
    GDisp_Release(nullptr);
    GDisp t;
    EXPECT_EQ(GDisp_Init(nullptr, &t), -1);  // t is then a released timer
    GDisp_Timer(&t, 1, invoke, nullptr);
    GDisp_Cancel(&t);
    GDisp_Release(&t);
    GDispCx_SetClockChange(nullptr, invoke, nullptr);
    GDispCx_ClockChanged(nullptr);
}

// ---- descriptors ----

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void close_writer() {
        close(w);
        w = -1;
    }
};

using FdAction = std::function<void(int fd, unsigned events)>;
void invoke_fd(void* action, int fd, unsigned events) {
    (*static_cast<FdAction*>(action))(fd, events);
}

// Data written from a timer reaches the watch in the same loop; the writer's
// close is a hang-up; a watch freed from its own callback is never called
// again.
TEST_F(Dispatcher, WatchSeesDataThenHangUpAndMayFreeItself) {
    Pipe p;
    GDisp* writer = timer();
    std::string got;
    bool hung_up = false;
    GDispFd* w = nullptr;
    FdAction on_read = [&](int fd, unsigned events) {
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        if (n == 0 && (events & GDISP_HANGUP)) {
            hung_up = true;
            GDispFd_Free(w);
            GDispCx_Shutdown(cx);
        }
    };
    Action write_then_close = [&] {
        ASSERT_EQ(write(p.w, "hello", 5), 5);
        p.close_writer();
    };
    w = GDispFd_New(cx, p.r, GDISP_READABLE, invoke_fd, &on_read);
    ASSERT_NE(w, nullptr);
    GDisp_Timer(writer, 1, invoke, &write_then_close);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(hung_up);
}

// Two descriptors ready in one turn: the first callback frees the other
// watch, which is then not called, though epoll had already reported it.
TEST_F(Dispatcher, WatchFreedByAnotherCallbackOfTheSameTurnIsNotCalled) {
    Pipe a, b;
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_EQ(write(b.w, "x", 1), 1);
    GDispFd *wa = nullptr, *wb = nullptr;
    int calls = 0;
    FdAction free_other = [&](int fd, unsigned) {
        ++calls;
        GDispFd_Free(fd == a.r ? wb : wa);
        GDispFd_Free(fd == a.r ? wa : wb);
        GDispCx_Shutdown(cx);
    };
    wa = GDispFd_New(cx, a.r, GDISP_READABLE, invoke_fd, &free_other);
    wb = GDispFd_New(cx, b.r, GDISP_READABLE, invoke_fd, &free_other);
    ASSERT_TRUE(wa && wb);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(calls, 1);
}

// A paused watch on a descriptor that has hung up costs no call: epoll
// would report the hang-up to an entry that asks for nothing. Resumed, it
// is called again; a writable socket is reported as writable.
TEST_F(Dispatcher, PausedWatchIsSilentAndResumes) {
    Pipe p;
    p.close_writer();
    int calls = 0;
    GDispFd* w = nullptr;
    FdAction count = [&](int, unsigned events) {
        ++calls;
        EXPECT_TRUE(events & GDISP_HANGUP);
        GDispFd_Modify(w, 0);
    };
    w = GDispFd_New(cx, p.r, GDISP_READABLE, invoke_fd, &count);
    ASSERT_NE(w, nullptr);
    GDisp *resume = timer(), *stop = timer();
    Action fresume = [&] { GDispFd_Modify(w, GDISP_READABLE); };
    Action fstop = [&] { GDispCx_Shutdown(cx); };
    GDisp_Timer(resume, 20, invoke, &fresume);
    GDisp_Timer(stop, 40, invoke, &fstop);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(calls, 2);  // once at the start, once after the resume
    GDispFd_Free(w);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    unsigned seen = 0;
    FdAction writable = [&](int, unsigned events) {
        seen = events;
        GDispCx_Shutdown(cx);
    };
    GDispFd* ws = GDispFd_New(cx, sv[0], GDISP_WRITABLE, invoke_fd, &writable);
    ASSERT_NE(ws, nullptr);
    GDispCx_DispatchLoop(cx);
    EXPECT_EQ(seen, unsigned(GDISP_WRITABLE));
    GDispFd_Free(ws);
    close(sv[0]);
    close(sv[1]);
}

TEST(DispatcherDescriptors, WatchOfARegularFileIsRefused) {
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ASSERT_NE(cx, nullptr);
    const TempDir dir("gdisp");
    write_file(dir / "file", "");
    const int fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(GDispFd_New(cx, fd, GDISP_READABLE, invoke_fd, nullptr), nullptr);
    EXPECT_EQ(errno, EPERM);
    close(fd);
    GDispCx_Free(cx);
}

// ---- clock changes and absolute deadlines ----

// A notice of a clock step reaches the change function in the loop, from
// another thread too; the function may move timers, which then fire by
// their new deadlines. An absolute deadline on the test clock fires once
// that clock reaches it.
TEST_F(Dispatcher, ClockChangeNoticeCallsTheChangeFunctionInTheLoop) {
    use_test_clock();
    const std::thread::id loop_thread = std::this_thread::get_id();
    GDisp* t = timer();
    int changes = 0;
    bool in_loop = true, fired = false;
    Action fire = [&] {
        fired = true;
        GDispCx_Shutdown(cx);
    };
    Action on_change = [&] {
        ++changes;
        in_loop = in_loop && std::this_thread::get_id() == loop_thread;
        // The clock moved an hour back: re-arm for 5 ms on the new clock.
        GDisp_TimerAt(t, GDispCx_Now(cx) + 5 * ms_ns, invoke, &fire);
    };
    GDispCx_SetClockChange(cx, invoke, &on_change);
    GDisp_TimerAt(t, GDispCx_Now(cx) + hour_ns, invoke, &fire);
    std::thread stepper([&] {
        offset = -hour_ns;
        GDispCx_ClockChanged(cx);
    });
    GDispCx_DispatchLoop(cx);
    stepper.join();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(in_loop);
    EXPECT_TRUE(fired);
}

}  // namespace
