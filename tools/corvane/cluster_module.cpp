// The entry point of the cluster module: the Cluster class behind a table
// of plain functions.
#include "cluster_module.h"

namespace {

// A result of 0 means there is no table and leaves *error as the caller passed it, so a cause is
// filled in here when it is still empty.
Cluster* open(GDispCx* cx, const toml::table& doc, std::string* error) {
    ClusterSettings s;
    if (cluster_settings_of(doc, &s, error) != 1) {
        if (error->empty()) *error = "no [cluster] table";
        return nullptr;
    }
    // Ownership leaves the unique_ptr here: the caller holds a raw pointer and must hand it back
    // through close.
    return Cluster::start(cx, s, error).release();
}

void claim(Cluster* c, const char* job, long long instant, Cluster::Decided fn, void* arg,
           const Placement& where) {
    c->claim(job, instant, fn, arg, where);
}

void result(Cluster* c, const char* job, long long instant, int status, long long duration_ms) {
    c->result(job, instant, status, duration_ms);
}

nlohmann::json status(const Cluster* c) { return c->status(); }

void runs_of(Cluster* c, const std::string& job, long long instant,
             std::function<void(const nlohmann::json& runs)> done) {
    c->runs_of(job, instant, std::move(done));
}

nlohmann::json preferred(const Cluster* c, const std::string& job, const Placement& where) {
    return c->preferred(job, where);
}

void close(Cluster* c) { delete c; }

// Filled by position, so the entries must keep the order of ClusterModule's members.
const ClusterModule kModule = {
    CORVANE_VERSION, sizeof(ClusterModule), open, claim, result, status, runs_of, preferred, close};

}  // namespace

extern "C" const ClusterModule* corvane_cluster_module(void) { return &kModule; }
