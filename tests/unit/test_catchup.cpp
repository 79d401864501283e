// Which missed runs a job makes up, on real schedule lines and the real
// next-run computation, in UTC.
#include "catchup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "corvane/sched.h"

namespace {

// Sunday 2027-01-03 12:00:00 UTC.
constexpr long long kNoon = 1799323200;
constexpr long long kMin = 60;
constexpr long long kDay = 86400;

struct Line {
    explicit Line(const char* text) : e(new_event(text, nullptr)) {}
    ~Line() { free_event(e); }
    event* e;
};

class CatchUpPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

CatchUpSettings settings(CatchUp mode, unsigned limit = 10, long long within = kDay) {
    CatchUpSettings s;
    s.mode = mode;
    s.limit = limit;
    s.within_s = within;
    return s;
}

std::vector<time_t> at(std::initializer_list<long long> v) { return {v.begin(), v.end()}; }

// Down from just after 11:57 to 12:00:30: 11:58, 11:59 and 12:00 were
// missed by an every-minute job, 11:59 by a job due once then.
TEST_F(CatchUpPlanTest, EachModeOverTheSameDowntime) {
    Line every("* * * * * /bin/true");
    Line once("59 11 * * * /bin/true");
    const long long due = kNoon - 3 * kMin, since = kNoon - kDay, now = kNoon + 30;
    struct Case {
        const char* what;
        event* line;
        CatchUpSettings s;
        std::vector<time_t> runs;
        unsigned long long missed;
    } cases[] = {
        {"unset", every.e, settings(CatchUp::kUnset), {}, 0},
        {"none", every.e, settings(CatchUp::kNone), {}, 3},
        {"last", every.e, settings(CatchUp::kLast), at({kNoon}), 2},
        {"all", every.e, settings(CatchUp::kAll), at({kNoon - 2 * kMin, kNoon - kMin, kNoon}), 0},
        {"all, limit 2", every.e, settings(CatchUp::kAll, 2), at({kNoon - kMin, kNoon}), 1},
        {"all, within 90 s", every.e, settings(CatchUp::kAll, 10, 90), at({kNoon - kMin, kNoon}),
         1},
        {"all, within 10 s", every.e, settings(CatchUp::kAll, 10, 10), {}, 3},
        {"the once-a-day job, last", once.e, settings(CatchUp::kLast), at({kNoon - kMin}), 0},
        {"the once-a-day job, all", once.e, settings(CatchUp::kAll), at({kNoon - kMin}), 0},
    };
    for (const Case& c : cases) {
        const CatchUpPlan p = plan_catch_up(c.line, due, since, now, c.s);
        EXPECT_FALSE(p.future) << c.what;
        EXPECT_EQ(p.runs, c.runs) << c.what;
        EXPECT_EQ(p.missed, c.missed) << c.what;
        EXPECT_EQ(p.listed.size(), c.missed) << c.what;
        EXPECT_TRUE(p.counted_all) << c.what;
    }
}

TEST_F(CatchUpPlanTest, TheReasonOfEachRunNotMadeUp) {
    Line every("* * * * * /bin/true");
    const long long due = kNoon - 4 * kMin, now = kNoon;
    // 11:57, 11:58, 11:59 and 12:00 missed; 11:57 lies beyond the window.
    const CatchUpPlan all = plan_catch_up(every.e, due, 1, now, settings(CatchUp::kAll, 1, 150));
    EXPECT_EQ(all.runs, at({kNoon}));
    ASSERT_EQ(all.listed.size(), 3u);
    EXPECT_EQ(all.listed[0].at, kNoon - 3 * kMin);
    EXPECT_EQ(all.listed[0].why, MissReason::kOlder);
    EXPECT_EQ(all.listed[1].why, MissReason::kLimit);
    EXPECT_EQ(all.listed[2].at, kNoon - kMin);
    EXPECT_EQ(all.listed[2].why, MissReason::kLimit);
    EXPECT_EQ(all.first, kNoon - 3 * kMin);
    const CatchUpPlan last = plan_catch_up(every.e, due, 1, now, settings(CatchUp::kLast));
    EXPECT_EQ(last.listed.back().why, MissReason::kLast);
    const CatchUpPlan none = plan_catch_up(every.e, due, 1, now, settings(CatchUp::kNone));
    EXPECT_EQ(none.listed.back().why, MissReason::kNone);
    EXPECT_EQ(miss_reason_text(MissReason::kOlder, settings(CatchUp::kAll, 1, 150)),
              "older than catch_up_within (150 s)");
    EXPECT_EQ(miss_reason_text(MissReason::kLimit, settings(CatchUp::kAll, 1, 150)),
              "more than catch_up_limit (1) missed");
}

// Nothing from before the line came into force, nothing for a job the
// state never saw, nothing when the daemon was not down over an instant.
TEST_F(CatchUpPlanTest, OnlyInstantsOfTheLineInForceAfterTheLastRecorded) {
    Line every("* * * * * /bin/true");
    const CatchUpSettings all = settings(CatchUp::kAll);
    EXPECT_EQ(plan_catch_up(every.e, kNoon - 3 * kMin, kNoon - 90, kNoon, all).runs,
              at({kNoon - kMin, kNoon}));
    EXPECT_TRUE(plan_catch_up(every.e, 0, 0, kNoon, all).runs.empty());
    EXPECT_TRUE(plan_catch_up(every.e, kNoon, kNoon - kDay, kNoon + 59, all).runs.empty());
    EXPECT_EQ(plan_catch_up(every.e, 0, kNoon - 61, kNoon, all).runs, at({kNoon - kMin, kNoon}));
}

TEST_F(CatchUpPlanTest, ARecordedInstantInTheFutureIsNotTrusted) {
    Line every("* * * * * /bin/true");
    for (auto [due, since] : {std::pair{kNoon + kMin, kNoon - kDay}, {kNoon - kMin, kNoon + 1}}) {
        const CatchUpPlan p = plan_catch_up(every.e, due, since, kNoon, settings(CatchUp::kAll));
        EXPECT_TRUE(p.future);
        EXPECT_TRUE(p.runs.empty());
        EXPECT_EQ(p.missed, 0u);
    }
}

// A week down: an every-minute job makes its limit, the latest ones, and
// counts the rest; a year down, the count stops but the runs are the same.
TEST_F(CatchUpPlanTest, ALongDowntimeIsBounded) {
    Line every("* * * * * /bin/true");
    const CatchUpSettings all = settings(CatchUp::kAll);
    const CatchUpPlan week = plan_catch_up(every.e, kNoon - 7 * kDay, 1, kNoon, all);
    ASSERT_EQ(week.runs.size(), 10u);
    EXPECT_EQ(week.runs.front(), kNoon - 9 * kMin);
    EXPECT_EQ(week.runs.back(), kNoon);
    EXPECT_TRUE(week.counted_all);
    EXPECT_EQ(week.missed, 7 * 1440u - 10);
    EXPECT_EQ(week.listed.size(), kListedMissed);
    EXPECT_EQ(week.listed.back().at, kNoon - 10 * kMin);
    EXPECT_EQ(week.first, kNoon - 7 * kDay + kMin);

    const CatchUpPlan year = plan_catch_up(every.e, kNoon - 365 * kDay, 1, kNoon, all);
    EXPECT_EQ(year.runs, week.runs);
    EXPECT_FALSE(year.counted_all);
    EXPECT_EQ(year.missed, kCountLimit - 10);

    // A sparse line long ago: its one missed run is found all the same.
    Line yearly("0 3 1 1 * /bin/true");
    const CatchUpPlan sparse = plan_catch_up(yearly.e, kNoon - 700 * kDay, 1, kNoon,
                                             settings(CatchUp::kLast, 1, 400 * kDay));
    EXPECT_EQ(sparse.runs, at({1798772400}));  // 2027-01-01 03:00
    EXPECT_EQ(sparse.missed, 1u);
}

}  // namespace
