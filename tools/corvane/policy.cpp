/*
 * Reads the per-job option tables, checks them and keeps the options in force for each job name. A
 * pass starts with policy_scan_begin, which stages and completes every table. For each schedule
 * entry, policy_check comes first, then policy_changed, then policy_accept once the line is taken;
 * policy_scan_end drops what no entry used. Staged results live in g_staged for one pass, accepted
 * ones in g_force until replaced or dropped. Policies are reference counted, so one obtained
 * through policy_hold outlives a refresh that replaces it.
 */
#include "policy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <unordered_map>

#include "config.h"
#include "tavlog.h"

extern char** environ;

namespace {

// 31,622,400 seconds, which fits the unsigned that read_seconds casts to after its range check.
constexpr long long kMaxSeconds = 366LL * 24 * 3600;

using Vars = std::vector<std::pair<std::string, std::string>>;

// One [job.NAME] table as read in this pass.
struct Staged {
    Policy* policy = nullptr;
    std::string error;  // the first fault found; the policy is then null
    std::string user, group;
    // Kept as text because finish resolves user and group only after the whole table is read, when
    // no config_value is at hand for the message.
    std::string user_at, group_at;  // "job.NAME.KEY, line L, column C: "
    Vars env, user_env;
    // Set by policy_check; a table still without it in policy_scan_end gets the warning that it is
    // ignored.
    bool has_entry = false;
};

// Decides whether the option "user" is accepted at all; policy_set_root overrides the value taken
// at start.
bool g_root = geteuid() == 0;
std::map<std::string, Staged> g_staged;  // ordered: the warnings in name order
std::unordered_map<std::string, Policy*> g_force;
std::unordered_map<std::string, bool> g_seen;  // entries of this pass

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string where(const char* job, const char* key, const config_value* v) {
    return std::string("job.") + job + "." + key + ", line " + std::to_string(v->line) +
           ", column " + std::to_string(v->column) + ": ";
}

bool want_type(Staged& s, const char* job, const char* key, const config_value* v, config_type type,
               const char* what) {
    if (v->type == type) return true;
    s.error = where(job, key, v) + "must be " + what + ", not " + v->what;
    return false;
}

// The lower bound differs by option: timeout starts at 1, kill_after may be 0.
bool read_seconds(Staged& s, const char* job, const char* key, const config_value* v,
                  long long least, unsigned& out) {
    if (!want_type(s, job, key, v, CONFIG_INT, "an integer")) return false;
    if (v->num < least || v->num > kMaxSeconds) {
        s.error = where(job, key, v) + "must be " + std::to_string(least) + " to " +
                  std::to_string(kMaxSeconds) + " seconds";
        return false;
    }
    out = unsigned(v->num);
    return true;
}

bool read_env(Staged& s, const char* job, const config_value* v) {
    if (!want_type(s, job, "env", v, CONFIG_TABLE, "a table of strings")) return false;
    // The list is flat: name, value, name, value, then a null name. Only the name slots are tested
    // for the end, so a null value does not stop the loop but marks an entry that is not a string.
    for (const char* const* p = v->pairs; *p; p += 2) {
        if (p[1] == nullptr || **p == '\0' || strchr(*p, '=') != nullptr) {
            s.error = where(job, "env", v) + "\"" + *p + "\" " +
                      (p[1] == nullptr ? "must be a string" : "is no variable name");
            return false;
        }
        s.env.emplace_back(p[0], p[1]);
    }
    return true;
}

bool read_name(Staged& s, const char* job, const char* key, const config_value* v,
               std::string& out) {
    if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
    if (*v->str == '\0') {
        s.error = where(job, key, v) + "must not be empty";
        return false;
    }
    out = v->str;
    return true;
}

// Stores one option in the staged policy, or sets s.error and returns false. An unknown key is a
// fault too, so a misspelt option refuses the job instead of being dropped silently.
bool read_option(Staged& s, const char* job, const char* key, const config_value* v) {
    Policy& p = *s.policy;
    if (strcmp(key, "overlap") == 0) {
        if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
        const std::string o = v->str;
        if (o == "allow" || o == "skip" || o == "replace") {
            p.overlap = o == "allow"  ? Overlap::kAllow
                        : o == "skip" ? Overlap::kSkip
                                      : Overlap::kReplace;
            return true;
        }
        s.error = where(job, key, v) + "must be \"allow\", \"skip\" or \"replace\"";
        return false;
    }
    if (strcmp(key, "timeout") == 0) return read_seconds(s, job, key, v, 1, p.timeout_s);
    if (strcmp(key, "kill_after") == 0) return read_seconds(s, job, key, v, 0, p.kill_after_s);
    if (strcmp(key, "user") == 0) {
        s.user_at = where(job, key, v);
        return read_name(s, job, key, v, s.user);
    }
    if (strcmp(key, "group") == 0) {
        s.group_at = where(job, key, v);
        return read_name(s, job, key, v, s.group);
    }
    if (strcmp(key, "env") == 0) return read_env(s, job, v);
    if (strcmp(key, "workdir") == 0) {
        if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
        // An empty string fails here as well, since its first character is the terminator. Only
        // the form of the path is checked, not whether the directory exists.
        if (v->str[0] == '/') {
            p.workdir = v->str;
            return true;
        }
        s.error = where(job, key, v) + "must be an absolute path";
        return false;
    }
    s.error = where(job, key, v) + "unknown option";
    return false;
}

// Called once per option. The first fault deletes the policy, and the error then makes later
// options of that job return early, so a Staged ends up with either a policy or an error, never
// both.
void on_option(const char* job, const char* key, const config_value* v) {
    Staged& s = g_staged[job];
    if (!s.error.empty()) return;
    if (!s.policy) s.policy = new Policy();
    if (!read_option(s, job, key, v)) {
        delete s.policy;
        s.policy = nullptr;
    }
}

// getpwnam_r and getgrnam_r want a buffer of a size they cannot tell.
template <typename Entry, typename Fn>
int look_up(Fn fn, const std::string& name, Entry& entry, std::vector<char>& buf) {
    // The buffer doubles from 1024 bytes on ERANGE up to 1 MiB, after which ERANGE is returned as
    // the error. The strings in entry point into buf, so the caller must keep buf as long as it
    // reads entry. A call that succeeds without a match is reported as ENOENT.
    buf.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = fn(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return rc;
        return found ? 0 : ENOENT;
    }
}

std::string lookup_error(const char* what, const std::string& name, int rc) {
    if (rc == ENOENT) return std::string("unknown ") + what + " \"" + name + "\"";
    return std::string("cannot look up ") + what + " \"" + name + "\": " + strerror(rc);
}

std::vector<gid_t> groups_of(const passwd& pw, gid_t gid) {
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the array is too small, getgrouplist returns -1 and puts the needed count in n. The
    // loop goes on only while n exceeds the current size, so it cannot spin; the last resize cuts
    // the array to the real count.
    while (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0 && size_t(n) > groups.size())
        groups.resize(size_t(n));
    groups.resize(size_t(n));
    return groups;
}

// The user's ids and groups, and "HOME", "USER" and "LOGNAME", which the
// table's own variables may replace.
std::string resolve_user(Staged& s) {
    const std::string& at = s.user_at;
    if (!g_root) return at + "only a daemon that runs as root can run a job as a user";
    passwd pw;
    std::vector<char> pw_buf;
    int rc = look_up(getpwnam_r, s.user, pw, pw_buf);
    if (rc != 0) return at + lookup_error("user", s.user, rc);
    Policy& p = *s.policy;
    p.as_user = true;
    p.uid = pw.pw_uid;
    p.gid = pw.pw_gid;
    if (!s.group.empty()) {
        group gr;
        std::vector<char> gr_buf;
        rc = look_up(getgrnam_r, s.group, gr, gr_buf);
        if (rc != 0) return at + lookup_error("group", s.group, rc);
        p.gid = gr.gr_gid;
    }
    // Must follow the group lookup: getgrouplist includes the gid it is given, so a configured
    // group also lands in the list.
    p.groups = groups_of(pw, p.gid);
    s.user_env = {{"HOME", pw.pw_dir}, {"USER", pw.pw_name}, {"LOGNAME", pw.pw_name}};
    return "";
}

// The daemon's environment with the job's variables added or replaced.
void build_envp(Policy& p, const Vars& user_vars, const Vars& vars) {
    // Without variables of its own the policy keeps env and envp empty, without even the closing
    // null.
    if (user_vars.empty() && vars.empty()) return;
    for (char** e = environ; e && *e; ++e)
        p.env.emplace_back(*e);
    // The order sets the precedence: with HOME=/home/a from the user and HOME=/srv from the table,
    // the later one overwrites the first and the job gets /srv.
    Vars all = user_vars;
    all.insert(all.end(), vars.begin(), vars.end());
    for (const auto& [key, value] : all) {
        // The "=" is part of the match, so PATH replaces "PATH=/bin" but leaves "PATHS=x" alone.
        const std::string prefix = key + "=";
        bool replaced = false;
        for (std::string& e : p.env) {
            if (e.compare(0, prefix.size(), prefix) != 0) continue;
            e = prefix + value;
            replaced = true;
        }
        if (!replaced) p.env.push_back(prefix + value);
    }
    // The pointers refer to the strings in p.env, so they are taken only after the last insertion;
    // changing p.env later would leave them dangling.
    for (std::string& e : p.env)
        p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
}

const char* overlap_name(Overlap o) {
    return o == Overlap::kAllow ? "allow" : o == Overlap::kSkip ? "skip" : "replace";
}

// The text also serves policy_changed as the key for comparison, so a new option must be added
// here or its changes go unnoticed. A timeout of 0 prints as null; read_seconds never lets 0
// through for it.
std::string describe(const Policy* p, const Staged* s) {
    static const Policy kDefaults;
    if (!p) p = &kDefaults;
    auto opt = [](const std::string& v) {
        return v.empty() ? std::string("null") : json_string(v);
    };
    std::string env = "{";
    for (size_t i = 0; s && i < s->env.size(); ++i)
        env += (i ? "," : "") + json_string(s->env[i].first) + ":" + json_string(s->env[i].second);
    return std::string("{\"overlap\":\"") + overlap_name(p->overlap) +
           "\",\"timeout\":" + (p->timeout_s ? std::to_string(p->timeout_s) : "null") +
           ",\"kill_after\":" + std::to_string(p->kill_after_s) +
           ",\"user\":" + opt(s ? s->user : "") + ",\"group\":" + opt(s ? s->group : "") +
           ",\"env\":" + env + "},\"workdir\":" + opt(p->workdir) + "}";
}

// The options of a job without a table, the same for every one of them.
const std::string& default_description() {
    static const std::string kText = describe(nullptr, nullptr);
    return kText;
}

// Runs after all options are read, because user and group may come in either order. A failure here
// ends like one in on_option: error set, policy null.
void finish(Staged& s) {
    if (!s.policy) return;
    if (!s.group.empty() && s.user.empty()) {
        s.error = s.group_at + "needs a user";
    } else if (!s.user.empty()) {
        s.error = resolve_user(s);
    }
    if (!s.error.empty()) {
        delete s.policy;
        s.policy = nullptr;
        return;
    }
    build_envp(*s.policy, s.user_env, s.env);
    s.policy->description = describe(s.policy, &s);
}

void release_staged() {
    // A policy without references was never accepted, so nothing but g_staged owns it; an accepted
    // one belongs to g_force.
    for (auto& [name, s] : g_staged)
        if (s.policy && s.policy->refs == 0) delete s.policy;
    g_staged.clear();
    g_seen.clear();
}

}  // namespace

