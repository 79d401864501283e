// Which runs a job makes up after the daemon was down: a pure function of
// the job's line in force, what the state recorded and the settings, so
// that the intake, corvane-check and the tests ask the same question.
//
// The missed instants are those of the line in force, after both the
// latest instant the daemon dealt with and the moment the line came into
// force, up to now. Of those, "last" makes up the most recent and "all"
// the most recent catch_up_limit, oldest first; none older than
// catch_up_within seconds is ever made up.
#ifndef CORVANE_CATCHUP_H
#define CORVANE_CATCHUP_H

#include <ctime>
#include <string>
#include <vector>

struct event;

enum class CatchUp {
    kUnset,  // as "none", but runs skipped by a clock step still come once
    kNone,
    kLast,
    kAll,
};

struct CatchUpSettings {
    CatchUp mode = CatchUp::kUnset;
    unsigned limit = 10;         // catch_up_limit, for "all"
    long long within_s = 86400;  // catch_up_within
};

// Why a missed run is not made up.
enum class MissReason {
    kOlder,  // older than catch_up_within
    kLimit,  // "all": more than catch_up_limit were missed
    kLast,   // "last": a later one is made up
    kNone,   // catch_up is "none"
};

struct Missed {
    time_t at;
    MissReason why;
};

struct CatchUpPlan {
    // A recorded instant lies after now (the clock was set back): the
    // record is not to be trusted, and nothing is made up.
    bool future = false;
    std::vector<time_t> runs;    // to make up, oldest first
    std::vector<Missed> listed;  // the latest of those not made up, oldest first
    // All those not made up, listed or not; when the count stopped at
    // kCountLimit instants, a lower bound.
    unsigned long long missed = 0;
    bool counted_all = true;
    time_t first = 0;  // the earliest missed instant, 0 when none
};

// Runs not made up that a plan names one by one; the rest are counted.
constexpr unsigned kListedMissed = 10;
// Instants counted at most (two weeks of an every-minute line), so that a
// plan costs a bounded time whatever the downtime: 3-9 ms at the most.
constexpr unsigned long long kCountLimit = 20000;

// The plan for a job whose line is e (not null) with the recorded latest
// instant dealt with `due` and its line in force since `since` (0 for
// none), up to and including `now`: pass one second before the job's
// pending run, so that no instant is both made up and run. A job with
// catch_up unset gets an empty plan without a look at its line.
CatchUpPlan plan_catch_up(event* e, long long due, long long since, long long now,
                          const CatchUpSettings& s);

// The words of a reason in a record: "older than catch_up_within (86400 s)".
std::string miss_reason_text(MissReason why, const CatchUpSettings& s);

#endif
