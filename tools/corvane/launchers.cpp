#include "launchers.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "child.h"
#include "job.h"
#include "run.h"
#include "tavlog.h"

namespace {

constexpr size_t kLauncherStack = 256 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Every running child holds a pidfd, and a pipe with logged output: the
// usual soft limit of 1,024 descriptors would refuse runs long before
// memory does. Children get the limit the daemon was given, as a program
// that uses select() needs.
void raise_nofile(rlimit& given) {
    getrlimit(RLIMIT_NOFILE, &given);
    rlimit raised = given;
    raised.rlim_cur = given.rlim_max;
    if (raised.rlim_cur != given.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) < 0)
        tavlog(nullptr, LOG_WARNING, "cannot raise the descriptor limit to %llu: %s",
               static_cast<unsigned long long>(raised.rlim_cur), strerror(errno));
}

}  // namespace

LauncherPool::~LauncherPool() {
    delete[] slots_;
    close_fd(results_fd_);
}

LauncherPool* LauncherPool::create(int threads, bool log_output, char* const* envp) {
    LauncherPool* pool = new (std::nothrow) LauncherPool();
    if (!pool) return nullptr;
    pool->log_output_ = log_output;
    pool->envp_ = envp ? envp : environ;
    raise_nofile(pool->nofile_);
    pool->results_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pool->slots_ = new (std::nothrow) Slot[threads]();
    if (pool->results_fd_ < 0 || !pool->slots_) {
        tavlog(nullptr, LOG_ERR, "cannot set up the launchers: %s",
               strerror(errno ? errno : ENOMEM));
        delete pool;
        return nullptr;
    }
    pool->slot_count_ = threads;
    if (const int rc = pool->start_launcher()) {
        tavlog(nullptr, LOG_ERR, "cannot start the launchers: %s", strerror(rc));
        delete pool;
        return nullptr;
    }
    return pool;
}

// On the loop's thread only. The first launcher starts with the pool, the
// others one by one as runs come to wait for a free one: a daemon whose
// runs seldom meet keeps one thread instead of `threads`, and the start
// saves their creation. Each costs a burst its clone (tens of
// microseconds), once.
int LauncherPool::start_launcher() {
    Slot& slot = slots_[threads_];
    slot.pool = this;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLauncherStack);
    const int rc = pthread_create(&slot.thread, &attr, &LauncherPool::main, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    // Named here rather than by itself: it has its name (top -H shows it)
    // once it exists.
    pthread_setname_np(slot.thread, "corvane-launch");
    slot.started = true;
    std::lock_guard<std::mutex> hold(lock_);
    ++threads_;
    ++alive_;
    return 0;
}

Run* LauncherPool::pop() {
    Run* run = queue_;
    queue_ = run->next;
    if (!queue_) queue_end_ = &queue_;
    --queued_;
    run->next = nullptr;
    return run;
}

void LauncherPool::push_result(Run* run) {
    *results_end_ = run;
    results_end_ = &run->next;
    const uint64_t one = 1;
    // Non-blocking; a full counter still reads as readable.
    while (write(results_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void* LauncherPool::main(void* p) {
    Slot* slot = static_cast<Slot*>(p);
    LauncherPool* pool = slot->pool;
    pool->serve(slot);
    bool last;
    {
        std::lock_guard<std::mutex> hold(pool->lock_);
        last = --pool->alive_ == 0 && pool->orphaned_;
    }
    if (last) delete pool;
    return nullptr;
}

void LauncherPool::serve(Slot* slot) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || queue_; });
        if (stopping_) return;
        Run* run = pop();
        slot->current = run;
        slot->current_since = clock_ns(CLOCK_MONOTONIC);
        ++busy_;
        hold.unlock();
        if (run->hook) {
            const Policy* p = run->policy;
            hook_prepare(*run->hook, p && p->as_user ? p->uid : geteuid(),
                         p && p->as_user ? p->gid : getegid());
        }
        launch(run, log_output_, envp_, &nofile_);
        hold.lock();
        slot->current = nullptr;
        --busy_;
        if (stopping_) {
            // The loop has gone; a child that started goes on unwatched.
            close_fd(run->pidfd);
            close_fd(run->outfd);
            free_run(run);
            return;
        }
        push_result(run);
    }
}

bool LauncherPool::push(Run* run) {
    size_t wanted;
    {
        std::lock_guard<std::mutex> hold(lock_);
        *queue_end_ = run;
        queue_end_ = &run->next;
        ++queued_;
        wanted = queued_ + busy_;
    }
    if (wanted > static_cast<size_t>(threads_) && threads_ < slot_count_) {
        // A limit on processes refuses a launcher: the runs wait for those
        // there are, and the next that waits tries again.
        if (const int rc = start_launcher()) {
            if (!start_failed_)
                tavlog(nullptr, LOG_WARNING, "cannot start launcher %d of %d: %s", threads_ + 1,
                       slot_count_, strerror(rc));
            start_failed_ = true;
        } else {
            start_failed_ = false;
        }
    }
    wake_.notify_one();
    return wanted > static_cast<size_t>(threads_);
}

Run* LauncherPool::take_results() {
    uint64_t n;
    while (read(results_fd_, &n, sizeof n) < 0 && errno == EINTR) {}
    std::lock_guard<std::mutex> hold(lock_);
    Run* list = results_;
    results_ = nullptr;
    results_end_ = &results_;
    return list;
}

// Launchers merely kept busy by a long queue (hundreds of runs due at once
// on a loaded machine) are not stuck; every one held by one launch for the
// whole interval is.
std::string LauncherPool::stuck_names(long long held_ms, size_t size, bool& fresh, bool& waiting) {
    std::string names;
    fresh = false;
    std::lock_guard<std::mutex> hold(lock_);
    waiting = queue_ != nullptr;
    const long long since = clock_ns(CLOCK_MONOTONIC) - held_ms * 1000000LL;
    bool stuck = waiting;
    for (int i = 0; i < slot_count_ && stuck; ++i) {
        const Slot& slot = slots_[i];
        if (slot.started && (!slot.current || slot.current_since > since)) stuck = false;
    }
    for (Run* run = queue_; run && stuck; run = run->next) {
        fresh = fresh || !run->named;
        run->named = true;
        const size_t more = strlen(run->name) + (names.empty() ? 0 : 2);
        if (names.size() + more + 5 < size) {
            names += (names.empty() ? "" : ", ") + std::string(run->name);
        } else if (names.size() + 5 < size) {
            names += ", ...";
            break;
        }
    }
    return names;
}

Run* LauncherPool::stop(void (*detach)(Run*), bool& abandoned) {
    Run* left;
    abandoned = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        *queue_end_ = results_;
        left = queue_;
        for (int i = 0; i < slot_count_; ++i) {
            Run* current = slots_[i].current;
            if (!current) continue;
            detach(current);
            abandoned = true;
        }
    }
    wake_.notify_all();
    for (int i = 0; i < slot_count_; ++i) {
        Slot& slot = slots_[i];
        if (!slot.started) continue;
        if (abandoned) {
            pthread_detach(slot.thread);
        } else {
            pthread_join(slot.thread, nullptr);
        }
    }
    return left;
}

void LauncherPool::dispose(bool abandoned) {
    bool free_now = true;
    if (abandoned) {
        std::lock_guard<std::mutex> hold(lock_);
        orphaned_ = true;
        free_now = alive_ == 0;
    }
    if (free_now) delete this;
}
