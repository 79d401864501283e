// The intake: every schedule entry of the configuration becomes a task, or
// moves one to its new line, or is refused with a record; a refresh then
// removes the tasks whose entries are gone and says what changed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <new>

#include <toml++/toml.h>

#include "config.h"
#include "config_doc.h"
#include "control.h"
#include "corvane/lint.h"
#include "corvane/sched.h"
#include "daemon.h"
#include "job.h"
#include "notify.h"
#include "schema.h"
#include "zone.h"
#include "state.h"
#include "tavlog.h"

namespace {

// Longer names are refused: a job's name names its runs in a cluster's
// keys and in records, and TOML sets no limit of its own.
constexpr size_t kMaxName = 255;

// The key's value as written, to tell a change: read from the document, so
// that a value of the wrong type is warned about once, by its reader, and
// not again here.
std::string key_text(const char* key) {
    const toml::table* doc = config_document(config_getdefaultcache());
    const toml::node* n = doc ? toml::at_path(*doc, key).node() : nullptr;
    if (!n) return "";
    if (const auto s = n->value_exact<std::string_view>()) return "s" + std::string(*s);
    if (const auto i = n->value_exact<int64_t>()) return "i" + std::to_string(*i);
    if (const auto b = n->value_exact<bool>()) return *b ? "b1" : "b0";
    return "t" + std::to_string(int(n->type()));
}

const char* line_or_none(const char* sched) { return sched ? sched : "(none)"; }

// The reason the library gives for a refused line.
std::string reason_of(const char* sched) {
    if (!sched) return "the value is not a string";
    SchReason why;
    if (sch_explain(sched, 0, &why) == SCH_SUCCESS || !why.text[0]) return "";
    return why.text;
}

std::string with_colon(const std::string& reason) { return reason.empty() ? "" : ": " + reason; }

void warn(const char* text, void* name) {
    const char* job = static_cast<const char*>(name);
    tavlog_job(nullptr, LOG_WARNING, job, 0, "task %s: %s", job, text);
}

}  // namespace

// A new or changed line is warned about once, when it comes in, with its
// options in force: its text here, its program by a look off the loop (a
// stat on a mount that hangs would hold it).
void Daemon::lint(const Task* task) {
    if (!task->line()) return;
    sch_lint(task->line(), warn, const_cast<char*>(task->name()));
    char** args = get_args(task->command_text());
    if (args && args[0][0] == '/') {
        const Job* job = static_cast<const Job*>(task->user);
        looks_.push(task->name(), args[0], job ? job->policy : nullptr);
    }
    free_args(args);
}

namespace {

// The marker of a refused edit goes once the line in force is what the
// file says again.
void note_refused_edit(Task* task, const char* sched, const std::string& reason) {
    Job* job = task ? job_of(task) : nullptr;
    if (!job) return;
    job->refused.reset(new (std::nothrow) RefusedEdit{line_or_none(sched), reason});
}

void clear_refused_edit(Task* task) {
    if (Job* job = task ? static_cast<Job*>(task->user) : nullptr) job->refused.reset();
}

}  // namespace

void Daemon::note_restart_keys(bool at_start) {
    for (RestartKey& k : restart_keys_) {
        const std::string now = key_text(k.key);
        if (at_start) {
            k.at_start = now;
        } else if (now == k.at_start) {
            k.told = false;
        } else if (!k.told) {
            k.told = true;
            tavlog(nullptr, LOG_WARNING,
                   "configuration key %s changed; the daemon keeps its value from the start "
                   "until it is restarted",
                   k.key);
        }
    }
}

void Daemon::removed(Task* task, void* self) {
    Daemon* d = static_cast<Daemon*>(self);
    tavlog_job(nullptr, LOG_DEBUG, task->name(), 0, "removed task: %s", task->name());
    d->scrape_forget(task);
    if (d->state_) d->state_->remove(task->name());
    job_forget(task);
    ++d->counts_.removed;
}

// The first intake is applied in the loop a slice at a time, as a
// refresh is, the first entries of the file first: a job due meanwhile
// starts on time. The state, the socket, the metrics and READY=1 wait for
// the last slice, when every task is in; a refresh asked for meanwhile
// comes after it.
void Daemon::begin_intake() {
    note_restart_keys(true);
    starting_ = true;
    refreshing_ = true;
    counts_ = IntakeCounts();
    refused_.clear();
    policies_.begin();
    scan_next_ = 0;
    pruning_ = false;
    sched_->reserve(configmsg_schedule_size());
    apply_slice();
}

