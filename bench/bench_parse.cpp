// Cost of reading a schedule line and of splitting a command text, each
// call paired with its release, as a task pays it when built or moved.
#include <benchmark/benchmark.h>

#include "corvane/sched.h"

namespace {

void BM_new_event(benchmark::State& state, const char* line) {
    for (auto _ : state) {
        const char* cmd;
        event* e = new_event(line, &cmd);
        benchmark::DoNotOptimize(e);
        free_event(e);
    }
}
BENCHMARK_CAPTURE(BM_new_event, stars, "* * * * * /usr/bin/true");
BENCHMARK_CAPTURE(BM_new_event, numbers, "30 2 * * 0 /usr/local/bin/rotate-logs");
BENCHMARK_CAPTURE(BM_new_event, lists, "0,15,30,45 8-17 1,15 1-6,9-12 1-5 /usr/bin/backup --full");

void BM_get_args(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        char** args = get_args(text);
        benchmark::DoNotOptimize(args);
        free_args(args);
    }
}
BENCHMARK_CAPTURE(BM_get_args, one_word, " /usr/bin/true");
BENCHMARK_CAPTURE(BM_get_args, plain, " /usr/bin/backup --full --target /var/backups/daily");
BENCHMARK_CAPTURE(BM_get_args, quoted,
                  " /bin/sh -c 'find /tmp -mtime +7 -delete' \"--label=nightly clean\" a\\ b");

}  // namespace
