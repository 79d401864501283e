/*
 * Keeps each job's latest state in one file, so that it outlasts the daemon. The loop's thread
 * encodes changes into pending_; flush() hands them over under Shared::lock, and one writer thread
 * appends each batch as a checksummed frame, then signals an eventfd so that on_written can answer
 * those waiting in sync(). The same thread first loads the file, and finish() waits for that a
 * bounded time. The file is a header, one snapshot frame and the append frames replayed over it;
 * when the appends outgrow the snapshot, the writer folds them into a new one.
 */
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gdisp.h"
#include "tavlog.h"

namespace {

constexpr char kMagic[8] = {'C', 'O', 'R', 'V', 'S', 'T', 'A', 'T'};
constexpr uint32_t kVersion = 1;
// 8 + 4 = 12 bytes, so the snapshot's frame starts at offset 12.
constexpr size_t kHeader = sizeof kMagic + 4;
constexpr size_t kFrameHeader = 8;  // length and CRC-32 of the payload
// load() sets a file above 1 GiB aside without reading it into memory.
constexpr size_t kMaxFile = size_t(1) << 30;
constexpr size_t kMaxName = 4096;
// Records the loop hands over while the writer is held by the disk, and
// records kept for a retry while the disk refuses them: past that, new ones
// are dropped, and said once.
constexpr size_t kMaxQueued = size_t(64) << 20;
constexpr size_t kCompactSlack = size_t(1) << 20;
// Lines, results and removals may wait this long to share a batch; a due record does not wait.
constexpr unsigned long kLaterMs = 1000;
// A buffer that a burst has grown beyond this is freed after the flush instead of being kept at
// its peak size.
constexpr size_t kKeepCapacity = 64 * 1024;
// Records handed to the writer at once, at most: a start of 100,000 jobs
// costs a few writes rather than one buffer of all of them, held twice.
constexpr size_t kFlushAt = 256 * 1024;
// A write or a read larger than this gives its pages back: glibc would
// keep them, as much as the jobs' own records take.
constexpr size_t kTrimAfter = 1024 * 1024;

// These byte values, like those of Record below, stand in files already on disk. Changing one
// makes existing files unreadable under the same kVersion.
enum Kind : unsigned char { kSnapshot = 'S', kAppend = 'A' };
enum Record : unsigned char {
    kJob = 'J',     // everything, in a snapshot
    kLine = 'L',    // a line came into force
    kDue = 'D',     // an instant was dealt with
    kResult = 'R',  // a run ended
    kRemove = 'X',  // the job left the configuration
};

// ---- encoding ------------------------------------------------------------

void put_u32(std::string& out, uint32_t v) {
    // Low byte first whatever the host's own order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(char(v >> (8 * i)));
}

// Seven bits to a byte, lowest first, the high bit set while more follow: 300 becomes AC 02. Small
// values take one byte, the largest ten.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char(v | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

// Interleaves the signs so that small negatives stay short as varints: 0, -1, 1, -2 become 0, 1,
// 2, 3. A plain cast of -1 would take ten bytes.
uint64_t zigzag(long long v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

// ~(v & 1) + 1 is 0 for an even v and all ones for an odd one, which flips the bits back: 3 gives
// 1 with all bits flipped, -2.
long long unzigzag(uint64_t v) { return (long long)((v >> 1) ^ (~(v & 1) + 1)); }

void put_signed(std::string& out, long long v) { put_varint(out, zigzag(v)); }

// Every record opens with its type and name in this form, so apply() can read both before it knows
// which fields follow.
void put_name(std::string& out, unsigned char type, std::string_view name) {
    out.push_back(char(type));
    put_varint(out, name.size());
    out.append(name);
}

uint32_t crc(std::string_view bytes) {
    uLong c = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; frames stay far below 4 GiB.
    return uint32_t(crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
// spread ones into the upper bits.
uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// ---- decoding ------------------------------------------------------------

class Reader {
public:
    // Takes values off the front of b, checking bounds at each read. A false return may leave the
    // position in mid-value, so the caller has to stop there. Names come out as views into b,
    // whose bytes must therefore outlive them.
    explicit Reader(std::string_view b) : b_(b) {}
    bool done() const { return at_ == b_.size(); }
    bool byte(unsigned char* v) {
        if (at_ >= b_.size()) return false;
        *v = static_cast<unsigned char>(b_[at_++]);
        return true;
    }
    bool u64(uint64_t* v) {
        // at_ never passes the size, so the subtraction cannot wrap.
        if (b_.size() - at_ < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i)
            *v |= uint64_t(static_cast<unsigned char>(b_[at_ + i])) << (8 * i);
        at_ += 8;
        return true;
    }
    bool varint(uint64_t* v) {
        *v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char c;
            if (!byte(&c)) return false;
            *v |= uint64_t(c & 0x7f) << shift;
            // The tenth byte, at shift 63, has room for one bit. Anything above 1 there would lose
            // bits and is refused; a tenth byte that announces another ends the loop and is
            // refused as well.
            if (!(c & 0x80)) return shift < 63 || c <= 1;
        }
        return false;
    }
    bool sint(long long* v) {
        uint64_t u;
        if (!varint(&u)) return false;
        *v = unzigzag(u);
        return true;
    }
    bool int32(int* v) {
        long long w;
        // The range is tested before narrowing, so an oversized value is an error and not a
        // different number.
        if (!sint(&w) || w < INT32_MIN || w > INT32_MAX) return false;
        *v = int(w);
        return true;
    }
    bool name(std::string_view* v) {
        uint64_t n;
        // n is held against what is left, not added to at_, because a damaged length could make
        // that sum wrap. An empty name is refused.
        if (!varint(&n) || n == 0 || n > kMaxName || n > b_.size() - at_) return false;
        *v = b_.substr(at_, n);
        at_ += n;
        return v->find('\0') == std::string_view::npos;
    }

private:
    std::string_view b_;
    size_t at_ = 0;
};

// Applies one frame's records to jobs; false for a record that does not
// read (the frame passed its CRC, so this is no torn write).
bool apply(std::string_view payload, bool snapshot, StateMap& jobs) {
    // On false, jobs may already hold part of the frame's changes; state_parse then empties the
    // map, so a half-applied frame is not used.
    Reader r(payload);
    while (!r.done()) {
        unsigned char type;
        std::string_view name;
        if (!r.byte(&type) || !r.name(&name)) return false;
        // Full job records belong in the snapshot and nowhere else, and the snapshot holds nothing
        // but them.
        if (snapshot != (type == kJob)) return false;
        // A removal has no fields after the name, and removing a name that is not in the map
        // changes nothing.
        if (type == kRemove) {
            jobs.erase(std::string(name));
            continue;
        }
        JobState s;
        switch (type) {
            case kJob: {
                uint64_t duration;
                if (!r.u64(&s.line_hash) || !r.sint(&s.since) || !r.sint(&s.due) ||
                    !r.sint(&s.run) || !r.int32(&s.code) || !r.int32(&s.status) ||
                    !r.varint(&duration) || duration > uint64_t(INT64_MAX))
                    return false;
                s.duration_ms = (long long)duration;
                // The record replaces the whole entry, while those of an append below change just
                // the fields they carry.
                jobs[std::string(name)] = s;
                break;
            }
            case kLine:
                if (!r.u64(&s.line_hash) || !r.sint(&s.since)) return false;
                {
                    // Makes the entry if this is the first record of the job. Its due instant and
                    // last result stay as they were.
                    JobState& j = jobs[std::string(name)];
                    j.line_hash = s.line_hash;
                    j.since = s.since;
                }
                break;
            case kDue: {
                uint64_t back;
                if (!r.sint(&s.due) || !r.varint(&back)) return false;
                JobState& j = jobs[std::string(name)];
                j.due = s.due;
                // The run is stored as its distance before the due instant: due 1000 and back 60
                // give 940. Unsigned arithmetic makes a wrapped distance come out right without
                // signed overflow.
                j.run = (long long)(uint64_t(s.due) - back);
                break;
            }
            case kResult: {
                uint64_t duration;
                if (!r.int32(&s.code) || !r.int32(&s.status) || !r.varint(&duration) ||
                    duration > uint64_t(INT64_MAX))
                    return false;
                JobState& j = jobs[std::string(name)];
                j.code = s.code;
                j.status = s.status;
                j.duration_ms = (long long)duration;
                break;
            }
            default:
                // Records carry no length of their own, so one of unknown type cannot be stepped
                // over and the whole frame is refused.
                return false;
        }
    }
    return true;
}

// The length, the CRC-32 and the kind: what goes before the records.
std::string frame_head(Kind kind, std::string_view records) {
    // The checksum runs over the kind byte and then the records, chained, so that they need not be
    // copied together. The length counts the kind too: 20 bytes of records give a length of 21 and
    // a frame of 29 bytes.
    const Bytef k = kind;
    uLong c = crc32(crc32(0L, Z_NULL, 0), &k, 1);
    c = crc32(c, reinterpret_cast<const Bytef*>(records.data()), uInt(records.size()));
    std::string f;
    put_u32(f, uint32_t(records.size() + 1));
    put_u32(f, uint32_t(c));
    f.push_back(char(kind));
    return f;
}

std::string frame_of(Kind kind, std::string_view records) {
    return frame_head(kind, records).append(records);
}

std::string errno_text(int err) { return strerror(err); }

}  // namespace

uint64_t state_line_hash(std::string_view line) {
    uint64_t h = 14695981039346656037ULL;
    for (char c : line)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // Never 0, which leaves 0 free as a value no line has. Hashes are stored in the file, so a
    // change to this calculation would make recorded ones stop matching their lines.
    return h ? h : 1;
}

void state_put_line(std::string& out, std::string_view name, uint64_t hash, long long since) {
    put_name(out, kLine, name);
    put_u64(out, hash);
    put_signed(out, since);
}

// The run is nearly always the instant itself: kept as how far it lies back.
void state_put_due(std::string& out, std::string_view name, long long due, long long run) {
    put_name(out, kDue, name);
    put_signed(out, due);
    // A run later than its due instant wraps to a large number that costs ten bytes but still
    // reads back exactly.
    put_varint(out, uint64_t(due) - uint64_t(run));
}

void state_put_result(std::string& out, std::string_view name, int code, int status,
                      long long duration_ms) {
    put_name(out, kResult, name);
    put_signed(out, code);
    put_signed(out, status);
    // A negative duration is written as 0: cast as it is, it would exceed INT64_MAX, and the
    // reader refuses the whole frame for that.
    put_varint(out, uint64_t(duration_ms < 0 ? 0 : duration_ms));
}

void state_put_remove(std::string& out, std::string_view name) { put_name(out, kRemove, name); }

std::string state_frame(std::string_view records) { return frame_of(kAppend, records); }

// The fields have no tags, so their order here must match the kJob case of apply(). An empty map
// still gives a valid file of 12 + 8 + 1 = 21 bytes, the last being the kind.
std::string state_file(const StateMap& jobs) {
    std::string records;
    for (const auto& [name, s] : jobs) {
        put_name(records, kJob, name);
        put_u64(records, s.line_hash);
        put_signed(records, s.since);
        put_signed(records, s.due);
        put_signed(records, s.run);
        put_signed(records, s.code);
        put_signed(records, s.status);
        put_varint(records, uint64_t(s.duration_ms < 0 ? 0 : s.duration_ms));
    }
    std::string f(kMagic, sizeof kMagic);
    put_u32(f, kVersion);
    f += frame_of(kSnapshot, records);
    return f;
}

// On success or a torn end, out->good is the offset after the last sound frame and out->snapshot
// the end of the first one; the writer truncates by the former and judges growth by the latter.
StateVerdict state_parse(std::string_view bytes, StateImage* out) {
    out->jobs.clear();
    out->good = out->snapshot = 0;
    out->error.clear();
    auto refuse = [out](std::string why) {
        out->jobs.clear();
        out->good = out->snapshot = 0;
        out->error = std::move(why);
        return StateVerdict::kRefused;
    };
    if (bytes.size() < kHeader || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return refuse("not a state file");
    const uint32_t version = get_u32(bytes.data() + sizeof kMagic);
    if (version != kVersion) return refuse("unknown version " + std::to_string(version));
    size_t at = kHeader;
    bool first = true;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        // Fewer than eight bytes left also give a len of 0, but that is a cut-off frame header and
        // not a zero length, hence the repeated test on left.
        const uint32_t len = left >= kFrameHeader ? get_u32(bytes.data() + at) : 0;
        if (left >= kFrameHeader && len == 0)
            return refuse("a frame of no length at byte " + std::to_string(at));
        const bool whole = left >= kFrameHeader && len >= 1 && len <= left - kFrameHeader;
        std::string_view payload = whole ? bytes.substr(at + kFrameHeader, len) : "";
        const bool sound = whole && crc(payload) == get_u32(bytes.data() + at + 4);
        if (!sound) {
            // The snapshot is written whole and renamed into place: it can
            // only be damaged. An append cut short ends the file.
            if (first) return refuse(whole ? "checksum mismatch" : "truncated");
            // A bad checksum with more bytes behind it cannot be a last write cut short, so it
            // counts as damage. At the very end of the file, or when the length runs past the end,
            // the frame is taken as torn.
            if (whole && at + kFrameHeader + len < bytes.size())
                return refuse("checksum mismatch at byte " + std::to_string(at));
            // The jobs read so far are kept. With 100 sound bytes and 5 stray ones after them,
            // good stays 100.
            return StateVerdict::kTorn;
        }
        const Kind kind = Kind(static_cast<unsigned char>(payload[0]));
        if (kind != (first ? kSnapshot : kAppend) ||
            !apply(payload.substr(1), kind == kSnapshot, out->jobs))
            return refuse("a record that does not read at byte " + std::to_string(at));
        at += kFrameHeader + len;
        out->good = at;
        if (first) out->snapshot = at;
        first = false;
    }
    // A file that ends after its header has no snapshot and is refused like a damaged one.
    if (first) return refuse("truncated");
    return StateVerdict::kOk;
}

// A configured value wins, even an empty one. Then comes STATE_DIRECTORY, which systemd sets and
// which may list several paths: of "/a:/b" only "/a" is taken. fallback must not be null.
std::string state_dir_configured(const char* configured, const char* fallback) {
    if (configured) return configured;
    const char* env = getenv("STATE_DIRECTORY");
    return env && *env ? std::string(env, strcspn(env, ":")) : fallback;
}

// With make false nothing is created: a missing directory passes if its parent would allow making
// it. With make true it is created with mode 0700, and one that exists already goes through the
// same checks as a new one. *why is set on each false return.
bool state_dir_usable(const std::string& dir, std::string* why, bool make) {
    if (dir.empty() || dir[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    if (!make && access(dir.c_str(), F_OK) < 0 && errno == ENOENT) {
        // The slash stays on, so "/state" has the parent "/" and not an empty path.
        const std::string parent = dir.substr(0, dir.find_last_of('/') + 1);
        if (access(parent.c_str(), W_OK | X_OK) == 0) return true;
        *why = "cannot make it: " + errno_text(errno);
        return false;
    }
    if (make && mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        *why = "cannot make it: " + errno_text(errno);
        return false;
    }
    struct stat st;
    // lstat looks at the entry itself; stat would follow a symbolic link and the test for one
    // below would never match.
    if (lstat(dir.c_str(), &st) < 0) {
        *why = errno_text(errno);
        return false;
    }
    char mode[16];
    snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
    // A link is tested first to get its own message, as it would also fail the directory test.
    // Mode 775 is refused because 775 & 022 leaves 020, the group's write bit; 755 passes.
    if (S_ISLNK(st.st_mode)) {
        *why = "a symbolic link: refused";
    } else if (!S_ISDIR(st.st_mode)) {
        *why = "not a directory: refused";
    } else if (st.st_uid != geteuid()) {
        *why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
               std::to_string(geteuid()) + ": refused";
    } else if (st.st_mode & 022) {
        *why = std::string("writable by group or others (mode ") + mode + "): refused";
    } else {
        return true;
    }
    return false;
}

// ---- the writer ----------------------------------------------------------

struct StateStore::Shared {
    // Held by both threads through a shared_ptr, so a writer left detached still has it once the
    // store is gone. dir, file and event_fd are set before the thread starts and bytes is atomic;
    // the rest is changed under lock. After the load the loop reads recorded without it, since the
    // writer no longer touches that map.
    std::string dir, file;
    std::mutex lock;
    std::condition_variable wake;     // for the writer
    std::condition_variable changed;  // for the loop's thread: loaded, exited
    enum class Phase { kLoading, kReady, kUnusable } phase = Phase::kLoading;
    bool abandoned = false;  // the loop gave up waiting for the load
    StateMap recorded;
    // Let go by the loop: the writer frees it, in the arena the load filled,
    // and gives its pages back, so that the loop is never held for it.
    StateMap forgotten;
    std::string queued;  // handed over, not yet taken
    // Can be set while queued is empty: a sync request alone is work for the writer.
    bool queued_sync = false;
    // The number of the latest batch merged into queued. Batches taken together are reported under
    // this one number, which answers the lower ones too.
    unsigned long long queued_seq = 0;
    bool dropping = false;  // the queue is full: "dropped" said
    bool stopping = false;
    bool exited = false;
    std::deque<std::pair<unsigned long long, bool>> done;  // batches written: seq, kept
    int event_fd = -1;
    std::atomic<unsigned long long> bytes{0};

    ~Shared() {
        // Closed by whichever thread lets go last, so a detached writer never signals a descriptor
        // already closed here.
        if (event_fd >= 0) ::close(event_fd);
    }
};

namespace {

long long wall_s() { return time(nullptr); }

// A short write goes on where it stopped. Offsets are explicit, so the descriptor's own position
// plays no part.
bool write_all(int fd, std::string_view b, off_t at) {
    while (!b.empty()) {
        ssize_t n = pwrite(fd, b.data(), b.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, and the caller logs errno, so it is given a value that
            // fits.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        b.remove_prefix(size_t(n));
        at += n;
    }
    return true;
}

bool read_all(int fd, size_t size, std::string* out) {
    out->resize(size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, &(*out)[got], size - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file ended before the size asked for, for which pread sets no errno.
            if (n == 0) errno = EIO;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// The writer's side: the file, how much of it is sound, and what could not
// be written yet. Only the writer's thread touches it.
class Writer {
public:
    explicit Writer(StateStore::Shared& s) : s_(s) {}
    ~Writer() {
        if (fd_ >= 0) close(fd_);
    }

    bool load();
    void serve();

private:
    bool set_aside(const std::string& why);
    bool open_for_writing();
    bool append(std::string records, bool sync);
    bool rewrite(const StateMap& jobs);
    void compact();
    // With a snapshot of 1 MiB, a compaction is due once the file passes 4 + 1 = 5 MiB. The slack
    // keeps small files from being rewritten over and over.
    bool compaction_due() const { return have_file_ && good_ > 4 * snapshot_ + kCompactSlack; }
    // A compaction that failed is tried again once the log has grown
    // further, not at every write.
    bool compaction_overdue() const {
        // With the same 1 MiB snapshot this needs more than 10 MiB. After a failed try at 11 MiB
        // it also needs more than 12 MiB.
        return have_file_ && good_ > 2 * (4 * snapshot_ + kCompactSlack) &&
               good_ > tried_at_ + kCompactSlack;
    }
    bool clear_of_minute() const;
    void failed(const char* what, int err);
    void recovered();

    StateStore::Shared& s_;
    int fd_ = -1;             // O_RDWR, once a write is tried
    bool have_file_ = false;  // the file holds good_ sound bytes
    // Set while bytes past good_ may be the rest of a broken frame; cleared once the file is cut
    // there or replaced.
    bool must_truncate_ = false;
    size_t good_ = 0;
    size_t snapshot_ = 0;
    std::string backlog_;  // records the disk refused, for the next write
    // Makes an outage one log message instead of one per write, and keeps serve() from starting a
    // compaction until a write succeeds again.
    bool failing_ = false;
    bool lost_said_ = false;
    long long compact_ms_ = 0;  // what the latest compaction took
    size_t tried_at_ = 0;       // good_ when a compaction last failed, else 0
};

bool Writer::set_aside(const std::string& why) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string aside = s_.file + ".corrupt-" + stamp;
    // The refused file is renamed, not deleted. In load() have_file_ then stays false, so the
    // first write creates a new file.
    if (rename(s_.file.c_str(), aside.c_str()) < 0) {
        tavlog(nullptr, LOG_ERR,
               "state file %s: %s, and it cannot be set aside: %s; state is not kept",
               s_.file.c_str(), why.c_str(), strerror(errno));
        return false;
    }
    tavlog(nullptr, LOG_ERR, "state file %s: %s: set aside as %s; starting without state",
           s_.file.c_str(), why.c_str(), aside.c_str());
    return true;
}

// In the writer's thread, before the loop uses anything: false when no
// state can be kept.
bool Writer::load() {
    std::string why;
    if (!state_dir_usable(s_.dir, &why)) {
        tavlog(nullptr, LOG_ERR, "state directory %s: %s; state is not kept", s_.dir.c_str(),
               why.c_str());
        return false;
    }
    // O_NOFOLLOW turns a symbolic link into ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // FIFO of that name.
    const int fd = open(s_.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A missing file is the normal first start: the store is usable and the recorded map empty.
    if (fd < 0 && errno == ENOENT) return true;
    // ELOOP is let through, so that a link is set aside below like any other unusable file.
    if (fd < 0 && errno != ELOOP) {
        tavlog(nullptr, LOG_ERR, "state file %s: cannot open: %s; state is not kept",
               s_.file.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    std::string bytes;
    bool readable = true;
    if (fd < 0) {
        why = "a symbolic link";
        readable = false;
    } else if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        readable = false;
    } else if (st.st_uid != geteuid()) {
        why = "owned by uid " + std::to_string(st.st_uid);
        readable = false;
    } else if (size_t(st.st_size) > kMaxFile) {
        why = "larger than " + std::to_string(kMaxFile) + " bytes";
        readable = false;
    } else if (!read_all(fd, size_t(st.st_size), &bytes)) {
        why = std::string("cannot read: ") + strerror(errno);
        readable = false;
    }
    if (fd >= 0) close(fd);
    StateImage image;
    // A file that could not be read takes the same way as one that does not parse; only the source
    // of the reason differs.
    const StateVerdict verdict = readable ? state_parse(bytes, &image) : StateVerdict::kRefused;
    if (verdict == StateVerdict::kRefused) return set_aside(readable ? image.error : why);
    if (verdict == StateVerdict::kTorn) {
        tavlog(nullptr, LOG_WARNING,
               "state file %s: its last write was cut short (%zu bytes): dropped", s_.file.c_str(),
               bytes.size() - image.good);
        // fd was opened for reading only, so the cut itself is left to open_for_writing().
        must_truncate_ = true;
    }
    have_file_ = true;
    good_ = image.good;
    snapshot_ = image.snapshot;
    std::lock_guard<std::mutex> hold(s_.lock);
    s_.recorded = std::move(image.jobs);
    return true;
}

void Writer::failed(const char* what, int err) {
    if (failing_) return;
    failing_ = true;
    tavlog(nullptr, LOG_ERR, "state file %s: cannot %s: %s; state is not being kept",
           s_.file.c_str(), what, strerror(err));
}

void Writer::recovered() {
    if (!failing_) return;
    failing_ = false;
    lost_said_ = false;
    tavlog(nullptr, LOG_NOTICE, "state file %s: written again; state is kept", s_.file.c_str());
}

bool Writer::open_for_writing() {
    if (fd_ >= 0) return true;
    // Without a file an empty snapshot is written first, since the reader expects one before any
    // append. rewrite() also leaves fd_ open on it.
    if (!have_file_) return rewrite(StateMap());
    fd_ = open(s_.file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        failed("open it for writing", errno);
        return false;
    }
    // A file cut short by a crash goes on from its last sound frame.
    if (must_truncate_ && ftruncate(fd_, off_t(good_)) == 0) must_truncate_ = false;
    return true;
}

// A new file beside the old one, synced, renamed over it, and the rename
// synced too.
bool Writer::rewrite(const StateMap& jobs) {
    const std::string tmp = s_.file + ".new";
    const std::string bytes = state_file(jobs);
    // O_TRUNC clears what an earlier attempt may have left under this name.
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const char* step = "create the new file";
    bool ok = fd >= 0;
    if (ok) {
        step = "write";
        ok = write_all(fd, bytes, 0);
    }
    if (ok) {
        step = "sync";
        // The data has to be on disk before the rename. Otherwise a crash could leave the real
        // name on an incomplete file, with the old one gone.
        ok = fdatasync(fd) == 0;
    }
    if (ok) {
        step = "rename";
        ok = rename(tmp.c_str(), s_.file.c_str()) == 0;
    }
    if (!ok) {
        // Saved first, because close and unlink may change errno. The old file and fd_ are still
        // as they were at this point.
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        failed(step, err);
        return false;
    }
    const int dir = open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    // The old descriptor refers to the replaced file, which no longer has a name; appends through
    // it would be lost.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    have_file_ = true;
    must_truncate_ = false;
    good_ = snapshot_ = bytes.size();
    s_.bytes += bytes.size();
    return true;
}

bool Writer::append(std::string records, bool sync) {
    if (!backlog_.empty()) {
        // Replay depends on order, so refused records go before the new ones: backlog A and
        // records B become A B in one frame.
        backlog_ += records;
        records.swap(backlog_);
        backlog_.clear();
    }
    bool ok = open_for_writing();
    if (ok && !records.empty()) {
        // The records are not copied into a frame: the CRC tells a frame
        // whose two writes did not both reach the file.
        const std::string head = frame_head(kAppend, records);
        // good_ moves on only when both writes went through. After a failure the next frame starts
        // at the same offset and overwrites the partial one.
        ok = write_all(fd_, head, off_t(good_)) &&
             write_all(fd_, records, off_t(good_ + head.size()));
        if (ok) {
            good_ += head.size() + records.size();
            s_.bytes += head.size() + records.size();
            if (records.size() > kTrimAfter) malloc_trim(0);
        } else {
            const int err = errno;
            // The next write starts where the sound part ends; a torn frame
            // left beyond it would only be dropped at the next read.
            must_truncate_ = true;
            failed("write", err);
        }
    }
    // Cuts off what an earlier failed write left beyond the new frame. If good_ was 1000, the
    // failed frame reached 1500 and the new one ends at 1200, the last 300 bytes would otherwise
    // be read as another frame.
    if (ok && must_truncate_ && ftruncate(fd_, off_t(good_)) == 0) must_truncate_ = false;
    if (!ok) {
        // backlog_ was emptied above, so the joined batch is judged as a whole: up to 64 MiB is
        // kept for the next append, a larger one is dropped.
        if (backlog_.size() + records.size() <= kMaxQueued) {
            backlog_ += records;
        } else if (!lost_said_) {
            lost_said_ = true;
            tavlog(nullptr, LOG_ERR,
                   "state file %s: updates are being lost while it cannot be written",
                   s_.file.c_str());
        }
        return false;
    }
    // The records are in the file by now, so a failed sync does not return them to the backlog;
    // the batch is only reported as not kept.
    if (sync && fdatasync(fd_) < 0) {
        failed("sync", errno);
        return false;
    }
    recovered();
    return true;
}

void Writer::compact() {
    const auto start = std::chrono::steady_clock::now();
    std::string bytes;
    StateImage image;
    // Set before anything can go wrong, so that each early return counts as a failed try; success
    // resets it below.
    tried_at_ = good_;
    // The jobs are rebuilt from the file, because the writer keeps no map of its own while
    // serving.
    if (!read_all(fd_, good_, &bytes)) {
        failed("read it back", errno);
        return;
    }
    // The file ends at good_: what the parser calls torn here is damage,
    // and the next write starts a new file.
    if (state_parse(bytes, &image) != StateVerdict::kOk) {
        if (set_aside(image.error.empty() ? "damaged while in use" : image.error)) {
            close(fd_);
            fd_ = -1;
            have_file_ = false;
        }
        return;
    }
    // Freed before rewrite() builds the new file in memory, so that both are not held at once.
    std::string().swap(bytes);
    if (rewrite(image.jobs)) tried_at_ = 0;
    StateMap().swap(image.jobs);
    malloc_trim(0);
    compact_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
}

// Runs are due at second 0 of a minute: a compaction that would still go
// on then waits for the next one to pass, so that it never holds them.
bool Writer::clear_of_minute() const {
    // At second 50 there are 10000 ms left. If the latest compaction took 4000 ms, 2 * 4000 + 1000
    // = 9000 is less and it may start; at second 51 it may not.
    const long long left_ms = (60 - wall_s() % 60) * 1000;
    return left_ms > 2 * compact_ms_ + 1000;
}

void Writer::serve() {
    std::unique_lock<std::mutex> hold(s_.lock);
    auto work = [this] {
        return s_.stopping || !s_.queued.empty() || s_.queued_sync || !s_.forgotten.empty();
    };
    for (;;) {
        if (!s_.forgotten.empty()) {
            // Swapped out under the lock and freed without it, so the loop is not kept waiting
            // while a large map is torn down.
            StateMap gone;
            gone.swap(s_.forgotten);
            hold.unlock();
            const bool many = gone.size() * sizeof(JobState) > kTrimAfter;
            StateMap().swap(gone);
            if (many) malloc_trim(0);
            hold.lock();
            continue;
        }
        // Writes that never leave a second free (a file rewritten many
        // times a second changes lines at each refresh) would keep the log
        // growing without end: past twice its due size it is compacted
        // between two writes, which wait meanwhile.
        if (compaction_overdue() && !failing_ && clear_of_minute()) {
            hold.unlock();
            compact();
            hold.lock();
        }
        // When the wait ends with no work but the minute is about to turn, the loop comes round
        // and waits another second.
        if (!work() && compaction_due() && !failing_) {
            // A second without writes first, so that a compaction never
            // comes between the batches of a burst.
            if (!s_.wake.wait_for(hold, std::chrono::seconds(1), work) && clear_of_minute()) {
                hold.unlock();
                compact();
                hold.lock();
            }
            continue;
        }
        s_.wake.wait(hold, work);
        std::string records;
        // Takes everything queued at once, leaving the loop free to queue the next batch during
        // the write.
        records.swap(s_.queued);
        const bool sync = s_.queued_sync;
        const unsigned long long seq = s_.queued_seq;
        // Read under the same lock as the records, so the batch taken when stopping is synced even
        // if nobody asked for it.
        const bool stop = s_.stopping;
        s_.queued_sync = false;
        s_.dropping = false;
        hold.unlock();
        const bool kept = append(std::move(records), sync || stop);
        hold.lock();
        s_.done.emplace_back(seq, kept);
        const uint64_t one = 1;
        while (write(s_.event_fd, &one, sizeof one) < 0 && errno == EINTR) {}
        // Records queued during the last write get one more round before the thread ends.
        if (stop && s_.queued.empty()) return;
    }
}

void writer_main(std::shared_ptr<StateStore::Shared> s) {
    {
        // The inner block closes the writer's file before exited is announced, so whoever sees
        // exited knows the file is let go.
        Writer w(*s);
        const bool usable = w.load();
        std::unique_lock<std::mutex> hold(s->lock);
        s->phase =
            usable ? StateStore::Shared::Phase::kReady : StateStore::Shared::Phase::kUnusable;
        s->changed.notify_all();
        // phase is set and abandoned read under one lock. Either finish() sees the answer, or the
        // writer sees that it was given up.
        if (usable && !s->abandoned) {
            hold.unlock();
            w.serve();
        }
    }
    std::lock_guard<std::mutex> hold(s->lock);
    s->exited = true;
    s->changed.notify_all();
}

// Monotonic, so that setting the wall clock neither stretches nor cuts a wait.
long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

long long mono_ms() { return mono_ns() / 1'000'000; }

}  // namespace

// ---- the loop's side -----------------------------------------------------

StateStore::Opening StateStore::begin(const std::string& dir) {
    Opening o;
    // The time allowed runs from here, not from finish(), so start-up work done in between uses up
    // part of the same allowance.
    o.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenWaitMs);
    auto s = std::make_shared<Shared>();
    s->dir = dir;
    // "/var/lib/x//" becomes "/var/lib/x"; a lone "/" is left alone.
    while (s->dir.size() > 1 && s->dir.back() == '/')
        s->dir.pop_back();
    s->file = s->dir + "/state";
    s->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->event_fd < 0) {
        tavlog(nullptr, LOG_ERR,
               "state directory %s: cannot set up the writer: %s; state is not kept", dir.c_str(),
               strerror(errno));
        return o;
    }
    // The writer takes no signal: the service framework's thread does.
    sigset_t all, old;
    // A new thread inherits its creator's signal mask, so everything is blocked around the
    // creation and the old mask put back on both ways out.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        o.writer_ = std::thread(writer_main, s);
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        tavlog(nullptr, LOG_ERR,
               "state directory %s: cannot start the writer: %s; state is not kept", dir.c_str(),
               e.what());
        return o;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Reached only with a running thread. In a failed opening writer_ is not joinable, which
    // finish() takes as no store.
    o.shared_ = std::move(s);
    return o;
}

// Let go unfinished (the start failed on the way): the writer stops once
// its load is over, on its own.
StateStore::Opening::~Opening() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        // abandoned ends a writer that is still loading, stopping one that is already serving.
        shared_->abandoned = true;
        shared_->stopping = true;
    }
    shared_->wake.notify_one();
    writer_.detach();
}

std::unique_ptr<StateStore> StateStore::finish(GDispCx* cx, Opening opening) {
    if (!opening.writer_.joinable()) return nullptr;
    std::shared_ptr<Shared> s = opening.shared_;
    std::thread writer = std::move(opening.writer_);
    {
        std::unique_lock<std::mutex> hold(s->lock);
        const bool answered = s->changed.wait_until(
            hold, opening.deadline_, [&] { return s->phase != Shared::Phase::kLoading; });
        if (!answered) {
            s->abandoned = true;
            hold.unlock();
            writer.detach();
            tavlog(nullptr, LOG_ERR,
                   "state directory %s: no answer within %ld ms; state is not kept", s->dir.c_str(),
                   kOpenWaitMs);
            return nullptr;
        }
        if (s->phase == Shared::Phase::kUnusable) {
            hold.unlock();
            // An unusable store never enters serve(), so the thread is about to end and the join
            // is short.
            writer.join();
            return nullptr;
        }
    }
    // The store owns the thread from here on, so a failure below goes through close(), which stops
    // the writer.
    std::unique_ptr<StateStore> store(new StateStore(s, std::move(writer)));
    store->flush_timer_ = GDisp_New(cx);
    store->sync_timer_ = GDisp_New(cx);
    store->written_watch_ = GDispFd_New(cx, s->event_fd, GDISP_READABLE, on_written, store.get());
    if (!store->flush_timer_ || !store->sync_timer_ || !store->written_watch_) {
        tavlog(nullptr, LOG_ERR,
               "state directory %s: cannot watch the writer: %s; state is not kept", s->dir.c_str(),
               strerror(errno ? errno : ENOMEM));
        store->close(kSyncWaitMs);
        return nullptr;
    }
    return store;
}

std::unique_ptr<StateStore> StateStore::open(GDispCx* cx, const std::string& dir) {
    return finish(cx, begin(dir));
}

StateStore::StateStore(std::shared_ptr<Shared> shared, std::thread writer)
    : shared_(std::move(shared)), writer_(std::move(writer)) {}

StateStore::~StateStore() { close(kSyncWaitMs); }

const std::string& StateStore::file() const { return shared_->file; }

// Only the loop's thread reads it once the load is over.
const StateMap& StateStore::recorded() const { return shared_->recorded; }

// Walks the recorded jobs in slices and queues a removal for each that kept() refuses. True means
// time ran out and the caller should call again, the place being held in forget_at_; false means
// the walk is over and recorded() is empty. With kept null nothing is removed.
bool StateStore::forget_recorded(long long until_ns, bool (*kept)(const std::string&, void*),
                                 void* arg) {
    const StateMap& m = shared_->recorded;
    if (!forgetting_) forget_at_ = m.begin();
    forgetting_ = true;
    for (unsigned n = 1; forget_at_ != m.end(); ++n) {
        // The clock is read at each 256th entry only. The first 255 are handled even if the time
        // is already over, so every call gets further.
        if (n % 256 == 0 && mono_ns() >= until_ns) return true;
        // remove() only queues a record and leaves the map alone, so the iterator stays valid.
        if (kept && !kept(forget_at_->first, arg)) remove(forget_at_->first);
        ++forget_at_;
    }
    forgetting_ = false;
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->forgotten.swap(shared_->recorded);
    StateMap().swap(shared_->recorded);
    shared_->wake.notify_one();
    return false;
}

unsigned long long StateStore::bytes_written() const { return shared_->bytes; }

void StateStore::arm_flush(unsigned long ms) {
    // The earlier timer wins: with 1000 ms armed a request for 0 replaces it, and with 0 armed one
    // for 1000 changes nothing. -1 means none is armed.
    if (closed_ || (flush_in_ms_ >= 0 && (unsigned long)flush_in_ms_ <= ms)) return;
    flush_in_ms_ = long(ms);
    GDisp_Timer(flush_timer_, ms, on_flush, this);
}

void StateStore::line(std::string_view name, uint64_t hash, long long since) {
    state_put_line(pending_, name, hash, since);
    queued();
    arm_flush(kLaterMs);
}

void StateStore::due(std::string_view name, long long due, long long run) {
    state_put_due(pending_, name, due, run);
    queued();
    arm_flush(0);
}

void StateStore::result(std::string_view name, int code, int status, long long duration_ms) {
    state_put_result(pending_, name, code, status, duration_ms);
    queued();
    arm_flush(kLaterMs);
}

void StateStore::remove(std::string_view name) {
    state_put_remove(pending_, name);
    queued();
    arm_flush(kLaterMs);
}

void StateStore::sync(Synced fn, void* arg) {
    if (closed_) return;
    pending_sync_ = true;
    // The next flush gets the number sent_ + 1 and carries all that is pending. Earlier batches
    // have lower numbers and are written before it.
    waiters_.push_back(Waiter{sent_ + 1, mono_ms(), fn, arg});
    // One timer serves the oldest waiter; expire_waiters() sets it again for the next. After
    // closing, sync() returns without ever calling fn.
    if (waiters_.size() == 1) GDisp_Timer(sync_timer_, kSyncWaitMs, on_sync_wait, this);
    arm_flush(0);
}

void StateStore::queued() {
    if (pending_.size() >= kFlushAt) flush();
}

void StateStore::on_flush(void* self) {
    StateStore* s = static_cast<StateStore*>(self);
    s->flush_in_ms_ = -1;
    s->flush();
}

// One batch for the writer; while the writer is held by the disk, batches
// join the queue it will take at once.
void StateStore::flush() {
    // A sync without records still makes a batch, so its waiter gets an answer.
    if (pending_.empty() && !pending_sync_) return;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        if (shared_->queued.empty()) {
            // A swap instead of a copy; pending_ receives the empty buffer the writer left.
            shared_->queued.swap(pending_);
        } else if (shared_->queued.size() + pending_.size() <= kMaxQueued) {
            shared_->queued += pending_;
        } else if (!shared_->dropping) {
            shared_->dropping = true;
            tavlog(nullptr, LOG_ERR,
                   "state file %s: the disk has not taken %zu bytes of updates: dropping more",
                   shared_->file.c_str(), shared_->queued.size());
        }
        shared_->queued_sync = shared_->queued_sync || pending_sync_;
        shared_->queued_seq = ++sent_;
    }
    shared_->wake.notify_one();
    pending_sync_ = false;
    if (pending_.capacity() > kKeepCapacity)
        std::string().swap(pending_);
    else
        pending_.clear();
}

void StateStore::on_written(void* self, int fd, unsigned) {
    StateStore* s = static_cast<StateStore*>(self);
    uint64_t n;
    // Reading sets the eventfd's counter back to zero. One event may stand for several batches, so
    // the whole done list is taken below.
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {}
    std::deque<std::pair<unsigned long long, bool>> done;
    {
        std::lock_guard<std::mutex> hold(s->shared_->lock);
        done.swap(s->shared_->done);
    }
    for (const auto& [seq, kept] : done) {
        // Batch 7 answers the waiters numbered 5, 6 and 7, which is right because lower numbers
        // were written earlier or merged into it.
        while (!s->waiters_.empty() && s->waiters_.front().seq <= seq) {
            // Copied and removed before its callback runs, since the callback may call sync() and
            // change waiters_.
            const Waiter w = s->waiters_.front();
            s->waiters_.pop_front();
            if (kept) s->late_said_ = false;
            w.fn(w.arg, kept);
        }
    }
    if (s->waiters_.empty()) GDisp_Cancel(s->sync_timer_);
}

void StateStore::on_sync_wait(void* self) { static_cast<StateStore*>(self)->expire_waiters(); }

// Runs wait for the disk a bounded time: past it they go ahead, and a crash
// may then make one of them again.
void StateStore::expire_waiters() {
    const long long now = mono_ms();
    // Waiters stand in the order they came, so the first that still has time ends the search.
    while (!waiters_.empty() && now - waiters_.front().since_ms >= kSyncWaitMs) {
        if (!late_said_) {
            late_said_ = true;
            tavlog(nullptr, LOG_WARNING,
                   "state file %s: not on disk within %ld ms: runs go ahead without it",
                   shared_->file.c_str(), kSyncWaitMs);
        }
        const Waiter w = waiters_.front();
        waiters_.pop_front();
        w.fn(w.arg, false);
    }
    if (!waiters_.empty())
        GDisp_Timer(sync_timer_, (unsigned long)(kSyncWaitMs - (now - waiters_.front().since_ms)),
                    on_sync_wait, this);
}

void StateStore::close(long wait_ms) {
    if (closed_) return;
    flush();
    // Set after the last flush and before the callbacks: a sync() or a flush request from one of
    // them is then ignored and does not touch the timers freed below.
    closed_ = true;
    // Their runs are not made: the loop is over.
    std::deque<Waiter> left;
    left.swap(waiters_);
    for (const Waiter& w : left)
        w.fn(w.arg, false);
    GDisp_Free(flush_timer_);
    GDisp_Free(sync_timer_);
    GDispFd_Free(written_watch_);
    flush_timer_ = sync_timer_ = nullptr;
    written_watch_ = nullptr;
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
    shared_->wake.notify_one();
    // Bounded, so that a hanging disk cannot hold up the daemon's exit for good.
    const bool exited = shared_->changed.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                                  [this] { return shared_->exited; });
    hold.unlock();
    if (exited) {
        writer_.join();
        return;
    }
    // The detached writer goes on with its own reference to Shared, so it may finish the write
    // after the store is destroyed.
    writer_.detach();
    tavlog(nullptr, LOG_ERR, "state file %s: the disk did not take the last updates within %ld ms",
           shared_->file.c_str(), wait_ms);
}
