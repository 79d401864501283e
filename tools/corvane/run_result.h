// What a run due came to: one word each, the same in the metrics'
// `result` label, a hook's CORVANE_RESULT and the manual page. Every one
// but kSuccess is a failure.
#ifndef CORVANE_RUN_RESULT_H
#define CORVANE_RUN_RESULT_H

#include <cstdint>

enum class RunResult : uint8_t {
    kSuccess,         // exit status 0
    kExit,            // another exit status
    kSignal,          // a signal ended it
    kExecFailed,      // its program never ran
    kTimeout,         // stopped by its timeout
    kSkippedOverlap,  // not started: overlap = "skip" and an earlier run still ran
    kClaimFailed,     // not started: no claim could be had in a cluster
    kMissed,          // due while the daemon was down, and not made up
};
inline constexpr int kRunResults = 8;

// How a claim of a run was decided in a cluster: this node claimed it,
// another node had it, etcd did not decide in time (the run is skipped, or
// with when_unreachable = "run" made without a claim), or the daemon
// stopped first.
enum class ClaimResult : uint8_t { kClaimed, kTaken, kFailed, kUnclaimed, kCancelled };
inline constexpr int kClaimResults = 4;  // the ones counted: all but kCancelled

inline const char* run_result_name(RunResult r) {
    static const char* const kNames[kRunResults] = {"success",      "exit",    "signal",
                                                    "exec-failed",  "timeout", "skipped-overlap",
                                                    "claim-failed", "missed"};
    return kNames[int(r)];
}

#endif