void Daemon::finish_intake() {
    starting_ = false;
    tasks_ = counts_.added;
    restore_state();
    // The document's nodes were freed among the tasks made from them, so
    // glibc keeps their pages: a fifth of what 100,000 tasks hold.
    malloc_trim(0);
    open_control();
    open_metrics();
    tavlog(nullptr, LOG_NOTICE, "running corvane %s on configuration %s: %u tasks, zone %s",
           CORVANE_VERSION, configmsg_getfile(), tasks_, zone_name().c_str());
    notify_status_ready(nullptr);
    refreshing_ = false;
    if (need_refresh_) begin_refresh();
}

void Daemon::notify_status_ready(const char* refresh) {
    char status[256];
    snprintf(status, sizeof status, "%u jobs scheduled%s%s", tasks_, refresh ? "; " : "",
             refresh ? refresh : "");
    notify_ready(status);
}

void Daemon::intake_detach() {
    sched_->for_each([](Task* task, void*) { job_forget(task); }, nullptr);
    GDisp_Free(settle_timer_);
    settle_timer_ = nullptr;
    GDisp_Free(slice_timer_);
    slice_timer_ = nullptr;
}

// An entry whose [job.NAME] options are refused is refused whole; a job
// already scheduled keeps its line and options.
void Daemon::refuse_options(const char* name, const char* sched, Task* known, const char* why) {
    if (known) {
        tavlog_job(nullptr, LOG_ERR, name, 0,
                   "cannot reschedule task: %s, schedule: %s, rc: %d: %s", name,
                   line_or_none(sched), SCH_ERR_TASK, why);
        sched_->reschedule(name, known->line());  // seen in this scan: not removed
        note_refused_edit(known, sched, why);
    } else {
        tavlog_job(nullptr, LOG_ERR, name, 0, "cannot schedule task: %s, schedule: %s rc: %d: %s",
                   name, line_or_none(sched), SCH_ERR_TASK, why);
    }
    refuse(name, why);
}

void Daemon::refuse(const char* name, const std::string& why) {
    ++counts_.refused;
    refused_.push_back({name, why.empty() ? "refused" : why});
}

void Daemon::on_entry(const char* name, const char* sched, void* self) {
    static_cast<Daemon*>(self)->take_entry(name, sched);
}

void Daemon::take_entry(const char* name, const char* sched) {
    Task* known = sched_->find(name);
    if (strlen(name) > kMaxName) {
        const std::string why = "the name is longer than " + std::to_string(kMaxName) + " bytes";
        return refuse_options(name, sched, known, why.c_str());
    }
    if (const char* why = policies_.check(name)) return refuse_options(name, sched, known, why);
    const Job* had = known ? static_cast<const Job*>(known->user) : nullptr;
    const bool line_same = known && sched && known->line() && strcmp(known->line(), sched) == 0;
    const bool same = line_same && !policies_.changed(name, had ? had->policy : nullptr);
    SchStatus rc = sched_->reschedule(name, sched);
    Task* task = known;
    if (rc == SCH_ERR_NOTFOUND) {
        task = new (std::nothrow) Task(name, run_job, sched);
        rc = task ? sched_->add_task(task) : SCH_ERR_NOMEM;
        if (rc != SCH_SUCCESS) {
            const std::string why = reason_of(sched);
            tavlog_job(nullptr, LOG_ERR, name, 0, "cannot schedule task: %s, schedule: %s rc: %d%s",
                       name, line_or_none(sched), rc, with_colon(why).c_str());
            delete task;
            refuse(name, why);
            return;
        }
        ++counts_.added;
    } else if (rc != SCH_SUCCESS && rc != SCH_ERR_SCHEDULE) {
        const std::string why = reason_of(sched);
        tavlog_job(nullptr, LOG_ERR, name, 0, "cannot reschedule task: %s, schedule: %s, rc: %d%s",
                   name, line_or_none(sched), rc, with_colon(why).c_str());
        refuse(name, why);
        note_refused_edit(known, sched, why);
        return;
    } else {
        if (rc != SCH_SUCCESS) {
            const std::string why = reason_of(sched);
            tavlog_job(nullptr, LOG_ERR, name, 0,
                       "cannot reschedule task: %s, schedule: %s, rc: %d%s", name,
                       line_or_none(sched), rc, with_colon(why).c_str());
            refuse(name, why);
        } else {
            ++(same ? counts_.unchanged : counts_.changed);
        }
        clear_refused_edit(known);
    }
    if (rc != SCH_SUCCESS) return;
    // The options go in force with the line; a job without any keeps no
    // record for them.
    Policy* fresh = policies_.take(name);
    Job* job = fresh || task->user ? job_of(task) : nullptr;
    if (job) {
        policy_drop(job->policy);
        job->policy = fresh;
    } else {
        policy_drop(fresh);
    }
    if (!line_same) {
        lint(task);
        line_in_force(name, sched);
    }
    // Before it can fall due: a run made meanwhile is then one the state
    // knows of, never one to make up again.
    if (starting_) restore_task(task);
    tavlog_job(nullptr, LOG_DEBUG, name, 0, "scheduled task: %s, schedule: %s", name, sched);
}

