#include "daemon.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include "cluster.h"
#include "cluster_link.h"
#include "cluster_module.h"
#include "config.h"
#include "config_doc.h"
#include "control.h"
#include "corvane/sched.h"
#include "job.h"
#include "lock.h"
#include "metrics_server.h"
#include "notify.h"
#include "rundir.h"
#include "schema.h"
#include "state.h"
#include "tavlog.h"
#include "watch.h"
#include "zone.h"

namespace {

constexpr int kStatusConfig = 1;

const char* const kName = "corvane";

// Children are reaped through their pidfds: SIGCHLD keeps its default, so
// that an exited child waits for waitid instead of vanishing. SIGUSR1 and
// SIGUSR2 are the framework's (ignored).
void set_child_signals() {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(SIGCHLD, &act, nullptr);
}

// Read at start only; their warnings were said with the log's set-up.
Runs::Options run_options() {
    const DaemonSettings s = daemon_settings(nullptr);
    Runs::Options options;
    options.log_output = s.log_output;
    options.threads = s.threads;
    return options;
}

// 0 when the watcher is not enabled or the registration succeeded, or a
// stop cut it short.
int connect_watcher(bool& connected, const std::atomic<bool>& stopping) {
    connected = false;
    std::string error;
    const WatcherSettings w = watcher_settings(&error);
    if (!error.empty()) {
        tavlog(nullptr, LOG_ERR, "%s", error.c_str());
        return EX_TEMPFAIL;
    }
    if (!w.enable) return 0;
    if (watch_connect(nullptr, w.listenaddr.c_str(), static_cast<unsigned short>(w.port), kName, 0,
                      &stopping) != 0)
        return stopping ? 0 : EX_TEMPFAIL;
    connected = true;
    return 0;
}

// Reads [cluster] from the configuration in force, already parsed (at a
// million entries a second parse would cost as much as the first), and
// loads the module that joins it only then: 1 on, 0 off (no table: one
// host), -1 when the module cannot be loaded, the table is refused or the
// client cannot be set up (the cause is logged).
int open_cluster(GDispCx* cx, const ClusterModule*& module, Cluster*& cluster) {
    const toml::table* doc = config_document(config_getdefaultcache());
    if (!doc || !doc->contains("cluster")) return 0;
    std::string error;
    module = cluster_module_load("", &error);
    if (module) cluster = module->open(cx, *doc, &error);
    if (cluster) return 1;
    tavlog(nullptr, LOG_ERR, "configuration %s: %s", configmsg_getfile(), error.c_str());
    return -1;
}

}  // namespace

Daemon::Daemon()
    : policies_(geteuid() == 0),
      reader_(configmsg_read),
      restart_keys_{
          {"local.watcher.enable", "", false}, {"local.watcher.port", "", false},
          {"service.listenaddr", "", false},   {"launch.threads", "", false},
          {"log.job_output", "", false},       {"control.socket", "", false},
          {"metrics.listen", "", false},       {"metrics.per_job", "", false},
      } {}

Daemon::~Daemon() = default;

void Daemon::set_refresh_reader(RefreshRead::Reader reader) {
    reader_ = reader ? reader : configmsg_read;
}

int Daemon::start(int, char** argv, void* self) {
    return static_cast<Daemon*>(self)->run_service(argv[0]);
}

void Daemon::control(yasr_service_cmd cmd, void* self) {
    Daemon* d = static_cast<Daemon*>(self);
    std::lock_guard<std::mutex> hold(d->ctl_lock_);
    switch (cmd) {
        case YASR_SERVICE_STOP:
            if (!d->stopping_.exchange(true) && d->live_) d->live_->shutdown();
            break;
        case YASR_SERVICE_REFRESH:
            if (d->need_refresh_.exchange(1) == 0 && d->live_) d->live_->set_work(on_refresh, d);
            break;
        default:
            break;
    }
}

