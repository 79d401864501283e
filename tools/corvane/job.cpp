/*
 * Ties job records to their tasks through Task::user.
 */
#include "job.h"

#include <new>

#include "corvane/sched.h"

// After a failed allocation user stays null, so the next call retries.
Job* job_of(Task* task) {
    Job* job = static_cast<Job*>(task->user);
    if (!job) {
        job = new (std::nothrow) Job();
        if (job) job->task = task;
        task->user = job;
    }
    return job;
}

// While refs is nonzero, freeing falls to the last holder.
void job_forget(Task* task) {
    Job* job = static_cast<Job*>(task->user);
    task->user = nullptr;
    if (!job) return;
    job->task = nullptr;
    if (job->refs == 0) delete job;
}
