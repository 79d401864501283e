/*
 * Turns the loaded configuration into the settings the daemon runs with. The tables at the top
 * name the known keys, and each function below reads its part of the default configuration cache
 * afresh, so a call after a refresh sees the new values. A value that does not fit gives way to a
 * default or switches its feature off; only the watcher's port is reported as an error. Warnings
 * are handed back as text, not logged, because log_setup needs them before the log they belong in
 * exists. Where a warnings pointer is taken, null is accepted and drops the text.
 */
#include "schema.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <toml++/toml.h>

#include "config_doc.h"
#include "corvane/sched.h"
#include "duration.h"
#include "metrics.h"
#include "rundir.h"
#include "tavlog.h"

namespace {

// The empty entry closes each list, since no count goes with it; a new key belongs before it. A
// pointer in second place leads to the keys one level down.
const config_known kLog[] = {{"target", nullptr}, {"level", nullptr}, {"job_output", nullptr}, {}};
const config_known kLaunch[] = {{"threads", nullptr}, {}};
const config_known kWatcher[] = {{"enable", nullptr}, {"port", nullptr}, {}};
const config_known kLocal[] = {{"watcher", kWatcher}, {}};
const config_known kService[] = {{"listenaddr", nullptr}, {}};
const config_known kControl[] = {{"socket", nullptr}, {}};
const config_known kState[] = {{"directory", nullptr}, {}};
// The names under env are the user's own variables, so config_free_keys stands there instead of a
// fixed list.
const config_known kJob[] = {{"overlap", nullptr},        {"timeout", nullptr},
                             {"kill_after", nullptr},     {"user", nullptr},
                             {"group", nullptr},          {"env", config_free_keys},
                             {"workdir", nullptr},        {"catch_up", nullptr},
                             {"catch_up_limit", nullptr}, {"catch_up_within", nullptr},
                             {"run_on", nullptr},         {"tags", nullptr},
                             {"random_delay", nullptr},   {"on_failure", nullptr},
                             {"on_success", nullptr},     {}};
// Job names are the user's too: the one "*" entry stands for whichever name is written, and the
// keys below it are held against kJob.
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
// A new table needs both its own list above and an entry here; without the entry its keys are not
// reached from the root.
const config_known kRoot[] = {
    {"log", kLog},         {"launch", kLaunch},   {"local", kLocal},
    {"service", kService}, {"control", kControl}, {"schedule", config_free_keys},
    {"job", kJobs},        {"cluster", kCluster}, {"state", kState},
    {"hooks", kHooks},     {"metrics", kMetrics}, {}};

// The key is a dotted path such as "log.level". Nothing loaded and a key that is absent both give
// null, so callers need a single test before falling back to their default.
const toml::node* find(const toml::table* doc, const char* key) {
    return doc ? toml::at_path(*doc, key).node() : nullptr;
}

// A hook's command is split as a job's; one that is no command is none.
std::string hook_command(const char* key, std::vector<std::string>& warnings) {
    // With "" as the default, a missing key and an explicit "" come out alike: no hook, and no
    // warning from here.
    const char* text = config_get_string(config_getdefaultcache(), key, "");
    if (!*text) return "";
    // The split is only a test. The words are freed again and the caller gets the text as it was
    // written.
    char** args = get_args(text);
    if (!args) {
        warnings.push_back(std::string("configuration key \"") + key +
                           "\": expected a command; no hook");
        return "";
    }
    free_args(args);
    return text;
}

}  // namespace

const config_known* daemon_schema() { return kRoot; }

// A cluster.node that is missing, empty or not a string yields the host's name, without a warning
// from here.
std::string node_name() {
    const toml::node* n = find(config_document(config_getdefaultcache()), "cluster.node");
    const auto* s = n ? n->as_string() : nullptr;
    return s && !s->get().empty() ? s->get() : host_name();
}

DaemonSettings daemon_settings(std::vector<std::string>* warnings) {
    constexpr int kMaxThreads = 64;
    DaemonSettings s;
    std::vector<std::string> unused;
    // With a null pointer the warnings go to a local vector and vanish, so the code below appends
    // without testing.
    std::vector<std::string>& w = warnings ? *warnings : unused;
    const toml::table* doc = config_document(config_getdefaultcache());
    if (const toml::node* t = find(doc, "log.target")) {
        // v is empty for a value that is not a string, so log.target = 3 is warned about just as a
        // misspelt word is. "stderr" needs no assignment, being the default already; it is
        // compared only to spare it the warning.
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
        // as_integer converts nothing: 7.0 and "7" are refused. The range is tested on the 64-bit
        // value, before the cast to int could cut a huge one down to something that fits.
        const toml::value<int64_t>* i = l->as_integer();
        if (i != nullptr && i->get() >= 0 && i->get() <= LOG_DEBUG)
            s.level = int(i->get());
        else
            w.push_back(
                "configuration key \"log.level\": expected an integer from 0 to 7; using 7");
    }
    if (const toml::node* o = find(doc, "log.job_output")) {
        const std::optional<std::string_view> v = o->value<std::string_view>();
        // Set before the value is judged: anything but "log" leaves it false, and the next test
        // then warns unless the word was "inherit".
        s.log_output = v && *v == "log";
        if (!s.log_output && (!v || *v != "inherit"))
            w.push_back(
                "configuration key \"log.job_output\": expected \"inherit\" or \"log\"; using "
                "\"inherit\"");
    }
    if (const toml::node* t = find(doc, "launch.threads")) {
        const toml::value<int64_t>* i = t->as_integer();
        // 0 or 65 leaves s.threads at its default, which is why the warning can quote s.threads as
        // the value in use.
        if (i != nullptr && i->get() >= 1 && i->get() <= kMaxThreads)
            s.threads = int(i->get());
        else
            w.push_back("configuration key \"launch.threads\": expected an integer from 1 to " +
                        std::to_string(kMaxThreads) + "; using " + std::to_string(s.threads));
    }
    return s;
}

