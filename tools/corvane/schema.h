// The daemon's settings as the configuration reader sees them: every
// table and key the daemon knows (the reader warns about the others), and
// the log's set-up from [log]. Shared with corvane-check, so that both
// know the same names.
#ifndef CORVANE_SCHEMA_H
#define CORVANE_SCHEMA_H

#include <string>
#include <vector>

#include "config.h"
#include "placement.h"
#include "tavlog.h"

// The top level of the daemon's file, for configmsg_setschema.
const config_known* daemon_schema();

// The daemon's own settings in the configuration loaded: "log.target"
// ("stderr", the default, "syslog" or "journal"), "log.level" (0-7,
// default 7), "log.job_output" ("inherit", the default, or "log") and
// "launch.threads" (1-64, default 4). A bad value is replaced by its
// default, and the warning about it, as the daemon logs it, is appended to
// warnings (when not null): the daemon and corvane-check read them here,
// so that both say the same of a file.
struct DaemonSettings {
    tavlog_target target = TAVLOG_STDERR;
    int level = LOG_DEBUG;
    bool log_output = false;
    int threads = 4;
};
DaemonSettings daemon_settings(std::vector<std::string>* warnings);

// [hooks] as the daemon takes it: a command that does not split as a
// job's is no hook, a timeout out of range the default. Read as
// daemon_settings is, the warnings appended to warnings; a value of the
// wrong type is warned about by the configuration reader itself.
struct HookSettings {
    std::string on_failure, on_success;  // "" none
    unsigned timeout_s = 60;
};
HookSettings hook_settings(std::vector<std::string>* warnings);

// [metrics] as the daemon takes it: served when listen is not empty. A
// table without "listen", or a "listen" that is no address, serves
// nothing, with a warning.
struct MetricsSettings {
    std::string listen;
    bool per_job = true;
};
MetricsSettings metrics_settings(std::vector<std::string>* warnings);

// The control socket: "control.socket", else (also for "", with a warning)
// this configuration's own in the runtime directory, where corvanectl
// looks too.
std::string control_socket_path(std::vector<std::string>* warnings);

// The watcher's registration, from "local.watcher.enable" (default false),
// "service.listenaddr" (default "localhost") and "local.watcher.port".
// All three are read, so that a value of the wrong type is warned about
// whether or not the watcher is enabled. A port that is no port stops the
// daemon's start when the watcher is enabled: *error then says so, as the
// daemon logs it (else it is cleared).
struct WatcherSettings {
    bool enable = false;
    std::string listenaddr;
    int port = 0;
};
WatcherSettings watcher_settings(std::string* error);

// Logs each warning of the functions above, as the daemon does.
void log_warnings(const std::vector<std::string>& warnings);

// Sets the log up from the settings of the configuration loaded, then
// logs the warnings about them. Called again after a refresh it applies
// the new values. 0 on success, 1 when nothing is loaded.
int log_setup(const char* name);

// This node's name: "cluster.node" of the configuration loaded, else the
// host's name.
std::string node_name();

#endif
