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

int log_setup(const char* name) {
    const toml::table* doc = config_document(config_getdefaultcache());
    const toml::node* t = find(doc, "log.target");
    const toml::node* l = find(doc, "log.level");
    tavlog_target target = TAVLOG_STDERR;
    bool bad_target = false;
    if (t != nullptr) {
        const std::optional<std::string_view> s = t->value<std::string_view>();
        if (s && *s == "syslog") {
            target = TAVLOG_SYSLOG;
        } else if (s && *s == "journal") {
            target = TAVLOG_JOURNAL;
        } else if (!s || *s != "stderr") {
            bad_target = true;
        }
    }
    int level = LOG_DEBUG;
    bool bad_level = false;
    if (l != nullptr) {
        const toml::value<int64_t>* i = l->as_integer();
        if (i != nullptr && i->get() >= 0 && i->get() <= LOG_DEBUG) {
            level = int(i->get());
        } else {
            bad_level = true;
        }
    }
    // The warnings wait for the log they belong in.
    tavlog_setup(name, target, level);
    if (bad_target) {
        tavlog(nullptr, LOG_WARNING,
               "configuration key \"log.target\": expected \"stderr\", \"syslog\" or \"journal\"; "
               "using \"stderr\"");
    }
    if (bad_level) {
        tavlog(nullptr, LOG_WARNING,
               "configuration key \"log.level\": expected an integer from 0 to 7; using 7");
    }
    return doc ? 0 : 1;
}