HookSettings hook_settings(std::vector<std::string>* warnings) {
    // 366 days, 31,622,400 seconds, which fits both int and the unsigned timeout_s.
    constexpr int kMaxSeconds = 366 * 24 * 3600;
    HookSettings h;
    std::vector<std::string> unused;
    std::vector<std::string>& w = warnings ? *warnings : unused;
    h.on_failure = hook_command("hooks.on_failure", w);
    h.on_success = hook_command("hooks.on_success", w);
    if (const toml::node* t = find(config_document(config_getdefaultcache()), "hooks.timeout")) {
        long long v = 0;
        // An integer is copied into v by the comma expression, which then yields true; a string is
        // left to duration_parse. Another type leaves read false. The range test below covers both
        // forms, so timeout = 0 is refused like an unreadable text.
        const bool read = t->is_integer()
                              ? (v = t->as_integer()->get(), true)
                              : t->is_string() && duration_parse(t->as_string()->get().c_str(), &v);
        if (read && v >= 1 && v <= kMaxSeconds)
            h.timeout_s = unsigned(v);
        else
            w.push_back(
                "configuration key \"hooks.timeout\": expected " DURATION_FORMS ", from 1 to " +
                std::to_string(kMaxSeconds) + " seconds; using " + std::to_string(h.timeout_s));
    }
    return h;
}

MetricsSettings metrics_settings(std::vector<std::string>* warnings) {
    MetricsSettings m;
    std::vector<std::string> unused;
    std::vector<std::string>& w = warnings ? *warnings : unused;
    config_cache* c = config_getdefaultcache();
    m.per_job = config_get_switch(c, "metrics.per_job", 1) != 0;
    const char* listen = config_get_string(c, "metrics.listen", nullptr);
    sockaddr_storage addr;
    socklen_t len;
    std::string why;
    // The address is parsed for the verdict alone: addr and len are dropped, and m.listen keeps
    // the text.
    if (listen && parse_listen(listen, addr, len, why)) {
        m.listen = listen;
    } else if (listen) {
        // The daemon's words for a server that does not start.
        w.push_back(std::string("metrics not served on ") + listen + ": " + why);
    } else if (const toml::node* t = find(config_document(c), "metrics"); t && t->is_table()) {
        // Said only when a [metrics] table is there. Without one, metrics stay off silently.
        w.push_back(std::string("configuration ") + configmsg_getfile() +
                    ": [metrics] has no listen: not served");
    }
    return m;
}

std::string control_socket_path(std::vector<std::string>* warnings) {
    // Needed twice: as the default for a missing key, which passes without a warning, and as the
    // replacement for an explicit "".
    const std::string fallback = rundir_control_socket(configmsg_getfile());
    const std::string path =
        config_get_string(config_getdefaultcache(), "control.socket", fallback.c_str());
    if (!path.empty()) return path;
    if (warnings)
        warnings->push_back(
            "configuration key \"control.socket\": expected a path; using the default");
    return fallback;
}

WatcherSettings watcher_settings(std::string* error) {
    config_cache* c = config_getdefaultcache();
    WatcherSettings w;
    w.enable = config_get_switch(c, "local.watcher.enable", 0) != 0;
    w.listenaddr = config_get_string(c, "service.listenaddr", "localhost");
    w.port = config_get_int(c, "local.watcher.port", 0);
    // error must not be null, unlike the warnings pointers above. It is cleared first, so a caller
    // can tell success by its being empty.
    error->clear();
    if (w.enable && (w.port < 0 || w.port > 65535))
        *error = "local.watcher.port " + std::to_string(w.port) + " is not a port number";
    return w;
}

void log_warnings(const std::vector<std::string>& warnings) {
    // The text goes through "%s" because it may quote the configuration, where a percent sign must
    // not be taken for a format.
    for (const std::string& w : warnings)
        tavlog(nullptr, LOG_WARNING, "%s", w.c_str());
}

int log_setup(const char* name) {
    std::vector<std::string> warnings;
    // With nothing loaded every lookup gives null and the defaults apply, so the log is set up
    // even when 1 is returned below.
    const DaemonSettings s = daemon_settings(&warnings);
    // The warnings wait for the log they belong in.
    tavlog_setup(name, s.target, s.level);
    log_warnings(warnings);
    return config_document(config_getdefaultcache()) ? 0 : 1;
}
