#include "program_looks.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "child.h"
#include "corvane/lint.h"
#include "job.h"
#include "tavlog.h"

namespace {

// Jobs whose looks may wait, their names (60 bytes or so each): a refresh
// that brings more new lines at once than the looks keep up with drops the
// rest. A look is made once for all the jobs that wait with the same
// program and user, those that come while it is made included, and its
// finding serves those that come within kFreshNs after it: large files
// name few programs.
constexpr size_t kMaxWaiting = 16384;
constexpr long long kFreshNs = 1'000'000'000;
constexpr size_t kMaxFresh = 4096;
// How long a thread waits for more once none waits.
constexpr std::chrono::milliseconds kLinger{1000};
// Looks per child: a clone costs about as much as a hundred looks.
constexpr size_t kBatch = 256;
// A child that has looked this long is said to be held, once.
constexpr long long kHeldNs = 2'000'000'000;

long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// Names, each ending in a NUL, in one string rather than an allocation a
// name: thousands of jobs may wait for one look.
struct Names {
    std::string text;
    size_t count = 0;

    void add(const char* name) {
        text.append(name, strlen(name) + 1);
        ++count;
    }
    void take(Names& o) {
        text += o.text;
        count += o.count;
    }
    template <class Fn>
    void each(Fn fn) const {
        for (size_t at = 0; at < text.size(); at += strlen(text.c_str() + at) + 1)
            fn(text.c_str() + at);
    }
};

// One program to look at as one user, for the jobs that wait for it.
struct Look {
    std::string program;
    std::string user;  // as written; empty: the daemon's own
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    Names jobs;

    bool same_user(const Look& o) const {
        return as_user == o.as_user && uid == o.uid && gid == o.gid && groups == o.groups;
    }
};

// The program and the ids it is looked at as.
std::string key_of(const char* program, const Policy* p) {
    std::string key = program;
    key += '\0';
    if (p && p->as_user) {
        key += std::to_string(p->uid) + ":" + std::to_string(p->gid);
        for (gid_t g : p->groups)
            key += "," + std::to_string(g);
    }
    return key;
}

struct Finding {
    std::string warning;  // empty: none
    long long at;
};

// A finding to tell the jobs that came after it.
struct Tell {
    std::string warning;
    Names jobs;
};

}  // namespace

