// The state kept across restarts: its file format against damage of every
// kind, the directory check, and the store on the real dispatcher writing
// real files, the disk refusing it by a real file size limit.
#include "state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <dirent.h>
#include <functional>

#include "capture_log_stderr.h"
#include "gdisp.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process.h"
#include "tavlog.h"

namespace {

std::string log_text(const CaptureStderr& cap) {
    tavlog_flush(2000);
    return cap.text();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

JobState job(uint64_t hash, long long since, long long due, long long run, int code = 0,
             int status = 0, long long duration = 0) {
    JobState s;
    s.line_hash = hash;
    s.since = since;
    s.due = due;
    s.run = run;
    s.code = code;
    s.status = status;
    s.duration_ms = duration;
    return s;
}

bool same(const JobState& a, const JobState& b) {
    return a.line_hash == b.line_hash && a.since == b.since && a.due == b.due && a.run == b.run &&
           a.code == b.code && a.status == b.status && a.duration_ms == b.duration_ms;
}

// A snapshot of two jobs and two appends: a run and a result of one, a new
// job, and the removal of the other.
std::string sample_file() {
    StateMap jobs;
    jobs["backup"] = job(11, 1000, 1800000000, 1800000000, 1, 0, 52000);
    jobs["gone"] = job(22, 2000, 1800000060, 1799999940);
    std::string a, b;
    state_put_due(a, "backup", 1800000060, 1800000060);
    state_put_result(a, "backup", 2, 9, 7);
    state_put_line(b, "new", 33, 1800000100);
    state_put_remove(b, "gone");
    return state_file(jobs) + state_frame(a) + state_frame(b);
}

TEST(StateFile, RecordsMergeInOrder) {
    StateImage image;
    const std::string bytes = sample_file();
    ASSERT_EQ(state_parse(bytes, &image), StateVerdict::kOk) << image.error;
    EXPECT_EQ(image.good, bytes.size());
    ASSERT_EQ(image.jobs.size(), 2u);
    EXPECT_TRUE(same(image.jobs["backup"], job(11, 1000, 1800000060, 1800000060, 2, 9, 7)));
    EXPECT_TRUE(same(image.jobs["new"], job(33, 1800000100, 0, 0)));
    // What it read, written as a snapshot, reads the same.
    StateImage again;
    ASSERT_EQ(state_parse(state_file(image.jobs), &again), StateVerdict::kOk);
    for (const auto& [name, s] : image.jobs)
        EXPECT_TRUE(same(again.jobs[name], s)) << name;
}

TEST(StateFile, DamageIsRefusedAndAnUnfinishedLastWriteDropped) {
    const std::string good = sample_file();
    StateImage whole;
    ASSERT_EQ(state_parse(good, &whole), StateVerdict::kOk);
    const size_t snapshot = whole.snapshot;
    std::string a;
    state_put_due(a, "backup", 1800000060, 1800000060);
    state_put_result(a, "backup", 2, 9, 7);
    const size_t first_append_end = snapshot + state_frame(a).size();
    auto flip = [&](size_t at) {
        std::string b = good;
        b[at] ^= 0x40;
        return b;
    };
    std::string version = good;
    version[8] = 2;
    std::string zero_len = good;
    zero_len.replace(first_append_end, 4, std::string(4, '\0'));
    struct Case {
        const char* what;
        std::string bytes;
        StateVerdict verdict;
        size_t good;
    } cases[] = {
        {"empty", "", StateVerdict::kRefused, 0},
        {"another file", "[schedule]\nx = \"* * * * * /bin/true\"\n", StateVerdict::kRefused, 0},
        {"unknown version", version, StateVerdict::kRefused, 0},
        {"the header alone", good.substr(0, 12), StateVerdict::kRefused, 0},
        {"snapshot cut short", good.substr(0, snapshot - 3), StateVerdict::kRefused, 0},
        {"snapshot damaged", flip(snapshot - 2), StateVerdict::kRefused, 0},
        {"an append damaged before the last", flip(first_append_end - 2), StateVerdict::kRefused,
         0},
        {"a frame of no length", zero_len, StateVerdict::kRefused, 0},
        {"the last append cut short", good.substr(0, good.size() - 1), StateVerdict::kTorn,
         first_append_end},
        {"the last append damaged", flip(good.size() - 1), StateVerdict::kTorn, first_append_end},
        {"a few bytes after the last frame", good + "\x05\x00", StateVerdict::kTorn, good.size()},
    };
    for (const Case& c : cases) {
        StateImage image;
        EXPECT_EQ(state_parse(c.bytes, &image), c.verdict) << c.what;
        EXPECT_EQ(image.good, c.good) << c.what;
        if (c.verdict == StateVerdict::kRefused) {
            EXPECT_TRUE(image.jobs.empty()) << c.what;
            EXPECT_FALSE(image.error.empty()) << c.what;
        }
    }
}

TEST(StateDir, MadeWhenMissingAndRefusedWhenOthersCouldWrite) {
    TempDir tmp;
    std::string why;
    const std::string made = tmp / "made";
    ASSERT_TRUE(state_dir_usable(made, &why)) << why;
    EXPECT_EQ(file_mode(made), 0700);

    const std::string open = tmp / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    chmod(open.c_str(), 0770);
    EXPECT_FALSE(state_dir_usable(open, &why));
    EXPECT_EQ(why, "writable by group or others (mode 770): refused");
    chmod(open.c_str(), 0755);  // readable by others is theirs to choose
    EXPECT_TRUE(state_dir_usable(open, &why)) << why;

    const std::string link = tmp / "link";
    ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    EXPECT_FALSE(state_dir_usable(link, &why));
    EXPECT_EQ(why, "a symbolic link: refused");

    write_file(tmp / "file", "");
    EXPECT_FALSE(state_dir_usable(tmp / "file", &why));
    EXPECT_EQ(why, "not a directory: refused");

    EXPECT_FALSE(state_dir_usable(tmp / "no/such", &why));
    EXPECT_EQ(why, "cannot make it: No such file or directory");
    EXPECT_FALSE(state_dir_usable("relative", &why));

    if (geteuid() == 0) {
        const std::string theirs = tmp / "theirs";
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(state_dir_usable(theirs, &why));
        EXPECT_EQ(why, "owned by uid 65534, not by uid 0: refused");
    }
}

// The store on a real loop in the test's thread: each step runs inside the
// loop, which goes on until the step's callbacks call done().
class Loop {
public:
    Loop() : cx(GDispCx_New(0, 0, 0)), guard(GDisp_New(cx)) {}
    ~Loop() {
        GDisp_Free(guard);
        GDispCx_Free(cx);
    }
    // Runs begin inside the loop; false when done() did not come in time.
    bool run(const std::function<void()>& begin) {
        step_ = begin;
        expired_ = false;
        GDisp_Timer(guard, 0, start, this);
        GDispCx_DispatchLoop(cx);
        return !expired_;
    }
    void done() { GDispCx_Shutdown(cx); }

    GDispCx* const cx;

private:
    static void start(void* self) {
        Loop* l = static_cast<Loop*>(self);
        GDisp_Timer(l->guard, 10000, expire, l);
        l->step_();
    }
    static void expire(void* self) {
        Loop* l = static_cast<Loop*>(self);
        l->expired_ = true;
        l->done();
    }
    GDisp* const guard;
    std::function<void()> step_;
    bool expired_ = false;
};

struct Synced {
    Loop* loop;
    int calls = 0;
    bool kept = false;
    static void on(void* self, bool kept) {
        Synced* s = static_cast<Synced*>(self);
        ++s->calls;
        s->kept = kept;
        s->loop->done();
    }
};

std::string name_of(int i) { return "job" + std::to_string(i); }

TEST(StateStore, RunsDueTogetherCostOneWriteAndComeBackAfterARestart) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    Loop loop;
    std::string expected;
    {
        auto store = StateStore::open(loop.cx, dir);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->recorded().empty());
        Synced synced{&loop};
        ASSERT_TRUE(loop.run([&] {
            for (int i = 0; i < 1000; ++i) {
                store->due(name_of(i), 1800000000, 1800000000);
                state_put_due(expected, name_of(i), 1800000000, 1800000000);
            }
            store->sync(Synced::on, &synced);
        }));
        EXPECT_EQ(synced.calls, 1);
        EXPECT_TRUE(synced.kept);
        // The file as it stands: a new one, then exactly one frame.
        EXPECT_EQ(read_file(dir + "/state"), state_file({}) + state_frame(expected));
        EXPECT_EQ(file_mode(dir), 0700);
        EXPECT_EQ(file_mode(dir + "/state"), 0600);
        // A result and a removal go in the same way, written at the stop;
        // a run still waiting for the disk then is told it is not made.
        store->result(name_of(1), 1, 3, 250);
        store->remove(name_of(2));
        store->line(name_of(3), 42, 1799990000);
        std::pair<int, bool> left{0, true};
        store->sync(
            [](void* p, bool kept) {
                auto* l = static_cast<std::pair<int, bool>*>(p);
                ++l->first;
                l->second = kept;
            },
            &left);
        store->close(2000);
        EXPECT_EQ(left, std::make_pair(1, false));
    }
    auto store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    const StateMap& got = store->recorded();
    EXPECT_EQ(got.size(), 999u);
    EXPECT_TRUE(same(got.at(name_of(0)), job(0, 0, 1800000000, 1800000000)));
    EXPECT_TRUE(same(got.at(name_of(1)), job(0, 0, 1800000000, 1800000000, 1, 3, 250)));
    EXPECT_EQ(got.count(name_of(2)), 0u);
    EXPECT_TRUE(same(got.at(name_of(3)), job(42, 1799990000, 1800000000, 1800000000)));
    store->forget_recorded();
    EXPECT_TRUE(store->recorded().empty());
    store->close(2000);

