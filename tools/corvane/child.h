// The children the daemon clones: a run's, on a launcher (clone, then in
// the child only raw system calls up to its exec), and one that looks at
// programs. Both run on the cloner's memory and make raw calls alone.
#ifndef CORVANE_CHILD_H
#define CORVANE_CHILD_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

struct Run;
struct SchProgramLook;

// Starts run's child (its outcome, pid, pidfd and output pipe, or why it
// failed, in run), holding the calling thread until the child has exec'd
// or exited. With log_output its stdout and stderr are a pipe; envp is its
// environment unless its policy has one of its own.
void launch(Run* run, bool log_output, char* const* envp, const rlimit* nofile);

// Whom a look is made as: a job's user, or the daemon's own (!as_user).
struct LookAs {
    bool as_user;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t ngroups;
};

// Looks at programs[0..n) as `as` (statx, then access(X_OK) for a regular
// file), writing looks[i], in a child cloned for it that holds no
// descriptor of the daemon's. Holds the calling thread until the child
// ends, in a wait that the daemon's exit ends: a look that never returns
// (a lookup on a mount whose server has gone) holds that child alone. 0, or
// the errno of what failed (the clone, taking on the user), when nothing
// was looked at.
int look_at_programs(const LookAs& as, const char* const* programs, size_t n,
                     SchProgramLook* looks);

#endif
