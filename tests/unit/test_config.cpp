#include "config.h"
#include "config_doc.h"
#include "schema.h"

#include "capture_log_stderr.h"
#include "support/clock.h"
#include "support/files.h"
#include "tavlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// As the daemon does it: a file still being written is asked for again
// when the configuration says, until it is read or refused.
int refresh_settled() {
    int rc = CONFIGMSG_SETTLING;
    wait_until([&] { return (rc = configmsg_refresh()) != CONFIGMSG_SETTLING; }, 10 * kSecond,
               configmsg_settle_ms() * kMs);
    return rc;
}

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

Entries g_seen;
void collect(const char* name, const char* sched, void*) {
    g_seen.emplace_back(name, sched != nullptr ? std::optional<std::string>(sched) : std::nullopt);
}
Entries scan() {
    g_seen.clear();
    configmsg_scanschedule(collect, nullptr);
    return g_seen;
}

// The message of a record "... name[pid]: severity: message", with its
// severity, or empty strings when the line is not a record.
std::pair<std::string, std::string> split_record(const std::string& line) {
    const size_t b = line.find("]: ");
    if (b == std::string::npos) return {};
    const size_t e = line.find(": ", b + 3);
    if (e == std::string::npos) return {};
    return {line.substr(b + 3, e - b - 3), line.substr(e + 2)};
}

// The process's address space in bytes.
size_t vm_size() {
    FILE* f = fopen("/proc/self/statm", "re");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &pages) != 1) pages = 0;
        fclose(f);
    }
    return pages * size_t(sysconf(_SC_PAGESIZE));
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("JOURNAL_STREAM");
        unsetenv("CORVANE_CONFIG");
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    void TearDown() override {
        configmsg_free();
        configmsg_setfile(nullptr);
        unsetenv("CORVANE_CONFIG");
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    std::string path(const std::string& name) const { return dir_ / name; }
    // Replaces the file by rename, as an operator should: a refresh never
    // waits for such a file.
    std::string write(const std::string& name, const std::string& body, mode_t mode = 0600) const {
        write_file(path(name), body, mode);
        return path(name);
    }
    static int init(const std::string& file) {
        configmsg_setfile(file.c_str());
        configmsg_setschema(daemon_schema());
        return configmsg_init(nullptr, 16, "corvane");
    }

    TempDir dir_{"corvane-config"};
};

const char kLookups[] = R"(
[local.watcher]
enable = true
port = 9000
[service]
listenaddr = "watcher.example"
[wrong]
str = "yes"
int = 1
neg = -12
max = 2147483647
big = 2147483648
float = 1.5
)";

// Present, absent and wrong-typed keys of each kind; a wrong type is one
// warning naming the key, and the default.
TEST_F(ConfigTest, KeyLookups) {
    ASSERT_EQ(init(write("c.toml", kLookups)), 0);
    const struct {
        char kind;  // b(switch) s(tring) i(nt)
        const char* key;
        std::string want;
        bool warns;
    } cases[] = {
        {'b', "local.watcher.enable", "1", false},
        {'b', "local.watcher.absent", "-1", false},
        {'b', "wrong.str", "-1", true},
        {'b', "wrong.int", "-1", true},
        {'s', "service.listenaddr", "watcher.example", false},
        {'s', "service.absent", "def", false},
        {'s', "wrong.int", "def", true},
        {'s', "local.watcher", "def", true},
        {'i', "local.watcher.port", "9000", false},
        {'i', "wrong.neg", "-12", false},
        {'i', "wrong.max", "2147483647", false},
        {'i', "wrong.big", "42", true},
        {'i', "wrong.float", "42", true},
        {'i', "wrong.str", "42", true},
        {'i', "no.such.key", "42", false},
        {'i', "local.watcher.port.deeper", "42", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        CaptureStderr cap;
        config_cache* cache = config_getdefaultcache();
        std::string got;
        if (c.kind == 'b') got = std::to_string(config_get_switch(cache, c.key, -1));
        if (c.kind == 's') got = config_get_string(cache, c.key, "def");
        if (c.kind == 'i') got = std::to_string(config_get_int(cache, c.key, 42));
        EXPECT_EQ(got, c.want);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(split_record(lines[0]).first, "warning");
            EXPECT_NE(lines[0].find(std::string("key \"") + c.key + "\""), std::string::npos)
                << lines[0];
        }
    }
}

