/*
 * Turns the [job.NAME] tables of the configuration into policies, one pass at a time. begin()
 * scans the tables: on_option() stages each option under its job's name, then finish() resolves
 * users and builds the environment. Between begin() and end(), check() reports a table's error,
 * changed() compares its policy with the one in force, and take() hands it out. end() warns of
 * tables that no entry asked for and releases the staged policies. The first error in a table
 * costs it its policy, not the other tables theirs.
 */
#include "policy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "config.h"
#include "corvane/sched.h"
#include "corvane/lint.h"
#include "duration.h"
#include "hash.h"
#include "tavlog.h"

extern char** environ;

namespace {

// 31622400 seconds, which fits an unsigned, so read_seconds() can narrow a value once it has
// passed this bound.
constexpr long long kMaxSeconds = 366LL * 24 * 3600;
// Runs made up at once by one job, at most.
constexpr long long kMaxCatchUpLimit = 1000;

}  // namespace

// One [job.NAME] table as read in this pass.
struct PolicyReader::Staged {
    // Made by the table's first option and deleted as soon as an option or finish() fails, so a
    // table has a policy or an error, not both.
    Policy* policy = nullptr;
    std::string error;              // the first fault found; the policy is then null
    std::string user_at, group_at;  // "job.NAME.KEY, line L, column C: "
    Vars user_env;
    // Set by check() and read by end(), which reports the tables still without it.
    bool has_entry = false;
};

