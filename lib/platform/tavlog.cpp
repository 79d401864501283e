#include "tavlog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "mtlocaltime.h"
#include "printable.h"

namespace {

// A line on stderr or a syslog datagram, newline and terminator included.
constexpr size_t kLineMax = 2048;
// A journal datagram: the message as on a line, and the fields around it.
constexpr size_t kRecordMax = kLineMax + 1536;
constexpr size_t kJobMax = 1024;  // a longer job name is cut in CORVANE_JOB
// Room for a burst of job output (two jobs' few hundred lines each, read in
// one turn of the loop) while the writer is not yet scheduled: about 1 MB of
// typical records when full. Beyond that, a stuck destination costs records
// rather than memory. The slots grow toward it as bursts come, so that a
// daemon that logs little never holds the 320 KB they take.
constexpr size_t kQueueSlots = 8192;
// Records the writer takes at once. Lines go out together up to PIPE_BUF
// bytes, so that a pipe shared with the jobs never splits one.
constexpr size_t kBatch = 64;
// The queue's first slots: a batch.
constexpr size_t kQueueStart = kBatch;
// The bound on the drain at exit: a stop must not wait on a stuck reader.
constexpr int kExitFlushMs = 300;

constexpr const char* kSyslogSocket = "/dev/log";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSeverity[] = {"emerg",   "alert",  "crit", "err",
                                     "warning", "notice", "info", "debug"};
constexpr const char* kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Sink : unsigned char { kStderr, kSyslog, kJournal };

// How a record is formatted; a copy is taken for each record.
struct Style {
    char name[64] = "corvane";
    long pid = 0;  // of the process that set the log up
    Sink sink = Sink::kStderr;
    bool journal_stream = false;  // stderr is the journal's: "<N>" lines
};

struct Slot {
    Sink sink = Sink::kStderr;
    std::string bytes;
};

// What one caller asked to log.
struct Entry {
    int severity;
    const char* job;  // or null
    long pid;         // of the job's run, or 0
    const char* msg;
    bool cut;  // vsnprintf already cut the message
};

bool stderr_is_journal() {
    const char* js = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (js == nullptr || sscanf(js, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

sockaddr_un socket_address(const char* env, const char* fallback) {
    const char* path = getenv(env);
    if (path == nullptr || *path == '\0') path = fallback;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    return addr;
}

// 0 when a datagram sent to addr would arrive, else the errno why not.
int reachable(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

// Appends the message to out[pos..cap) and a newline if asked, escaped as
// printable_char says, so that outside text can neither start a line nor
// drive a terminal. A message that does not fit, or that vsnprintf already
// cut, ends in "...", never inside a character or an escape.
size_t put_message(char* out, size_t pos, size_t cap, const char* msg, bool cut, bool newline) {
    const size_t room = cap - 1 - (newline ? 1 : 0);
    size_t mark = pos;  // the last boundary with room for "..." after it
    for (auto s = reinterpret_cast<const unsigned char*>(msg); *s != '\0';) {
        const PrintableChar c = printable_char(s);
        if (pos + (c.escape ? 4 * c.len : c.len) > room) {
            cut = true;
            break;
        }
        pos += printable_put(out + pos, s, c);
        s += c.len;
        if (pos + 3 <= room) mark = pos;
    }
    if (cut) {
        pos = mark;
        memcpy(out + pos, "...", 3);
        pos += 3;
    }
    if (newline) out[pos++] = '\n';
    out[pos] = '\0';
    return pos;
}

// One journal field; a value with a newline takes the binary form (name,
// newline, 64-bit little-endian length, value).
size_t put_field(char* out, size_t pos, const char* key, const char* value, size_t len) {
    const size_t klen = strlen(key);
    memcpy(out + pos, key, klen);
    pos += klen;
    if (memchr(value, '\n', len) == nullptr) {
        out[pos++] = '=';
    } else {
        out[pos++] = '\n';
        for (int i = 0; i < 8; ++i)
            out[pos++] = static_cast<char>(uint64_t(len) >> (8 * i));
    }
    memcpy(out + pos, value, len);
    pos += len;
    out[pos++] = '\n';
    return pos;
}

size_t format_journal(const Style& st, const Entry& e, char* out) {
    char num[32];
    size_t pos = 0;
    snprintf(num, sizeof num, "%d", e.severity);
    pos = put_field(out, pos, "PRIORITY", num, strlen(num));
    pos = put_field(out, pos, "SYSLOG_FACILITY", "3", 1);
    pos = put_field(out, pos, "SYSLOG_IDENTIFIER", st.name, strlen(st.name));
    snprintf(num, sizeof num, "%ld", st.pid);
    pos = put_field(out, pos, "SYSLOG_PID", num, strlen(num));
    if (e.job != nullptr) {
        pos = put_field(out, pos, "CORVANE_JOB", e.job, strnlen(e.job, kJobMax));
        if (e.pid != 0) {
            snprintf(num, sizeof num, "%ld", e.pid);
            pos = put_field(out, pos, "CORVANE_JOB_PID", num, strlen(num));
        }
    }
    memcpy(out + pos, "MESSAGE=", 8);
    return put_message(out, pos + 8, pos + 8 + kLineMax, e.msg, e.cut, true);
}

// The record as its sink takes it, into out (kRecordMax bytes).
size_t format(const Style& st, const Entry& e, char* out) {
    if (st.sink == Sink::kJournal) return format_journal(st, e, out);
    if (st.journal_stream) {
        const int head = snprintf(out, kLineMax, "<%d>", e.severity);
        return put_message(out, size_t(head), kLineMax, e.msg, e.cut, true);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);  // a record carries its civil time
    struct tm tm;
    if (mtlocaltime(&now.tv_sec, &tm) == nullptr) gmtime_r(&now.tv_sec, &tm);
    const long pid = st.pid;
    int head;
    if (st.sink == Sink::kSyslog) {
        head =
            snprintf(out, kLineMax, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: ", LOG_DAEMON | e.severity,
                     kMonth[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, st.name, pid);
        return put_message(out, size_t(head), kLineMax, e.msg, e.cut, false);
    }
    const long off = tm.tm_gmtoff, aoff = off < 0 ? -off : off;
    head = snprintf(out, kLineMax, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld %s[%ld]: %s: ",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    now.tv_nsec / 1000000, off < 0 ? '-' : '+', aoff / 3600, aoff / 60 % 60,
                    st.name, pid, kSeverity[e.severity]);
    return put_message(out, size_t(head), kLineMax, e.msg, e.cut, true);
}

// The queue and its writer thread. Callers format and queue; the writer
// alone touches the destinations, so a stuck one holds nobody else. Never
// destroyed: the writer may still be blocked in a write while the process
// exits.
class Log {
    // With every signal blocked, so that none is delivered here (a SIGPIPE
    // from a closed pipe is an EPIPE and nothing else). Called under mu_.
    bool start() {
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pthread_t thread;
        running_ = pthread_create(&thread, nullptr, &Log::main, this) == 0;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (!running_) return false;  // the next record tries again
        pthread_detach(thread);
        atexit([] { tavlog_flush(kExitFlushMs); });
        return true;
    }

    static void* main(void* self) {
        static_cast<Log*>(self)->run();
        return nullptr;
    }

    // writev until every byte is out; false on the first failure.
    static bool write_all(iovec* iov, int count) {
        while (count > 0) {
            ssize_t n = writev(STDERR_FILENO, iov, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            for (; count > 0 && size_t(n) >= iov->iov_len; ++iov, --count)
                n -= ssize_t(iov->iov_len);
            if (count > 0) {
                iov->iov_base = static_cast<char*>(iov->iov_base) + n;
                iov->iov_len -= size_t(n);
            }
        }
        return true;
    }

    // Writes the lines from batch[i] on, as many as fit one PIPE_BUF;
    // returns how many it took, and adds those lost to *lost.
    static size_t write_lines(Slot* batch, size_t i, size_t n, size_t* lost) {
        iovec iov[kBatch];
        size_t k = 0, bytes = 0;
        for (; i + k < n && batch[i + k].sink == Sink::kStderr; ++k) {
            const std::string& rec = batch[i + k].bytes;
            if (k > 0 && bytes + rec.size() > PIPE_BUF) break;
            iov[k] = {const_cast<char*>(rec.data()), rec.size()};
            bytes += rec.size();
        }
        if (!write_all(iov, int(k))) *lost += k;
        return k;
    }

    bool send(const char* rec, size_t len, const sockaddr_un& addr) {
        if (sock_ < 0) sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ssize_t n;
        while ((n = sendto(sock_, rec, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                           sizeof addr)) < 0 &&
               errno == EINTR) {}
        return n == ssize_t(len);
    }

    // Called under mu_, by a caller when there is no writer.
    bool write_now(Sink sink, const char* rec, size_t len) {
        if (sink != Sink::kStderr)
            return send(rec, len, sink == Sink::kSyslog ? syslog_ : journal_);
        iovec iov = {const_cast<char*>(rec), len};
        return write_all(&iov, 1);
    }

    // Writes batch[0..n); returns how many were lost.
    size_t deliver(Slot* batch, size_t n, const sockaddr_un& syslog, const sockaddr_un& journal) {
        size_t lost = 0;
        for (size_t i = 0; i < n;) {
            if (batch[i].sink == Sink::kStderr) {
                i += write_lines(batch, i, n, &lost);
                continue;
            }
            const std::string& rec = batch[i].bytes;
            if (!send(rec.data(), rec.size(), batch[i].sink == Sink::kSyslog ? syslog : journal))
                ++lost;
            ++i;
        }
        return lost;
    }

    // After records were lost, the first batch the destination takes again
    // is followed by the count. Called and returns under hold.
    void tell_dropped(std::unique_lock<std::mutex>& hold, Sink sink) {
        const unsigned long lost = dropped_;
        dropped_ = 0;
        Style st = style_;
        st.sink = sink;
        const sockaddr_un syslog = syslog_, journal = journal_;
        hold.unlock();
        char msg[128], rec[kRecordMax];
        snprintf(msg, sizeof msg,
                 "log: %lu records dropped while the destination was not taking them", lost);
        const Entry e = {4, nullptr, 0, msg, false};
        notice_.sink = sink;
        notice_.bytes.assign(rec, format(st, e, rec));
        const bool ok = deliver(&notice_, 1, syslog, journal) == 0;
        hold.lock();
        if (!ok) dropped_ += lost;
    }

    void run() {
        // Swapped with the queue's slots, so that their buffers are reused.
        std::vector<Slot> batch(kBatch);
        std::unique_lock<std::mutex> hold(mu_);
        for (;;) {
            wake_.wait(hold, [this] { return count_ > 0; });
            size_t n = 0;
            for (; n < kBatch && count_ > 0; ++n, --count_) {
                std::swap(batch[n], slots_[head_]);
                head_ = (head_ + 1) % slots_.size();
            }
            const sockaddr_un syslog = syslog_, journal = journal_;
            busy_ = true;
            hold.unlock();
            const size_t lost = deliver(batch.data(), n, syslog, journal);
            hold.lock();
            dropped_ += lost;
            if (lost < n && dropped_ > 0) tell_dropped(hold, batch[n - 1].sink);
            busy_ = false;
            if (count_ == 0) drained_.notify_all();
        }
    }

public:
    Log() : slots_(kQueueStart) { configure("corvane", TAVLOG_STDERR, 7); }

    int level() const { return level_.load(std::memory_order_relaxed); }

    Style style() {
        std::lock_guard<std::mutex> hold(mu_);
        return style_;
    }

    // Returns the errno that made the target fall back to stderr, or 0.
    int configure(const char* name, tavlog_target target, int level) {
        Style st;
        snprintf(st.name, sizeof st.name, "%s", name != nullptr && *name ? name : "corvane");
        st.pid = static_cast<long>(getpid());
        const bool stream = stderr_is_journal();
        const sockaddr_un journal = socket_address("CORVANE_JOURNAL_SOCKET", kJournalSocket);
        const sockaddr_un syslog = socket_address("CORVANE_SYSLOG_SOCKET", kSyslogSocket);
        int err = 0;
        if (target == TAVLOG_SYSLOG) {
            err = reachable(syslog);
            st.sink = err == 0 ? Sink::kSyslog : Sink::kStderr;
        } else if (target == TAVLOG_JOURNAL || stream) {
            const int e = reachable(journal);
            st.sink = e == 0 ? Sink::kJournal : Sink::kStderr;
            if (target == TAVLOG_JOURNAL) err = e;
        }
        st.journal_stream = st.sink == Sink::kStderr && stream;
        std::lock_guard<std::mutex> hold(mu_);
        style_ = st;
        journal_ = journal;
        syslog_ = syslog;
        level_.store(level, std::memory_order_relaxed);
        return err;
    }

    // Never waits for the writer: a full queue costs the record. Without a
    // writer (no thread could be had) the caller writes.
    void push(Sink sink, const char* rec, size_t len) {
        std::lock_guard<std::mutex> hold(mu_);
        if (!running_ && !start()) {
            if (!write_now(sink, rec, len)) ++dropped_;
            return;
        }
        Slot* slot = nullptr;
        try {
            if (count_ == slots_.size() && !grow()) {
                ++dropped_;
                return;
            }
            slot = &slots_[(head_ + count_) % slots_.size()];
            slot->bytes.assign(rec, len);
        } catch (const std::bad_alloc&) {
            ++dropped_;
            return;
        }
        slot->sink = sink;
        ++count_;
        wake_.notify_one();
    }

    // Twice the slots, up to kQueueSlots, the queued ones first in order;
    // false when the queue is as large as it may be. Called under mu_.
    bool grow() {
        if (slots_.size() >= kQueueSlots) return false;
        std::vector<Slot> more(std::min(2 * slots_.size(), kQueueSlots));
        for (size_t i = 0; i < count_; ++i)
            std::swap(more[i], slots_[(head_ + i) % slots_.size()]);
        slots_.swap(more);
        head_ = 0;
        return true;
    }

    bool flush(int timeout_ms) {
        std::unique_lock<std::mutex> hold(mu_);
        return drained_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                 [this] { return count_ == 0 && !busy_; });
    }

private:
    std::mutex mu_;
    std::condition_variable wake_;     // the writer waits for records
    std::condition_variable drained_;  // flush waits for the writer
    std::vector<Slot> slots_;
    size_t head_ = 0, count_ = 0;
    unsigned long dropped_ = 0;
    bool running_ = false, busy_ = false;
    Style style_;
    sockaddr_un journal_{}, syslog_{};
    std::atomic<int> level_{7};
    // The writer's own.
    int sock_ = -1;
    Slot notice_;
};

Log& the_log() {
    static Log* const log = new Log;
    return *log;
}

void vlog(bool always, int severity, const char* job, long pid, const char* fmt, va_list ap) {
    Log& log = the_log();
    if (severity > log.level() && !always) return;
    const int saved_errno = errno;
    char msg[kLineMax];
    const int n = vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0) msg[0] = '\0';
    const int sev = severity < 0 ? 0 : severity > 7 ? 7 : severity;
    const Entry e = {sev, job, pid, msg, n >= static_cast<int>(sizeof msg)};
    const Style st = log.style();
    char rec[kRecordMax];
    log.push(st.sink, rec, format(st, e, rec));
    errno = saved_errno;
}

void log_always(int severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_always(int severity, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(true, severity, nullptr, 0, fmt, ap);
    va_end(ap);
}

}  // namespace

void tavlog(TAVLOG*, int severity, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(false, severity, nullptr, 0, fmt, ap);
    va_end(ap);
}

void tavlog_job(TAVLOG*, int severity, const char* job, long pid, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(false, severity, job, pid, fmt, ap);
    va_end(ap);
}

void tavlog_setup(const char* name, tavlog_target target, int level) {
    // Said once while the same target keeps failing, not at every refresh.
    static std::atomic<int> failing{-1};
    const int err = the_log().configure(name, target, level);
    if (err == 0) {
        failing.store(-1);
        return;
    }
    if (failing.exchange(target) == target) return;
    const bool sys = target == TAVLOG_SYSLOG;
    const char* env = getenv(sys ? "CORVANE_SYSLOG_SOCKET" : "CORVANE_JOURNAL_SOCKET");
    log_always(4, "log: cannot reach %s at %s: %s; records go to stderr",
               sys ? "syslog" : "the journal",
               env != nullptr && *env ? env
               : sys                  ? kSyslogSocket
                                      : kJournalSocket,
               strerror(err));
}

bool tavlog_flush(int timeout_ms) { return the_log().flush(timeout_ms); }
