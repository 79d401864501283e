// The daemon's side of the cluster module: finds it, loads it and checks
// it, once a configuration names a [cluster].
#ifndef CORVANE_CLUSTER_LINK_H
#define CORVANE_CLUSTER_LINK_H

#include <string>

struct ClusterModule;

// The module's table, loaded on first use and kept until the process ends
// (the module may still have a resolver thread or a handler of libcurl's
// when the cluster closes; nothing is gained by unloading it). Null with
// the cause in *error when no sound module can be loaded. `dir`, when not
// empty, is where to look instead of next to the executable and then in
// the installation's module directory.
const ClusterModule* cluster_module_load(const std::string& dir, std::string* error);

#endif