    // Let go of in slices (a time already past: 255 jobs each), the jobs
    // said not kept leave the state on the way.
    store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->recorded().size(), 999u);
    const auto not_3 = [](const std::string& job, void*) { return job != name_of(3); };
    unsigned slices = 1;
    while (store->forget_recorded(0, not_3, nullptr))
        ++slices;
    EXPECT_EQ(slices, 4u);
    EXPECT_TRUE(store->recorded().empty());
    store->close(2000);
    store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->recorded().size(), 998u);
    EXPECT_EQ(store->recorded().count(name_of(3)), 0u);
}

TEST(StateStore, ABadFileIsSetAsideAndACutShortOneKeepsItsSoundPart) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Loop loop;
    {
        CaptureStderr cap;
        write_file(dir + "/state", "garbage that is no state file at all");
        auto store = StateStore::open(loop.cx, dir);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->recorded().empty());
        const auto names = names_in(dir);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("state.corrupt-", 0), 0u) << names[0];
        EXPECT_EQ(read_file(dir + "/" + names[0]), "garbage that is no state file at all");
        EXPECT_NE(log_text(cap).find("err: state file " + dir +
                                     "/state: not a state file: set "
                                     "aside as " +
                                     dir + "/" + names[0] + "; starting without state\n"),
                  std::string::npos)
            << log_text(cap);
        unlink((dir + "/" + names[0]).c_str());
    }
    {
        const std::string sound = sample_file();
        CaptureStderr cap;
        write_file(dir + "/state", sound + std::string("\x30\x00\x00\x00\x01\x02", 6));
        auto store = StateStore::open(loop.cx, dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->recorded().size(), 2u);
        EXPECT_NE(log_text(cap).find("warning: state file " + dir +
                                     "/state: its last write was cut short (6 bytes): dropped\n"),
                  std::string::npos)
            << log_text(cap);
        // The next write goes on from the sound part.
        Synced synced{&loop};
        ASSERT_TRUE(loop.run([&] {
            store->due("new", 1800000200, 1800000200);
            store->sync(Synced::on, &synced);
        }));
        std::string d;
        state_put_due(d, "new", 1800000200, 1800000200);
        EXPECT_EQ(read_file(dir + "/state"), sound + state_frame(d));
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"state"});
    }
}

