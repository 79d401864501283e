// The Scheduler on the real dispatcher: a task fires at its second and a
// shutdown from inside the loop makes run return. Its next-run computation
// is the test's, so that the wait is one second, not up to a minute.
#include <gtest/gtest.h>

#include <ctime>

#include "corvane/sched.h"

namespace {

time_t one_second_on(event*, time_t ref) { return ref + 1; }

int fired, worked;
struct timespec added_at, fired_at;  // wall clock

void work(void* p) {
    Scheduler* s = static_cast<Scheduler*>(p);
    s->unset_work();
    ++worked;
    s->shutdown();
}

void on_fire(void* p) {
    clock_gettime(CLOCK_REALTIME, &fired_at);
    ++fired;
    static_cast<Scheduler*>(p)->set_work(work, p);
}

}  // namespace

TEST(SchedLoop, TaskFiresAtItsSecondAndShutdownEndsRun) {
    Scheduler sched;
    ASSERT_TRUE(sched.valid());
    sched.set_next_time(one_second_on);
    clock_gettime(CLOCK_REALTIME, &added_at);
    Task* t = new Task("tick", on_fire, &sched, "* * * * * /bin/true");
    ASSERT_EQ(sched.add_task(t), SCH_SUCCESS);
    sched.run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(worked, 1);
    // Never before second 0 of the second it was armed for.
    EXPECT_GE(fired_at.tv_sec, added_at.tv_sec + 1);
}