void policy_set_root(bool root) { g_root = root; }

void policy_scan_begin() {
    release_staged();
    configmsg_scanjobs(on_option);
    for (auto& [name, s] : g_staged)
        finish(s);
}

const char* policy_check(const char* name) {
    // Only a job with options is kept track of: the others cost nothing.
    if (!g_force.empty() && g_force.count(name)) g_seen[name] = true;
    if (g_staged.empty()) return nullptr;
    auto it = g_staged.find(name);
    if (it == g_staged.end()) return nullptr;
    it->second.has_entry = true;
    // The text belongs to the staged entry and is valid until release_staged runs at the end of
    // the pass.
    return it->second.error.empty() ? nullptr : it->second.error.c_str();
}

// Must be asked before policy_accept, which puts the fresh policy in force and would make both
// sides equal. A table that was removed compares against the defaults.
bool policy_changed(const char* name) {
    if (g_staged.empty() && g_force.empty()) return false;
    auto it = g_staged.find(name);
    const Policy* fresh = it == g_staged.end() ? nullptr : it->second.policy;
    if (!fresh && !g_force.count(name)) return false;  // no options before or now
    return policy_describe(name) != (fresh ? fresh->description : default_description());
}

void policy_accept(const char* name) {
    if (g_staged.empty() && g_force.empty()) return;
    auto staged = g_staged.find(name);
    Policy* fresh = staged == g_staged.end() ? nullptr : staged->second.policy;
    auto it = g_force.find(name);
    if (it != g_force.end()) {
        // Gives up only the reference g_force had. If a caller of policy_hold has another, the
        // count goes from 2 to 1 here and that caller's policy_drop deletes the policy.
        policy_drop(it->second);
        if (!fresh) g_force.erase(it);
    }
    if (!fresh) return;
    ++fresh->refs;
    g_force[name] = fresh;
    // Needed for a job that had no options before: policy_check did not mark it, and
    // policy_scan_end would drop the policy just accepted.
    g_seen[name] = true;
}

void policy_scan_end() {
    for (const auto& [name, s] : g_staged) {
        if (!s.has_entry)
            tavlog(nullptr, 4, "[job.%s] has no entry %s in [schedule]: ignored", name.c_str(),
                   name.c_str());
    }
    for (auto it = g_force.begin(); it != g_force.end();) {
        if (g_seen.count(it->first)) {
            ++it;
            continue;
        }
        policy_drop(it->second);
        it = g_force.erase(it);
    }
    release_staged();
}

void policy_clear() {
    release_staged();
    for (auto& [name, p] : g_force)
        policy_drop(p);
    g_force.clear();
}

// Each non-null result must be given back through policy_drop. Null means the job has no options
// in force.
Policy* policy_hold(const char* name) {
    if (g_force.empty()) return nullptr;
    auto it = g_force.find(name);
    if (it == g_force.end()) return nullptr;
    ++it->second->refs;
    return it->second;
}

void policy_drop(Policy* policy) {
    if (policy && --policy->refs == 0) delete policy;
}

std::string policy_describe(const char* name) {
    auto it = g_force.find(name);
    return it == g_force.end() ? default_description() : it->second->description;
}