TEST(StateStore, ADiskThatRefusesWritesIsSaidOnceAndWhatItRefusedComesLater) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    Loop loop;
    CaptureStderr cap;
    auto store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    Synced first{&loop};
    ASSERT_TRUE(loop.run([&] {
        // Larger than the captured log, which the limit below binds too.
        for (int i = 0; i < 5000; ++i)
            store->due(name_of(i), 1799000000, 1799000000);
        store->due("a", 1800000000, 1800000000);
        store->sync(Synced::on, &first);
    }));
    ASSERT_TRUE(first.kept);
    // No file may grow past its size now, as on a full disk.
    struct stat st;
    ASSERT_EQ(stat((dir + "/state").c_str(), &st), 0);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(st.st_size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    std::vector<bool> kept;
    for (int i = 1; i <= 3; ++i) {
        Synced s{&loop};
        ASSERT_TRUE(loop.run([&] {
            store->due("a", 1800000000 + 60 * i, 1800000000 + 60 * i);
            store->sync(Synced::on, &s);
        }));
        kept.push_back(s.kept);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(kept, std::vector<bool>(3, false));
    Synced again{&loop};
    ASSERT_TRUE(loop.run([&] {
        store->due("b", 1800000300, 1800000300);
        store->sync(Synced::on, &again);
    }));
    EXPECT_TRUE(again.kept);
    store->close(2000);
    const std::string text = log_text(cap);
    const std::string refused = "err: state file " + dir +
                                "/state: cannot write: File too large; state is not being kept\n";
    ASSERT_NE(text.find(refused), std::string::npos) << text;
    EXPECT_EQ(text.find(refused, text.find(refused) + 1), std::string::npos) << text;
    EXPECT_NE(text.find("notice: state file " + dir + "/state: written again; state is kept\n"),
              std::string::npos)
        << text;
    store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->recorded().at("a").due, 1800000180);
    EXPECT_EQ(store->recorded().at("b").due, 1800000300);
}