int Daemon::run_service(const char* argv0) {
    int status = kStatusConfig;
    Lock lock;
    started_ = time(nullptr);
    configmsg_setschema(daemon_schema());
    // A stop while a large file is read ends the read within a few
    // milliseconds, as at a refresh.
    const int loaded = configmsg_init(nullptr, 16, argv0, &stopping_);
    if (loaded < 0) return 0;
    if (loaded != 0) {
        tavlog_flush(1000);  // the cause, then the verdict
        fprintf(stderr, "ERROR: Could not initialize config system\n");
        return status;
    }
    log_setup(kName);
    tavlog(nullptr, LOG_NOTICE, "starting up");
    const std::string zone = zone_warning();
    if (!zone.empty()) tavlog(nullptr, LOG_WARNING, "%s", zone.c_str());
    if (!take_lock(lock, configmsg_getfile())) {
        status = EX_CANTCREAT;
    } else {
        begin_state();
        sched_.reset(new (std::nothrow) Scheduler());
        if (!sched_ || !sched_->valid()) {
            tavlog(nullptr, LOG_ERR, "cannot create scheduler");
            status = EX_UNAVAILABLE;
        } else {
            sched_->user = this;
            publish(sched_.get());
            status = serve();
            publish(nullptr);
        }
        state_opening_.reset();
        sched_.reset();
        drop_lock(lock);
    }
    configmsg_free();
    return status;
}

// Makes the scheduler reachable by the control thread. A refresh that
// came before it existed runs first thing in the loop.
void Daemon::publish(Scheduler* sched) {
    std::lock_guard<std::mutex> hold(ctl_lock_);
    live_ = sched;
    if (sched && need_refresh_) sched->set_work(on_refresh, this);
}

void Daemon::run_job(Task* task) {
    Daemon* d = static_cast<Daemon*>(task->scheduler()->user);
    Job* job = job_of(task);
    if (!job) {
        char** argv = task->command();  // null too once memory ran out
        tavlog(nullptr, LOG_ERR, "cannot fork for %s: %s", argv ? argv[0] : task->name(),
               strerror(ENOMEM));
        return;
    }
    if (job->unresolved) {
        tavlog_job(nullptr, LOG_ERR, task->name(), 0, "cannot run job %s: %s", task->name(),
                   job->unresolved->c_str());
        // Not one to make up after a restart either.
        if (d->state_) d->record_due(task->name(), task->due(), nullptr, nullptr);
        return;
    }
    // catch_up = "none" said in so many words: no run late by a step of
    // the clock or a resume either.
    if (task->stepped_over() && job->options().catch_up.mode == CatchUp::kNone) {
        tavlog_job(nullptr, LOG_WARNING, task->name(), 0,
                   "missed run of %s at %lld: the clock passed over it, not made up (catch_up is "
                   "\"none\")",
                   task->name(), (long long)task->due());
        if (d->state_) d->record_due(task->name(), task->due(), nullptr, nullptr);
        d->runs_->missed(job, task->due(), 1);
        return;
    }
    const unsigned held = job->refs;
    d->runs_->start(job, task->due());
    // A run its overlap rule kept back was dealt with all the same: it is
    // not one to make up after a restart.
    if (d->state_ && job->refs == held) d->record_due(task->name(), task->due(), nullptr, nullptr);
}

// Every scheduled run passes here before it is queued: its instant goes to
// the state, then to the cluster's claim.
void Daemon::claim(void* self, const char* job, long long instant, Runs::Claims::Decided fn,
                   void* run) {
    Daemon* d = static_cast<Daemon*>(self);
    if (d->state_) return d->record_due(job, instant, fn, run);
    d->claim_go(job, instant, fn, run);
}

// Where the job runs is read from its options in force; the claim reads
// them before it returns.
void Daemon::claim_go(const char* job, long long instant, Runs::Claims::Decided fn, void* run) {
    if (!cluster_) return fn(run, ClaimResult::kClaimed);  // one host: the run is this node's
    const Task* task = sched_->find(job);
    const Job* j = task ? static_cast<const Job*>(task->user) : nullptr;
    cluster_module_->claim(cluster_, job, instant, fn, run, placement(j ? j->policy : nullptr));
}

