// Per-job options, from the tables [job.NAME]: whether a run may overlap
// the job's earlier one, how long it may take, whom it runs as, its
// environment and working directory. The [schedule] entry of the same name
// stays the one source of when and what.
//
// Everything is read, checked and looked up (users, groups, the
// environment) at intake and refresh, in the loop's thread, so that a
// child only makes system calls between clone and exec. A user database
// behind a network service answers within its own time-outs; the loop
// waits for it then, as it waits for the file itself.
#ifndef CORVANE_POLICY_H
#define CORVANE_POLICY_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "job.h"
#include "placement.h"

struct config_value;

// The options as written, in the order of the file, for `corvanectl list`
// and corvane-check.
nlohmann::ordered_json policy_json(const Policy& p);

// The environment every job starts from: the daemon's own, less what its
// service manager meant for the daemon alone (NOTIFY_SOCKET, INVOCATION_ID,
// WATCHDOG_*, LISTEN_*, its directories), and JOURNAL_STREAM unless the
// jobs write to the daemon's own stderr (output_inherited).
std::vector<std::string> job_environment(bool output_inherited);

// One pass over the configuration's [job.NAME] tables: begin() reads them
// all, then each [schedule] entry is checked and its options taken, and
// end() warns about the tables without an entry.
class PolicyReader {
public:
    // root: whether `user` may be taken (only a daemon that runs as root
    // can); a checker passes what the daemon would be.
    explicit PolicyReader(bool root) : root_(root) {}
    ~PolicyReader() { release(); }
    PolicyReader(const PolicyReader&) = delete;
    PolicyReader& operator=(const PolicyReader&) = delete;

    // The node whose random_delay the options resolve to.
    void set_node(const std::string& node) { node_ = node; }

    // The environment the jobs' own variables go into (job_environment);
    // the daemon's own until it is set. It must outlive the reader.
    void set_environment(const std::vector<std::string>* base) { base_ = base; }
    void begin();
    // Null when the entry's options are sound, else why not ("job.NAME.KEY,
    // line L, column C: ...").
    const char* check(const char* name);
    // True when the entry's options differ from `in_force` (null: none).
    bool changed(const char* name, const Policy* in_force) const;
    // The checked options of the entry, with a reference for the caller;
    // null when it has no table.
    Policy* take(const char* name);
    // The number of tables without an entry, each warned about.
    unsigned end();
    // The user of options in force looked up again: the user database
    // changes without the file. The options with the ids and variables
    // found now (one reference for the caller), or null when they are as
    // they were, or when the user or group does not resolve (why says so).
    Policy* look_up_again(const Policy& in_force, std::string& why) const;

    struct Staged;  // one table as read in this pass

private:
    static void on_option(const char* job, const char* key, const struct config_value* v,
                          void* self);
    void finish(const std::string& job, Staged& s) const;
    void release();

    bool root_;
    std::string node_;
    const std::vector<std::string>* base_ = nullptr;
    std::map<std::string, Staged*> staged_;  // ordered: the warnings in name order
};

#endif
