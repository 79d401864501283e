/*
 * Checks what tavlog() writes to stderr: record layout, level filter, length limit, escaping,
 * journal prefix, and its behaviour after fork() and on failed writes. Tests that read records
 * back first set the environment and start a capture, then call tavlog_setup(), log, and take the
 * captured text. parse() splits a plain record into fields, so that a time stamp can be compared
 * with the clock instead of with fixed text. Time zone, environment and log setup are shared by
 * the whole process, which is why the fixture resets them around each test.
 */
#include "tavlog.h"

#include "capture_stderr.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class TavlogTest : public ::testing::Test {
protected:
    // A value inherited from the environment of the test run could otherwise switch the log to the
    // journal format.
    void SetUp() override { unsetenv("JOURNAL_STREAM"); }
    // Runs after the test's own capture is gone, and sets the log up again with the default zone
    // and full level for whatever follows.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    // tzset() makes the C library take up the new TZ at once; localtime_r() is not required to
    // look at it again.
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
    // Thirteen fields must convert; %n is not counted and only notes where the message starts.
    // Since %2d also accepts a single digit, the checks of positions 10 and 19 hold date and time
    // to their full width. They come after the match, so a short line is not indexed.
    if (sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d %63[^[][%ld]: %15[a-z]: %n",
               &p.tm.tm_year, &p.tm.tm_mon, &p.tm.tm_mday, &p.tm.tm_hour, &p.tm.tm_min,
               &p.tm.tm_sec, &p.ms, &sign, &oh, &om, name, &p.pid, sev, &used) != 13 ||
        (sign != '+' && sign != '-') || line[10] != 'T' || line[19] != '.')
        return p;
    p.tm.tm_year -= 1900;
    p.tm.tm_mon -= 1;
    // The sign covers the minutes as well: -03:30 is -(10800 + 1800) = -12600.
    p.offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    p.name = name;
    p.severity = sev;
    p.message = line.substr(size_t(used));
    p.ok = true;
    return p;
}