// Every job's user looked up again at a refresh, the file changed or not:
// a user deleted from the database must not leave its uid (and, once that
// is given to another, its HOME) to the job. Such a job makes no run until
// its user resolves again or its entry changes. A refused edit keeps the
// options in force, so they are looked at too. True when a look-up was
// made.
bool Daemon::check_user(Task* task) {
    Job* job = static_cast<Job*>(task->user);
    const Policy* p = job ? job->policy : nullptr;
    if (!p || p->user.empty()) return false;
    std::string why;
    Policy* fresh = policies_.look_up_again(*p, why);
    if (fresh) {
        policy_drop(job->policy);
        job->policy = fresh;
    }
    if (!why.empty() && (!job->unresolved || *job->unresolved != why)) {
        tavlog_job(nullptr, LOG_ERR, task->name(), 0,
                   "job %s makes no run until its user resolves again: %s", task->name(),
                   why.c_str());
        job->unresolved.reset(new (std::nothrow) std::string(why));
    } else if (why.empty() && job->unresolved) {
        tavlog_job(nullptr, LOG_NOTICE, task->name(), 0, "job %s: its user resolves again",
                   task->name());
        job->unresolved.reset();
    }
    return true;
}

namespace {

// A slice of a refresh's apply holds the loop about this long: the first
// job due after it starts that much late at most.
constexpr long long kSliceNs = 500'000;

long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

}  // namespace

// The users from users_at_ on, until the slice's time is up: the clock is
// read after each look-up (the user database may be slow) and every 256
// tasks. No task goes meanwhile: only a refresh's removals take one, and
// they are over. False once the last task is looked at.
bool Daemon::check_users_some(long long until) {
    for (unsigned n = 1; users_at_; ++n) {
        Task* task = users_at_;
        users_at_ = Scheduler::next_task(task);
        if ((check_user(task) || n % 256 == 0) && mono_ns() >= until) return users_at_ != nullptr;
    }
    return false;
}

// A refresh asked for while one is under way is folded into the next,
// which begins once this one's result is out.
void Daemon::on_refresh(void* self) {
    Daemon* d = static_cast<Daemon*>(self);
    d->sched_->unset_work();
    if (d->need_refresh_ && !d->refreshing_) d->begin_refresh();
}

void Daemon::begin_refresh() {
    // A request from now on asks for one more.
    need_refresh_ = 0;
    refreshing_ = true;
    ++refreshes_begun_;
    notify_reloading();
    begin_read();
}

void Daemon::begin_read() {
    read_ = RefreshRead::start(sched_->dispatcher(), reader_, on_read, this);
    if (read_) return;
    const int err = errno;
    last_.at = time(nullptr);
    last_.read = CONFIGMSG_REFUSED;
    last_.reason = std::string("configuration ") + configmsg_getfile() +
                   ": cannot be read on a thread of its own: " + strerror(err);
    tavlog(nullptr, LOG_ERR,
           "configuration %s: cannot be read on a thread of its own: %s; the previous one stays "
           "in force",
           configmsg_getfile(), strerror(err));
    finish_refresh(CONFIGMSG_REFUSED);
}

void Daemon::on_read(void* self) {
    Daemon* d = static_cast<Daemon*>(self);
    const int read = d->read_->verdict();
    config_cache* fresh = d->read_->take();
    d->read_.reset();
    if (d->settling(read)) return;
    d->last_.at = time(nullptr);
    d->last_.read = read;
    d->last_.reason.clear();
    if (read == CONFIGMSG_UNCHANGED) {
        tavlog(nullptr, LOG_DEBUG, "configuration %s unchanged", configmsg_getfile());
        // The text in force, not scanned again: every task as it was, and
        // the entries refused before are still refused. A user changed in
        // the database alone is looked up again at the next change.
        const IntakeCounts& n = d->counts_;
        d->counts_ = IntakeCounts{0, 0, n.added + n.changed + n.unchanged, 0, n.refused};
        d->verdict_ = read;
        d->pruning_ = true;
        d->users_at_ = d->sched_->first_task();
        d->checking_users_ = true;
        return d->apply_slice();
    } else if (read == CONFIGMSG_REFRESHED) {
        configmsg_install(fresh);
        log_setup("corvane");
        d->note_restart_keys(false);
        d->sched_->start_scan();
        d->counts_ = IntakeCounts();
        d->refused_.clear();
        d->policies_.begin();
        d->scan_next_ = 0;
        d->pruning_ = false;
        d->checking_users_ = false;
        d->verdict_ = read;
        return d->apply_slice();
    } else {
        d->last_.reason = configmsg_refusal();
    }
    d->finish_refresh(read);
}

