// The cluster part of the daemon (the claims and the etcd client under
// them) is a module of its own, loaded only for a configuration with a
// [cluster] table: a daemon on one host then maps neither libcurl nor the
// TLS and HTTP libraries under it, most of its resident pages at rest.
//
// The module exports one C function, corvane_cluster_module, which hands
// back the table below. Both sides are built from one tree: the table
// carries the version it was built at and its own size, and the daemon
// refuses a module whose either differs. The module calls back into the
// daemon's dispatcher and log, which the executable exports for it.
#ifndef CORVANE_CLUSTER_MODULE_H
#define CORVANE_CLUSTER_MODULE_H

#include <string>

#include <toml++/toml.h>

#include "cluster.h"

struct ClusterModule {
    const char* version;  // the version the module was built at
    unsigned size;        // sizeof(ClusterModule) there
    // Reads [cluster] of doc and joins from the loop of cx: the cluster, or
    // null with the cause in *error (a refused table or a client that cannot
    // be set up). Only called for a doc that has the table.
    Cluster* (*open)(GDispCx* cx, const toml::table& doc, std::string* error);
    void (*claim)(Cluster* c, const char* job, long long instant, Cluster::Decided fn, void* arg,
                  const Placement& where);
    void (*result)(Cluster* c, const char* job, long long instant, int status,
                   long long duration_ms);
    // As Cluster's methods of the same names.
    nlohmann::json (*status)(const Cluster* c);
    void (*runs_of)(Cluster* c, const std::string& job, long long instant,
                    std::function<void(const nlohmann::json& runs)> done);
    nlohmann::json (*preferred)(const Cluster* c, const std::string& job, const Placement& where);
    // Leaves the cluster (see ~Cluster); call it once the loop is over.
    void (*close)(Cluster* c);
};

// The module's one entry point, looked up by this name.
#define CORVANE_CLUSTER_ENTRY "corvane_cluster_module"
extern "C" const ClusterModule* corvane_cluster_module(void);

#endif