struct ProgramLooks::Shared {
    std::mutex lock;  // the fields up to alive
    std::unordered_map<std::string, Look> waiting;
    std::deque<std::string> order;  // the keys of waiting, in the order they came
    // The keys of the looks under way, with the jobs that came meanwhile.
    std::unordered_map<std::string, Names> looking;
    size_t jobs = 0;  // that wait, in waiting and looking
    std::unordered_map<std::string, Finding> fresh;
    std::deque<Tell> telling;      // for the thread to log: not the loop's time
    bool running = false;          // a thread is up, and takes what waits
    bool gone = false;             // the owner has gone: the thread ends
    std::condition_variable wake;  // something waits, or the owner has gone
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

std::string whom(const Look& l) {
    const long uid = l.as_user ? long(l.uid) : long(getuid());
    std::string w = "uid " + std::to_string(uid);
    if (l.as_user) w += " (" + l.user + ")";
    return w + ", the user the job runs as";
}

void say(const char* job, const std::string& warning) {
    tavlog_job(nullptr, LOG_WARNING, job, 0, "task %s: %s", job, warning.c_str());
}

// Takes the looks that wait, a batch of one user's at a time, until none
// is left; then the thread ends.
void* looks_main(void* arg) {
    std::shared_ptr<Shared> s = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    pthread_setname_np(pthread_self(), "corvane-looks");
    std::vector<Look> batch;
    std::vector<std::string> keys;
    std::vector<const char*> programs;
    std::vector<SchProgramLook> found;
    std::deque<Tell> tell;
    for (;;) {
        unsigned long long dropped = 0;
        batch.clear();
        keys.clear();
        {
            std::unique_lock<std::mutex> hold(s->lock);
            auto idle = [&] { return s->order.empty() && s->telling.empty(); };
            if (idle()) {
                dropped = s->dropped;
                s->dropped = 0;
            }
            // A moment's wait for more before the thread ends: a storm of
            // refreshes costs one thread, not one each.
            if (idle() && !dropped &&
                (!s->wake.wait_for(hold, kLinger, [&] { return !idle() || s->gone; }) || s->gone)) {
                s->running = false;
                return nullptr;
            }
            while (!s->order.empty() && batch.size() < kBatch) {
                auto it = s->waiting.find(s->order.front());
                if (!batch.empty() && !batch.front().same_user(it->second)) break;
                s->jobs -= it->second.jobs.count;
                batch.push_back(std::move(it->second));
                keys.push_back(std::move(s->order.front()));
                s->waiting.erase(it);
                s->order.pop_front();
                s->looking.try_emplace(keys.back());
            }
            tell.swap(s->telling);
            for (const Tell& t : tell)
                s->jobs -= t.jobs.count;
            if (!batch.empty()) {
                s->child_since = mono_ns();
                s->first = "\"" + batch.front().program + "\" (task " +
                           batch.front().jobs.text.c_str() + ")";
            }
        }
        if (!tell.empty()) {
            std::lock_guard<std::mutex> alive(s->alive);
            if (s->closed) return nullptr;
            for (const Tell& t : tell)
                t.jobs.each([&](const char* job) { say(job, t.warning); });
            tell.clear();
        }
        if (batch.empty()) {
            std::lock_guard<std::mutex> alive(s->alive);
            if (!s->closed && dropped)
                tavlog(nullptr, LOG_WARNING,
                       "the programs of %llu new or changed lines were not looked at: more than "
                       "%zu waited at once",
                       dropped, kMaxWaiting);
            continue;
        }
        programs.clear();
        for (const Look& l : batch)
            programs.push_back(l.program.c_str());
        found.assign(batch.size(), SchProgramLook{0, 0, 0});
        const Look& who = batch.front();
        const LookAs as = {who.as_user, who.uid, who.gid, who.groups.data(), who.groups.size()};
        const int err = look_at_programs(as, programs.data(), programs.size(), found.data());
        const std::string as_whom = whom(who);
        std::vector<std::string> warnings(batch.size());
        for (size_t i = 0; i < batch.size() && err == 0; ++i) {
            char text[kSchReasonSize];
            if (!sch_program_warning(programs[i], found[i], as_whom.c_str(), text, sizeof text))
                warnings[i] = text;
        }
        {
            std::lock_guard<std::mutex> hold(s->lock);
            s->child_since = 0;
            s->told_held = false;
            if (s->fresh.size() + batch.size() > kMaxFresh) s->fresh.clear();
            const long long now = mono_ns();
            for (size_t i = 0; i < batch.size(); ++i) {
                auto late = s->looking.find(keys[i]);
                s->jobs -= late->second.count;
                batch[i].jobs.take(late->second);
                s->looking.erase(late);
                if (err == 0) s->fresh[keys[i]] = Finding{warnings[i], now};
            }
        }
        std::lock_guard<std::mutex> alive(s->alive);
        if (s->closed) return nullptr;
        if (err != 0) {
            size_t jobs = 0;
            for (const Look& l : batch)
                jobs += l.jobs.count;
            tavlog(nullptr, LOG_WARNING, "the programs of %zu jobs were not looked at as %s: %s",
                   jobs, as_whom.c_str(), strerror(err));
            continue;
        }
        for (size_t i = 0; i < batch.size(); ++i)
            if (!warnings[i].empty())
                batch[i].jobs.each([&](const char* job) { say(job, warnings[i]); });
    }
}

// With the lock held: the thread hears of what was queued, or starts.
void wake_or_start(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    if (s.running) {
        s.wake.notify_one();
        return;
    }
    // No signal is taken on the thread, nor in its children.
    auto* arg = new std::shared_ptr<Shared>(shared);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The child's stack is in its frame (64 KB); the rest is small, also
    // under the sanitizers.
    pthread_attr_setstacksize(&attr, 512 * 1024);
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
    s.order.clear();
    s.telling.clear();
    s.jobs = 0;
    if (s.told_no_thread) return;
    s.told_no_thread = true;
    tavlog(nullptr, LOG_WARNING, "programs are not looked at: no thread can be had: %s",
           strerror(rc));
}

}  // namespace

ProgramLooks::~ProgramLooks() {
    if (!shared_) return;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->waiting.clear();
        shared_->order.clear();
        shared_->gone = true;
    }
    shared_->wake.notify_one();
    std::lock_guard<std::mutex> alive(shared_->alive);
    shared_->closed = true;
}

void ProgramLooks::push(const char* job, const char* program, const Policy* policy) {
    if (!shared_) shared_ = std::make_shared<Shared>();
    Shared& s = *shared_;
    std::string key = key_of(program, policy);
    std::lock_guard<std::mutex> hold(s.lock);
    const long long now = mono_ns();
    const long long held = s.child_since ? now - s.child_since : 0;
    if (held >= kHeldNs && !s.told_held) {
        s.told_held = true;
        tavlog(nullptr, LOG_WARNING,
               "the look at program %s has not returned after %lld s; the programs of later "
               "lines wait for it",
               s.first.c_str(), held / 1'000'000'000);
    }
    auto known = s.fresh.find(key);
    const bool told = known != s.fresh.end() && now - known->second.at < kFreshNs;
    if (told && known->second.warning.empty()) return;
    if (s.jobs >= kMaxWaiting) {
        ++s.dropped;
        return;
    }
    if (told) {
        const std::string& warning = known->second.warning;
        if (s.telling.empty() || s.telling.back().warning != warning)
            s.telling.push_back(Tell{warning, {}});
        s.telling.back().jobs.add(job);
        ++s.jobs;
        return wake_or_start(shared_);
    }
    auto under_way = s.looking.find(key);
    if (under_way != s.looking.end()) {
        under_way->second.add(job);
        ++s.jobs;
        return;
    }
    auto [it, fresh] = s.waiting.try_emplace(key);
    Look& l = it->second;
    if (fresh) {
        l.program = program;
        if (policy && policy->as_user) {
            l.user = policy->user;
            l.as_user = true;
            l.uid = policy->uid;
            l.gid = policy->gid;
            l.groups = policy->groups;
        }
        s.order.push_back(std::move(key));
    }
    l.jobs.add(job);
    ++s.jobs;
    wake_or_start(shared_);
}
