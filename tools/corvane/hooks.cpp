/*
 * Builds what a job's hook is given: its environment, the last bytes of the run's output as a
 * file, and leave to start. HookGate admits one hook at a time and counts those turned away, a
 * count that HookFacts can carry into hook_environment. OutputTail gathers output as it comes, and
 * its text is what HookRun holds for the file. hook_prepare comes last, as it writes that file,
 * adds its path to the environment and then builds the pointer vector.
 */
#include "hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kOwnNames[] = {"CORVANE_JOB",          "CORVANE_INSTANT", "CORVANE_RESULT",
                                 "CORVANE_EXIT_STATUS",  "CORVANE_SIGNAL",  "CORVANE_DURATION_MS",
                                 "CORVANE_PID",          "CORVANE_NODE",    "CORVANE_OUTPUT",
                                 "CORVANE_HOOKS_DROPPED"};

bool own_name(const char* entry) {
    const char* eq = strchr(entry, '=');
    const size_t len = eq ? size_t(eq - entry) : strlen(entry);
    // Lengths are compared first, so an inherited CORVANE_JOBS is not taken for CORVANE_JOB.
    for (const char* name : kOwnNames)
        if (strlen(name) == len && strncmp(entry, name, len) == 0) return true;
    return false;
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    // Signal 15 gives SIGTERM; a number without an abbreviation keeps its digits, as in SIG40.
    return abbrev ? std::string("SIG") + abbrev : "SIG" + std::to_string(sig);
}

}  // namespace

std::vector<std::string> hook_environment(char* const* base, const HookFacts& f) {
    std::vector<std::string> env;
    for (char* const* e = base; e && *e; ++e)
        if (!own_name(*e)) env.emplace_back(*e);
    const auto add = [&env](const char* name, const std::string& value) {
        env.push_back(std::string(name) + "=" + value);
    };
    add("CORVANE_JOB", f.job);
    add("CORVANE_INSTANT", std::to_string(f.instant));
    add("CORVANE_RESULT", run_result_name(f.result));
    add("CORVANE_HOOKS_DROPPED", std::to_string(f.dropped));
    // Zero is a real exit status, so a negative one marks it as absent; for signal and pid, zero
    // does.
    if (f.exit_status >= 0) add("CORVANE_EXIT_STATUS", std::to_string(f.exit_status));
    if (f.signal > 0) add("CORVANE_SIGNAL", signal_name(f.signal));
    if (f.duration_ms >= 0) add("CORVANE_DURATION_MS", std::to_string(f.duration_ms));
    if (f.pid > 0) add("CORVANE_PID", std::to_string(f.pid));
    if (f.node) add("CORVANE_NODE", f.node);
    return env;
}

void OutputTail::append(const char* data, size_t n) {
    if (n >= kMax) {
        // Only its end is kept.
        text_.assign(data + n - kMax, kMax);
        start_ = 0;
        return;
    }
    const size_t room = kMax - text_.size();
    const size_t grow = n < room ? n : room;
    text_.append(data, grow);
    data += grow;
    n -= grow;
    // Full: the oldest bytes give way.
    while (n > 0) {
        // Once full, start_ is both the oldest byte and the next to overwrite. With 65000 bytes
        // held, 1000 more fill the 536 free, and the other 464 overwrite the front, leaving start_
        // at 464. A copy stops at the ring's end and goes on from 0.
        const size_t run = std::min(n, kMax - start_);
        memcpy(&text_[start_], data, run);
        start_ = (start_ + run) % kMax;
        data += run;
        n -= run;
    }
}

std::string OutputTail::text() const {
    if (start_ == 0) return text_;
    return text_.substr(start_) + text_.substr(0, start_);
}

std::string write_output_file(const std::string& dir, const std::string& text, uid_t uid, gid_t gid,
                              std::string& why) {
    // The mode whatever the daemon's umask.
    if (mkdir(dir.c_str(), 0711) == 0) {
        chmod(dir.c_str(), 0711);
    } else if (errno != EEXIST) {
        why = "cannot make " + dir + ": " + strerror(errno);
        return "";
    }
    std::string path = dir + "/output.XXXXXX";
    // A name nobody can guess, made 0600 by mkostemp.
    const int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0) {
        why = "cannot make a file in " + dir + ": " + strerror(errno);
        return "";
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // Taken before close and unlink, which may change errno. The owner is changed only once the
    // whole text is written.
    const int err = done < text.size()                               ? (errno ? errno : ENOSPC)
                    : (uid != geteuid() && fchown(fd, uid, gid) < 0) ? errno
                                                                     : 0;
    close(fd);
    if (err) {
        unlink(path.c_str());
        why = "cannot write " + path + ": " + strerror(err);
        return "";
    }
    return path;
}

bool HookGate::admit(unsigned* dropped_before) {
    if (pid != 0) {
        ++dropped;
        return false;
    }
    // Holds the gate before there is a real pid, so a hook due in between is dropped too.
    pid = -1;
    *dropped_before = dropped;
    dropped = 0;
    return true;
}

void hook_prepare(HookRun& h, uid_t uid, gid_t gid) {
    if (h.has_output) {
        h.output_path = write_output_file(h.output_dir, h.output, uid, gid, h.output_error);
        if (!h.output_path.empty()) h.env.push_back("CORVANE_OUTPUT=" + h.output_path);
        h.output.clear();
        h.output.shrink_to_fit();
    }
    // The pointers are taken after the last push_back, since growing env may move its strings; env
    // must stay unchanged while envp is in use.
    h.envp.clear();
    for (std::string& e : h.env)
        h.envp.push_back(e.data());
    h.envp.push_back(nullptr);
}
