// A cluster module of another version, which the loader must refuse.
#include "cluster_module.h"

namespace {
const ClusterModule kOther = {
    "0.0.0-other", sizeof(ClusterModule), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};
}

extern "C" const ClusterModule* corvane_cluster_module(void) { return &kOther; }
