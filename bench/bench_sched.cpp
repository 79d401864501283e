// The Scheduler on the real dispatcher with 100,000 tasks: accepting them,
// a refresh pass that finds every name unchanged, and the heap each costs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/sched.h"

namespace {

constexpr int kTasks = 100000;
const char* const kLine = "30 2 * * * /usr/local/bin/rotate-logs --keep 7";

void nothing(Task*) {}

std::vector<std::string> make_names() {
    std::vector<std::string> names;
    names.reserve(kTasks);
    char buf[32];
    for (int i = 0; i < kTasks; ++i) {
        snprintf(buf, sizeof buf, "job.rotate-%06d", i);
        names.push_back(buf);
    }
    return names;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> n = make_names();
    return n;
}

// Tasks as the daemon makes them: each runs the command of its line.
void make_tasks(std::vector<Task*>& tasks) {
    tasks.clear();
    for (const std::string& n : names())
        tasks.push_back(new Task(n.c_str(), nothing, kLine));
}

void add_all(Scheduler& sched, const std::vector<Task*>& tasks) {
    for (Task* t : tasks)
        if (sched.add_task(t) != SCH_SUCCESS) abort();
}

void BM_addTask(benchmark::State& state) {
    std::vector<Task*> tasks;
    tasks.reserve(kTasks);
    for (auto _ : state) {
        state.PauseTiming();
        auto sched = std::make_unique<Scheduler>();
        make_tasks(tasks);
        state.ResumeTiming();
        add_all(*sched, tasks);
        state.PauseTiming();
        sched.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_addTask)->Unit(benchmark::kMillisecond);

// One refresh that reports every entry unchanged: a scan, a reschedule of
// each name with its own line, and a prune that removes nothing.
void BM_refresh(benchmark::State& state) {
    Scheduler sched;
    std::vector<Task*> tasks;
    make_tasks(tasks);
    add_all(sched, tasks);
    for (auto _ : state) {
        sched.start_scan();
        for (const std::string& n : names())
            if (sched.reschedule(n.c_str(), kLine) != SCH_SUCCESS) abort();
        sched.prune(nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_refresh)->Unit(benchmark::kMillisecond);

// Heap in use per task: what the task owns (itself with its timer, and one
// block of name and line) and what accepting it adds (timer heap slot, name
// index entry).
// Large blocks (the index, the timer heap) may be mapped apart from the
// heap: they count too.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_memory(benchmark::State& state) {
    std::vector<Task*> tasks;
    tasks.reserve(kTasks);
    names();
    for (auto _ : state) {
        auto sched = std::make_unique<Scheduler>();
        size_t before = heap_in_use();
        make_tasks(tasks);
        size_t built = heap_in_use();
        add_all(*sched, tasks);
        size_t added = heap_in_use();
        state.counters["task_bytes"] = double(built - before) / kTasks;
        state.counters["accept_bytes"] = double(added - built) / kTasks;
        state.counters["total_bytes"] = double(added - before) / kTasks;
    }
}
BENCHMARK(BM_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
