/*
 * Fetches pages with libcurl and runs a Prometheus server for tests to query. Both the daemon
 * under test and Prometheus may choose their own ports, so the ports are read from their logs once
 * the line appears. Failures come back as values: status 0, port 0 or a text in brackets.
 */
#include "support/http.h"

#include <curl/curl.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/text.h"

namespace {

// Returning fewer bytes than were given would make curl abort the transfer.
size_t keep(char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
}

std::string escaped(const std::string& text) {
    CURL* c = curl_easy_init();
    char* e = curl_easy_escape(c, text.c_str(), int(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    curl_easy_cleanup(c);
    return out;
}

// The number right after what in the file, once it is there; 0 at the limit.
unsigned number_after(const std::string& path, const std::string& what, Ns limit) {
    // The wait takes a point in time, not a duration.
    const size_t end = wait_text(path, what, 0, wall_ns() + limit);
    return end == npos ? 0 : unsigned(atoi(read_file(path).c_str() + end));
}

}  // namespace

HttpGot http_get(const std::string& url, Ns limit) {
    HttpGot got;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limit / kMs));
    // Keeps curl from using signals for its timeouts, which would disturb a program with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &got.status);
        char* type = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
        // The string belongs to the handle, so it is copied before the cleanup.
        if (type) got.type = type;
    }
    curl_easy_cleanup(c);
    return got;
}

unsigned metrics_port(const std::string& log_path, Ns limit) {
    const size_t end = wait_text(log_path, "metrics: serving http://", 0, wall_ns() + limit);
    if (end == npos) return 0;
    const std::string rest = read_file(log_path).substr(end);
    const size_t colon = rest.find(":", rest[0] == '[' ? rest.find(']') : 0);
    return colon == npos ? 0 : unsigned(atoi(rest.c_str() + colon + 1));
}

Prometheus::Prometheus(const TempDir& dir, const std::string& target, const std::string& rules)
    : log_(dir / "prometheus.log") {
    // The configuration names this file in any case, so without rules it holds an empty list of
    // groups.
    write_file(dir / "rules.yml", rules.empty() ? "groups: []\n" : rules);
    write_file(dir / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "  evaluation_interval: 1s\nrule_files: ['" +
                   dir / "rules.yml" +
                   "']\n"
                   "scrape_configs:\n  - job_name: corvane\n    honor_labels: true\n"
                   "    static_configs:\n      - targets: ['" +
                   target + "']\n");
    // With one path for both, the two streams share a single open file.
    Launch how;
    how.out = how.err = log_;
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir / "prometheus.yml",
                                 "--storage.tsdb.path=" + dir / "prometheus-data",
                                 "--web.listen-address=127.0.0.1:0"},
        how);
    // It says where it listens once it does.
    port_ = number_after(log_, "msg=\"Listening on\" address=127.0.0.1:", 60 * kSecond);
}

Prometheus::~Prometheus() {
    proc_->send(SIGTERM);
    // If it outlasts this limit, the Process destructor kills it.
    proc_->wait_exit(30 * kSecond);
}

// False at once when no port was found in the log.
bool Prometheus::ready(Ns limit) const {
    return port_ &&
           wait_until(
               [&] {
                   return http_get("http://127.0.0.1:" + std::to_string(port_) + "/-/ready",
                                   2 * kSecond)
                              .status == 200;
               },
               limit, 100 * kMs);
}

std::string Prometheus::query(const std::string& expr, long long t) const {
    const HttpGot got =
        http_get("http://127.0.0.1:" + std::to_string(port_) +
                 "/api/v1/query?query=" + escaped(expr) + "&time=" + std::to_string(t));
    if (got.status != 200) return "(no answer: " + std::to_string(got.status) + ")";
    // Parsed without exceptions: bad JSON gives a discarded value, reported below with the body.
    const nlohmann::json j = nlohmann::json::parse(got.body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return "(error: " + got.body + ")";
    const nlohmann::json& result = j["data"]["result"];
    if (result.empty()) return "";
    if (result.size() > 1) return "(several)";
    // A sample is a pair of time and value, the value being a string.
    return result[0]["value"][1].get<std::string>();
}