// A file rewritten in place moments ago is read again once it has held
// still; the loop goes on meanwhile, and so does the refresh under way.
void Daemon::on_settled(void* self) { static_cast<Daemon*>(self)->begin_read(); }

bool Daemon::settling(int read) {
    if (read != CONFIGMSG_SETTLING) {
        GDisp_Free(settle_timer_);
        settle_timer_ = nullptr;
        return false;
    }
    if (!settle_timer_) settle_timer_ = GDisp_New(sched_->dispatcher());
    tavlog(nullptr, LOG_DEBUG,
           "configuration %s was changed in place moments ago: reading it again in %ld ms",
           configmsg_getfile(), configmsg_settle_ms());
    GDisp_Timer(settle_timer_, configmsg_settle_ms(), on_settled, this);
    return true;
}

void Daemon::on_slice(void* self) { static_cast<Daemon*>(self)->apply_slice(); }

// The entries, then the removals, then the users, until the slice's time
// is up; the next slice comes at the next turn of the loop, after the
// expiries due. The first intake has nothing to remove and no user to
// look up again, but the state's records to let go; a refresh of the text
// in force has only the users.
void Daemon::apply_slice() {
    const long long until = mono_ns() + kSliceNs;
    bool more = false;
    if (!pruning_) {
        more = configmsg_scanschedule_some(&scan_next_, until, on_entry, this);
        if (!more) {
            policies_.end();
            pruning_ = true;
        }
    }
    if (!more && !starting_ && !checking_users_) {
        more = sched_->prune_some(removed, this, until);
        if (!more) {
            checking_users_ = true;
            users_at_ = sched_->first_task();
        }
    }
    if (!more && checking_users_) more = check_users_some(until);
    if (!more && starting_) more = forget_state_some(until);
    if (more) {
        if (!slice_timer_) slice_timer_ = GDisp_New(sched_->dispatcher());
        GDisp_Timer(slice_timer_, 0, on_slice, this);
        if (slice_timer_) return;
        // No timer to be had: the rest at once rather than never.
        while (configmsg_scanschedule_some(&scan_next_, LLONG_MAX, on_entry, this)) {}
        if (!pruning_) policies_.end();
        if (!starting_ && !checking_users_) {
            sched_->prune(removed, this);
            users_at_ = sched_->first_task();
        }
        if (!starting_) check_users_some(LLONG_MAX);
        if (starting_) forget_state_some(LLONG_MAX);
    }
    GDisp_Free(slice_timer_);
    slice_timer_ = nullptr;
    checking_users_ = false;
    if (starting_) return finish_intake();
    if (verdict_ == CONFIGMSG_REFRESHED) {
        tasks_ += counts_.added - counts_.removed;
        apply_hooks();
    }
    finish_refresh(verdict_);
}

void Daemon::finish_refresh(int read) {
    ++refreshes_[int(read == CONFIGMSG_REFRESHED   ? RefreshResult::kApplied
                     : read == CONFIGMSG_UNCHANGED ? RefreshResult::kUnchanged
                                                   : RefreshResult::kRefused)];
    std::string result = "refresh failed, the previous configuration stays";
    if (read != CONFIGMSG_REFUSED) {
        const IntakeCounts& n = counts_;
        char text[160];
        snprintf(text, sizeof text, "%u added, %u changed, %u unchanged, %u removed, %u refused",
                 n.added, n.changed, n.unchanged, n.removed, n.refused);
        tavlog(nullptr, LOG_NOTICE, "refreshed configuration %s: %s", configmsg_getfile(), text);
        last_.counts = counts_;
        result = text;
    }
    refreshing_ = false;
    ++refreshes_done_;
    notify_status_ready(result.c_str());
    if (control_) control_->refresh_done();
    if (need_refresh_) begin_refresh();
}
