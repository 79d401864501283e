#include "program_looks.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "child.h"
#include "corvane/lint.h"
#include "job.h"
#include "tavlog.h"

namespace {

// Looks that may wait, a hundred bytes or two each: a refresh that brings
// more new lines at once than the looks keep up with drops the rest.
constexpr size_t kMaxWaiting = 4096;
// Looks per child: a clone costs about as much as a hundred looks.
constexpr size_t kBatch = 256;
// A child that has looked this long is said to be held, once.
constexpr long long kHeldNs = 2'000'000'000;

long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct Look {
    std::string job, program;
    std::string user;  // as written; empty: the daemon's own
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    bool same_user(const Look& o) const {
        return as_user == o.as_user && uid == o.uid && gid == o.gid && groups == o.groups;
    }
};

}  // namespace

struct ProgramLooks::Shared {
    std::mutex lock;  // the fields up to alive
    std::deque<Look> waiting;
    bool running = false;  // a thread is up, and takes what waits
    unsigned long long dropped = 0;
    long long child_since = 0;  // when the child under way began; 0: none
    std::string first;          // its first look, for the record that says it is held
    bool told_held = false;
    bool told_no_thread = false;  // since a thread last started

    // Held while the thread logs, so that an owner that has gone hears of
    // nothing after.
    std::mutex alive;
    bool closed = false;
};

namespace {

using Shared = ProgramLooks::Shared;

void say_looks(const std::vector<Look>& batch, const std::vector<SchProgramLook>& found, int err) {
    const Look& who = batch.front();
    char whom[320];
    if (who.as_user)
        snprintf(whom, sizeof whom, "uid %ld (%s), the user the job runs as", long(who.uid),
                 who.user.c_str());
    else
        snprintf(whom, sizeof whom, "uid %ld, the user the job runs as", long(getuid()));
    if (err != 0) {
        tavlog(nullptr, LOG_WARNING, "the programs of %zu jobs were not looked at as %s: %s",
               batch.size(), whom, strerror(err));
        return;
    }
    char text[kSchReasonSize];
    for (size_t i = 0; i < batch.size(); ++i)
        if (!sch_program_warning(batch[i].program.c_str(), found[i], whom, text, sizeof text))
            tavlog_job(nullptr, LOG_WARNING, batch[i].job.c_str(), 0, "task %s: %s",
                       batch[i].job.c_str(), text);
}

// Takes the looks that wait, a batch of one user's at a time, until none
// is left; then the thread ends.
void* looks_main(void* arg) {
    std::shared_ptr<Shared> s = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    std::vector<Look> batch;
    std::vector<const char*> programs;
    std::vector<SchProgramLook> found;
    for (;;) {
        unsigned long long dropped = 0;
        batch.clear();
        {
            std::lock_guard<std::mutex> hold(s->lock);
            while (!s->waiting.empty() && batch.size() < kBatch &&
                   (batch.empty() || batch.front().same_user(s->waiting.front()))) {
                batch.push_back(std::move(s->waiting.front()));
                s->waiting.pop_front();
            }
            if (batch.empty()) {
                dropped = s->dropped;
                s->dropped = 0;
                s->running = false;
            } else {
                s->child_since = mono_ns();
                s->first = "\"" + batch.front().program + "\" (task " + batch.front().job + ")";
            }
        }
        if (batch.empty()) {
            std::lock_guard<std::mutex> alive(s->alive);
            if (dropped && !s->closed)
                tavlog(nullptr, LOG_WARNING,
                       "the programs of %llu new or changed lines were not looked at: more than "
                       "%zu waited at once",
                       dropped, kMaxWaiting);
            return nullptr;
        }
        programs.clear();
        for (const Look& l : batch)
            programs.push_back(l.program.c_str());
        found.assign(batch.size(), SchProgramLook{0, 0, 0});
        const Look& who = batch.front();
        const LookAs as = {who.as_user, who.uid, who.gid, who.groups.data(), who.groups.size()};
        const int err = look_at_programs(as, programs.data(), programs.size(), found.data());
        {
            std::lock_guard<std::mutex> hold(s->lock);
            s->child_since = 0;
            s->told_held = false;
        }
        std::lock_guard<std::mutex> alive(s->alive);
        if (s->closed) return nullptr;
        say_looks(batch, found, err);
    }
}

}  // namespace

ProgramLooks::~ProgramLooks() {
    if (!shared_) return;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->waiting.clear();
    }
    std::lock_guard<std::mutex> alive(shared_->alive);
    shared_->closed = true;
}

void ProgramLooks::push(const char* job, const char* program, const Policy* policy) {
    if (!shared_) shared_ = std::make_shared<Shared>();
    Shared& s = *shared_;
    std::lock_guard<std::mutex> hold(s.lock);
    const long long held = s.child_since ? mono_ns() - s.child_since : 0;
    if (held >= kHeldNs && !s.told_held) {
        s.told_held = true;
        tavlog(nullptr, LOG_WARNING,
               "the look at program %s has not returned after %lld s; the programs of later "
               "lines wait for it",
               s.first.c_str(), held / 1'000'000'000);
    }
    if (s.waiting.size() >= kMaxWaiting) {
        ++s.dropped;
        return;
    }
    Look l;
    l.job = job;
    l.program = program;
    if (policy && policy->as_user) {
        l.user = policy->user;
        l.as_user = true;
        l.uid = policy->uid;
        l.gid = policy->gid;
        l.groups = policy->groups;
    }
    s.waiting.push_back(std::move(l));
    if (s.running) return;
    // No signal is taken on the thread, nor in its children.
    auto* arg = new std::shared_ptr<Shared>(shared_);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, looks_main, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        s.running = true;
        s.told_no_thread = false;
        return;
    }
    delete arg;
    s.waiting.clear();
    if (s.told_no_thread) return;
    s.told_no_thread = true;
    tavlog(nullptr, LOG_WARNING, "programs are not looked at: no thread can be had: %s",
           strerror(rc));
}
