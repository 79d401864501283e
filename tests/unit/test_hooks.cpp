// A hook's mechanics on their own: the environment it is given, the tail
// of a run's output and its file, and the one-at-a-time rule.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "hooks.h"
#include "support/files.h"

namespace {

// The value of name in env, or "(unset)"; "(twice)" when it is there twice.
std::string var(const std::vector<std::string>& env, const std::string& name) {
    std::string found = "(unset)";
    for (const std::string& e : env) {
        if (e.compare(0, name.size() + 1, name + "=") != 0) continue;
        if (found != "(unset)") return "(twice)";
        found = e.substr(name.size() + 1);
    }
    return found;
}

TEST(Hooks, TheEnvironmentSaysWhatApplies) {
    char path[] = "PATH=/usr/bin", config[] = "CORVANE_CONFIG=/etc/c.toml",
         stale[] = "CORVANE_SIGNAL=SIGKILL", stale_out[] = "CORVANE_OUTPUT=/etc/shadow",
         bare[] = "CORVANE_PID";
    char* base[] = {path, config, stale, stale_out, bare, nullptr};
    HookFacts exited;
    exited.job = "backup";
    exited.instant = 1767225600;
    exited.result = RunResult::kExit;
    exited.exit_status = 3;
    exited.duration_ms = 1234;
    exited.pid = 4242;
    exited.dropped = 2;
    HookFacts timeout = exited;
    timeout.result = RunResult::kTimeout;
    timeout.exit_status = -1;
    timeout.signal = SIGTERM;
    timeout.node = "beta";
    HookFacts skipped;
    skipped.job = "backup";
    skipped.instant = 1767225660;
    skipped.result = RunResult::kSkippedOverlap;
    const struct {
        const HookFacts& facts;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {exited,
         {{"CORVANE_JOB", "backup"},
          {"CORVANE_INSTANT", "1767225600"},
          {"CORVANE_RESULT", "exit"},
          {"CORVANE_EXIT_STATUS", "3"},
          {"CORVANE_SIGNAL", "(unset)"},
          {"CORVANE_DURATION_MS", "1234"},
          {"CORVANE_PID", "4242"},
          {"CORVANE_NODE", "(unset)"},
          {"CORVANE_OUTPUT", "(unset)"},
          {"CORVANE_HOOKS_DROPPED", "2"}}},
        {timeout,
         {{"CORVANE_RESULT", "timeout"},
          {"CORVANE_EXIT_STATUS", "(unset)"},
          {"CORVANE_SIGNAL", "SIGTERM"},
          {"CORVANE_NODE", "beta"},
          {"CORVANE_OUTPUT", "(unset)"}}},
        // A run never made has no status, duration or process.
        {skipped,
         {{"CORVANE_INSTANT", "1767225660"},
          {"CORVANE_RESULT", "skipped-overlap"},
          {"CORVANE_EXIT_STATUS", "(unset)"},
          {"CORVANE_SIGNAL", "(unset)"},
          {"CORVANE_DURATION_MS", "(unset)"},
          {"CORVANE_PID", "(unset)"},
          {"CORVANE_HOOKS_DROPPED", "0"}}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> env = hook_environment(base, c.facts);
        for (const auto& [name, value] : c.want)
            EXPECT_EQ(var(env, name), value) << name << " for " << run_result_name(c.facts.result);
        // The job's own variables stay, first and in their order.
        ASSERT_GE(env.size(), 2u);
        EXPECT_EQ(env[0], "PATH=/usr/bin");
        EXPECT_EQ(env[1], "CORVANE_CONFIG=/etc/c.toml");
    }
    // No base: the hook's own variables alone.
    EXPECT_EQ(hook_environment(nullptr, skipped).size(), 4u);
}

TEST(Hooks, TheTailKeepsTheLastBytesWhateverTheWrites) {
    std::mt19937 random(23);
    const size_t max = OutputTail::kMax;
    // Chunk sizes: small, across the boundary, exactly the limit, beyond it.
    const std::vector<std::vector<size_t>> patterns = {{},
                                                       {1},
                                                       {max - 1, 1},
                                                       {max, 1},
                                                       {max + 5},
                                                       {3, max * 3},
                                                       {max - 7, 9},
                                                       {100, 200, 300},
                                                       {40000, 40000, 40000, 1}};
    for (const auto& sizes : patterns) {
        OutputTail tail;
        std::string all;
        for (size_t n : sizes) {
            std::string chunk(n, '\0');
            for (char& c : chunk)
                c = char('a' + random() % 26);
            tail.append(chunk.data(), chunk.size());
            all += chunk;
            // It holds what came, up to the limit, and no more.
            ASSERT_EQ(tail.size(), std::min(all.size(), max));
            ASSERT_TRUE(tail.text() == all.substr(all.size() - tail.size()));
        }
    }
    // A stream of odd-sized writes wraps the ring many times.
    OutputTail tail;
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        const std::string chunk =
            "line " + std::to_string(i) + std::string(random() % 300, '.') + "\n";
        tail.append(chunk.data(), chunk.size());
        all += chunk;
    }
    EXPECT_TRUE(tail.text() == all.substr(all.size() - max));
}

TEST(Hooks, TheOutputFileIsTheHooksUsersAlone) {
    TempDir dir;
    const std::string out = dir / "output";
    const mode_t umask_was = umask(077);
    std::string why;
    const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
    const gid_t gid = geteuid() == 0 ? 65534 : getegid();
    const std::string text = "last lines\nof the run\n";
    const std::string path = write_output_file(out, text, uid, gid, why);
    ASSERT_NE(path, "") << why;
    EXPECT_EQ(path.compare(0, out.size() + 1, out + "/"), 0) << path;
    EXPECT_EQ(read_file(path), text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(file_mode(out), 0711);
    umask(umask_was);
    // Two runs' files never share a name.
    const std::string second = write_output_file(out, "", uid, gid, why);
    EXPECT_NE(second, "");
    EXPECT_NE(second, path);
    EXPECT_EQ(read_file(second), "");
    // A directory that cannot be made says why.
    write_file(dir / "plain", "");
    EXPECT_EQ(write_output_file(dir / "plain/output", text, uid, gid, why), "");
    EXPECT_EQ(why, "cannot make " + dir / "plain/output" + ": Not a directory");
}

TEST(Hooks, APreparedHookNamesItsOutputFile) {
    TempDir dir;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const struct {
        bool has_output;
        std::string dir;
        bool named;
    } cases[] = {
        {true, dir / "output", true},
        {false, dir / "output", false},  // a run never made has no output
        {true, dir / "none/output", false},
    };
    for (const auto& c : cases) {
        HookRun h;
        h.env = {"PATH=/usr/bin", "CORVANE_JOB=backup"};
        h.has_output = c.has_output;
        h.output = "tail\n";
        h.output_dir = c.dir;
        hook_prepare(h, uid, gid);
        ASSERT_EQ(h.envp.size(), h.env.size() + 1);
        EXPECT_EQ(h.envp.back(), nullptr);
        EXPECT_EQ(var(h.env, "CORVANE_OUTPUT"), c.named ? h.output_path : "(unset)");
        if (c.named) {
            EXPECT_EQ(read_file(h.output_path), "tail\n");
            EXPECT_EQ(h.output_error, "");
        } else {
            EXPECT_EQ(h.output_path, "");
        }
        EXPECT_EQ(h.output_error.empty(), c.named || !c.has_output) << h.output_error;
        for (size_t i = 0; i < h.env.size(); ++i)
            EXPECT_STREQ(h.envp[i], h.env[i].c_str());
    }
}

TEST(Hooks, OneAtATimeTheRestDroppedAndCounted) {
    // Each step: a hook due (true) or the running one ending (false); the
    // hooks that run are told how many were dropped before them. One that
    // runs holds the gate from the moment it is let through.
    const struct {
        std::vector<bool> steps;
        std::vector<unsigned> told;  // one per hook that ran
        unsigned left;               // dropped and not yet told
    } cases[] = {
        {{true, false, true, false}, {0, 0}, 0},
        {{true, true, true, false, true}, {0, 2}, 0},
        {{true, true, false, true, true, true}, {0, 1}, 2},
        {{false, true}, {0}, 0},  // an end with none running changes nothing
    };
    for (const auto& c : cases) {
        HookGate gate;
        std::vector<unsigned> told;
        for (bool due : c.steps) {
            unsigned before;
            if (!due) {
                gate.ended();
            } else if (gate.admit(&before)) {
                told.push_back(before);
                EXPECT_EQ(gate.pid, -1);
                gate.pid = 4242;  // it started
            }
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(gate.dropped, c.left);
    }
}

}  // namespace
