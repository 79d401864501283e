/*
 * Turns the [cluster] table of a parsed configuration into a ClusterSettings, or reports the first
 * fault found. The settings start from their defaults, one reader per key overwrites what the
 * table sets, and the checks that span keys come after. An absent key keeps its default, except
 * endpoints, which must be there. All of it works on a local copy, so the caller's struct changes
 * on success alone.
 */
#include "cluster_settings.h"

#include <algorithm>

#include "duration.h"
#include "placement.h"

namespace {

// An empty string is refused, so an empty member of ClusterSettings can only mean that the key was
// not given.
bool read_string(const toml::table& t, const char* key, std::string* out, std::string* error) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    if (!n->is_string() || n->as_string()->get().empty()) {
        *error = std::string("cluster.") + key + " must be a non-empty string";
        return false;
    }
    *out = n->as_string()->get();
    return true;
}

bool read_endpoints(const toml::table& t, ClusterSettings* s, std::string* error) {
    // The message is set before the checks, so every early return reports it; success clears it
    // again.
    const toml::array* a = t.get_as<toml::array>("endpoints");
    *error = "cluster.endpoints must be an array of http:// or https:// URLs";
    if (!a || a->empty()) return false;
    for (const toml::node& n : *a) {
        const auto* url = n.as_string();
        if (!url) return false;
        const std::string& u = url->get();
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return false;
        s->endpoints.push_back(u);
    }
    error->clear();
    return true;
}

// An integer of [min, max] under key, if present.
bool read_int(const toml::table& t, const char* key, long min, long max, long* out,
              std::string* error) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    const auto* v = n->as_integer();
    // The range is checked on the 64-bit value, before it is narrowed to long. A string or a float
    // gives a null v and is refused too.
    if (!v || v->get() < min || v->get() > max) {
        *error = std::string("cluster.") + key + " must be an integer from " + std::to_string(min) +
                 " to " + std::to_string(max);
        return false;
    }
    *out = long(v->get());
    return true;
}

// Seconds of [min, max] under key, if present: an integer or a duration.
bool read_seconds(const toml::table& t, const char* key, long min, long max, long* out,
                  std::string* error) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    long long v = 0;
    // A bare integer counts as seconds, while a string goes through duration_parse; other types
    // are refused.
    const bool read = n->is_integer()  ? (v = n->as_integer()->get(), true)
                      : n->is_string() ? duration_parse(n->as_string()->get().c_str(), &v)
                                       : false;
    if (!read || v < min || v > max) {
        *error = std::string("cluster.") + key + " must be " DURATION_FORMS ", from " +
                 std::to_string(min) + " to " + std::to_string(max) + " seconds";
        return false;
    }
    *out = long(v);
    return true;
}

bool read_tags(const toml::table& t, ClusterSettings* s, std::string* error) {
    const toml::node* n = t.get("tags");
    if (!n) return true;
    const toml::array* a = n->as_array();
    *error = "cluster.tags must be an array of at most " + std::to_string(kMaxTags) +
             " tags, each 1 to 64 letters, digits, '.', '_' or '-'";
    // The limit applies to the array as written, so duplicates count towards it.
    if (!a || a->size() > kMaxTags) return false;
    for (const toml::node& e : *a) {
        const auto* tag = e.as_string();
        if (!tag || !tag_valid(tag->get())) return false;
        s->tags.push_back(tag->get());
    }
    // unique drops only adjacent equals, hence the sort first: b, a, b becomes a, b, b and then a,
    // b.
    std::sort(s->tags.begin(), s->tags.end());
    s->tags.erase(std::unique(s->tags.begin(), s->tags.end()), s->tags.end());
    error->clear();
    return true;
}

bool read_table(const toml::table& t, ClusterSettings* s, std::string* error) {
    // Unknown keys were warned about with the rest of the file.
    std::string mode = "skip";
    // The file gives seconds and the struct holds milliseconds: the default 1000 becomes 1 here
    // and 1000 again below if the key is absent.
    long delay_s = s->failover_delay_ms / 1000;
    // The chain stops at the first reader that fails, so *error names that key.
    if (!read_endpoints(t, s, error) || !read_tags(t, s, error) ||
        !read_string(t, "prefix", &s->prefix, error) || !read_string(t, "node", &s->node, error) ||
        !read_string(t, "ca_file", &s->ca_file, error) ||
        !read_string(t, "cert_file", &s->cert_file, error) ||
        !read_string(t, "key_file", &s->key_file, error) ||
        !read_string(t, "user", &s->user, error) ||
        !read_string(t, "password", &s->password, error) ||
        !read_string(t, "when_unreachable", &mode, error) ||
        !read_seconds(t, "failover_delay", 0, 3600, &delay_s, error) ||
        !read_int(t, "claim_timeout", 1, 60000, &s->claim_timeout_ms, error))
        return false;
    if (mode != "skip" && mode != "run") {
        *error = "cluster.when_unreachable must be \"skip\" or \"run\"";
        return false;
    }
    // The reverse, a user without a password, is accepted.
    if (!s->password.empty() && s->user.empty()) {
        *error = "cluster.password is set without cluster.user";
        return false;
    }
    s->run_when_unreachable = mode == "run";
    s->failover_delay_ms = delay_s * 1000;
    // back() needs a non-empty prefix: the default is one, and read_string refuses an empty value.
    // "/a" becomes "/a/".
    if (s->prefix.back() != '/') s->prefix += '/';
    return true;
}

}  // namespace

int cluster_settings_of(const toml::table& doc, ClusterSettings* out, std::string* error) {
    const toml::node* t = doc.get("cluster");
    if (!t) return 0;
    if (!t->is_table()) {
        *error = "cluster must be a table";
        return -1;
    }
    ClusterSettings s;
    // Set before the table is read, so that a node key replaces it; the check for an empty name
    // must come after both.
    s.node = host_name();
    if (!read_table(*t->as_table(), &s, error)) return -1;
    if (s.node.empty()) {
        *error = "cluster.node is not set and the host has no name";
        return -1;
    }
    *out = std::move(s);
    return 1;
}