// Entries come in file order (a sorted table would give alpha first), a
// value that is not a string comes with a null line, and a scan can be
// repeated.
TEST_F(ConfigTest, ScheduleEntries) {
    const Entries mixed = {{"zeta", "0 3 * * * /bin/z --full"},
                           {"alpha", "* * * * * /bin/a"},
                           {"my.task", "*/5 * * * * /bin/m"},
                           {"number", std::nullopt},
                           {"inline", std::nullopt},
                           {"mid", "1 2 3 4 5 /bin/mid"},
                           {"sub", std::nullopt}};
    const struct {
        const char* body;
        Entries want;
    } cases[] = {
        {R"([log]
level = 7
[schedule]
zeta = "0 3 * * * /bin/z --full"
alpha = "* * * * * /bin/a"
"my.task" = "*/5 * * * * /bin/m"
number = 5
inline = { a = 1 }
mid = "1 2 3 4 5 /bin/mid"
[schedule.sub]
x = 1
[service]
listenaddr = "x"
)",
         mixed},
        {"schedule = { b = \"1 * * * * /b\", a = \"2 * * * * /a\" }\n",
         {{"b", "1 * * * * /b"}, {"a", "2 * * * * /a"}}},
        {"[log]\nlevel = 1\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        CaptureStderr cap;
        ASSERT_EQ(init(write("c.toml", c.body)), 0);
        EXPECT_EQ(scan(), c.want);
        EXPECT_EQ(scan(), Entries{}) << "the first scan releases the entries";
        EXPECT_EQ(cap.text(), "");
        configmsg_free();
    }
}