void Daemon::claim_result(void* self, const char* job, long long instant, int status,
                          long long duration_ms) {
    Daemon* d = static_cast<Daemon*>(self);
    if (d->state_) d->record_result(job);
    if (d->cluster_) d->cluster_module_->result(d->cluster_, job, instant, status, duration_ms);
}

void Daemon::close_cluster() {
    if (cluster_) cluster_module_->close(cluster_);
    cluster_ = nullptr;
}

// The [hooks] table, read at start and at each refresh that reads a new
// text: from the next run's end on.
void Daemon::apply_hooks() {
    std::vector<std::string> warnings;
    const HookSettings read = hook_settings(&warnings);
    log_warnings(warnings);
    Runs::Hooks h;
    h.on_failure = read.on_failure;
    h.on_success = read.on_success;
    h.timeout_s = read.timeout_s;
    h.output_dir = rundir_path() + "/output";
    if (cluster_) h.node = cluster_->node();
    runs_->set_hooks(h);
}

// Jobs run without it: a daemon that cannot serve metrics says so and goes
// on. Without [metrics] nothing of the server is loaded.
void Daemon::open_metrics() {
    std::vector<std::string> warnings;
    const MetricsSettings m = metrics_settings(&warnings);
    log_warnings(warnings);
    per_job_ = m.per_job;
    if (!m.listen.empty())
        metrics_ = MetricsServer::open(sched_->dispatcher(), m.listen.c_str(), *this);
}

// Jobs run without it: a daemon that cannot listen says so and goes on.
void Daemon::open_control() {
    std::vector<std::string> warnings;
    const std::string path = control_socket_path(&warnings);
    log_warnings(warnings);
    control_ = ControlServer::open(sched_->dispatcher(), path.c_str(), *this);
    if (control_) return;
    tavlog(nullptr, LOG_ERR, "control socket %s not open: corvanectl cannot reach this daemon",
           path.c_str());
}

// The loop with everything it needs around it; the scheduler exists.
int Daemon::serve() {
    set_child_signals();
    GDispCx* cx = sched_->dispatcher();
    const int clustered = open_cluster(cx, cluster_module_, cluster_);
    if (clustered < 0) return kStatusConfig;
    policies_.set_node(clustered ? cluster_->node() : node_name());
    // The claims see whether the state came to be kept.
    Runs::Claims claims;
    if (clustered || state_opening_) claims = {this, claim, claim_result};
    Runs::Options options = run_options();
    job_env_ = job_environment(!options.log_output);
    for (std::string& e : job_env_)
        job_envp_.push_back(e.data());
    job_envp_.push_back(nullptr);
    options.envp = job_envp_.data();
    policies_.set_environment(&job_env_);
    runs_.reset(Runs::create(cx, options, claims));
    if (!runs_) {
        close_cluster();
        return EX_OSERR;
    }
    open_state();
    apply_hooks();
    runs_->set_ended({this, on_run_ended});
    // A stop during the start cuts short what waits on others (the
    // watcher's answer); one during the first intake ends it where it is.
    bool watcher = false;
    int status = stopping_ ? 0 : connect_watcher(watcher, stopping_);
    if (status == 0) {
        // A stop after this test still ends the loop at once: the
        // dispatcher keeps a shutdown that comes before its loop starts.
        if (!stopping_) {
            begin_intake();
            sched_->run();
        }
        notify_stopping();
        // A refresh under way is dropped: its read stops within 64 KB of
        // the parse, so that a stop never waits for a large file.
        read_.reset();
        tavlog(nullptr, LOG_NOTICE, "shutting down");
        if (watcher) watch_shutdown();
        metrics_.reset();
        control_.reset();
    }
    // Runs still waiting for the state or their claim go first, then the
    // runs' watches and timer, which live on the scheduler's context, and
    // their job records on its tasks. The state is written within its
    // bound, whatever the disk does.
    state_closing_ = true;
    if (state_) state_->close(StateStore::kSyncWaitMs);
    state_.reset();
    close_cluster();
    runs_.reset();
    intake_detach();
    return status;
}