// The stamp is the wall time of the record in the zone, and the offset is
// the zone's, for zones east and west of UTC and off the whole hour.
TEST_F(TavlogTest, RecordFormatAndLocalTime) {
    // POSIX TZ strings count west as positive, so "-5:30" stands for +05:30, or 19800 s.
    const struct {
        const char* tz;
        long offset;
    } zones[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        use_zone(z.tz);
        CaptureStderr cap;
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
        const time_t before = time(nullptr);
        tavlog(nullptr, 3, "cannot exec %s", "/bin/nope");
        const time_t after = time(nullptr);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        const Parsed p = parse(lines[0]);
        ASSERT_TRUE(p.ok) << lines[0];
        EXPECT_EQ(p.offset, z.offset);
        struct tm tm = p.tm;
        // timegm() reads the local fields as if they were UTC, so the offset has to come off
        // again: 17:30 at +05:30 is 12:00 UTC. It may normalize its argument, hence the copy.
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
TEST_F(TavlogTest, SeverityNamesAndLevel) {
    const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    for (int level : {7, 4, 0}) {
        SCOPED_TRACE(level);
        CaptureStderr cap;
        tavlog_setup("lvl", TAVLOG_STDERR, level);
        for (int sev = 0; sev <= 7; ++sev)
            tavlog(nullptr, sev, "record %d", sev);
        const auto lines = cap.lines();
        // Severity 0 passes at each level, so level 4 lets five records through and level 0 only
        // "emerg".
        ASSERT_EQ(lines.size(), size_t(level + 1));
        for (int sev = 0; sev <= level; ++sev) {
            const Parsed p = parse(lines[size_t(sev)]);
            ASSERT_TRUE(p.ok) << lines[size_t(sev)];
            EXPECT_EQ(p.name, "lvl");
            EXPECT_EQ(p.severity, names[sev]);
            EXPECT_EQ(p.message, "record " + std::to_string(sev));
        }
    }
}

// Outside text can neither overflow the record nor start a new line.
TEST_F(TavlogTest, LongMessagesAreCutAndControlsEscaped) {
    const std::string ascii(10000, 'a');
    std::string utf8;
    for (int i = 0; i < 3000; ++i)
        utf8 += "\xc3\xa9";  // é
    const struct {
        std::string arg;
        bool cut;
    } cases[] = {{ascii + "END", true},
                 {utf8, true},
                 {"a\nb\rc\x1b[0m\td", false},
                 {std::string(1900, 'x'), false}};
    for (const auto& c : cases) {
        CaptureStderr cap;
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
        tavlog(nullptr, 6, "arg: %s", c.arg.c_str());
        const std::string out = cap.text();
        ASSERT_LE(out.size(), 2047u);
        ASSERT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
        const Parsed p = parse(out.substr(0, out.size() - 1));
        ASSERT_TRUE(p.ok) << out.substr(0, 80);
        if (c.cut) {
            // A cut record must still use nearly all the room; a few bytes may be lost to avoid
            // splitting a character.
            EXPECT_GE(out.size(), 2040u);
            ASSERT_EQ(p.message.substr(p.message.size() - 3), "...");
            // Strips "arg: " in front (5 bytes) and "..." behind (3 bytes), leaving the part of
            // the argument that was kept.
            const std::string body = p.message.substr(5, p.message.size() - 8);
            EXPECT_EQ(c.arg.compare(0, body.size(), body), 0);
            // Looks at the first byte dropped: the form 10xxxxxx marks the middle of a UTF-8
            // character, so the cut must not fall before one.
            EXPECT_NE(c.arg[body.size()] & 0xC0, 0x80) << "cut inside a character";
        } else if (c.arg[0] == 'a') {
            // Newline, carriage return and escape become \x and two hex digits, while the tab
            // stays as it is.
            EXPECT_EQ(p.message, "arg: a\\x0ab\\x0dc\\x1b[0m\td");
        } else {
            EXPECT_EQ(p.message, "arg: " + c.arg);
        }
    }
}

// On the journal's stream only the priority prefix; a JOURNAL_STREAM that
// names another file leaves the plain format.
TEST_F(TavlogTest, JournalPrefix) {
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours);
        CaptureStderr cap;
        // Set before tavlog_setup(), with the device and inode of the capture itself in the first
        // case.
        setenv("JOURNAL_STREAM", ours ? cap.dev_ino().c_str() : "1:2", 1);
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
        tavlog(nullptr, 3, "cannot exec %s", "/bin/nope");
        tavlog(nullptr, 7, "starting %s", "/bin/true");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        if (ours) {
            EXPECT_EQ(lines[0], "<3>cannot exec /bin/nope");
            EXPECT_EQ(lines[1], "<7>starting /bin/true");
        } else {
            EXPECT_TRUE(parse(lines[0]).ok) << lines[0];
        }
    }
}

// The child of a fork logs under its own pid with its parent's offset,
// and errno survives the call for the child's exit status.
TEST_F(TavlogTest, ForkedChildLogs) {
    use_zone("<+0530>-5:30");
    CaptureStderr cap;
    tavlog_setup("corvane", TAVLOG_STDERR, 7);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        errno = ENOENT;
        tavlog(nullptr, 3, "cannot exec %s", "/bin/nope");
        // _exit() skips the exit handlers and stdio buffers copied from the parent, and hands
        // errno over as the status.
        _exit(errno);
    }
    int status = 0;
    // Waiting first makes sure that the child has finished logging before the capture is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    const Parsed p = parse(lines[0]);
    ASSERT_TRUE(p.ok) << lines[0];
    EXPECT_EQ(p.pid, long(pid));
    EXPECT_EQ(p.offset, 19800);
    EXPECT_EQ(p.message, "cannot exec /bin/nope");
}

// A full disk or a closed stderr costs the record, nothing else.
TEST_F(TavlogTest, WriteFailuresAreDropped) {
    // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int saved = dup(2);
    for (int target : {full, -1}) {
        if (target < 0) {
            close(2);
        } else {
            dup2(target, 2);
        }
        // A value that neither failure would produce, so a changed errno shows up.
        errno = EAGAIN;
        tavlog(nullptr, 3, "lost %d", target);
        EXPECT_EQ(errno, EAGAIN);
    }
    // Puts the real stderr back before TearDown() and later tests use it.
    dup2(saved, 2);
    close(saved);
    close(full);
}

}  // namespace
