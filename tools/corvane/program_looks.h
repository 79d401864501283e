// The look at the program of each new or changed line: whether it exists
// and is executable for the user the job runs as, as corvane-check says.
// A stat can wait for ever on a mount whose server has gone, so the looks
// are made by a child (child.h) that a thread of their own clones, started
// when a look is queued and ended a second after none waits; each warning
// is logged from that thread.
#ifndef CORVANE_PROGRAM_LOOKS_H
#define CORVANE_PROGRAM_LOOKS_H

#include <memory>

struct Policy;

class ProgramLooks {
public:
    ProgramLooks() = default;
    // Looks not yet made are dropped; a thread held by a look is left to
    // it, and the exit ends it.
    ~ProgramLooks();
    ProgramLooks(const ProgramLooks&) = delete;
    ProgramLooks& operator=(const ProgramLooks&) = delete;

    // Queues a look at job's program (an absolute path) as policy's user
    // (null: the daemon's own, as the job runs). One look serves every job
    // that waits with the same program and user, and the jobs that come
    // within a second after it. While kMaxWaiting jobs wait, the job is
    // dropped; the drops are said once the thread is done, and a look held
    // for seconds at the next push.
    void push(const char* job, const char* program, const Policy* policy);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;  // made at the first look
};

#endif