// Every refused file: init fails, nothing is loaded, and one error record
// names the file and the cause.
TEST_F(ConfigTest, RefusedFiles) {
    const struct {
        const char* name;
        std::string body;  // "" with mode 0: no file
        mode_t mode;
        std::string cause;  // ending in ": ", toml++'s own words follow
    } cases[] = {
        {"missing", "", 0, "cannot open: No such file or directory"},
        {"group-writable", "a = 1\n", 0620, "writable by group or others (mode 620): refused"},
        {"other-writable", "a = 1\n", 0602, "writable by group or others (mode 602): refused"},
        {"bad-string", "[schedule]\nok = \"0 * * * * /bin/x\"\nbad = \"unterminated\nnext = 1\n",
         0600, "line 3, column 20: "},
        {"duplicate", "[schedule]\na = \"x\"\na = \"y\"\n", 0600, "line 3, column 5: "},
        {"raw-nul", std::string("a = 1\nb = \"x\0y\"\n", 14), 0600, "line 2, column 7: "},
        {"nul-string", "[schedule]\njob = \"* * * * * /bin/x\\u0000y\"\n", 0600,
         "line 2, column 7: NUL character in the string of \"schedule.job\""},
        {"nul-key", "[schedule]\n\"a\\u0000b\" = \"* * * * * /bin/x\"\n", 0600,
         "line 2, column 1: NUL character in key \"schedule.a\\0b\""},
        {"nul-array", "[t]\nl = [\"a\", \"b\\u0000\"]\n", 0600,
         "line 2, column 11: NUL character in the string of \"t.l[1]\""},
        {"schedule-string", "schedule = \"* * * * * /bin/x\"\n", 0600,
         "line 1, column 1: \"schedule\" is a string, not a table: refused"},
        {"schedule-array", "[[schedule]]\na = \"* * * * * /bin/x\"\n", 0600,
         "line 1, column 3: \"schedule\" is an array, not a table: refused"},
        // The parser would recurse once per level: 100,000 levels overflow
        // its stack. The 64th dot, bracket or brace is one too many.
        {"deep-key", repeat("a.", 100'000) + "a = 1\n", 0600,
         "line 1, column 128: nested more than 64 levels deep: refused"},
        {"deep-key-utf8", "\"\u00e9\xc3\xa9\"." + repeat("a.", 100'000) + "a = 1\n", 0600,
         "line 1, column 131: nested more than 64 levels deep: refused"},
        {"deep-header", "[" + repeat("a.", 100'000) + "a]\n", 0600,
         "line 1, column 129: nested more than 64 levels deep: refused"},
        {"deep-table-array", "[[" + repeat("a.", 100'000) + "a]]\n", 0600,
         "line 1, column 128: nested more than 64 levels deep: refused"},
        {"deep-array", "x = " + repeat("[", 100'000) + "\n", 0600,
         "line 1, column 69: nested more than 64 levels deep: refused"},
        {"deep-inline", "x = " + repeat("{a = ", 100'000) + "\n", 0600,
         "line 1, column 325: nested more than 64 levels deep: refused"},
        {"deep-mixed",
         "[" + repeat("a.", 39) + "a]\nb = [{c = [{" + repeat("d.", 30) + "e = 1}]}]\n", 0600,
         "line 2, column 52: nested more than 64 levels deep: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.mode == 0 ? path(c.name) : write(c.name, c.body, c.mode);
        CaptureStderr cap;
        EXPECT_NE(init(file), 0);
        EXPECT_EQ(config_getdefaultcache(), nullptr);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << cap.text();
        EXPECT_EQ(split_record(lines[0]).first, "err");
        const std::string want = "configuration " + file + ": " + c.cause;
        const std::string got = split_record(lines[0]).second;
        EXPECT_EQ(c.cause.back() == ' ' ? got.substr(0, want.size()) : got, want);
    }
    for (const char* special : {"dir", "fifo"}) {
        const std::string p = path(special);
        ASSERT_EQ(special[0] == 'd' ? mkdir(p.c_str(), 0700) : mkfifo(p.c_str(), 0600), 0);
        CaptureStderr cap;
        EXPECT_NE(init(p), 0);
        EXPECT_EQ(split_record(cap.text()).second,
                  "configuration " + p + ": not a regular file: refused\n");
    }
}

// The owner must be root or the effective user, and the file readable by
// that user. Needs root, to own files as others and to change user.
TEST_F(ConfigTest, OwnerAndReadability) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t user = 65534;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* cause;  // null: accepted
    } cases[] = {
        {"root-owned", 0, 0644, nullptr},
        {"user-owned", user, 0600, nullptr},
        {"unreadable", 0, 0600, "cannot open: Permission denied"},
        {"other-owned", 12345, 0644, "owned by uid 12345, not by root or uid 65534: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            write(c.name, "[schedule]\njob = \"* * * * * /bin/true\"\n", c.mode);
        ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
        CaptureStderr cap;
        ASSERT_EQ(seteuid(user), 0);
        const int rc = init(file);
        ASSERT_EQ(seteuid(0), 0);
        if (c.cause == nullptr) {
            EXPECT_EQ(rc, 0) << cap.text();
            EXPECT_EQ(scan(), (Entries{{"job", "* * * * * /bin/true"}}));
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(split_record(cap.text()).second,
                      "configuration " + file + ": " + c.cause + "\n");
        }
        configmsg_free();
    }
}

// A refresh to a bad file keeps the whole previous configuration and logs
// why; a good one replaces it. Strings handed out outlive both.
TEST_F(ConfigTest, RefreshKeepsPreviousOnFailure) {
    const std::string file = write("c.toml", R"(
[service]
listenaddr = "old.example"
[schedule]
b = "0 * * * * /bin/b"
a = "1 * * * * /bin/a"
)");
    ASSERT_EQ(init(file), 0);
    config_cache* const cache = config_getdefaultcache();
    const char* old_addr = config_get_string(cache, "service.listenaddr", "def");
    EXPECT_EQ(scan(), (Entries{{"b", "0 * * * * /bin/b"}, {"a", "1 * * * * /bin/a"}}));

    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string cause;
    } cases[] = {
        {"toml error", [&] { write("c.toml", "[schedule]\nb = \"0 * * * * /bin/b\"\n= 1\n"); },
         "line 3, column 1: "},
        {"writable", [&] { write("c.toml", "[schedule]\nc = \"* * * * * /c\"\n", 0666); },
         "writable by group or others (mode 666): refused"},
        {"nul", [&] { write("c.toml", "[schedule]\nb = \"\\u0000\"\n"); },
         "line 2, column 5: NUL character in the string of \"schedule.b\""},
        {"deep", [&] { write("c.toml", "[schedule]\n" + repeat("a.", 100'000) + "a = \"\"\n"); },
         "line 2, column 126: nested more than 64 levels deep: refused"},
        {"schedule string", [&] { write("c.toml", "schedule = \"* * * * * /bin/x\"\n"); },
         "line 1, column 1: \"schedule\" is a string, not a table: refused"},
        {"too large",
         [&] {
             write("c.toml", "");
             ASSERT_EQ(truncate(file.c_str(), off_t(CONFIG_MAX_SIZE) + 1), 0);
         },
         "268435457 bytes, more than the limit of 268435456: refused"},
        {"removed", [&] { unlink(file.c_str()); }, "cannot open: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        CaptureStderr cap;
        EXPECT_EQ(configmsg_refresh(), CONFIGMSG_REFUSED);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u) << cap.text();
        EXPECT_EQ(split_record(lines[0]).first, "err");
        EXPECT_EQ(split_record(lines[0]).second.rfind("configuration " + file + ": " + c.cause, 0),
                  0u)
            << lines[0];
        EXPECT_EQ(split_record(lines[1]).second,
                  "configuration " + file + ": not refreshed, the previous one stays in force");
        // The text in force was scanned once already: nothing is left of it.
        EXPECT_EQ(scan(), Entries{});
        EXPECT_STREQ(config_get_string(cache, "service.listenaddr", "def"), "old.example");
    }

    write("c.toml", "[service]\nlistenaddr = \"new.example\"\n[schedule]\nc = \"2 * * * * /c\"\n");
    ASSERT_EQ(configmsg_refresh(), CONFIGMSG_REFRESHED);
    EXPECT_EQ(config_getdefaultcache(), cache);
    EXPECT_EQ(scan(), (Entries{{"c", "2 * * * * /c"}}));
    EXPECT_STREQ(config_get_string(cache, "service.listenaddr", "def"), "new.example");
    EXPECT_STREQ(old_addr, "old.example");
}

// configmsg_setfile, then $CORVANE_CONFIG, then the fixed path; a refresh
// re-reads the file that init chose.
TEST_F(ConfigTest, FileLookupOrder) {
    const std::string from_env = write("env.toml", "[service]\nlistenaddr = \"env\"\n");
    const std::string from_set = write("set.toml", "[service]\nlistenaddr = \"setfile\"\n");
    const auto which = [] {
        return std::string(
            config_get_string(config_getdefaultcache(), "service.listenaddr", "none"));
    };

    setenv("CORVANE_CONFIG", from_env.c_str(), 1);
    ASSERT_EQ(init(from_set), 0);
    EXPECT_EQ(which(), "setfile");
    configmsg_free();

    configmsg_setfile(nullptr);
    configmsg_setschema(daemon_schema());
    ASSERT_EQ(configmsg_init(nullptr, 16, "corvane"), 0);
    EXPECT_EQ(which(), "env");
    setenv("CORVANE_CONFIG", from_set.c_str(), 1);
    ASSERT_EQ(configmsg_refresh(), CONFIGMSG_UNCHANGED);
    EXPECT_EQ(which(), "env");
    configmsg_free();

    for (const char* env : {"", static_cast<const char*>(nullptr)}) {
        if (env != nullptr) {
            setenv("CORVANE_CONFIG", env, 1);
        } else {
            unsetenv("CORVANE_CONFIG");
        }
        CaptureStderr cap;
        const int rc = configmsg_init(nullptr, 16, "corvane");
        // The build names the default; /etc/corvane/corvane.toml unless set.
        const std::string chosen = configmsg_getfile();
        ASSERT_FALSE(chosen.empty());
        EXPECT_EQ(chosen.front(), '/');
        EXPECT_EQ(chosen.substr(chosen.rfind('/')), "/corvane.toml");
        if (rc != 0) {
            EXPECT_EQ(split_record(cap.text()).second.rfind("configuration " + chosen + ": ", 0),
                      0u)
                << cap.text();
        }
        configmsg_free();
    }
}

// log.level and log.target: good values take effect, bad ones are warned
// about (in the new log) and replaced by the defaults.
TEST_F(ConfigTest, InitLog) {
    const struct {
        const char* log;
        int level;
        bool on_stderr;
        const char* warning;  // key named by the warning, or null
    } cases[] = {
        {"", 7, true, nullptr},
        {"[log]\nlevel = 3\ntarget = \"stderr\"\n", 3, true, nullptr},
        {"[log]\nlevel = 8\n", 7, true, "log.level"},
        {"[log]\nlevel = \"debug\"\n", 7, true, "log.level"},
        {"[log]\ntarget = \"file\"\n", 7, true, "log.target"},
        {"[log]\ntarget = 1\n", 7, true, "log.target"},
        {"[log]\ntarget = \"syslog\"\nlevel = 0\n", 0, false, nullptr},
    };
    // A syslog socket of the test's, whether or not the machine has one.
    const int syslogd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("log").c_str());
    ASSERT_EQ(bind(syslogd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("CORVANE_SYSLOG_SOCKET", addr.sun_path, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        ASSERT_EQ(init(write("c.toml", c.log)), 0);
        CaptureStderr cap;
        EXPECT_EQ(log_setup("corvane-test"), 0);
        tavlog(nullptr, c.level, "at the level");
        if (c.level < 7) tavlog(nullptr, c.level + 1, "above the level");
        std::vector<std::string> want;
        if (c.warning != nullptr) want.push_back("warning");
        if (c.on_stderr) want.push_back("at the level");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), want.size()) << cap.text();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(" corvane-test["), std::string::npos) << lines[i];
            if (want[i] == "warning") {
                EXPECT_EQ(split_record(lines[i]).first, "warning");
                EXPECT_NE(lines[i].find(std::string("\"") + c.warning + "\""), std::string::npos);
            } else {
                EXPECT_EQ(split_record(lines[i]).second, want[i]);
            }
        }
        configmsg_free();
        tavlog_setup("corvane", TAVLOG_STDERR, 7);
    }
    unsetenv("CORVANE_SYSLOG_SOCKET");
    close(syslogd);
}

// Without a loaded configuration every call is harmless: defaults, no
// entries, and a refresh that fails with a record.
TEST_F(ConfigTest, NothingLoaded) {
    CaptureStderr cap;
    EXPECT_EQ(config_getdefaultcache(), nullptr);
    EXPECT_EQ(config_get_int(config_getdefaultcache(), "local.watcher.port", 5), 5);
    EXPECT_STREQ(config_get_string(nullptr, "service.listenaddr", "localhost"), "localhost");
    EXPECT_EQ(scan(), Entries{});
    EXPECT_NE(configmsg_refresh(), 0);
    EXPECT_NE(log_setup("corvane"), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(split_record(lines[0]).first, "err");
}

// Texts whose brackets, dots and quotes stand where they nest nothing, and
// nesting up to the bound: all load.
TEST_F(ConfigTest, NestingWithinTheBound) {
    const std::string dots = repeat("a.", 100'000);
    const struct {
        const char* name;
        std::string body;
        Entries want;
    } cases[] = {
        {"key of 64 parts", "schedule." + repeat("a.", 62) + "a = 1\n", {{"a", std::nullopt}}},
        {"header of 63 parts, then a key",
         "[schedule." + repeat("a.", 61) + "a]\nx = 1\n",
         {{"a", std::nullopt}}},
        {"arrays to depth 64",
         "[schedule]\nx = " + repeat("[", 63) + repeat("]", 63) + "\n",
         {{"x", std::nullopt}}},
        {"inline tables to depth 64",
         "schedule = " + repeat("{a = ", 63) + "1" + repeat("}", 63) + "\n",
         {{"a", std::nullopt}}},
        {"strings and comments",
         "[schedule]\n\"" + dots + "\" = '" + dots + "[{'\n" + "b = \"[{\\\"[{" + dots +
             "\"  # [[{{" + dots + "\n" + "c = \"\"\"[{\n" + dots + "\"\"\"\"\"\nd = '''[{\n" +
             dots + "'''''\n" + "e = [\"]\", '}', 1.5, 2.5, 1979-05-27T07:32:00.999, # ]]\n" +
             repeat("1.5, ", 100'000) + "]\n",
         {{dots, dots + "[{"},
          {"b", "[{\"[{" + dots},
          {"c", "[{\n" + dots + "\"\""},
          {"d", "[{\n" + dots + "''"},
          {"e", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr cap;
        ASSERT_EQ(init(write("c.toml", c.body)), 0) << cap.text();
        EXPECT_EQ(scan(), c.want);
        EXPECT_EQ(cap.text(), "");
        configmsg_free();
    }
}

// Every key and table outside what the daemon reads is warned about once,
// in file order, with a suggestion when a known name is close; the file
// still loads.
TEST_F(ConfigTest, UnknownKeysAndTables) {
    const std::string file = write("c.toml", R"(service = 5
colour = "red"
job.nojob = 1
[log]
levle = 7
target = "stderr"
[shedule]
a = "* * * * * /x"
[local.watchr]
enable = true
[local.watcher]
prot = 1
enable = true
[schedule]
anything = { goes = 1 }
[schedule.here]
too = 1
[job.backup]
timeout = 5
tmeout = 5
env = { ANY = "x" }
[job."a.b"]
bogus = 1
[cluster]
endpoint = ["x"]
[[launch]]
threads = 2
)");
    CaptureStderr cap;
    ASSERT_EQ(init(file), 0);
    const std::string at = "configuration " + file + ": ";
    const std::vector<std::string> want = {
        "line 1, column 1: key \"service\": expected a table, found an integer; ignored",
        "line 2, column 1: unknown key \"colour\"",
        "line 3, column 5: key \"job.nojob\": expected a table, found an integer; ignored",
        "line 5, column 1: unknown key \"log.levle\"; did you mean \"log.level\"?",
        "line 7, column 2: unknown table [shedule]; did you mean [schedule]?",
        "line 9, column 8: unknown table [local.watchr]; did you mean [local.watcher]?",
        "line 12, column 1: unknown key \"local.watcher.prot\"; did you mean "
        "\"local.watcher.port\"?",
        "line 20, column 1: unknown key \"job.backup.tmeout\"; did you mean "
        "\"job.backup.timeout\"?",
        "line 23, column 1: unknown key \"job.\"a.b\".bogus\"",
        "line 25, column 1: unknown key \"cluster.endpoint\"; did you mean \"cluster.endpoints\"?",
        "line 26, column 3: key \"launch\": expected a table, found an array; ignored",
    };
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), want.size()) << cap.text();
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(split_record(lines[i]).first, "warning");
        EXPECT_EQ(split_record(lines[i]).second, at + want[i]);
    }
    EXPECT_EQ(scan(), (Entries{{"anything", std::nullopt}, {"here", std::nullopt}}));
}

// A refresh that finds exactly the text in force parses nothing and says
// so by its result, whatever happened to the file's time stamps or inode;
// any other byte, or a refused file, counts as a change.
// Only a file with the very bytes in force is unchanged: a text of the
// same size with one byte changed is read anew. The entries are scanned
// once per text read; an unchanged or refused refresh leaves none.
TEST_F(ConfigTest, UnchangedFile) {
    const std::string text = "[service]\nlistenaddr = \"a\"\n[schedule]\nx = \"* * * * * /x\"\n";
    std::string same_size = text;
    same_size[same_size.rfind('x')] = 'y';
    const std::string file = write("c.toml", text);
    ASSERT_EQ(init(file), 0);
    EXPECT_EQ(scan(), (Entries{{"x", "* * * * * /x"}}));
    config_cache* const cache = config_getdefaultcache();
    const char* addr = config_get_string(cache, "service.listenaddr", "def");
    const Entries x = {{"x", "* * * * * /x"}}, y = {{"x", "* * * * * /y"}}, none;
    const struct {
        const char* name;
        std::function<void()> act;
        int want;
        const Entries& scanned;
    } steps[] = {
        {"untouched", [] {}, CONFIGMSG_UNCHANGED, none},
        {"touched", [&] { ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); },
         CONFIGMSG_UNCHANGED, none},
        {"same text by rename", [&] { write("c.toml", text); }, CONFIGMSG_UNCHANGED, none},
        {"same text in place", [&] { write_in_place(file, text); }, CONFIGMSG_UNCHANGED, none},
        {"group-writable", [&] { chmod(file.c_str(), 0620); }, CONFIGMSG_REFUSED, none},
        {"mode restored", [&] { chmod(file.c_str(), 0600); }, CONFIGMSG_UNCHANGED, none},
        {"refused text", [&] { write("c.toml", text + "= 1\n"); }, CONFIGMSG_REFUSED, none},
        {"text in force again", [&] { write("c.toml", text); }, CONFIGMSG_UNCHANGED, none},
        {"same size, one byte changed", [&] { write("c.toml", same_size); }, CONFIGMSG_REFRESHED,
         y},
        {"that text again", [] {}, CONFIGMSG_UNCHANGED, none},
        {"the first text back", [&] { write("c.toml", text); }, CONFIGMSG_REFRESHED, x},
        {"one byte more", [&] { write("c.toml", text + "\n"); }, CONFIGMSG_REFRESHED, x},
        {"and again", [] {}, CONFIGMSG_UNCHANGED, none},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        CaptureStderr cap;
        EXPECT_EQ(configmsg_refresh(), s.want);
        if (s.want != CONFIGMSG_REFUSED) {
            EXPECT_EQ(cap.text(), "");
        }
        EXPECT_EQ(scan(), s.scanned);
        EXPECT_EQ(scan(), none);
        EXPECT_STREQ(addr, "a");
        EXPECT_EQ(config_getdefaultcache(), cache);
    }
}

// Appends text to the file; in place, as `>>` would.
void append(const std::string& file, const std::string& text) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// Waits until the file is read, at most 10 s; false on timeout.
bool wait_for_read(int inotify) {
    pollfd p = {inotify, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return false;
    char buf[4096];
    return read(inotify, buf, sizeof buf) > 0;
}

// A file rewritten in place in two halves, with a refresh between them: the
// refresh waits until the file has been left alone for 2 s, and takes the
// whole of it; when the second half comes more than a second after the
// refresh began, or the writer never stops, the 3 s run out and the
// refresh is refused. Half a file is never taken.
TEST_F(ConfigTest, InPlaceRewrite) {
    std::string first = "[schedule]\n", second;
    Entries all;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "job" + std::to_string(i);
        (i < 50 ? first : second) += name + " = \"* * * * * /bin/" + name + "\"\n";
        all.push_back({name, "* * * * * /bin/" + name});
    }
    const std::string file = path("c.toml");
    const struct {
        const char* name;
        int gap_ms;  // from the refresh's first read to the second half
        bool endless;
        int want;
    } cases[] = {
        {"second half at once", 0, false, CONFIGMSG_REFRESHED},
        {"second half 1.2 s later", 1200, false, CONFIGMSG_REFUSED},
        {"endless writer", 0, true, CONFIGMSG_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_in_place(file, first + second + "# v1\n");
        ASSERT_EQ(init(file), 0);
        const int inotify = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(inotify, file.c_str(), IN_ACCESS), 0);
        write_in_place(file, first);  // truncates, then the first half
        std::atomic<bool> done{false};
        std::thread writer([&] {
            if (!wait_for_read(inotify)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            append(file, second);
            while (c.endless && !done) {
                append(file, "# more\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        CaptureStderr cap;
        const int rc = refresh_settled();
        done = true;
        writer.join();
        close(inotify);
        EXPECT_EQ(rc, c.want) << cap.text();
        EXPECT_EQ(scan(), all);
        if (c.want == CONFIGMSG_REFUSED) {
            EXPECT_EQ(split_record(cap.lines().at(0)).second,
                      "configuration " + file + ": still being written after 3 seconds: refused");
        }
        configmsg_free();
    }
}

struct JobOption {
    std::string job, key, value;  // value: type letter, then the value
    unsigned line, column;
    bool operator==(const JobOption& o) const {
        return job == o.job && key == o.key && value == o.value && line == o.line &&
               column == o.column;
    }
};
std::vector<JobOption> g_options;
void collect_option(const char* job, const char* key, const config_value* v, void*) {
    std::string value;
    switch (v->type) {
        case CONFIG_STRING:
            value = std::string("s") + v->str;
            break;
        case CONFIG_INT:
            value = "i" + std::to_string(v->num);
            break;
        case CONFIG_BOOL:
            value = "b" + std::to_string(v->num);
            break;
        case CONFIG_TABLE:
            value = "t";
            for (const char* const* p = v->pairs; *p != nullptr; p += 2)
                value += std::string(p[0]) + "=" + (p[1] != nullptr ? p[1] : "(null)") + ";";
            break;
        case CONFIG_ARRAY:
            value = "a" + std::to_string(v->num) + ":";
            for (long long i = 0; i < v->num; ++i)
                value += std::string(v->pairs[i] != nullptr ? v->pairs[i] : "(null)") + ";";
            break;
        case CONFIG_OTHER:
            value = std::string("o") + v->what;
            break;
    }
    g_options.push_back({job, key, value, v->line, v->column});
}

// The options of [job.NAME] tables, jobs and keys in file order, each with
// its type and position; a job that is not a table is left out.
TEST_F(ConfigTest, JobOptions) {
    ASSERT_EQ(init(write("c.toml", R"([schedule]
zz = "* * * * * /bin/zz"
[job.zz]
timeout = 30
overlap = "skip"
[job."a.b"]
workdir = "/srv"
env = { PATH = "/bin", N = 1 }
kill_after = 1.5
user = true
tags = ["db", 2, "eu"]
[job]
plain = 1
)")),
              0);
    g_options.clear();
    configmsg_scanjobs(collect_option, nullptr);
    const std::vector<JobOption> want = {
        {"zz", "timeout", "i30", 4, 11},
        {"zz", "overlap", "sskip", 5, 11},
        {"a.b", "workdir", "s/srv", 7, 11},
        {"a.b", "env", "tN=(null);PATH=/bin;", 8, 7},
        {"a.b", "kill_after", "oa floating-point number", 9, 14},
        {"a.b", "user", "b1", 10, 8},
        {"a.b", "tags", "a3:db;(null);eu;", 11, 8},
    };
    EXPECT_EQ(g_options.size(), want.size());
    for (size_t i = 0; i < std::min(want.size(), g_options.size()); ++i) {
        EXPECT_TRUE(g_options[i] == want[i])
            << i << ": " << g_options[i].job << " " << g_options[i].key << " " << g_options[i].value
            << " " << g_options[i].line << ":" << g_options[i].column;
    }
}

// Arrays of strings: present, empty, absent and wrong; the same array is
// handed out once and outlives refreshes.
TEST_F(ConfigTest, StringArrays) {
    const std::string file = write("c.toml", R"([cluster]
endpoints = ["http://127.0.0.1:2379", "http://[::1]:2379"]
prefix = []
node = "n1"
user = [1, "a"]
)");
    ASSERT_EQ(init(file), 0);
    config_cache* const cache = config_getdefaultcache();
    const auto strings = [](const char* const* a) {
        std::vector<std::string> out;
        for (; a != nullptr && *a != nullptr; ++a)
            out.push_back(*a);
        return out;
    };
    const char* const* endpoints = config_get_strings(cache, "cluster.endpoints");
    ASSERT_NE(endpoints, nullptr);
    EXPECT_EQ(strings(endpoints),
              (std::vector<std::string>{"http://127.0.0.1:2379", "http://[::1]:2379"}));
    const char* const* empty = config_get_strings(cache, "cluster.prefix");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*empty, nullptr);
    EXPECT_EQ(config_get_strings(cache, "cluster.absent"), nullptr);
    for (const char* wrong : {"cluster.node", "cluster.user"}) {
        CaptureStderr cap;
        EXPECT_EQ(config_get_strings(cache, wrong), nullptr);
        EXPECT_EQ(split_record(cap.text()).first, "warning");
        EXPECT_NE(
            cap.text().find(std::string("key \"") + wrong + "\": expected an array of strings"),
            std::string::npos);
    }
    write("c.toml", "[cluster]\nendpoints = [\"http://127.0.0.1:2379\", \"http://[::1]:2379\"]\n");
    ASSERT_EQ(configmsg_refresh(), CONFIGMSG_REFRESHED);
    EXPECT_EQ(config_get_strings(cache, "cluster.endpoints"), endpoints);
    write("c.toml", "[cluster]\nendpoints = [\"other\"]\n");
    ASSERT_EQ(configmsg_refresh(), CONFIGMSG_REFRESHED);
    EXPECT_EQ(strings(config_get_strings(cache, "cluster.endpoints")),
              std::vector<std::string>{"other"});
    EXPECT_EQ(strings(endpoints),
              (std::vector<std::string>{"http://127.0.0.1:2379", "http://[::1]:2379"}));
}

// After a refresh, initlog again applies the new level.
TEST_F(ConfigTest, InitLogAfterRefresh) {
    ASSERT_EQ(init(write("c.toml", "[log]\nlevel = 3\n")), 0);
    ASSERT_EQ(log_setup("corvane"), 0);
    write("c.toml", "[log]\nlevel = 6\n");
    CaptureStderr cap;
    tavlog(nullptr, 6, "before");
    ASSERT_EQ(configmsg_refresh(), CONFIGMSG_REFRESHED);
    ASSERT_EQ(log_setup("corvane"), 0);
    tavlog(nullptr, 6, "after");
    tavlog(nullptr, 7, "above");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    EXPECT_EQ(split_record(lines[0]).second, "after");
}

// Running out of memory while reading or parsing refuses the file and
// keeps the previous one. The address space is capped in a child, which
// the sanitizers' shadow memory would not survive; a fresh child (style
// "threadsafe"), so that no heap freed by earlier tests lies within the cap.
TEST_F(ConfigTest, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the cap leaves";
#endif
    // Literal strings: toml++ parses them, where the common line would be
    // taken in far less memory than the cap.
    std::string big = "[schedule]\n";
    for (int i = 0; i < 200'000; ++i)
        big += "job" + std::to_string(i) + " = '* * * * * /bin/true'\n";
    const std::string file = write("c.toml", "[schedule]\nold = \"* * * * * /bin/old\"\n");
    ASSERT_EQ(init(file), 0);
    write("c.toml", big);
    const auto child = [&] {
        struct rlimit cap;
        getrlimit(RLIMIT_AS, &cap);
        cap.rlim_cur = rlim_t(vm_size() + (32 << 20));
        setrlimit(RLIMIT_AS, &cap);
        const int rc = configmsg_refresh();
        const bool refused =
            rc == CONFIGMSG_REFUSED && scan() == Entries{{"old", "* * * * * /bin/old"}};
        // The child ran the fixture afresh, and exit destroys no fixture:
        // its directory (with the big file) goes here or stays in $TMPDIR.
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        std::exit(refused ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "configuration .*: out of memory while reading it: refused");
}

// The common [schedule] line is taken by a scanner of its own at a read,
// toml++ parsing the rest: the entries, the document and each refusal's
// message must be what toml++ alone makes of the text, for the lines the
// scanner takes, those it must leave, and the texts it must not split.
TEST_F(ConfigTest, FastScheduleLinesAgreeWithTheParserAlone) {
    const struct {
        const char* what;
        const char* text;
        bool refused;
    } cases[] = {
        {"bare and quoted keys, comments, blanks",
         "[log]\nlevel = 5\n[schedule]\n  a = \"* * * * * /bin/a\"  # one\n\"b.c\"\t=\t\"1 2 3 4 5 "
         "x\"#two\nnum = 5\nd-_9 = \"\"\n",
         false},
        {"taken lines among lines toml++ reads",
         "[schedule]\na = \"1 * * * * a\"\nb = 'lit'\nc = \"2 * * * * c\"\nd = { x = 1 }\n"
         "e = \"esc\\t\"\nf = \"3 * * * * f\"\n[schedule.g]\nh = \"4 * * * * h\"\n",
         false},
        {"a key twice", "[schedule]\na = \"x\"\nb = \"y\"\na = \"z\"\n", true},
        {"bare and quoted spelling of one key", "[schedule]\na = \"x\"\n\"a\" = \"z\"\n", true},
        {"a taken key that a later table reopens",
         "[schedule]\nsub = \"x\"\n[schedule.sub]\nk = 1\n", true},
        {"a taken key defined before its header", "[schedule.a]\n[schedule]\na = \"x\"\n", true},
        {"a dotted key beside a quoted one with the dot",
         "[schedule]\n\"a.b\" = \"x\"\na.b = \"y\"\n", false},
        {"a second header", "[schedule]\na = \"x\"\n[other]\n[schedule]\nb = \"y\"\n", true},
        {"a spaced header", "[ schedule ]\na = \"x\"\n", false},
        {"an entry-like line in a multi-line string",
         "x = \"\"\"\n[schedule]\na = \"b\"\n\"\"\"\n[schedule]\nc = \"d\"\n", false},
        {"an entry-like line in a literal multi-line string",
         "[schedule]\nx = '''\na = \"b\"\n'''\nc = \"d\"\n", false},
        {"an entry-like line in an array", "[schedule]\nx = [\na = \"b\"\n]\n", true},
        {"an array over lines, then entries", "[schedule]\nx = [\n \"[\", '{', # ]\n]\na = \"b\"\n",
         false},
        {"an entry-like line in a broken inline table", "[schedule]\nx = {\na = \"b\"\n}\n", true},
        {"CRLF lines", "[schedule]\r\na = \"x\"\r\nb = \"y\"\r\n", false},
        {"a lone CR", "[schedule]\na = \"x\"\rb = \"y\"\n", true},
        {"non-ASCII text and comment",
         "[schedule]\na = \"caf\xc3\xa9\"\nb = \"x\" # \xc3\xa9\nc = \"y\"\n", false},
        {"a byte order mark", "\xef\xbb\xbf[schedule]\na = \"x\"\n", false},
        {"an error after taken lines", "[schedule]\na = \"x\"\nb = \nc = \"y\"\n", true},
        {"an error on an entry's line", "[schedule]\na = \"x\" y\nb = \"z\"\n", true},
        {"an unterminated string", "[schedule]\na = \"x\nb = \"z\"\n", true},
        {"an empty quoted key", "[schedule]\n\"\" = \"x\"\nb = \"y\"\n", false},
        {"schedule not a table", "schedule = 1\n[schedule]\na = \"x\"\n", true},
        {"no newline at the end", "[schedule]\na = \"x\"", false},
        {"a NUL escape elsewhere", "[schedule]\na = \"x\"\n[o]\nk = \"\\u0000\"\n", true},
        {"headers that leave the table", "[schedule]\na = \"x\"\n[[t]]\nb = \"y\"\n[t.u]\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr cap;
        config_cache* fast = configmsg_parse(c.text, true);
        const std::string fast_refusal = fast ? "" : configmsg_refusal();
        config_cache* whole = configmsg_parse(c.text, false);
        const std::string whole_refusal = whole ? "" : configmsg_refusal();
        ASSERT_EQ(whole == nullptr, c.refused) << whole_refusal;
        ASSERT_EQ(fast == nullptr, c.refused) << fast_refusal;
        EXPECT_EQ(fast_refusal, whole_refusal);
        if (fast && whole) {
            EXPECT_EQ(config_entries(fast), config_entries(whole));
            EXPECT_FALSE(config_entries(fast).empty());
            EXPECT_TRUE(*config_document(fast) == *config_document(whole));
        }
        configmsg_discard(fast);
        configmsg_discard(whole);
    }
}

}  // namespace
