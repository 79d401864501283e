// The daemon's metrics in Prometheus's text exposition format (version
// 0.0.4): what is counted, and how a scrape's text is written. The text
// of one family of series is written a job at a time, so that a scrape of
// a large schedule can be made in slices between the loop's other work.
#ifndef CORVANE_METRICS_H
#define CORVANE_METRICS_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "run_result.h"

// One job's counters, in its record from its intake on: never reset by a
// refresh. Counted whether or not metrics are served, for a handful of
// increments a run.
struct JobCounters {
    uint32_t runs[kRunResults] = {};  // runs due, by what they came to
    int64_t last_success_s = 0;       // when the latest successful run ended
};

// The delay from a run's second 0 to its child's exec, as a histogram.
struct LaunchDelays {
    static constexpr int kBounds = 12;
    static const long long kBoundNs[kBounds];  // the upper bounds, ascending
    uint64_t counts[kBounds + 1] = {};         // the last: above every bound
    uint64_t total = 0;
    long long sum_ns = 0;
    void add(long long ns);
};

// How a refresh ended; what a hook came to.
enum class RefreshResult { kApplied, kUnchanged, kRefused };
inline constexpr int kRefreshResults = 3;
// The hooks' results are those of a run (success to timeout), and dropped.
inline constexpr int kHookResults = 6;
inline constexpr int kHookDropped = 5;

struct DaemonSample {
    const char* version = "";
    size_t jobs = 0;
    uint64_t refreshes[kRefreshResults] = {};
    long long last_refresh_s = 0;  // 0 before the first
    uint64_t log_dropped = 0;
    uint64_t hooks[kHookResults] = {};
    bool cluster = false;  // the cluster's series only in a cluster
    size_t cluster_members = 0;
    uint64_t claims[kClaimResults] = {};
    const LaunchDelays* delays = nullptr;
};

// One job's values at the moment its slice is written.
struct JobSample {
    const char* name;
    const JobCounters* counters;
    long long last_start_s;  // 0 before its first start
    long long next_run_s;    // 0: none is due
    long long last_duration_ms;
    unsigned running;
};

// The per-job families, in the order they are written.
enum class JobFamily { kRuns, kLastStart, kLastSuccess, kNextRun, kLastDuration, kRunning };
inline constexpr int kJobFamilies = 6;

// metrics.listen, "HOST:PORT": an IPv4 address, an IPv6 one in brackets,
// or localhost; port 0 lets the system choose. False with why for anything
// else: no name is looked up, and no address is taken unless it is
// written.
bool parse_listen(const char* text, sockaddr_storage& addr, socklen_t& len, std::string& why);

// The daemon's own series, whole.
void metrics_daemon_text(std::string& out, const DaemonSample& d);
// The HELP and TYPE lines of a per-job family, then each job's line(s).
void metrics_family_head(std::string& out, JobFamily f);
void metrics_job_text(std::string& out, JobFamily f, const JobSample& job);

#endif
