/*
 * Sorts launch delays into a histogram, reads the listen address, and turns samples of the
 * daemon's state into metrics text. metrics_daemon_text() writes the daemon's own series in one
 * call. The per-job series go family by family: metrics_family_head() once, then
 * metrics_job_text() for each job, so that a family's lines stay together under their HELP and
 * TYPE lines. The writers append to the caller's string without clearing it and keep no state
 * between calls, which lets a caller stop after any job and go on later.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

// From half a millisecond, where a launch on a quiet machine lies, to ten
// seconds, where a launcher held by a hanging exec would put it.
const long long LaunchDelays::kBoundNs[kBounds] = {
    500000LL,   1000000LL,   2000000LL,   5000000LL,    10000000LL,   25000000LL,
    50000000LL, 100000000LL, 250000000LL, 1000000000LL, 2500000000LL, 10000000000LL};

// Finds the first bound that is not below ns, so a bound belongs to its own bucket, as the "le"
// label promises: 1000000 ns passes 500000, stops at 1000000 and lands in counts[1]. A delay above
// ten seconds runs past the last bound into counts[kBounds].
void LaunchDelays::add(long long ns) {
    if (ns < 0) ns = 0;  // a clock set back between the instant and the exec
    int b = 0;
    while (b < kBounds && ns > kBoundNs[b])
        ++b;
    ++counts[b];
    ++total;
    sum_ns += ns;
}

namespace {

// Digits alone, one to five of them, so v stays at 99999 or less and cannot overflow before the
// range check. "65536" is refused by that last check, with port already written; the caller must
// not use port after false.
bool parse_port(const char* text, unsigned& port) {
    if (!*text || strlen(text) > 5) return false;
    unsigned v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + unsigned(*c - '0');
    }
    port = v;
    return v <= 65535;
}

void put(std::string& out, const char* s) { out.append(s, strlen(s)); }

void put_int(std::string& out, long long v) {
    // 24 bytes hold the longest 64-bit value, 20 characters with its sign. to_chars writes no
    // terminating null, so the text is appended up to r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_uint(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// value / 10^digits, in decimal: the text format's floats without a
// floating-point conversion.
void put_fixed(std::string& out, long long value, int digits) {
    long long scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    // The sign is written apart because the division would lose it: -500 with 3 digits has a whole
    // part of 0, yet must read "-0.500".
    if (value < 0) {
        out += '-';
        value = -value;
    }
    put_int(out, value / scale);
    char frac[24];
    long long rest = value % scale;
    // Filled from the last digit back, so that zeros after the point are kept: 1005 with 3 digits
    // leaves a rest of 5, which becomes "005" and gives "1.005".
    for (int i = digits - 1; i >= 0; --i) {
        frac[i] = char('0' + rest % 10);
        rest /= 10;
    }
    out += '.';
    out.append(frac, size_t(digits));
}

// A label value: backslash, double quote and newline are escaped; the
// rest is the name's UTF-8 as the configuration gave it.
void put_label(std::string& out, const char* value) {
    out += '"';
    for (const char* c = value; *c; ++c) {
        switch (*c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += *c;
        }
    }
    out += '"';
}

void head(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    put(out, name);
    out += ' ';
    put(out, help);
    out += "\n# TYPE ";
    put(out, name);
    out += ' ';
    put(out, type);
    out += '\n';
}

void sample(std::string& out, const char* name, uint64_t v) {
    put(out, name);
    out += ' ';
    put_uint(out, v);
    out += '\n';
}

void labelled(std::string& out, const char* name, const char* label, const char* value,
              uint64_t v) {
    put(out, name);
    out += '{';
    put(out, label);
    out += '=';
    put_label(out, value);
    out += "} ";
    put_uint(out, v);
    out += '\n';
}

struct Family {
    const char* name;
    const char* type;
    const char* help;
};

// Indexed by int(JobFamily), so the rows must stay in the order of that enum.
const Family kJobFamily[kJobFamilies] = {
    {"corvane_job_runs_total", "counter", "Runs due of the job, by what each came to."},
    {"corvane_job_last_start_timestamp_seconds", "gauge",
     "When the job's latest run started (epoch seconds; 0 before any)."},
    {"corvane_job_last_success_timestamp_seconds", "gauge",
     "When the job's latest successful run ended (epoch seconds; 0 before any)."},
    {"corvane_job_next_run_timestamp_seconds", "gauge",
     "The instant of the job's next run (epoch seconds; 0 when none is due)."},
    {"corvane_job_last_duration_seconds", "gauge", "How long the job's latest finished run took."},
    {"corvane_job_running", "gauge", "The job's runs under way."},
};

// Indexed by the result's number, like the claims' names below: a name out of place would label
// another result's count.
const char* const kRefreshNames[kRefreshResults] = {"applied", "unchanged", "refused"};
const char* const kClaimNames[kClaimResults] = {"claimed", "taken", "failed", "unclaimed"};

}  // namespace

bool parse_listen(const char* text, sockaddr_storage& addr, socklen_t& len, std::string& why) {
    // Written before anything is checked, so that each return of false has its reason. After
    // success why still holds this text and means nothing.
    why = std::string("metrics.listen \"") + text +
          "\" is not ADDRESS:PORT (127.0.0.1:9746, [::1]:9746, localhost:9746)";
    // The last colon parts host and port, since an IPv6 address has colons of its own:
    // "[::1]:9746" gives "[::1]" and 9746. Without brackets, "::1:9746" gives "::1", which the
    // IPv4 branch refuses.
    const char* colon = strrchr(text, ':');
    unsigned port;
    if (!colon || !parse_port(colon + 1, port)) return false;
    std::string host(text, size_t(colon - text));
    // Clears what is not set below, such as the flow label and scope of an IPv6 address.
    memset(&addr, 0, sizeof addr);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1)
            return false;
        len = sizeof *a;
        return true;
    }
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    // inet_pton takes dotted quads alone, not "127.1" or octal.
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
    return true;
}

void metrics_daemon_text(std::string& out, const DaemonSample& d) {
    head(out, "corvane_build_info", "gauge", "The daemon's version, as a label of a constant 1.");
    labelled(out, "corvane_build_info", "version", d.version, 1);
    head(out, "corvane_jobs", "gauge", "Jobs held.");
    sample(out, "corvane_jobs", d.jobs);
    head(out, "corvane_refreshes_total", "counter", "Refreshes of the configuration, by result.");
    for (int r = 0; r < kRefreshResults; ++r)
        labelled(out, "corvane_refreshes_total", "result", kRefreshNames[r], d.refreshes[r]);
    head(out, "corvane_last_refresh_timestamp_seconds", "gauge",
         "When the latest refresh ended (epoch seconds; 0 before any).");
    sample(out, "corvane_last_refresh_timestamp_seconds", uint64_t(d.last_refresh_s));
    head(out, "corvane_log_records_dropped_total", "counter",
         "Log records lost while the log's destination took none.");
    sample(out, "corvane_log_records_dropped_total", d.log_dropped);
    head(out, "corvane_hooks_total", "counter",
         "Hooks by what they came to; dropped: due while the job's previous hook still ran.");
    for (int r = 0; r < kHookResults; ++r) {
        // kHookDropped is tested before the cast, because that index is the hooks' own and must
        // not be named as a run's result.
        const char* name = r == kHookDropped ? "dropped" : run_result_name(RunResult(r));
        labelled(out, "corvane_hooks_total", "result", name, d.hooks[r]);
    }
    if (d.cluster) {
        head(out, "corvane_cluster_members", "gauge", "Live members of the cluster, this one too.");
        sample(out, "corvane_cluster_members", d.cluster_members);
        head(out, "corvane_claims_total", "counter", "Claims of runs in the cluster, by result.");
        for (int r = 0; r < kClaimResults; ++r)
            labelled(out, "corvane_claims_total", "result", kClaimNames[r], d.claims[r]);
    }
    if (!d.delays) return;
    const LaunchDelays& h = *d.delays;
    head(out, "corvane_launch_delay_seconds", "histogram",
         "From a run's second 0 to its program's start.");
    // The counts are kept per bucket, but the format wants each bucket to include the ones below
    // it: counts of 2, 3 and 0 are written as 2, 5 and 5. add() raises one bucket and total
    // together, so the +Inf line equals the _count line.
    uint64_t below = 0;
    for (int b = 0; b <= LaunchDelays::kBounds; ++b) {
        below += h.counts[b];
        out += "corvane_launch_delay_seconds_bucket{le=\"";
        if (b == LaunchDelays::kBounds) {
            out += "+Inf";
        } else {
            // The shortest decimal of the bound: 0.0005, 0.001, 2.5, 10.
            std::string bound;
            put_fixed(bound, LaunchDelays::kBoundNs[b], 9);
            // put_fixed() leaves a point in the text, so the loop stops there at the latest:
            // 2500000000 goes from "2.500000000" to "2.5", and 10000000000 from "10.000000000" to
            // "10.", whose point is then removed.
            while (bound.back() == '0')
                bound.pop_back();
            if (bound.back() == '.') bound.pop_back();
            out += bound;
        }
        out += "\"} ";
        put_uint(out, below);
        out += '\n';
    }
    out += "corvane_launch_delay_seconds_sum ";
    put_fixed(out, h.sum_ns, 9);
    out += '\n';
    sample(out, "corvane_launch_delay_seconds_count", h.total);
}

void metrics_family_head(std::string& out, JobFamily f) {
    const Family& family = kJobFamily[int(f)];
    head(out, family.name, family.type, family.help);
}

void metrics_job_text(std::string& out, JobFamily f, const JobSample& job) {
    const char* name = kJobFamily[int(f)].name;
    // The one family with several lines a job, one for each result, zeros included, so that a
    // series exists before its first event.
    if (f == JobFamily::kRuns) {
        for (int r = 0; r < kRunResults; ++r) {
            put(out, name);
            out += "{job=";
            put_label(out, job.name);
            out += ",result=\"";
            put(out, run_result_name(RunResult(r)));
            out += "\"} ";
            put_uint(out, job.counters->runs[r]);
            out += '\n';
        }
        return;
    }
    put(out, name);
    out += "{job=";
    put_label(out, job.name);
    out += "} ";
    // One value for the job's single line. The counters are read for the runs and the last
    // success, so job.counters must not be null there. kRunning falls to the default, as would a
    // family added to the enum without a case here.
    switch (f) {
        case JobFamily::kLastStart:
            put_int(out, job.last_start_s);
            break;
        case JobFamily::kLastSuccess:
            put_int(out, job.counters->last_success_s);
            break;
        case JobFamily::kNextRun:
            put_int(out, job.next_run_s);
            break;
        case JobFamily::kLastDuration:
            // Milliseconds written as seconds: 1500 becomes "1.500".
            put_fixed(out, job.last_duration_ms, 3);
            break;
        default:
            put_int(out, job.running);
            break;
    }
    out += '\n';
}
