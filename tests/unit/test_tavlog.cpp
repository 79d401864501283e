#include "tavlog.h"

#include "capture_log_stderr.h"
#include "support/files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The log's pthread_create, wrapped so that a test can refuse the writer
// its thread (a real limit on threads does not bind root).
std::atomic<bool> g_refuse_threads{false};
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*),
                                     void* arg) {
    return g_refuse_threads ? EAGAIN : __real_pthread_create(t, a, f, arg);
}

namespace {

constexpr int kWaitMs = 10000;  // generous: a slow machine, never a fault
const char* const kDropped = "log: ";

// A datagram socket the test binds, standing in for syslog or the journal.
class DgramSocket {
public:
    DgramSocket() {
        path_ = dir_ / "socket";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DgramSocket() {
        if (fd_ >= 0) close(fd_);
    }
    DgramSocket(const DgramSocket&) = delete;
    DgramSocket& operator=(const DgramSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // The next datagram, or "" when none comes within the limit.
    std::string receive(int timeout_ms = kWaitMs) const {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    TempDir dir_{"corvane-tavlog"};
    std::string path_;
    int fd_ = -1;
};

// The journal's native protocol: KEY=VALUE lines, or KEY, newline, a
// 64-bit little-endian length and the value with its newline.
std::map<std::string, std::string> parse_native(const std::string& d) {
    std::map<std::string, std::string> fields;
    for (size_t i = 0; i < d.size();) {
        const size_t nl = d.find('\n', i);
        const size_t eq = d.find('=', i);
        if (nl == std::string::npos) return {{"", "no newline"}};
        if (eq < nl) {
            fields[d.substr(i, eq - i)] = d.substr(eq + 1, nl - eq - 1);
            i = nl + 1;
            continue;
        }
        if (nl + 9 > d.size()) return {{"", "short length"}};
        uint64_t len = 0;
        for (int b = 7; b >= 0; --b)
            len = len << 8 | static_cast<unsigned char>(d[nl + 1 + size_t(b)]);
        const size_t at = nl + 9;
        if (at + len >= d.size() || d[at + len] != '\n') return {{"", "bad binary field"}};
        fields[d.substr(i, nl - i)] = d.substr(at, len);
        i = at + len + 1;
    }
    return fields;
}

class TavlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("JOURNAL_STREAM");
        unsetenv("CORVANE_JOURNAL_SOCKET");
        unsetenv("CORVANE_SYSLOG_SOCKET");
    }
    void TearDown() override {
        tavlog_flush(kWaitMs);
        SetUp();
        unsetenv("TZ");
        tzset();
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

struct Parsed {
    bool ok = false;
    struct tm tm {};
    int ms = 0;
    long offset = 0;  // seconds east of UTC
    std::string name, severity, message;
    long pid = 0;
};

// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM name[pid]: severity: message"
Parsed parse(const std::string& line) {
    Parsed p;
    char sign = 0, name[64] = "", sev[16] = "";
    int oh = 0, om = 0, used = 0;
    if (sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d %63[^[][%ld]: %15[a-z]: %n",
               &p.tm.tm_year, &p.tm.tm_mon, &p.tm.tm_mday, &p.tm.tm_hour, &p.tm.tm_min,
               &p.tm.tm_sec, &p.ms, &sign, &oh, &om, name, &p.pid, sev, &used) != 13 ||
        (sign != '+' && sign != '-') || line[10] != 'T' || line[19] != '.')
        return p;
    p.tm.tm_year -= 1900;
    p.tm.tm_mon -= 1;
    p.offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    p.name = name;
    p.severity = sev;
    p.message = line.substr(size_t(used));
    p.ok = true;
    return p;
}

time_t now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The count a "records dropped" record gives, or -1 for any other record.
long dropped_count(const std::string& message) {
    unsigned long n = 0;
    int used = 0;
    if (sscanf(message.c_str(),
               "log: %lu records dropped while the destination was not taking them%n", &n,
               &used) != 1 ||
        size_t(used) != message.size())
        return -1;
    return long(n);
}

// The stamp is the wall time of the record in the zone, and the offset is
// the zone's, for zones east and west of UTC and off the whole hour.
TEST_F(TavlogTest, RecordFormatAndLocalTime) {
    const struct {
        const char* tz;
        long offset;
    } zones[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        use_zone(z.tz);
        CaptureStderr cap;
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
        // The record's clock: time() reads a coarser one that may lag it.
        const time_t before = now_s();
        tavlog(nullptr, 3, "cannot exec %s", "/bin/nope");
        const time_t after = now_s();
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        const Parsed p = parse(lines[0]);
        ASSERT_TRUE(p.ok) << lines[0];
        EXPECT_EQ(p.offset, z.offset);
        struct tm tm = p.tm;
        const time_t stamped = timegm(&tm) - p.offset;
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
        EXPECT_EQ(p.name, "corvane");
        EXPECT_EQ(p.pid, long(getpid()));
        EXPECT_EQ(p.severity, "err");
        EXPECT_EQ(p.message, "cannot exec /bin/nope");
    }
}

// Every severity by its syslog name; the level drops the records above it.
// A record about a job reads exactly as any other.
TEST_F(TavlogTest, SeverityNamesAndLevel) {
    const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    for (int level : {7, 4, 0}) {
        SCOPED_TRACE(level);
        CaptureStderr cap;
        tavlog_setup("lvl", TAVLOG_STDERR, level);
        for (int sev = 0; sev <= 7; ++sev) {
            tavlog(nullptr, sev, "record %d", sev);
            tavlog_job(nullptr, sev, "backup", sev, "record %d", sev);
        }
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), size_t(2 * (level + 1)));
        for (size_t i = 0; i < lines.size(); ++i) {
            const Parsed p = parse(lines[i]);
            ASSERT_TRUE(p.ok) << lines[i];
            EXPECT_EQ(p.name, "lvl");
            EXPECT_EQ(p.severity, names[i / 2]);
            EXPECT_EQ(p.message, "record " + std::to_string(i / 2));
        }
    }
}

// Outside text can neither start a line nor drive a terminal: tab, C0,
// DEL, C1 (as UTF-8 and as raw bytes), the line and paragraph separators
// and invalid UTF-8 are escaped byte by byte; valid UTF-8 text stays as it
// is.
TEST_F(TavlogTest, Escaping) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"tab\there", "tab\\x09here"},
        {"a\nb\rc\x1b[0m", "a\\x0ab\\x0dc\\x1b[0m"},
        {"\x01\x1f\x7f~ ", "\\x01\\x1f\\x7f~ "},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
        {"nel\xc2\x85"
         "csi\xc2\x9b[31m",
         "nel\\xc2\\x85csi\\xc2\\x9b[31m"},
        {"raw\x9b[31m\x80", "raw\\x9b[31m\\x80"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9\xe2\x80\xaa",
         "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9\xe2\x80\xaa"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"over\xc0\xaf\xe0\x80\xaf", "over\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
        {"short\xe4\xb8x", "short\\xe4\\xb8x"},
        {"end\xe4\xb8", "end\\xe4\\xb8"},
        {"\xf4\x8f\xbf\xbf\xed\x9f\xbf", "\xf4\x8f\xbf\xbf\xed\x9f\xbf"},  // U+10FFFF, U+D7FF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        CaptureStderr cap;
        tavlog(nullptr, 6, "%s", c.in);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << cap.text();
        EXPECT_EQ(parse(lines[0]).message, c.out);
    }
}