namespace {

using Staged = PolicyReader::Staged;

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

bool read_seconds(Staged& s, const char* job, const char* key, const config_value* v,
                  long long least, unsigned& out) {
    // An integer is taken from v->num as it stands; for a string, duration_parse() puts the
    // seconds in n. Both then meet the same range check, and out is written on success alone.
    long long n = v->num;
    if (v->type != CONFIG_INT && !(v->type == CONFIG_STRING && duration_parse(v->str, &n))) {
        s.error = where(job, key, v) + "must be " DURATION_FORMS ", not " +
                  (v->type == CONFIG_STRING ? "\"" + std::string(v->str) + "\"" : v->what);
        return false;
    }
    if (n < least || n > kMaxSeconds) {
        s.error = where(job, key, v) + "must be " + std::to_string(least) + " to " +
                  std::to_string(kMaxSeconds) + " seconds";
        return false;
    }
    out = unsigned(n);
    return true;
}

bool read_env(Staged& s, const char* job, const config_value* v) {
    if (!want_type(s, job, "env", v, CONFIG_TABLE, "a table of strings")) return false;
    // Names and values alternate, and a null name ends the list. A null value in between marks one
    // that is not a string.
    for (const char* const* p = v->pairs; *p; p += 2) {
        // An empty name or one with '=' is refused because build_envp() finds a variable by the
        // text "NAME=" at the start of an entry.
        if (p[1] == nullptr || **p == '\0' || strchr(*p, '=') != nullptr) {
            s.error = where(job, "env", v) + "\"" + *p + "\" " +
                      (p[1] == nullptr ? "must be a string" : "is no variable name");
            return false;
        }
        s.policy->vars.emplace_back(p[0], p[1]);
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

// A command split as a job's is, or "" for none.
bool read_hook(Staged& s, const char* job, const char* key, const config_value* v,
               HookCommand& out) {
    if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
    if (*v->str) {
        // Split here just to learn whether it can be: the parts are freed again and the policy
        // keeps the command as text.
        char** args = get_args(v->str);
        if (!args) {
            s.error = where(job, key, v) + "must be a command, or \"\" for none";
            return false;
        }
        free_args(args);
    }
    // Set for "" as well, so that a job that asks for no hook differs from one that says nothing
    // and takes the hook of [hooks].
    out.set = true;
    out.command = v->str;
    return true;
}

bool read_tags(Staged& s, const char* job, const config_value* v) {
    if (!want_type(s, job, "tags", v, CONFIG_ARRAY, "an array of strings")) return false;
    std::vector<std::string>& tags = s.policy->tags;
    for (long long i = 0; i < v->num; ++i) {
        if (v->pairs[i] == nullptr || !tag_valid(v->pairs[i])) {
            s.error =
                where(job, "tags", v) + "each tag must be 1 to 64 letters, digits, '.', '_' or '-'";
            return false;
        }
        tags.emplace_back(v->pairs[i]);
    }
    // Sorted first, since std::unique drops neighbouring repeats alone. The limit is checked after
    // that, so 33 tags with one written twice pass as 32.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    if (tags.size() <= kMaxTags) return true;
    s.error = where(job, "tags", v) + "at most " + std::to_string(kMaxTags) + " tags";
    return false;
}

// Each known key returns from its own branch, and one that matches none reaches the error at the
// end. False comes with s.error set; on_option() then deletes the policy, so a half-read value
// does no harm.
bool read_option(Staged& s, const char* job, const char* key, const config_value* v) {
    Policy& p = *s.policy;
    if (strcmp(key, "run_on") == 0) {
        if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
        const std::string o = v->str;
        if (o == "one" || o == "all") {
            p.run_on_all = o == "all";
            return true;
        }
        s.error = where(job, key, v) + "must be \"one\" or \"all\"";
        return false;
    }
    if (strcmp(key, "tags") == 0) return read_tags(s, job, v);
    if (strcmp(key, "random_delay") == 0) {
        if (!want_type(s, job, key, v, CONFIG_INT, "an integer")) return false;
        if (v->num < 0 || v->num > kMaxRandomDelayS) {
            s.error = where(job, key, v) + "must be 0 to " + std::to_string(kMaxRandomDelayS) +
                      " seconds";
            return false;
        }
        p.random_delay_s = unsigned(v->num);
        return true;
    }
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
        // The place is kept because the name is looked up in finish(), when this config_value is
        // no longer at hand.
        s.user_at = where(job, key, v);
        return read_name(s, job, key, v, p.user);
    }
    if (strcmp(key, "group") == 0) {
        s.group_at = where(job, key, v);
        return read_name(s, job, key, v, p.group);
    }
    if (strcmp(key, "env") == 0) return read_env(s, job, v);
    if (strcmp(key, "on_failure") == 0) return read_hook(s, job, key, v, p.on_failure);
    if (strcmp(key, "on_success") == 0) return read_hook(s, job, key, v, p.on_success);
    if (strcmp(key, "workdir") == 0) {
        if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
        if (v->str[0] == '/') {
            p.workdir = v->str;
            return true;
        }
        s.error = where(job, key, v) + "must be an absolute path";
        return false;
    }
    if (strcmp(key, "catch_up") == 0) {
        if (!want_type(s, job, key, v, CONFIG_STRING, "a string")) return false;
        const std::string c = v->str;
        if (c == "none" || c == "last" || c == "all") {
            p.catch_up.mode = c == "none"   ? CatchUp::kNone
                              : c == "last" ? CatchUp::kLast
                                            : CatchUp::kAll;
            return true;
        }
        s.error = where(job, key, v) + "must be \"none\", \"last\" or \"all\"";
        return false;
    }
    if (strcmp(key, "catch_up_limit") == 0) {
        if (!want_type(s, job, key, v, CONFIG_INT, "an integer")) return false;
        if (v->num < 1 || v->num > kMaxCatchUpLimit) {
            s.error = where(job, key, v) + "must be 1 to " + std::to_string(kMaxCatchUpLimit);
            return false;
        }
        p.catch_up.limit = unsigned(v->num);
        return true;
    }
    if (strcmp(key, "catch_up_within") == 0) {
        unsigned within;
        if (!read_seconds(s, job, key, v, 1, within)) return false;
        p.catch_up.within_s = within;
        return true;
    }
    s.error = where(job, key, v) + "unknown option";
    // A line appended at the end of the file lands in the last table.
    SchReason why;
    // The option is refused either way; a string that reads as a schedule just adds a hint to the
    // message.
    if (v->type == CONFIG_STRING && sch_explain(v->str, 0, &why) == SCH_SUCCESS)
        s.error += std::string(": \"") + key +
                   " = ...\" looks like a schedule entry: a [job.NAME] "
                   "table runs to the next table header; put it under [schedule]";
    return false;
}

// getpwnam_r and getgrnam_r want a buffer of a size they cannot tell.
template <typename Entry, typename Fn>
int look_up(Fn fn, const std::string& name, Entry& entry, std::vector<char>& buf) {
    // The strings of entry point into buf, so the caller must keep buf for as long as it reads
    // entry.
    buf.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = fn(name.c_str(), &entry, buf.data(), buf.size(), &found);
        // ERANGE says the buffer is too small: it doubles from 1 KiB up to 1 MiB, and an entry too
        // large even for that returns ERANGE to the caller.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return rc;
        // These functions return 0 with a null result for a name that does not exist. ENOENT
        // stands for that here, and lookup_error() words it as "unknown" rather than as a failed
        // look-up.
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
    // When the array is too small, getgrouplist() returns -1 and puts the number needed in n: for
    // 40 groups the first call fails with n at 40, and the second fits. The size test ends the
    // loop if a failure asks for no more room.
    while (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0 && size_t(n) > groups.size())
        groups.resize(size_t(n));
    // n is now the number of groups found, often fewer than the 32 allotted.
    groups.resize(size_t(n));
    return groups;
}

// The user's ids and groups, and "HOME", "USER" and "LOGNAME", which the
// table's own variables may replace; for a user other than the daemon's
// also its shell and a PATH of the system's alone (the daemon's may name
// its own user's directories).
std::string resolve_user(Policy& p, bool root, Vars& user_env) {
    // Returns "" on success, otherwise a message without its place, which finish() puts in front.
    // On failure p may be partly filled, and both callers delete it.
    if (!root) return "only a daemon that runs as root can run a job as a user";
    passwd pw;
    std::vector<char> pw_buf;
    int rc = look_up(getpwnam_r, p.user, pw, pw_buf);
    if (rc != 0) return lookup_error("user", p.user, rc);
    p.as_user = true;
    p.uid = pw.pw_uid;
    p.gid = pw.pw_gid;
    if (!p.group.empty()) {
        group gr;
        std::vector<char> gr_buf;
        rc = look_up(getgrnam_r, p.group, gr, gr_buf);
        if (rc != 0) return lookup_error("group", p.group, rc);
        p.gid = gr.gr_gid;
    }
    // Runs after the group option has been applied, so the list is built around the group the job
    // will run with, not the user's primary one.
    p.groups = groups_of(pw, p.gid);
    user_env = {{"HOME", pw.pw_dir}, {"USER", pw.pw_name}, {"LOGNAME", pw.pw_name}};
    if (pw.pw_uid != geteuid()) {
        user_env.emplace_back("SHELL", *pw.pw_shell ? pw.pw_shell : "/bin/sh");
        user_env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
    }
    return "";
}

// The jobs' environment (the daemon's when base is null) with the job's
// variables added or replaced.
void build_envp(Policy& p, const std::vector<std::string>* base, const Vars& user_vars,
                const Vars& vars) {
    // Without variables of its own a job gets no copy of the environment: env and envp both stay
    // empty, without even the closing null.
    if (user_vars.empty() && vars.empty()) return;
    if (base) {
        p.env = *base;
    } else {
        for (char** e = environ; e && *e; ++e)
            p.env.emplace_back(*e);
    }
    // The user's variables go first so that the table's can replace them: with HOME=/home/a from
    // the user and HOME=/srv from env, the second pass overwrites the first.
    Vars all = user_vars;
    all.insert(all.end(), vars.begin(), vars.end());
    for (const auto& [key, value] : all) {
        // The '=' belongs to the match, or HOME would also replace HOMEPAGE.
        const std::string prefix = key + "=";
        bool replaced = false;
        // Goes on after a match, so that a name that occurs twice in the base environment does not
        // keep an old value.
        for (std::string& e : p.env) {
            if (e.compare(0, prefix.size(), prefix) != 0) continue;
            e = prefix + value;
            replaced = true;
        }
        if (!replaced) p.env.push_back(prefix + value);
    }
    // Comes last because envp points into the strings of env: adding to env afterwards could move
    // them and leave the pointers dangling.
    for (std::string& e : p.env)
        p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
}

}  // namespace

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json or_null(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

const char* overlap_name(Overlap o) {
    return o == Overlap::kAllow ? "allow" : o == Overlap::kSkip ? "skip" : "replace";
}

// Unset becomes null, kept apart from "none", which a job has to ask for.
ordered_json catch_up_name(CatchUp c) {
    return c == CatchUp::kUnset  ? ordered_json(nullptr)
           : c == CatchUp::kNone ? ordered_json("none")
           : c == CatchUp::kLast ? ordered_json("last")
                                 : ordered_json("all");
}

}  // namespace

nlohmann::ordered_json policy_json(const Policy& p) {
    ordered_json env = ordered_json::object();
    for (const auto& [key, value] : p.vars)
        env[key] = value;
    // A timeout of 0 stands for none and is shown as null, while a kill_after of 0 is a value in
    // its own right and stays a number.
    ordered_json j = {{"overlap", overlap_name(p.overlap)},
                      {"timeout", p.timeout_s ? ordered_json(p.timeout_s) : ordered_json(nullptr)},
                      {"kill_after", p.kill_after_s},
                      {"user", or_null(p.user)},
                      {"group", or_null(p.group)},
                      {"env", env},
                      {"workdir", or_null(p.workdir)},
                      {"catch_up", catch_up_name(p.catch_up.mode)},
                      {"catch_up_limit", p.catch_up.limit},
                      {"catch_up_within", p.catch_up.within_s},
                      {"run_on", p.run_on_all ? "all" : "one"},
                      {"tags", p.tags},
                      {"random_delay", p.random_delay_s},
                      {"start_delay", p.start_delay_s}};
    // Only as written: a job without them takes [hooks]'s.
    if (p.on_failure.set) j["on_failure"] = p.on_failure.command;
    if (p.on_success.set) j["on_success"] = p.on_success.command;
    return j;
}

std::vector<std::string> job_environment(bool output_inherited) {
    // Variables that systemd sets for the service itself. A job that inherited NOTIFY_SOCKET, for
    // example, could report to the service manager in the daemon's place.
    static const char* const kServiceOnly[] = {
        "NOTIFY_SOCKET",
        "INVOCATION_ID",
        "WATCHDOG_PID",
        "WATCHDOG_USEC",
        "LISTEN_PID",
        "LISTEN_FDS",
        "LISTEN_FDNAMES",
        "RUNTIME_DIRECTORY",
        "STATE_DIRECTORY",
        "CACHE_DIRECTORY",
        "LOGS_DIRECTORY",
        "CONFIGURATION_DIRECTORY",
        "CREDENTIALS_DIRECTORY",
        "MONITOR_SERVICE_RESULT",
        "SYSTEMD_EXEC_PID",
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // The length of the name, so that whole names are compared: LISTEN_FDS has 10 characters
        // and does not match LISTEN_FDS_OLD.
        const size_t len = strcspn(*e, "=");
        // JOURNAL_STREAM describes the stream behind the daemon's own output, so it holds for a
        // job just when the job inherits that output.
        bool drop = !output_inherited && strncmp(*e, "JOURNAL_STREAM=", 15) == 0;
        for (const char* name : kServiceOnly)
            drop = drop || (strlen(name) == len && strncmp(*e, name, len) == 0);
        if (!drop) env.emplace_back(*e);
    }
    return env;
}

void PolicyReader::on_option(const char* job, const char* key, const config_value* v, void* self) {
    // A reference into the map: the first option of a job inserts a null pointer, which the next
    // line fills in place.
    Staged*& s = static_cast<PolicyReader*>(self)->staged_[job];
    if (!s) s = new Staged;
    // After a fault the rest of the table is skipped, so the error stays the first one found and
    // no new policy is made.
    if (!s->error.empty()) return;
    if (!s->policy) s->policy = new Policy();
    if (!read_option(*s, job, key, v)) {
        delete s->policy;
        s->policy = nullptr;
    }
}

void PolicyReader::finish(const std::string& job, Staged& s) const {
    // The table has failed while it was read, and its error is already set.
    if (!s.policy) return;
    // Drawn from the names of node and job, so it is the same at each refresh. With a random_delay
    // of 0 it is 0.
    s.policy->start_delay_s = spread_delay_s(node_, job, s.policy->random_delay_s);
    const Policy& p = *s.policy;
    // A group is applied in resolve_user() alone, so without a user it would have no effect; it is
    // refused instead.
    if (!p.group.empty() && p.user.empty()) {
        s.error = s.group_at + "needs a user";
    } else if (!p.user.empty()) {
        s.error = resolve_user(*s.policy, root_, s.user_env);
        if (!s.error.empty()) s.error = s.user_at + s.error;
    }
    if (!s.error.empty()) {
        delete s.policy;
        s.policy = nullptr;
        return;
    }
    // After resolve_user(), which fills user_env. The table's own variables go in as the later
    // ones and win.
    build_envp(*s.policy, base_, s.user_env, s.policy->vars);
    s.policy->refs = 1;  // the reader's own, until end()
}

// Resolves the user of a policy in force again, to notice a change in the system's users and
// groups. Returns a new policy with one reference, the caller's, when the ids, groups or
// environment differ. Null means no change if why is empty, and a failed look-up otherwise.
// in_force must name a user and is left untouched.
Policy* PolicyReader::look_up_again(const Policy& in_force, std::string& why) const {
    // The options as written, without what was resolved from them.
    Policy* p = new Policy(in_force);
    // The copied count belongs to the holders of in_force, not to this copy.
    p->refs = 0;
    p->as_user = false;
    p->uid = 0;
    p->gid = 0;
    p->groups.clear();
    p->env.clear();
    // The copied pointers lead into in_force's strings, and build_envp() appends, so they must go
    // before it runs.
    p->envp.clear();
    Vars user_env;
    why = resolve_user(*p, root_, user_env);
    if (why.empty()) build_envp(*p, base_, user_env, p->vars);
    if (!why.empty() || (p->uid == in_force.uid && p->gid == in_force.gid &&
                         p->groups == in_force.groups && p->env == in_force.env)) {
        delete p;
        return nullptr;
    }
    p->refs = 1;
    return p;
}

void PolicyReader::release() {
    for (auto& [name, s] : staged_) {
        // Gives up the reader's own reference; policy is null here for a table that failed.
        policy_drop(s->policy);
        delete s;
    }
    staged_.clear();
}

// Starts by releasing what an earlier pass may have left. finish() waits for the whole scan
// because options come in any order: group may stand before user, and the start delay needs the
// final random_delay.
void PolicyReader::begin() {
    release();
    configmsg_scanjobs(on_option, this);
    for (auto& [name, s] : staged_)
        finish(name, *s);
}

// Returns null when the job has no table or a good one, otherwise the error. The text belongs to
// the staged table and is gone after end() or the next begin(). The call also marks the table as
// having an entry, so it must be made for each entry before end().
const char* PolicyReader::check(const char* name) {
    if (staged_.empty()) return nullptr;  // a file without tables costs nothing more
    auto it = staged_.find(name);
    if (it == staged_.end()) return nullptr;
    it->second->has_entry = true;
    return it->second->error.empty() ? nullptr : it->second->error.c_str();
}

bool PolicyReader::changed(const char* name, const Policy* in_force) const {
    auto it = staged_.empty() ? staged_.end() : staged_.find(name);
    const Policy* fresh = it == staged_.end() ? nullptr : it->second->policy;
    if (!fresh && !in_force) return false;  // no options before or now
    // A missing policy on either side counts as the default one. That includes a table in error,
    // whose policy is null, so check() has to be asked first.
    return !(fresh ? *fresh : default_policy()).same_as(in_force ? *in_force : default_policy());
}

// Null when the job has no table or its table failed. Must be called before end(), which empties
// staged_.
Policy* PolicyReader::take(const char* name) {
    auto it = staged_.empty() ? staged_.end() : staged_.find(name);
    return it == staged_.end() ? nullptr : policy_hold(it->second->policy);
}

// Returns how many tables had no entry. One with an error counts too, but its error is not logged
// here, since check() was never asked for it.
unsigned PolicyReader::end() {
    unsigned strays = 0;
    for (const auto& [name, s] : staged_) {
        if (s->has_entry) continue;
        ++strays;
        tavlog(nullptr, LOG_WARNING, "[job.%s] has no entry %s in [schedule]: ignored",
               name.c_str(), name.c_str());
    }
    release();
    return strays;
}
