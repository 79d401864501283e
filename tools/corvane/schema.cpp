#include "schema.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include <toml++/toml.h>

#include "config_doc.h"
#include "tavlog.h"

namespace {

const config_known kLog[] = {{"target", nullptr}, {"level", nullptr}, {"job_output", nullptr}, {}};
const config_known kLaunch[] = {{"threads", nullptr}, {}};
const config_known kWatcher[] = {{"enable", nullptr}, {"port", nullptr}, {}};
const config_known kLocal[] = {{"watcher", kWatcher}, {}};
const config_known kService[] = {{"listenaddr", nullptr}, {}};
const config_known kControl[] = {{"socket", nullptr}, {}};
const config_known kState[] = {{"directory", nullptr}, {}};
const config_known kJob[] = {{"overlap", nullptr},        {"timeout", nullptr},
                             {"kill_after", nullptr},     {"user", nullptr},
                             {"group", nullptr},          {"env", config_free_keys},
                             {"workdir", nullptr},        {"catch_up", nullptr},
                             {"catch_up_limit", nullptr}, {"catch_up_within", nullptr},
                             {"run_on", nullptr},         {"tags", nullptr},
                             {"random_delay", nullptr},   {"on_failure", nullptr},
                             {"on_success", nullptr},     {}};
const config_known kJobs[] = {{"*", kJob}, {}};
const config_known kCluster[] = {{"endpoints", nullptr},
                                 {"prefix", nullptr},
                                 {"node", nullptr},
                                 {"ca_file", nullptr},
                                 {"cert_file", nullptr},
                                 {"key_file", nullptr},
                                 {"user", nullptr},
                                 {"password", nullptr},
                                 {"when_unreachable", nullptr},
                                 {"failover_delay", nullptr},
                                 {"claim_timeout", nullptr},
                                 {"tags", nullptr},
                                 {}};
const config_known kHooks[] = {
    {"on_failure", nullptr}, {"on_success", nullptr}, {"timeout", nullptr}, {}};
const config_known kMetrics[] = {{"listen", nullptr}, {"per_job", nullptr}, {}};
const config_known kRoot[] = {
    {"log", kLog},         {"launch", kLaunch},   {"local", kLocal},
    {"service", kService}, {"control", kControl}, {"schedule", config_free_keys},
    {"job", kJobs},        {"cluster", kCluster}, {"state", kState},
    {"hooks", kHooks},     {"metrics", kMetrics}, {}};

const toml::node* find(const toml::table* doc, const char* key) {
    return doc ? toml::at_path(*doc, key).node() : nullptr;
}

}  // namespace

const config_known* daemon_schema() { return kRoot; }

std::string node_name() {
    const toml::node* n = find(config_document(config_getdefaultcache()), "cluster.node");
    const auto* s = n ? n->as_string() : nullptr;
    return s && !s->get().empty() ? s->get() : host_name();
}

DaemonSettings daemon_settings(std::vector<std::string>* warnings) {
    constexpr int kMaxThreads = 64;
    DaemonSettings s;
    std::vector<std::string> unused;
    std::vector<std::string>& w = warnings ? *warnings : unused;
    const toml::table* doc = config_document(config_getdefaultcache());
    if (const toml::node* t = find(doc, "log.target")) {
        const std::optional<std::string_view> v = t->value<std::string_view>();
        if (v && *v == "syslog") {
            s.target = TAVLOG_SYSLOG;
        } else if (v && *v == "journal") {
            s.target = TAVLOG_JOURNAL;
        } else if (!v || *v != "stderr") {
            w.push_back(
                "configuration key \"log.target\": expected \"stderr\", \"syslog\" or "
                "\"journal\"; using \"stderr\"");
        }
    }
    if (const toml::node* l = find(doc, "log.level")) {
        const toml::value<int64_t>* i = l->as_integer();
        if (i != nullptr && i->get() >= 0 && i->get() <= LOG_DEBUG)
            s.level = int(i->get());
        else
            w.push_back(
                "configuration key \"log.level\": expected an integer from 0 to 7; using 7");
    }
    if (const toml::node* o = find(doc, "log.job_output")) {
        const std::optional<std::string_view> v = o->value<std::string_view>();
        s.log_output = v && *v == "log";
        if (!s.log_output && (!v || *v != "inherit"))
            w.push_back(
                "configuration key \"log.job_output\": expected \"inherit\" or \"log\"; using "
                "\"inherit\"");
    }
    if (const toml::node* t = find(doc, "launch.threads")) {
        const toml::value<int64_t>* i = t->as_integer();
        if (i != nullptr && i->get() >= 1 && i->get() <= kMaxThreads)
            s.threads = int(i->get());
        else
            w.push_back("configuration key \"launch.threads\": expected an integer from 1 to " +
                        std::to_string(kMaxThreads) + "; using " + std::to_string(s.threads));
    }
    return s;
}

int log_setup(const char* name) {
    std::vector<std::string> warnings;
    const DaemonSettings s = daemon_settings(&warnings);
    // The warnings wait for the log they belong in.
    tavlog_setup(name, s.target, s.level);
    for (const std::string& w : warnings)
        tavlog(nullptr, LOG_WARNING, "%s", w.c_str());
    return config_document(config_getdefaultcache()) ? 0 : 1;
}
