// A job's hooks: the command that runs when a run fails (on_failure) or
// succeeds (on_success). What a hook is told, the tail of the run's output
// it may read, and the rule that a job's hooks run one at a time.
#ifndef CORVANE_HOOKS_H
#define CORVANE_HOOKS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_result.h"

// What a hook is told of the run that set it off. Fields that do not
// apply to the result are left out of its environment.
struct HookFacts {
    const char* job = "";
    long long instant = 0;  // the run's scheduled instant, epoch seconds
    RunResult result = RunResult::kSuccess;
    int exit_status = -1;        // when the run exited
    int signal = 0;              // when a signal ended it
    long long duration_ms = -1;  // when it ran
    long pid = 0;                // when it ran
    const char* node = nullptr;  // in a cluster: the node that made or skipped the run
    unsigned dropped = 0;        // the job's hooks dropped since the one before this
};

// The hook's environment, "NAME=VALUE" each: base (the job's own, null-
// terminated) without any variable of the names below, then CORVANE_JOB,
// CORVANE_INSTANT, CORVANE_RESULT, CORVANE_HOOKS_DROPPED, and those of
// CORVANE_EXIT_STATUS, CORVANE_SIGNAL (its name, "SIGTERM"),
// CORVANE_DURATION_MS, CORVANE_PID and CORVANE_NODE that apply;
// CORVANE_OUTPUT comes with the output file (hook_prepare). A variable of
// these names inherited from the daemon would tell a hook something of
// another run, so none is passed on.
std::vector<std::string> hook_environment(char* const* base, const HookFacts& facts);

// The last kMax bytes a run wrote, as it wrote them. It takes memory as
// output comes, up to kMax; a run that writes nothing costs nothing.
class OutputTail {
public:
    static constexpr size_t kMax = 64 * 1024;
    void append(const char* data, size_t n);
    size_t size() const { return text_.size(); }
    // The bytes kept, oldest first.
    std::string text() const;

private:
    std::string text_;  // a ring of kMax bytes once full, its oldest at start_
    size_t start_ = 0;
};

// Writes the tail into a new file in dir (made, mode 0711, when missing,
// so that a hook running as another user may reach its own file alone),
// readable by uid and gid only; its path, or "" with the cause in why.
// Disk work: for a launcher, never the loop.
std::string write_output_file(const std::string& dir, const std::string& text, uid_t uid, gid_t gid,
                              std::string& why);

// A job's hooks run one at a time: one due while the job's previous hook
// still runs is dropped and counted, and the next one that runs is told
// how many were. So a job that fails every minute while its hook takes
// longer starts no pile of hooks. It lives in the job's record.
struct HookGate {
    int32_t pid = 0;       // the running hook's; -1 while it waits to start; 0: none
    uint32_t dropped = 0;  // since the last hook that ran
    // True when the hook may run, with the count of those dropped before
    // it (which starts again); false when the previous hook still runs.
    bool admit(unsigned* dropped_before);
    void ended() { pid = 0; }
};

// One hook's run beside its Run: what it is told, and the file of its
// run's output. The loop fills it; the launcher that starts the hook
// writes the file (disk work) and makes the environment.
struct HookRun {
    bool failure = true;  // on_failure, else on_success
    unsigned timeout_s = 0;
    std::vector<std::string> env;  // as hook_environment made it
    std::vector<char*> envp;       // into env, null-terminated, once prepared
    bool has_output = false;       // the run's output was read: the hook gets its tail
    std::string output;            // that tail
    std::string output_dir;
    std::string output_path;   // the file made; removed once the hook ends
    std::string output_error;  // why the file could not be made

    const char* kind() const { return failure ? "on_failure" : "on_success"; }
};

// On the launcher, before the hook starts: the output file when it has
// one (CORVANE_OUTPUT then names it; without a file it is left out), and
// the environment vector.
void hook_prepare(HookRun& h, uid_t uid, gid_t gid);

#endif
