// What both sides of the cluster module need of where runs go: the names
// of nodes and tags, and a run's fixed delay. Inline, so that the module
// and the daemon each have them without linking the other.
#ifndef CORVANE_PLACEMENT_H
#define CORVANE_PLACEMENT_H

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "hash.h"

constexpr unsigned kMaxTags = 32;
constexpr unsigned kMaxRandomDelayS = 3600;

// The delay of each run of job on node, 0 to bound seconds: fixed by both
// names, so that a fleet's load keeps its shape across restarts.
inline unsigned spread_delay_s(const std::string& node, const std::string& job, unsigned bound) {
    if (bound == 0) return 0;
    const uint64_t h = fnv1a(node.c_str(), node.size() + 1);
    return unsigned(hash_mix(fnv1a(job.data(), job.size(), h)) % (uint64_t(bound) + 1));
}

// A tag of a member or a job: 1 to 64 letters, digits, '.', '_' or '-'.
inline bool tag_valid(const std::string& tag) {
    if (tag.empty() || tag.size() > 64) return false;
    for (const char c : tag)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The host's name; empty when it has none.
inline std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

#endif
