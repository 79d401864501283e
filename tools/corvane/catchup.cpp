#include "catchup.h"

#include <deque>

#include "corvane/sched.h"

namespace {

// The instant after t on e's line, or 0 when there is none up to now.
time_t step(event* e, time_t t, long long now) {
    const time_t n = next_time(e, t);
    return n > t && n <= now ? n : 0;
}

// The latest k instants in (from, now], oldest first. next_time only walks
// forward, so the walk starts k minutes back (no line runs more often) and
// goes back four times as far each time it finds fewer than k: a few times
// k steps for a line of even density, however long ago `from` lies. A line
// dense for months and then silent costs one walk over those months.
std::deque<time_t> latest(event* e, long long from, long long now, size_t k) {
    std::deque<time_t> got;
    for (long long span = 60LL * (long long)k;; span *= 4) {
        const bool whole = span >= now - from;
        got.clear();
        for (time_t t = whole ? from : now - span; (t = step(e, t, now)) != 0;) {
            got.push_back(t);
            if (got.size() > k) got.pop_front();
        }
        if (got.size() >= k || whole) return got;
    }
}

}  // namespace

CatchUpPlan plan_catch_up(event* e, long long due, long long since, long long now,
                          const CatchUpSettings& s) {
    CatchUpPlan p;
    if (s.mode == CatchUp::kUnset) return p;
    if (due > now || since > now) {
        p.future = true;
        return p;
    }
    const long long from = due > since ? due : since;
    if (from <= 0) return p;

    unsigned long long total = 0;
    for (time_t t = from; (t = step(e, t, now)) != 0;) {
        if (total == 0) p.first = t;
        if (++total == kCountLimit) {
            p.counted_all = false;
            break;
        }
    }
    if (total == 0) return p;

    const size_t keep = s.mode == CatchUp::kAll ? s.limit : s.mode == CatchUp::kLast ? 1 : 0;
    const std::deque<time_t> recent = latest(e, from, now, keep + kListedMissed);
    const long long oldest_made_up = now - s.within_s;
    size_t eligible = 0;
    for (time_t t : recent)
        eligible += t >= oldest_made_up;
    const size_t made = eligible < keep ? eligible : keep;
    const size_t passed = recent.size() - made;
    for (size_t i = passed; i < recent.size(); ++i)
        p.runs.push_back(recent[i]);
    const MissReason later = s.mode == CatchUp::kAll    ? MissReason::kLimit
                             : s.mode == CatchUp::kLast ? MissReason::kLast
                                                        : MissReason::kNone;
    for (size_t i = passed > kListedMissed ? passed - kListedMissed : 0; i < passed; ++i)
        p.listed.push_back(
            Missed{recent[i], recent[i] < oldest_made_up ? MissReason::kOlder : later});
    p.missed = (total > recent.size() ? total : recent.size()) - made;
    return p;
}

std::string miss_reason_text(MissReason why, const CatchUpSettings& s) {
    switch (why) {
        case MissReason::kOlder:
            return "older than catch_up_within (" + std::to_string(s.within_s) + " s)";
        case MissReason::kLimit:
            return "more than catch_up_limit (" + std::to_string(s.limit) + ") missed";
        case MissReason::kLast:
            return "catch_up is \"last\": a later run is made up";
        case MissReason::kNone:
            break;
    }
    return "catch_up is \"none\"";
}