// A long message is cut at a character or escape boundary and ends in
// "...", whatever its bytes.
TEST_F(TavlogTest, LongMessagesAreCut) {
    const std::string ascii(10000, 'a');
    std::string utf8, controls;
    for (int i = 0; i < 3000; ++i) {
        utf8 += "\xc3\xa9";  // é
        controls += "\x01";
    }
    const struct {
        std::string arg;
        bool cut;
    } cases[] = {
        {ascii + "END", true}, {utf8, true}, {controls, true}, {std::string(1900, 'x'), false}};
    for (const auto& c : cases) {
        CaptureStderr cap;
        tavlog(nullptr, 6, "arg: %s", c.arg.c_str());
        const std::string out = cap.text();
        ASSERT_LE(out.size(), 2047u);
        ASSERT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
        const Parsed p = parse(out.substr(0, out.size() - 1));
        ASSERT_TRUE(p.ok) << out.substr(0, 80);
        if (!c.cut) {
            EXPECT_EQ(p.message, "arg: " + c.arg);
            continue;
        }
        EXPECT_GE(out.size(), 2040u);
        ASSERT_EQ(p.message.substr(p.message.size() - 3), "...");
        const std::string body = p.message.substr(5, p.message.size() - 8);
        if (c.arg[0] == '\x01') {
            EXPECT_EQ(body.size() % 4, 0u) << "cut inside an escape";
            EXPECT_EQ(body.rfind("\\x01"), body.size() - 4);
        } else {
            EXPECT_EQ(c.arg.compare(0, body.size(), body), 0);
            EXPECT_NE(c.arg[body.size()] & 0xC0, 0x80) << "cut inside a character";
        }
    }
}

