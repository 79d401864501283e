#include "helpers/runs_loop.h"

namespace {

struct Drive {
    GDispCx* cx;
    Runs& runs;
    const std::function<void()>& begin;
    GDisp* timer;
    std::chrono::steady_clock::time_point limit;
    bool begun = false;

    static void first(void* p) {
        Drive* d = static_cast<Drive*>(p);
        d->begin();
        d->begun = true;
        GDisp_Timer(d->timer, 10, &Drive::check, d);
    }
    // A pending look would keep its deadline on the stepped clock: an hour
    // late after a step back of an hour.
    static void clock_changed(void* p) {
        Drive* d = static_cast<Drive*>(p);
        if (d->begun) GDisp_Timer(d->timer, 10, &Drive::check, d);
    }
    // Waits for the runs' own events; this only notices the end.
    static void check(void* p) {
        Drive* d = static_cast<Drive*>(p);
        if (d->runs.active() == 0 || std::chrono::steady_clock::now() > d->limit) {
            GDispCx_Shutdown(d->cx);
        } else {
            GDisp_Timer(d->timer, 10, &Drive::check, d);
        }
    }
};

}  // namespace

bool drive_runs(GDispCx* cx, Runs& runs, const std::function<void()>& begin,
                std::chrono::seconds limit) {
    Drive drive{cx, runs, begin, GDisp_New(cx), std::chrono::steady_clock::now() + limit};
    if (drive.timer == nullptr) return false;
    GDispCx_SetClockChange(cx, &Drive::clock_changed, &drive);
    GDisp_Timer(drive.timer, 0, &Drive::first, &drive);
    GDispCx_DispatchLoop(cx);
    GDispCx_SetClockChange(cx, nullptr, nullptr);
    GDisp_Free(drive.timer);
    return runs.active() == 0;
}
