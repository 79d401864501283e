/*
 * Starts programs in process groups of their own, waits for them, and reads the state of processes
 * and threads from /proc. Process builds everything it needs before the fork; become() then sets
 * up the child and executes the program. While pid_ is positive the child has not been reaped, so
 * its number cannot have passed to another process; wait_exit() reaps it and sets pid_ to -1. The
 * /proc readers are snapshots, and what they watch may end at any moment.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/files.h"
#include "support/text.h"

namespace {

// Ignored signals and the signal mask survive an exec, so the program would otherwise inherit the
// runner's. The calls for SIGKILL and SIGSTOP fail, which does no harm.
void reset_signals() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool take_user(const Launch& how) {
    if (how.nproc != RLIM_INFINITY) {
        // The soft limit only: a container's root may not raise the hard one.
        rlimit nproc;
        if (getrlimit(RLIMIT_NPROC, &nproc) < 0) return false;
        nproc.rlim_cur = how.nproc;
        if (setrlimit(RLIMIT_NPROC, &nproc) < 0) return false;
    }
    // The user changes last: once root is given up, the groups can no longer be set.
    return !how.as_user ||
           (setgroups(0, nullptr) == 0 && setgid(how.uid) == 0 && setuid(how.uid) == 0);
}

// Between fork and exec: only calls that are safe in a child of a process
// that may have threads.
[[noreturn]] void become(char** argv, char** envp, const Launch& how) {
    reset_signals();
    // The group's number is the child's pid, which lets kill(-pid_) reach its descendants too.
    setpgid(0, 0);
    const int mode = O_WRONLY | O_CREAT | (how.truncate ? O_TRUNC : O_APPEND);
    const int in = open("/dev/null", O_RDONLY);
    // Opened before the chdir, so relative paths count from the caller's directory.
    const int o = how.out.empty() ? open("/dev/null", O_WRONLY) : open(how.out.c_str(), mode, 0600);
    // The same path for both shares one descriptor and so one offset; two separate opens with
    // O_TRUNC would write over each other.
    const int e = how.err_fd >= 0      ? how.err_fd
                  : how.err.empty()    ? open("/dev/null", O_WRONLY)
                  : how.err == how.out ? o
                                       : open(how.err.c_str(), mode, 0600);
    // Exit status 126 means that this setup failed, 127 that the exec did. _exit leaves the
    // runner's exit handlers and copied stdio buffers alone.
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        (!how.dir.empty() && chdir(how.dir.c_str()) < 0) || !take_user(how))
        _exit(126);
    // Whatever the runner left open is not the child's to pass on.
    close_range(3, ~0U, 0);
    // Does not search PATH: argv[0] must be a path.
    execve(argv[0], argv, envp);
    _exit(127);
}

// The caller's environment with the launch's entries in place of any of
// the same name.
std::vector<std::string> environment(const Launch& how) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The = is part of the key, so an entry "PATH=/bin" replaces PATH but not PATHX.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : how.env)
            replaced = replaced || mine.compare(0, key.size(), key) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), how.env.begin(), how.env.end());
    return env;
}

std::string task_path(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const Launch& how) {
    // Built before the fork, since allocating in the child could hang on a lock that another
    // thread held. The pointers lead into args and env, which outlive their use.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = environment(how);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    born_ = mono_ns();
    if (pid_ < 0) fail_setup("fork for " + args.at(0));
    if (pid_ == 0) become(argv.data(), envp.data(), how);
}

Process::~Process() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// The check matters once the child is reaped: kill with -1 would signal every process it may.
bool Process::send(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

// WNOWAIT leaves the child unreaped, so wait_exit() can still get its status. With WNOHANG the
// call also succeeds when nothing has ended; si_pid then stays 0.
bool Process::ended() const {
    siginfo_t info = {};
    return pid_ <= 0 || (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid_);
}

int Process::wait_exit(Ns limit) {
    // Reaped by an earlier call: the same status again.
    if (pid_ <= 0) return status_;
    // Readable once it has ended: no polling, so a benchmark can time it.
    const int fd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) fail_setup("pidfd_open");
    pollfd p = {fd, POLLIN, 0};
    // A negative timeout would wait for ever, hence the floor of 0.
    const int ready = poll(&p, 1, int(std::max<Ns>(limit, 0) / kMs));
    close(fd);
    // Time ran out: the process goes on and may be waited for again.
    if (ready <= 0) return -1;
    // Ends what the child left in its group. Before the waitpid, as the unreaped child still keeps
    // the group's number from reuse.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // As a shell has it: death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::vector<ProcStat> processes() {
    std::vector<ProcStat> all;
    DIR* d = opendir("/proc");
    if (d == nullptr) fail_setup("opendir /proc");
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // "PID (COMM) STATE PPID PGRP ...", COMM possibly with blanks and
        // parentheses; empty when the process has gone.
        const size_t left = stat.find('('), right = stat.rfind(')');
        if (left == npos || right == npos) continue;
        ProcStat p;
        p.pid = pid_t(atol(stat.c_str()));
        p.comm = stat.substr(left + 1, right - left - 1);
        // For "7 (a) b) S 1 7" the last parenthesis is at 7, so the name is "a) b" and the state
        // is read from 9.
        std::istringstream rest(stat.substr(right + 2));
        rest >> p.state >> p.ppid >> p.pgrp;
        all.push_back(p);
    }
    closedir(d);
    return all;
}

// Zombies do not count. The kernel cuts names to 15 characters, so a longer comm matches nothing.
int group_count(pid_t pgrp, const std::string& comm) {
    int n = 0;
    for (const ProcStat& p : processes())
        n += p.pgrp == pgrp && p.state != 'Z' && (comm.empty() || p.comm == comm);
    return n;
}

std::vector<std::string> thread_dirs(pid_t pid) {
    std::vector<std::string> tids;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    return tids;
}

// The file starts with the call's number while the thread is blocked in one. -1 stands for a
// running thread and for one that has gone.
long sleeping_syscall(pid_t pid, pid_t tid) {
    const std::string s = read_file(task_path(pid, tid) + "/syscall");
    if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
    return atol(s.c_str());
}

// Some architectures, arm64 for one, have no poll or epoll_wait call, hence the conditions.
bool waits_for_events(pid_t pid, pid_t tid) {
    const long nr = sleeping_syscall(pid, tid);
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait) return true;
#endif
    return nr == SYS_ppoll || nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2;
}

long long voluntary_switches(pid_t pid, pid_t tid) {
    return status_field(read_file(task_path(pid, tid) + "/status"), "voluntary_ctxt_switches");
}

// Sums the threads alive now; one that ends takes its count along, so the total can fall between
// two calls.
long long wakeups(pid_t pid) {
    long long n = 0;
    for (const std::string& t : thread_dirs(pid))
        n += status_field(read_file(t + "/status"), "voluntary_ctxt_switches");
    return n;
}

Ns cpu_ns(pid_t pid) {
    Ns n = 0;
    // The first number in schedstat is the thread's time on the CPU in nanoseconds.
    for (const std::string& t : thread_dirs(pid))
        n += atoll(read_file(t + "/schedstat").c_str());
    return n;
}

long long rss_kb(pid_t pid) {
    return status_field(read_file("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

// Run by the shell, where the added redirection covers only the last command of a list. The status
// is -1 after death by a signal, and left untouched when popen fails.
std::string output_of(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}
