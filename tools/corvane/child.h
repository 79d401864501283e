// The start of a run's child, on a launcher: clone, then in the child only
// raw system calls up to its exec.
#ifndef CORVANE_CHILD_H
#define CORVANE_CHILD_H

#include <sys/resource.h>

struct Run;

// Starts run's child (its outcome, pid, pidfd and output pipe, or why it
// failed, in run), holding the calling thread until the child has exec'd
// or exited. With log_output its stdout and stderr are a pipe; envp is its
// environment unless its policy has one of its own.
void launch(Run* run, bool log_output, char* const* envp, const rlimit* nofile);

#endif