// Where the journal's socket cannot be reached, its stream gets "<N>"
// lines; a JOURNAL_STREAM that names another file leaves the plain format.
TEST_F(TavlogTest, JournalStreamWithoutSocket) {
    setenv("CORVANE_JOURNAL_SOCKET", "/nonexistent/journal", 1);
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours);
        CaptureStderr cap;
        setenv("JOURNAL_STREAM", ours ? cap.dev_ino().c_str() : "1:2", 1);
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
        tavlog(nullptr, 3, "cannot exec %s", "/bin/nope");
        tavlog_job(nullptr, 7, "x", 12, "starting %s\x01", "/bin/true");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        if (ours) {
            EXPECT_EQ(lines[0], "<3>cannot exec /bin/nope");
            EXPECT_EQ(lines[1], "<7>starting /bin/true\\x01");
        } else {
            EXPECT_TRUE(parse(lines[0]).ok) << lines[0];
        }
    }
}

// Records in the journal's native protocol, chosen by the target or by a
// stderr that is the journal's stream, with the fields operators filter
// on; nothing goes to stderr.
TEST_F(TavlogTest, JournalFields) {
    DgramSocket journal;
    ASSERT_TRUE(journal.ok());
    setenv("CORVANE_JOURNAL_SOCKET", journal.path().c_str(), 1);
    for (bool by_target : {true, false}) {
        SCOPED_TRACE(by_target);
        CaptureStderr cap;
        if (!by_target) setenv("JOURNAL_STREAM", cap.dev_ino().c_str(), 1);
        tavlog_setup("corvane-j", by_target ? TAVLOG_JOURNAL : TAVLOG_STDERR, 7);
        tavlog(nullptr, 3, "cannot create scheduler");
        tavlog_job(nullptr, 7, "backup", 4242, "starting /bin/backup\n(job backup, pid %d)", 4242);
        tavlog_job(nullptr, 4, "two\nlines", 0, "cannot schedule task: two\\nlines");
        const std::map<std::string, std::string> want[] = {
            {{"MESSAGE", "cannot create scheduler"}, {"PRIORITY", "3"}},
            {{"MESSAGE", "starting /bin/backup\\x0a(job backup, pid 4242)"},
             {"PRIORITY", "7"},
             {"CORVANE_JOB", "backup"},
             {"CORVANE_JOB_PID", "4242"}},
            {{"MESSAGE", "cannot schedule task: two\\nlines"},
             {"PRIORITY", "4"},
             {"CORVANE_JOB", "two\nlines"}},
        };
        for (const auto& w : want) {
            const auto got = parse_native(journal.receive());
            SCOPED_TRACE(w.at("MESSAGE"));
            ASSERT_EQ(got.count(""), 0u) << got.at("");
            for (const auto& kv : w)
                EXPECT_EQ(got.count(kv.first) ? got.at(kv.first) : "(none)", kv.second) << kv.first;
            EXPECT_EQ(got.at("SYSLOG_IDENTIFIER"), "corvane-j");
            EXPECT_EQ(got.at("SYSLOG_PID"), std::to_string(getpid()));
            EXPECT_EQ(got.at("SYSLOG_FACILITY"), "3");
            for (const char* key : {"CORVANE_JOB", "CORVANE_JOB_PID"})
                EXPECT_EQ(got.count(key), w.count(key)) << key;
        }
        EXPECT_EQ(cap.text(), "");
        unsetenv("JOURNAL_STREAM");
    }
}

