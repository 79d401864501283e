// The [cluster] table of a configuration, as the daemon reads it before
// it joins: its own file, so that corvane-check refuses what the daemon
// refuses without linking the etcd client.
#ifndef CORVANE_CLUSTER_SETTINGS_H
#define CORVANE_CLUSTER_SETTINGS_H

#include <string>
#include <vector>

#include <toml++/toml.h>

struct ClusterSettings {
    std::vector<std::string> endpoints;
    std::string prefix = "/corvane/";  // always ends in '/'
    std::string node;                  // default: the host name
    std::string ca_file, cert_file, key_file, user, password;
    bool run_when_unreachable = false;  // when_unreachable = "run"
    long failover_delay_ms = 1000;      // failover_delay, in seconds in the file
    long claim_timeout_ms = 500;
    std::vector<std::string> tags;  // sorted, each once
};

// Reads the [cluster] table of a parsed configuration: 1 when it is there
// and sound, 0 when there is none (one host, nothing changes), -1 with the
// cause in *error.
int cluster_settings_of(const toml::table& doc, ClusterSettings* out, std::string* error);

#endif
