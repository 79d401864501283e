// Cost of one next_time call on typical schedules, as the scheduler pays it
// each time it arms a task. References sweep a whole year, so the calls that
// cross a change of offset are counted at their share.
#include <cstdlib>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/sched.h"

namespace {

void BM_next_time(benchmark::State& state, const char* tz, const char* line) {
    setenv("TZ", tz, 1);
    tzset();
    event* e = new_event(line, nullptr);
    if (!e) {
        state.SkipWithError("schedule refused");
        return;
    }
    const time_t base = 1672531200;  // 2023-01-01 00:00:00 UTC
    const time_t year = 365 * 86400;
    time_t step = 0;
    for (auto _ : state) {
        step = (step + 7919 * 61) % year;  // a prime stride over the year
        benchmark::DoNotOptimize(next_time(e, base + step));
    }
    free_event(e);
}

#define SCHEDULES(zone, name)                                                                \
    BENCHMARK_CAPTURE(BM_next_time, name##_every_minute, zone, "* * * * * x");               \
    BENCHMARK_CAPTURE(BM_next_time, name##_hourly, zone, "0 * * * * x");                     \
    BENCHMARK_CAPTURE(BM_next_time, name##_daily, zone, "30 2 * * * x");                     \
    BENCHMARK_CAPTURE(BM_next_time, name##_office_hours, zone, "0,15,30,45 8-17 * * 1-5 x"); \
    BENCHMARK_CAPTURE(BM_next_time, name##_weekly, zone, "0 3 * * 0 x");                     \
    BENCHMARK_CAPTURE(BM_next_time, name##_monthly, zone, "0 0 1 * * x");                    \
    BENCHMARK_CAPTURE(BM_next_time, name##_31st, zone, "0 0 31 * * x");                      \
    BENCHMARK_CAPTURE(BM_next_time, name##_leap_day, zone, "0 0 29 2 * x")

SCHEDULES("UTC", utc);
SCHEDULES("America/New_York", new_york);

}  // namespace