// A syslog datagram as syslog(3) sends it, facility daemon.
TEST_F(TavlogTest, SyslogDatagram) {
    DgramSocket syslogd;
    ASSERT_TRUE(syslogd.ok());
    setenv("CORVANE_SYSLOG_SOCKET", syslogd.path().c_str(), 1);
    CaptureStderr cap;
    tavlog_setup("corvane", TAVLOG_SYSLOG, 7);
    tavlog_job(nullptr, 3, "x", 1, "cannot exec %s\t", "/bin/nope");
    const std::string d = syslogd.receive();
    char mon[4] = "";
    int day = 0, h = 0, m = 0, s = 0, used = 0;
    ASSERT_EQ(sscanf(d.c_str(), "<27>%3s %2d %2d:%2d:%2d %n", mon, &day, &h, &m, &s, &used), 5)
        << d;
    EXPECT_EQ(d.substr(size_t(used)),
              "corvane[" + std::to_string(getpid()) + "]: cannot exec /bin/nope\\x09");
    EXPECT_EQ(cap.text(), "");
}

// A syslog or journal socket that is missing or refuses is said once on
// stderr, whatever the level, and the records go to stderr.
TEST_F(TavlogTest, UnreachableSocketFallsBackToStderr) {
    DgramSocket gone;  // for its directory
    ASSERT_TRUE(gone.ok());
    // A socket file whose reader has gone: connect is refused.
    const std::string dead = gone.path() + ".dead";
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    const struct {
        tavlog_target target;
        const char* env;
        std::string path;
        std::string what;
    } cases[] = {
        {TAVLOG_SYSLOG, "CORVANE_SYSLOG_SOCKET", "/nonexistent/log",
         "syslog at /nonexistent/log: No such file or directory"},
        {TAVLOG_JOURNAL, "CORVANE_JOURNAL_SOCKET", dead,
         "the journal at " + dead + ": Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv(c.env, c.path.c_str(), 1);
        CaptureStderr cap;
        tavlog_setup("corvane", c.target, 3);
        tavlog(nullptr, 3, "cannot create scheduler");
        tavlog_setup("corvane", c.target, 3);  // a refresh: not said again
        tavlog(nullptr, 3, "after the refresh");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 3u) << cap.text();
        EXPECT_EQ(parse(lines[0]).severity, "warning");
        EXPECT_EQ(parse(lines[0]).message,
                  std::string("log: cannot reach ") + c.what + "; records go to stderr");
        EXPECT_EQ(parse(lines[1]).message, "cannot create scheduler");
        EXPECT_EQ(parse(lines[2]).message, "after the refresh");
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    unlink(dead.c_str());
}

// Reads a pipe into a string on a thread of its own until the write end
// is closed.
class PipeDrain {
public:
    explicit PipeDrain(int fd)
        : thread_([this, fd] {
              char buf[65536];
              ssize_t n;
              while ((n = read(fd, buf, sizeof buf)) > 0)
                  text_.append(buf, size_t(n));
          }) {}
    std::string join() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

// stderr a pipe nobody reads: the calls return at once, a drain at exit
// gives up, and once the pipe is read every record is there in order but
// for the dropped ones, which the records after each gap count.
TEST_F(TavlogTest, StuckPipeNeverHoldsTheCaller) {
    constexpr int kRecords = 10000;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int saved = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    tavlog_setup("corvane", TAVLOG_STDERR, 7);
    auto logged = std::async(std::launch::async, [] {
        for (int i = 0; i < kRecords; ++i)
            tavlog(nullptr, 6, "record %d", i);
    });
    const bool returned = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_FALSE(tavlog_flush(50));
    PipeDrain drain(p[0]);  // also unblocks a caller that waited
    logged.wait();
    ASSERT_TRUE(returned) << "tavlog waited for the pipe";
    EXPECT_TRUE(tavlog_flush(kWaitMs));
    dup2(saved, 2);
    close(saved);
    const std::string text = drain.join();
    close(p[0]);

    int next = 0, seen = 0;
    long dropped = 0, told = 0;
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        ASSERT_NE(e, std::string::npos);
        const Parsed r = parse(text.substr(b, e - b));
        ASSERT_TRUE(r.ok) << text.substr(b, e - b);
        if (r.message.rfind(kDropped, 0) == 0) {
            const long n = dropped_count(r.message);
            EXPECT_GT(n, 0) << r.message;
            dropped += n;
            ++told;
            EXPECT_EQ(r.severity, "warning");
            continue;
        }
        int i = -1;
        ASSERT_EQ(sscanf(r.message.c_str(), "record %d", &i), 1) << r.message;
        EXPECT_GE(i, next) << "out of order";
        next = i + 1;
        ++seen;
    }
    EXPECT_GT(told, 0);
    EXPECT_EQ(seen + dropped, kRecords);
}

// A full disk or a closed stderr costs the record and nothing else; the
// next record that gets through is followed by the count.
TEST_F(TavlogTest, WriteFailuresAreCounted) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int saved = dup(2);
    for (int target : {full, -1}) {
        if (target < 0) {
            close(2);
        } else {
            dup2(target, 2);
        }
        errno = EAGAIN;
        tavlog(nullptr, 3, "lost %d", target);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_TRUE(tavlog_flush(kWaitMs));
    }
    dup2(saved, 2);
    close(saved);
    close(full);
    CaptureStderr cap;
    tavlog(nullptr, 5, "back");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(parse(lines[0]).message, "back");
    EXPECT_EQ(dropped_count(parse(lines[1]).message), 2);
}

