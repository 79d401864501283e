// corvane: runs the command of every configured schedule entry at the
// minutes its line names, re-reads the configuration on refresh, and stops
// on command.
//
// One Daemon is the whole daemon. Its start runs on the framework's start
// thread: set-up, the dispatch loop (the first intake, timer expiries, the
// runs' descriptors, the control socket, refreshes, one at a time), then
// the shutdown. The framework's control thread calls control() at any
// time; it only sets a flag and pokes the loop. Launcher threads (runs.h)
// do the clone and exec of each run.
//
// Its members are defined by concern: daemon.cpp the lifecycle,
// intake.cpp the intake and the refresh, answers.cpp the control answers.
#ifndef CORVANE_DAEMON_H
#define CORVANE_DAEMON_H

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "metrics.h"
#include "policy.h"
#include "program_looks.h"
#include "refresh_read.h"
#include "runs.h"
#include "service.h"
#include "state.h"

class Cluster;
struct ClusterModule;
class ControlServer;
class MetricsServer;
struct Placement;
struct SliceRuns;
class Scheduler;
class Task;
struct Job;

struct RefusedEntry {
    std::string name, reason;
};

struct IntakeCounts {
    unsigned added, changed, unchanged, removed, refused;
};
// What the latest refresh did: when (epoch seconds, 0 before any), the
// configuration's verdict (CONFIGMSG_REFRESHED, _UNCHANGED, _REFUSED), the
// counts when it was applied, the cause when it was refused.
struct IntakeRefresh {
    long long at = 0;
    int read = 0;
    IntakeCounts counts{};
    std::string reason;
};

class Daemon {
public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The framework's start and control calls (service.h), self the Daemon.
    static int start(int argc, char** argv, void* self);
    static void control(yasr_service_cmd cmd, void* self);

    // The function a refresh re-reads the configuration with, on a thread
    // of its own: configmsg_read unless another is set (a test that holds a
    // refresh under way); null restores it.
    void set_refresh_reader(RefreshRead::Reader reader);

    // ---- the control socket's answers (answers.cpp), in the loop ----
    // Each appends its JSON lines (each ending in "\n") to out and returns ""
    // on success or the reason it failed.
    std::string answer_status(std::string& out);
    // A nonzero waiter waits for the run's end: nothing goes to out then,
    // and the ControlServer hears of the end through run_ended.
    std::string answer_run(const char* name, std::string& out, unsigned long long waiter);
    // A reload asks for a refresh, and is answered once the refresh that
    // begins after it is over (one under way at the time may end first):
    // reload_begin returns that refresh's number, and answer_reload, once
    // refreshes_done() has reached it, the answer of the latest refresh:
    // counts that add up to the entries of the file and the refused entries
    // each with its reason; or the reason the file was refused, returned.
    unsigned long reload_begin();
    unsigned long refreshes_done() const { return refreshes_done_; }
    std::string answer_reload(std::string& out) const;
    // "list" is answered a slice of jobs at a time, each made once the last
    // has been sent, so that a large installation's list costs the loop no
    // more than a slice per turn and a client that reads slowly holds no
    // more than a slice. The jobs are those held when the listing began,
    // less any that have gone by the time their slice is made.
    //
    // On several hosts a slice waits for what etcd holds of its jobs' last
    // runs, no longer than the claim time-out: list_next says kWait, and
    // wake(arg) is called, once, when the slice can be made.
    struct Listing;
    enum ListStep { kListMore, kListLast, kListWait };
    Listing* list_begin(void (*wake)(void* arg), void* arg);
    // Appends the next slice's lines to out.
    ListStep list_next(Listing* l, std::string& out);
    static void list_free(Listing* l);

    // ---- the metrics (scrape.cpp), in the loop ----
    // A scrape is written a slice at a time, as a list is: the daemon's
    // series, then each per-job family over every job.
    struct Scrape;
    Scrape* scrape_begin();
    // Appends the next slice to out; false once the scrape is complete.
    bool scrape_next(Scrape* s, std::string& out);
    void scrape_free(Scrape* s);

private:
    struct RestartKey {
        const char* key;
        std::string at_start;
        bool told;
    };

    // daemon.cpp
    int run_service(const char* argv0);
    int serve();
    void open_control();
    void open_metrics();
    void apply_hooks();
    void close_cluster();
    void publish(Scheduler* sched);
    static void run_job(Task* task);
    static void claim(void* self, const char* job, long long instant, Runs::Claims::Decided fn,
                      void* run);
    static void claim_result(void* self, const char* job, long long instant, int status,
                             long long duration_ms);
    void claim_go(const char* job, long long instant, Runs::Claims::Decided fn, void* run);