TEST(StateStore, TheLogIsCompactedOnceItOutgrowsItsSnapshot) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    Loop loop;
    auto store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    StateMap expected;
    // Each round writes every job again: about 1.5 MB of records in all.
    for (int round = 0; round < 30; ++round) {
        Synced s{&loop};
        ASSERT_TRUE(loop.run([&] {
            for (int i = 0; i < 3000; ++i) {
                const long long at = 1800000000 + 60 * round;
                store->due(name_of(i), at, at);
                expected[name_of(i)] = job(0, 0, at, at);
            }
            store->sync(Synced::on, &s);
        }));
        ASSERT_TRUE(s.kept);
    }
    // The writer waits for a second without writes, and for a moment clear
    // of a minute boundary; uncompacted, the file would be about 1.5 MB.
    EXPECT_TRUE(
        wait_until([&] { return read_file(dir + "/state").size() < 1000000; }, 20 * kSecond))
        << read_file(dir + "/state").size() << " bytes";
    store->close(2000);
    StateImage image;
    ASSERT_EQ(state_parse(read_file(dir + "/state"), &image), StateVerdict::kOk);
    ASSERT_EQ(image.jobs.size(), expected.size());
    for (const auto& [name, s] : expected)
        ASSERT_TRUE(same(image.jobs[name], s)) << name;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state"});
}

// Writes that never leave the writer a free second (a file rewritten
// several times a second, each refresh changing lines) must not keep the
// log growing: it is compacted between them once well past its size.
TEST(StateStore, ALogWrittenWithoutPauseIsCompactedAllTheSame) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    Loop loop;
    auto store = StateStore::open(loop.cx, dir);
    ASSERT_TRUE(store);
    // 3,000 jobs: a snapshot of about 150 KB, compaction due past 1.6 MB.
    // Each round is about 150 KB, written and synced at once.
    size_t largest = 0, shrunk = 0, last = 0;
    const Ns until = mono_ns() + 60 * kSecond;
    for (int round = 0; shrunk < 2 && mono_ns() < until; ++round) {
        Synced s{&loop};
        ASSERT_TRUE(loop.run([&] {
            for (int i = 0; i < 3000; ++i) {
                const long long at = 1800000000 + 60 * round;
                store->due(name_of(i), at, at);
            }
            store->sync(Synced::on, &s);
        }));
        ASSERT_TRUE(s.kept);
        const size_t size = read_file(dir + "/state").size();
        if (size < last) ++shrunk;
        largest = std::max(largest, size);
        last = size;
    }
    EXPECT_EQ(shrunk, 2u) << "the log reached " << largest << " bytes and never shrank";
    store->close(2000);
    StateImage image;
    ASSERT_EQ(state_parse(read_file(dir + "/state"), &image), StateVerdict::kOk);
    EXPECT_EQ(image.jobs.size(), 3000u);
}

TEST(StateStore, AStateDirectoryThatCannotBeUsedKeepsNothing) {
    TempDir tmp;
    Loop loop;
    CaptureStderr cap;
    const std::string open = tmp / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    chmod(open.c_str(), 0777);
    EXPECT_FALSE(StateStore::open(loop.cx, open));
    EXPECT_NE(log_text(cap).find("err: state directory " + open +
                                 ": writable by group or others (mode 777): refused; state is "
                                 "not kept\n"),
              std::string::npos)
        << log_text(cap);
}

// The two halves of the open: a start that gives up between them (another
// part of it failed) leaves no writer behind; one that goes on finds the
// file as open does.
TEST(StateStore, AnOpeningLetGoStopsItsWriterAndAFinishedOneReads) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    const size_t threads = thread_dirs(getpid()).size();
    { StateStore::Opening dropped = StateStore::begin(dir); }
    EXPECT_TRUE(wait_until([&] { return thread_dirs(getpid()).size() == threads; }));
    Loop loop;
    {
        auto store = StateStore::open(loop.cx, dir);
        ASSERT_TRUE(store);
        store->due("a", 1800000000, 1800000000);
    }  // written as it closes
    StateStore::Opening opening = StateStore::begin(dir);
    auto store = StateStore::finish(loop.cx, std::move(opening));
    ASSERT_TRUE(store);
    ASSERT_EQ(store->recorded().count("a"), 1u);
}

}  // namespace
