#include "tavlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// One record, newline and terminator included. Both buffers of a record
// live on the stack: nothing is allocated, so a forked child can log.
constexpr size_t kRecordMax = 2048;

const char* const kSeverity[] = {"emerg",   "alert",  "crit", "err",
                                 "warning", "notice", "info", "debug"};
const char* const kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char g_name[64] = "corvane";
tavlog_target g_target = TAVLOG_STDERR;
int g_level = 7;
bool g_journal = false;
// The process that set the log up. Any other process is a forked child,
// which must not call localtime_r or syslog(3): both take glibc locks that
// another thread of the parent may have held at the fork.
pid_t g_owner = 0;
// Seconds east of UTC, as the owner last saw it; children reuse it.
std::atomic<long> g_offset{0};

bool stderr_is_journal() {
    const char* js = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (js == nullptr || sscanf(js, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

long local_offset(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return g_offset.load(std::memory_order_relaxed);
    g_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    return tm.tm_gmtoff;
}

struct Civil {
    long long year;
    unsigned month, day, hour, min, sec;  // month 1-12
};

// Calendar fields of a count of seconds since the epoch, in the proleptic
// Gregorian calendar; plain arithmetic, so no lock and no time zone file.
Civil civil_from_seconds(long long t) {
    long long days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    days += 719468;  // from 1970-01-01 to 0000-03-01
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = unsigned(rem / 3600);
    c.min = unsigned(rem / 60 % 60);
    c.sec = unsigned(rem % 60);
    return c;
}

// Appends the message to out[pos..cap) with control characters escaped,
// and a newline if asked. A message that does not fit, or that vsnprintf
// already cut, ends in "..." (not in the middle of a UTF-8 character).
size_t put_message(char* out, size_t pos, size_t cap, const char* s, bool cut, bool newline) {
    static const char hex[] = "0123456789abcdef";
    const size_t room = cap - 1 - (newline ? 1 : 0);
    size_t mark = 0;  // where "..." goes if the rest does not fit
    bool marked = false;
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        const bool ctl = (c < 0x20 && c != '\t') || c == 0x7f;
        const size_t w = ctl ? 4 : 1;
        if (!marked && pos + w + 3 > room) {
            mark = pos;
            marked = true;
        }
        if (pos + w > room) {
            cut = true;
            break;
        }
        if (ctl) {
            out[pos++] = '\\';
            out[pos++] = 'x';
            out[pos++] = hex[c >> 4];
            out[pos++] = hex[c & 15];
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    if (cut) {
        if (marked) pos = mark;
        while (pos > 0 && (out[pos - 1] & 0xC0) == 0x80)
            --pos;
        if (pos > 0 && (out[pos - 1] & 0xC0) == 0xC0) --pos;
        memcpy(out + pos, "...", 3);
        pos += 3;
    }
    if (newline) out[pos++] = '\n';
    out[pos] = '\0';
    return pos;
}

void write_stderr(const char* rec, size_t len) {
    while (write(STDERR_FILENO, rec, len) < 0 && errno == EINTR) {}
}

// syslog(3) without its lock, for a forked child: one datagram in the
// format glibc sends, on a socket of its own.
void send_syslog(const char* rec, size_t len) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    while (sendto(fd, rec, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr),
                  sizeof addr) < 0 &&
           errno == EINTR) {}
    close(fd);
}

}  // namespace

void tavlog(TAVLOG*, int severity, const char* fmt, ...) {
    if (severity > g_level) return;
    if (severity < 0) severity = 0;
    if (severity > 7) severity = 7;
    const int saved_errno = errno;

    char msg[kRecordMax];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) msg[0] = '\0';
    const bool cut = n >= static_cast<int>(sizeof msg);

    // Wall clock: a record carries the civil time at which it was written.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = getpid();
    const bool child = pid != g_owner;

    char rec[kRecordMax];
    if (g_target == TAVLOG_SYSLOG && !child) {
        put_message(rec, 0, sizeof rec, msg, cut, false);
        syslog(severity, "%s", rec);
    } else if (g_target == TAVLOG_STDERR && g_journal) {
        const int head = snprintf(rec, sizeof rec, "<%d>", severity);
        write_stderr(rec, put_message(rec, size_t(head), sizeof rec, msg, cut, true));
    } else {
        const long off =
            child ? g_offset.load(std::memory_order_relaxed) : local_offset(now.tv_sec);
        const Civil c = civil_from_seconds(static_cast<long long>(now.tv_sec) + off);
        const long pidl = static_cast<long>(pid);
        if (g_target == TAVLOG_SYSLOG) {
            const int head = snprintf(
                rec, sizeof rec, "<%d>%s %2u %02u:%02u:%02u %s[%ld]: ", LOG_DAEMON | severity,
                kMonth[c.month - 1], c.day, c.hour, c.min, c.sec, g_name, pidl);
            send_syslog(rec, put_message(rec, size_t(head), sizeof rec, msg, cut, false));
        } else {
            const long aoff = off < 0 ? -off : off;
            const int head = snprintf(
                rec, sizeof rec,
                "%04lld-%02u-%02uT%02u:%02u:%02u.%03ld%c%02ld:%02ld %s[%ld]: %s: ", c.year, c.month,
                c.day, c.hour, c.min, c.sec, now.tv_nsec / 1000000, off < 0 ? '-' : '+',
                aoff / 3600, aoff / 60 % 60, g_name, pidl, kSeverity[severity]);
            write_stderr(rec, put_message(rec, size_t(head), sizeof rec, msg, cut, true));
        }
    }
    errno = saved_errno;
}

void tavlog_setup(const char* name, tavlog_target target, int level) {
    if (g_target == TAVLOG_SYSLOG) closelog();
    snprintf(g_name, sizeof g_name, "%s", name != nullptr && *name != '\0' ? name : "corvane");
    g_target = target;
    g_level = level;
    g_journal = target == TAVLOG_STDERR && stderr_is_journal();
    g_owner = getpid();
    local_offset(time(nullptr));
    if (target == TAVLOG_SYSLOG) openlog(g_name, LOG_PID, LOG_DAEMON);
}

namespace {
// Records written before tavlog_setup (a configuration that fails to load)
// already reach the journal with their priority and carry the local offset.
[[maybe_unused]] const bool g_defaults = (tavlog_setup("corvane", TAVLOG_STDERR, 7), true);
}  // namespace