    // daemon_state.cpp: what is kept across restarts, and the runs made up
    void begin_state();
    void open_state();
    void restore_task(Task* task);
    bool forget_state_some(long long until_ns);
    void restore_state();
    void line_in_force(const char* name, const char* line);
    void record_due(const char* job, long long instant, Runs::Claims::Decided fn, void* run);
    void record_result(const char* job);
    static void on_state_synced(void* wait, bool kept);

    // answers.cpp
    static void on_run_ended(void* self, unsigned long long waiter, const Job* job,
                             const char* failure);

    // intake.cpp
    void begin_intake();
    void finish_intake();
    void intake_detach();
    void notify_status_ready(const char* refresh);
    void note_restart_keys(bool at_start);
    static void on_entry(const char* name, const char* sched, void* self);
    void take_entry(const char* name, const char* sched);
    void refuse_options(const char* name, const char* sched, Task* known, const char* why);
    void refuse(const char* name, const std::string& why);
    void lint(const Task* task);
    static void removed(Task* task, void* self);
    // A refresh: the read on a thread (RefreshRead), then the entries, the
    // removals and the users applied a slice of about a millisecond at a
    // time, jobs due meanwhile starting between slices; then its result,
    // all at once.
    static void on_refresh(void* self);
    void begin_refresh();
    void begin_read();
    static void on_read(void* self);
    bool check_user(Task* task);
    bool check_users_some(long long until_ns);
    bool settling(int read);
    static void on_settled(void* self);
    static void on_slice(void* self);
    void apply_slice();
    void finish_refresh(int read);

    // answers.cpp
    bool fetch_slice(Listing* l);
    static Placement placement(const Policy* policy);
    nlohmann::json cluster_view(const Task* task, const SliceRuns& slice) const;

    // scrape.cpp
    void scrape_forget(Task* task);
    DaemonSample metrics_sample() const;

    // Guards the scheduler's publication against the control thread: a
    // command may arrive before the scheduler exists or while it is being
    // deleted, and must reach only a live one. Held for a pointer test and
    // a non-blocking call at most.
    std::mutex ctl_lock_;
    Scheduler* live_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<int> need_refresh_{0};  // set by a command, cleared once the refresh is done

    time_t started_ = 0;
    std::unique_ptr<Scheduler> sched_;
    std::unique_ptr<Runs> runs_;
    // From the cluster module, loaded only for a file with [cluster]; null
    // on one host.
    const ClusterModule* cluster_module_ = nullptr;
    Cluster* cluster_ = nullptr;
    // Its writer at the directory while the rest of the start goes on.
    std::optional<StateStore::Opening> state_opening_;
    std::unique_ptr<StateStore> state_;
    bool state_restored_ = false;  // the first intake has read the state
    bool state_closing_ = false;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<MetricsServer> metrics_;  // null without [metrics]
    std::vector<Scrape*> scrapes_;            // under way
    bool per_job_ = true;
    PolicyReader policies_;
    ProgramLooks looks_;  // of the programs of new and changed lines
    // What every job's environment starts from (job_environment), and its
    // vector for the jobs without variables of their own.
    std::vector<std::string> job_env_;
    std::vector<char*> job_envp_;

    RefreshRead::Reader reader_;
    std::unique_ptr<RefreshRead> read_;  // while the file is being read
    GDisp* slice_timer_ = nullptr;       // the next slice of the refresh applied
    bool starting_ = false;              // the first intake is being applied
    bool refreshing_ = false;            // from the read to the result, and the first intake
    bool pruning_ = false;               // the entries are applied: the removals
    bool checking_users_ = false;        // the removals are done: the users
    Task* users_at_ = nullptr;           // the next task whose user is looked up
    int verdict_ = 0;                    // of the read being applied
    size_t scan_next_ = 0;               // the next entry to apply
    unsigned long refreshes_begun_ = 0, refreshes_done_ = 0;
    IntakeCounts counts_{};
    std::vector<RefusedEntry> refused_;  // those of the latest scan, in file order
    unsigned tasks_ = 0;                 // in the scheduler
    IntakeRefresh last_;
    uint64_t refreshes_[kRefreshResults] = {};
    GDisp* settle_timer_ = nullptr;  // armed while a refresh waits for the file
    // Read once, at start: a change of these is said once, and again only
    // after it was undone and made anew.
    RestartKey restart_keys_[8];
};

#endif
