// HTTP on loopback for the metrics' tests and benchmarks: a real client's
// GET (libcurl), and what a Prometheus server that a test starts says.
#pragma once

#include <memory>
#include <string>

#include "support/clock.h"
#include "support/files.h"
#include "support/process.h"

struct HttpGot {
    long status = 0;  // 0: no answer
    std::string body, type;
};

// GET url, within limit.
HttpGot http_get(const std::string& url, Ns limit = 30 * kSecond);

// The number after "http://ADDRESS:" in the log's first "metrics: serving"
// record, once it is there; 0 at the limit.
unsigned metrics_port(const std::string& log_path, Ns limit = 10 * kSecond);

// A Prometheus server on a loopback port of its own, with its own
// configuration and data in dir, scraping target ("127.0.0.1:PORT") every
// second with honor_labels, as corvane(8) advises, and evaluating the alert
// rules of rules (YAML) every second. Stopped and reaped when the object
// goes.
class Prometheus {
public:
    Prometheus(const TempDir& dir, const std::string& target, const std::string& rules = "");
    ~Prometheus();
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    // Whether it answers as ready within the limit.
    bool ready(Ns limit = 60 * kSecond) const;
    // The value of an instant query at time t (epoch seconds), when it has
    // exactly one series; "" when it has none, "(several)" when more.
    std::string query(const std::string& expr, long long t) const;

private:
    std::string log_;
    unsigned port_ = 0;
    std::unique_ptr<Process> proc_;
};