// The name, target and level change while other threads log: every record
// arrives whole, under one of the names, or is counted as dropped.
TEST_F(TavlogTest, ReconfigureWhileLogging) {
    constexpr int kThreads = 4, kEach = 3000;
    DgramSocket journal;
    ASSERT_TRUE(journal.ok());
    setenv("CORVANE_JOURNAL_SOCKET", journal.path().c_str(), 1);
    std::atomic<bool> done{false};
    std::vector<std::string> datagrams;
    std::thread reader([&] {
        while (!done)
            for (std::string d; !(d = journal.receive(20)).empty();)
                datagrams.push_back(d);
    });
    CaptureStderr cap;
    tavlog_setup("a", TAVLOG_STDERR, 7);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                tavlog_job(nullptr, 6, "job", t, "thread %d record %d", t, i);
        });
    for (int round = 0; round < 300; ++round)
        tavlog_setup(round % 3 == 0 ? "a" : "b", round % 3 == 2 ? TAVLOG_JOURNAL : TAVLOG_STDERR,
                     7);
    for (auto& l : loggers)
        l.join();
    ASSERT_TRUE(tavlog_flush(kWaitMs));
    done = true;
    reader.join();
    for (std::string d; !(d = journal.receive(0)).empty();)
        datagrams.push_back(d);

    long records = 0;
    for (const auto& line : cap.lines()) {
        const Parsed p = parse(line);
        ASSERT_TRUE(p.ok) << line;
        EXPECT_TRUE(p.name == "a" || p.name == "b") << line;
        const long n = dropped_count(p.message);
        records += n >= 0 ? n : 1;
    }
    for (const auto& d : datagrams) {
        const auto f = parse_native(d);
        ASSERT_EQ(f.count(""), 0u) << d;
        const long n = dropped_count(f.at("MESSAGE"));
        // A count carries the name in force when it is written.
        if (n < 0) {
            EXPECT_EQ(f.at("SYSLOG_IDENTIFIER"), "b");
        }
        records += n >= 0 ? n : 1;
    }
    EXPECT_EQ(records, long(kThreads) * kEach);
}

// Records still queued when the program ends are written; a pipe nobody
// reads delays the end by a bounded drain, never for good. The program is
// the test binary itself, started anew.
TEST(TavlogExit, QueuedRecordsAreWrittenAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 1000; ++i)
                tavlog(nullptr, 6, "record %d", i);
            exit(3);
        },
        ::testing::ExitedWithCode(3), "info: record 999\n$");
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p) != 0) _exit(1);
            dup2(p[1], 2);
            for (int i = 0; i < 10000; ++i)
                tavlog(nullptr, 6, "record %d", i);
            exit(4);
        },
        ::testing::ExitedWithCode(4), "");
}

// Without a thread for the writer the caller writes, until a thread can
// be had again. In a fresh process, whose log has no writer yet.
TEST(TavlogExit, NoThreadForTheWriter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CaptureStderr cap;
            g_refuse_threads = true;
            for (int i = 0; i < 3; ++i)
                tavlog(nullptr, 6, "record %d", i);
            const auto lines = cap.lines();
            g_refuse_threads = false;
            tavlog(nullptr, 6, "record %d", 3);
            const auto after = cap.lines();
            bool ok = lines.size() == 3 && after.size() == 4;
            for (size_t i = 0; ok && i < after.size(); ++i)
                ok = parse(after[i]).message == "record " + std::to_string(i);
            exit(ok ? 5 : 6);
        },
        ::testing::ExitedWithCode(5), "");
}

}  // namespace
