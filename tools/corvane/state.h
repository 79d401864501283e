// What the daemon keeps of its jobs across restarts, in a directory of its
// own: for each job the line in force and since when, the latest instant it
// dealt with, the latest run handed to a launcher and the latest result.
//
// The file is an append-only log: a header, one snapshot frame, then one
// frame per write, each with its length and CRC-32. A write is one pwrite
// of the records queued since the last (1,000 runs due at once cost one),
// fdatasync'd when a run waits for it; once the log has grown to four times
// its last snapshot, a new snapshot is written beside it, synced and renamed
// over it. A last frame cut short by a crash is dropped (its runs never
// started: they waited for it); any other fault sets the whole file aside.
//
// The writer is a thread of its own, fed by the loop in batches; the loop
// never waits on the disk. Records are logged by both sides.
#ifndef CORVANE_STATE_H
#define CORVANE_STATE_H

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct GDisp;
struct GDispCx;
struct GDispFd;

// One job's state. Instants are epoch seconds, 0 for none.
struct JobState {
    uint64_t line_hash = 0;  // of the line in force (state_line_hash), 0 unknown
    long long since = 0;     // when that line came into force
    long long due = 0;       // the latest instant dealt with: run, skipped or run elsewhere
    long long run = 0;       // the latest instant handed to a launcher
    // The latest result, as the daemon's job record keeps it: 0 none, a
    // siginfo code (CLD_EXITED...) with its status or signal, or -1 with
    // the errno of a failed exec.
    int code = 0;
    int status = 0;
    long long duration_ms = 0;
};
using StateMap = std::unordered_map<std::string, JobState>;

// 64-bit FNV-1a of a schedule line; never 0.
uint64_t state_line_hash(std::string_view line);

// ---- the file ------------------------------------------------------------

// Records, appended to a frame's bytes.
void state_put_line(std::string& out, std::string_view name, uint64_t hash, long long since);
void state_put_due(std::string& out, std::string_view name, long long due, long long run);
void state_put_result(std::string& out, std::string_view name, int code, int status,
                      long long duration_ms);
void state_put_remove(std::string& out, std::string_view name);

// A whole file holding one snapshot of `jobs`.
std::string state_file(const StateMap& jobs);
// One frame of records to append.
std::string state_frame(std::string_view records);

enum class StateVerdict {
    kOk,
    kTorn,     // whole but for an unfinished last frame, dropped
    kRefused,  // not a state file, of another version, or damaged
};
struct StateImage {
    StateMap jobs;
    size_t good = 0;      // bytes up to the end of the last whole frame
    size_t snapshot = 0;  // bytes up to the end of the snapshot
    std::string error;    // why the file was refused
};
// Reads a state file's bytes. What a refused file held is not to be used.
StateVerdict state_parse(std::string_view bytes, StateImage* out);

// ---- the directory -------------------------------------------------------

// Makes dir (mode 0700) when it is missing and its parent exists, then
// checks it as the configuration file is checked: a directory, not a
// symbolic link, owned by the effective user and not writable by group or
// others. False with the reason. Without make, a missing directory is one
// that could be made.
bool state_dir_usable(const std::string& dir, std::string* why, bool make = true);
// The directory the daemon keeps its state in: [state] directory, else
// $STATE_DIRECTORY (the first of its list), else the install's default.
std::string state_dir_configured(const char* configured, const char* fallback);

// ---- the store -----------------------------------------------------------

class StateStore {
public:
    // Called in the loop once what was queued before is on disk; kept is
    // false when it could not be written, or not within kSyncWaitMs.
    typedef void (*Synced)(void* arg, bool kept);
    static constexpr long kSyncWaitMs = 500;

    // The state of directory dir for the loop of cx: the directory is made
    // or checked and the file read (a bad one is set aside) by the writer's
    // thread, for at most kOpenWaitMs. Null when none can be kept; the
    // cause is logged.
    static constexpr long kOpenWaitMs = 2000;
    static std::unique_ptr<StateStore> open(GDispCx* cx, const std::string& dir);
    // open in two halves, so that the caller's start goes on while the
    // writer's thread is at the directory and the file: begin starts the
    // writer (an Opening without one when it cannot start; logged), finish
    // waits for its answer, kOpenWaitMs at most from begin. An Opening let
    // go unfinished stops its writer.
    struct Shared;
    class Opening {
    public:
        Opening() = default;
        Opening(Opening&&) = default;
        Opening& operator=(Opening&&) = delete;
        ~Opening();

    private:
        friend class StateStore;
        std::shared_ptr<Shared> shared_;
        std::thread writer_;
        std::chrono::steady_clock::time_point deadline_;
    };
    static Opening begin(const std::string& dir);
    static std::unique_ptr<StateStore> finish(GDispCx* cx, Opening opening);
    // As close(0) when close was not called.
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& file() const;
    // What the file held when it was opened, until forget_recorded.
    const StateMap& recorded() const;
    // Lets go of it, for a loop that must not be held (a million jobs'
    // records take a third of a second to free): first removes from the
    // state each job that kept (may be null) says is not kept, a slice at a
    // time until CLOCK_MONOTONIC shows until_ns (read every 256 jobs), true
    // while some are left; then hands the records to the writer to free.
    bool forget_recorded(long long until_ns = LLONG_MAX,
                         bool (*kept)(const std::string& job, void* arg) = nullptr,
                         void* arg = nullptr);

    // Records for the next write: due records and syncs go in the next loop
    // turn, the others within a second.
    void line(std::string_view name, uint64_t hash, long long since);
    void due(std::string_view name, long long due, long long run);
    void result(std::string_view name, int code, int status, long long duration_ms);
    void remove(std::string_view name);
    void sync(Synced fn, void* arg);
    // What is queued goes in the next loop turn, whatever it is.
    void push() { arm_flush(0); }

    // Writes what is queued, synced, and stops the writer, waiting wait_ms
    // at most; a writer the disk holds longer is left to the process's
    // exit. Syncs not yet called back are called with kept false first.
    // Call it from the loop's thread once the loop is over.
    void close(long wait_ms);

    // Bytes written so far, headers and snapshots included, for benchmarks.
    unsigned long long bytes_written() const;

private:
    struct Waiter {
        unsigned long long seq;
        long long since_ms;
        Synced fn;
        void* arg;
    };
    StateStore(std::shared_ptr<Shared> shared, std::thread writer);
    static void on_flush(void* self);
    static void on_written(void* self, int fd, unsigned events);
    static void on_sync_wait(void* self);
    void arm_flush(unsigned long ms);
    void queued();
    void flush();
    void expire_waiters();

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
    std::string pending_;
    bool pending_sync_ = false;
    long flush_in_ms_ = -1;  // the flush timer's delay as armed, -1 unarmed
    GDisp* flush_timer_ = nullptr;
    GDisp* sync_timer_ = nullptr;
    GDispFd* written_watch_ = nullptr;
    unsigned long long sent_ = 0;  // batches handed to the writer
    std::deque<Waiter> waiters_;   // in order of seq
    bool late_said_ = false;       // "not on disk within" said for this spell
    bool closed_ = false;
    bool forgetting_ = false;  // forget_recorded is under way, at forget_at_
    StateMap::const_iterator forget_at_;
};

#endif
