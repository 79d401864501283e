// The state's cost on disk at 100,000 every-minute jobs: the store on a
// real loop and a real file, fed as the daemon feeds it, one minute after
// another without waiting for the clock: each job's instant (one batch,
// synced), then its result. Prints two rows: the bytes written a minute,
// and the file's size, at its largest and after the last compaction.
//
//   bench_state [--quick]
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gdisp.h"
#include "state.h"
#include "support/clock.h"
#include "support/files.h"

namespace {

constexpr int kJobs = 100000;

struct Loop {
    GDispCx* cx = GDispCx_New(0, 0, 0);
    ~Loop() { GDispCx_Free(cx); }
    static void synced(void* self, bool) { GDispCx_Shutdown(static_cast<Loop*>(self)->cx); }
    // Hands what is queued to the writer, and waits until it is on disk.
    void sync(StateStore& s) {
        s.sync(synced, this);
        GDispCx_DispatchLoop(cx);
    }
};

long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string mb(double bytes) {
    char b[32];
    snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int minutes = quick ? 6 : 20;
    TempDir dir("corvane-bench-state");
    Loop loop;
    auto store = StateStore::open(loop.cx, dir / "state");
    if (!store) return 2;
    std::vector<std::string> names;
    for (int i = 0; i < kJobs; ++i)
        names.push_back("job" + std::to_string(i));
    const std::string file = dir / "state/state";
    long long t = 1800000000;
    for (const auto& n : names)
        store->line(n, state_line_hash("* * * * * /bin/true " + n), t);
    loop.sync(*store);
    unsigned long long first = 0;
    long long largest = 0;
    const int warm = 2;
    for (int m = 0; m < minutes; ++m) {
        if (m == warm) first = store->bytes_written();
        t += 60;
        for (const auto& n : names)
            store->due(n, t, t);
        loop.sync(*store);
        for (const auto& n : names)
            store->result(n, 1, 0, 40);
        loop.sync(*store);
        largest = std::max(largest, size_of(file));
        // A quiet second, as between two minutes, in which a compaction
        // that is due is made.
        nap(1300 * kMs);
        largest = std::max(largest, size_of(file));
    }
    const double per_minute = double(store->bytes_written() - first) / (minutes - warm);
    store->close(2000);
    printf(
        "State written a minute, 100,000 every-minute jobs (instants, results, compactions)\t-\t%s"
        " (over %d minutes)\t-\n",
        mb(per_minute).c_str(), minutes - warm);
    printf("State file, 100,000 every-minute jobs: largest / compacted\t-\t%s / %s\t-\n",
           mb(double(largest)).c_str(), mb(double(size_of(file))).c_str());
    return 0;
}
