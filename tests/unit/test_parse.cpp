// Schedule lines into events, command texts into argument vectors.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sched_internal.h"

// The test binary is linked with --wrap=malloc,--wrap=free so that it can
// make the n-th allocation fail and count what the library leaves behind.
extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* p);

namespace {

struct AllocProbe {
    bool armed = false;
    int calls = 0;     // allocations asked for while armed
    int fail_at = -1;  // the call that gets null
    int live = 0;      // allocations made while armed and not yet freed
};
AllocProbe probe;

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    if (!probe.armed) return __real_malloc(size);
    if (probe.calls++ == probe.fail_at) return nullptr;
    void* p = __real_malloc(size);
    if (p) ++probe.live;
    return p;
}

extern "C" void __wrap_free(void* p) {
    if (probe.armed && p) --probe.live;
    __real_free(p);
}

namespace {

// ---- schedule lines ------------------------------------------------------

struct GoodLine {
    const char* line;
    const char* minute;
    const char* hour;
    const char* daymon;
    const char* month;
    const char* dayweek;
    const char* command;
};

const GoodLine kGoodLines[] = {
    {"* * * * *", "*", "*", "*", "*", "*", ""},
    {"0 0 * * 0 ", "0", "0", "*", "*", "0", " "},
    {"0,15,30,45 8-17 * * 1-5 /bin/x", "0,15,30,45", "8-17", "*", "*", "1-5", " /bin/x"},
    {" \t 5 \t6\t\t*  *\t*\t /bin/x a", "5", "6", "*", "*", "*", "\t /bin/x a"},
    {"007 * * * * x", "007", "*", "*", "*", "*", " x"},
    {"0 0 1 1 0 x", "0", "0", "1", "1", "0", " x"},
    {"59 23 31 12 6 x", "59", "23", "31", "12", "6", " x"},
    {"0-59 0-23 1-31 1-12 0-6 x", "0-59", "0-23", "1-31", "1-12", "0-6", " x"},
    {"* 22-2 5-5 * * x", "*", "22-2", "5-5", "*", "*", " x"},
    {"1-5,7,9-3 * * * * x", "1-5,7,9-3", "*", "*", "*", "*", " x"},
    {"000000000059 * * * * x", "000000000059", "*", "*", "*", "*", " x"},
    {"* * * * * \n", "*", "*", "*", "*", "*", " \n"},
};

TEST(NewEvent, StoresFieldsAndPointsAtCommand) {
    for (const GoodLine& c : kGoodLines) {
        SCOPED_TRACE(c.line);
        const char* cmd = nullptr;
        event* e = new_event(c.line, &cmd);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->minute, c.minute);
        EXPECT_STREQ(e->hour, c.hour);
        EXPECT_STREQ(e->daymon, c.daymon);
        EXPECT_STREQ(e->month, c.month);
        EXPECT_STREQ(e->dayweek, c.dayweek);
        // Into the caller's line, not a copy.
        EXPECT_EQ(cmd, c.line + strlen(c.line) - strlen(c.command));
        EXPECT_STREQ(cmd, c.command);
        free_event(e);
    }
}

TEST(NewEvent, OptMayBeNull) {
    event* e = new_event("1 2 3 4 5 x", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->dayweek, "5");
    free_event(e);
}

struct BadLine {
    const char* line;
    size_t errcol;  // where the first offending character stands
    int errfield;
};

const BadLine kBadLines[] = {
    {"0 0 * * 0", 9, 4},  // a list may not end the line
    {"* * * * 1,", 10, 4},
    {"60 * * * * x", 0, 0},
    {"* 24 * * * x", 2, 1},
    {"* * 0 * * x", 4, 2},
    {"* * 32 * * x", 4, 2},
    {"* * * 0 * x", 6, 3},
    {"* * * 13 * x", 6, 3},
    {"* * * * 7 x", 8, 4},
    {"* 1-24 * * * x", 4, 1},  // either end of a range
    {"* * * * 7-1 x", 8, 4},
    {"* * 5,0-3 * * x", 6, 2},
    {"000000000060 * * * * x", 0, 0},
    {"100000000005 * * * * x", 0, 0},
    {"99999999999999999999999999 * * * * x", 0, 0},
    {"*/5 * * * * x", 1, 0},
    {"*,1 * * * * x", 1, 0},
    {"** * * * * x", 1, 0},
    {"1,,2 * * * * x", 2, 0},
    {"1, * * * * x", 2, 0},
    {",1 * * * * x", 0, 0},
    {"1- * * * * x", 2, 0},
    {"-1 * * * * x", 0, 0},
    {"1-2-3 * * * * x", 3, 0},
    {"* * * *", 7, 4},  // a missing field fails at the end
    {"* *", 3, 2},
    {"", 0, 0},
    {" \t  ", 4, 0},
    {"* * * * *\n", 9, 4},  // newline and carriage return are no blanks
    {"* * * * 5\r x", 9, 4},
    {"*\n* * * * x", 1, 0},
    {"\xd9 * * * * x", 0, 0},  // nor is any byte above 0x7f a digit
    {"* * * * \xb3 x", 8, 4},
    {"* * * * mon x", 8, 4},
};

TEST(NewEvent, RefusesBadLinesAndTellsWhere) {
    for (const BadLine& c : kBadLines) {
        SCOPED_TRACE(c.line);
        const char* before = "untouched";
        const char* cmd = before;
        EXPECT_EQ(new_event(c.line, &cmd), nullptr);
        EXPECT_EQ(cmd, before);

        const char* errpos = nullptr;
        int errfield = -1;
        cmd = before;
        EXPECT_EQ(parse_event(c.line, &cmd, &errpos, &errfield), nullptr);
        EXPECT_EQ(cmd, before);
        EXPECT_EQ(errpos, c.line + c.errcol);
        EXPECT_EQ(errfield, c.errfield);
    }
}

TEST(ParseEvent, SuccessWritesNoErrorReport) {
    const char* const line = "1 2 3 4 5 x";
    const char* errpos = "untouched";
    const char* before = errpos;
    int errfield = 77;
    const char* cmd = nullptr;
    event* e = parse_event(line, &cmd, &errpos, &errfield);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cmd, line + 9);
    EXPECT_EQ(errpos, before);
    EXPECT_EQ(errfield, 77);
    free_event(e);
}

TEST(NextField, MovesOnlyOnSuccess) {
    const char* const text = "  8-17  x";
    const char* pos = text;
    char* f = next_field(&pos, 0, 23);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "8-17");
    EXPECT_EQ(pos, text + 6);  // the blank that ended the list stays
    free(f);

    const char* const star = " *";
    pos = star;
    f = next_field(&pos, 0, 59);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "*");
    EXPECT_EQ(pos, star + 2);
    free(f);

    pos = text;
    EXPECT_EQ(next_field(&pos, 0, 16), nullptr);
    EXPECT_EQ(pos, text);
}

// ---- command vectors -----------------------------------------------------

using Words = std::vector<std::string>;

Words words_of(char** args) {
    Words w;
    for (char** a = args; *a; ++a)
        w.emplace_back(*a);
    return w;
}

struct Split {
    const char* text;
    Words words;  // empty: no vector
};

const Split kSplits[] = {
    {"/bin/echo hello world", {"/bin/echo", "hello", "world"}},
    {"  /bin/echo   a\t\tb  ", {"/bin/echo", "a", "b"}},
    {"\t/bin/x\ty", {"/bin/x", "y"}},
    {"/bin/x 'a b' c", {"/bin/x", "a b", "c"}},
    {"/bin/x \"a b\" c", {"/bin/x", "a b", "c"}},
    {"/bin/x \"it's\" 'say \"hi\"'", {"/bin/x", "it's", "say \"hi\""}},
    {"/bin/x a'b c'd", {"/bin/x", "a'b c'd"}},
    {"\"/opt/my app/run\" -v", {"/opt/my app/run", "-v"}},
    {"/bin/x a\\ b", {"/bin/x", "a\\ b"}},
    {"/bin/x \\$HOME y", {"/bin/x", "\\$HOME", "y"}},
    {"/bin/x 'it\\'s' z", {"/bin/x", "it\\'s", "z"}},
    {"/bin/x \"a\\\"b\" z", {"/bin/x", "a\\\"b", "z"}},
    {"/bin/x \\'a b' c", {"/bin/x", "\\'a", "b' c"}},
    {"/bin/x \\\\ y", {"/bin/x", "\\\\", "y"}},  // an escaped backslash escapes nothing
    {"/bin/x a\\", {"/bin/x", "a\\"}},
    {"/bin/x '' y", {"/bin/x", "", "y"}},
    {"/bin/x 'abc", {"/bin/x", "ab"}},
    {"/bin/x 'abc'de", {"/bin/x", "abc'd"}},
    {"/bin/x '", {"/bin/x", ""}},
    {"\"a b", {"a "}},
    {"/bin/x a\nb", {"/bin/x", "a\nb"}},
    {"'' y", {}},
    {"' y", {" "}},  // the open quote takes the blank, removal takes the y
    {"'", {}},
    {"\"\"", {}},
    {"", {}},
    {" \t  ", {}},
};

TEST(GetArgs, SplitsTable) {
    for (const Split& c : kSplits) {
        SCOPED_TRACE(c.text);
        char** args = get_args(c.text);
        if (c.words.empty()) {
            EXPECT_EQ(args, nullptr);
            continue;
        }
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(words_of(args), c.words);
        free_args(args);
    }
}

TEST(GetArgs, NullTextAndNullVector) {
    EXPECT_EQ(get_args(nullptr), nullptr);
    free_args(nullptr);
}

// The vector is followed, in the same block, by one copy of the text from
// its first non-blank on; every element points into it, and the caller's
// text is not referred to.
TEST(GetArgs, VectorLayout) {
    std::string text = "  'a b' c\td";
    char** args = get_args(text.c_str());
    ASSERT_NE(args, nullptr);
    const char* copy = args[0] - 1;
    EXPECT_GE(copy, reinterpret_cast<const char*>(args + 4));
    EXPECT_LE(copy, reinterpret_cast<const char*>(args + 5));  // at most one spare slot here
    EXPECT_EQ(args[0], copy + 1);                              // past the leading quote
    EXPECT_EQ(args[1], copy + 6);
    EXPECT_EQ(args[2], copy + 8);
    EXPECT_EQ(args[3], nullptr);
    EXPECT_EQ(std::string(copy, 9), std::string("'a b\0\0c\0d", 9));
    text.assign(text.size(), 'z');
    EXPECT_EQ(words_of(args), (Words{"a b", "c", "d"}));
    free_args(args);
}

std::string numbered_words(int n) {
    std::string s = "w0";
    for (int i = 1; i < n; ++i)
        s += " w" + std::to_string(i);
    return s;
}

TEST(GetArgs, AtMost1022Elements) {
    char** args = get_args(numbered_words(1022).c_str());
    ASSERT_NE(args, nullptr);
    Words w = words_of(args);
    ASSERT_EQ(w.size(), 1022u);
    EXPECT_EQ(w.back(), "w1021");
    free_args(args);

    // The last element keeps the rest of the text, blanks unchanged.
    args = get_args((numbered_words(1023) + " \t'x y").c_str());
    ASSERT_NE(args, nullptr);
    w = words_of(args);
    ASSERT_EQ(w.size(), 1022u);
    EXPECT_EQ(w[1020], "w1020");
    EXPECT_EQ(w.back(), "w1021 w1022 \t'x y");
    free_args(args);

    // Quote removal still applies to that last element.
    args = get_args((numbered_words(1021) + " 'a' b c").c_str());
    ASSERT_NE(args, nullptr);
    w = words_of(args);
    ASSERT_EQ(w.size(), 1022u);
    EXPECT_EQ(w.back(), "a' b ");
    free_args(args);
}

// Blank runs inside quotes count towards the slots too, past the cap.
TEST(GetArgs, ManyQuotedBlanks) {
    std::string text = "/bin/x '";
    for (int i = 0; i < 2000; ++i)
        text += " a";
    text += "' y";
    char** args = get_args(text.c_str());
    ASSERT_NE(args, nullptr);
    Words w = words_of(args);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], text.substr(8, 4000));
    free_args(args);
}

// ---- running out of memory -----------------------------------------------

// Fails each allocation in turn: the call must then give null and leave
// nothing allocated; once every allocation succeeds, the result is whole.
template <typename Make, typename Release>
void fail_each_allocation(Make make, Release release) {
    for (int k = 0;; ++k) {
        SCOPED_TRACE(k);
        probe = AllocProbe{};
        probe.fail_at = k;
        probe.armed = true;
        auto* made = make();
        probe.armed = false;
        if (probe.calls <= k) {  // nothing failed
            ASSERT_NE(made, nullptr);
            probe.armed = true;
            release(made);
            probe.armed = false;
            EXPECT_EQ(probe.live, 0);
            return;
        }
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(probe.live, 0);
        if (made) {
            release(made);
            return;
        }
    }
}

TEST(OutOfMemory, NewEventReleasesWhatItHad) {
    const char* const line = "0,30 8-17 * 1-6 1-5 /bin/x";
    const char* const before = "untouched";
    const char* cmd = before;
    fail_each_allocation(
        [&] {
            event* e = new_event(line, &cmd);
            EXPECT_EQ(cmd, e ? line + 19 : before);
            return e;
        },
        free_event);
}

TEST(OutOfMemory, ParseEventReportsNoPosition) {
    probe = AllocProbe{};
    probe.fail_at = 0;
    probe.armed = true;
    const char* errpos = "untouched";
    int errfield = -1;
    event* e = parse_event("1 2 3 4 5 x", nullptr, &errpos, &errfield);
    probe.armed = false;
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(errpos, nullptr);
    EXPECT_EQ(errfield, 5);
    EXPECT_EQ(probe.live, 0);
}

TEST(OutOfMemory, GetArgsReleasesWhatItHad) {
    fail_each_allocation([] { return get_args("/bin/x 'a b' c"); }, free_args);
}

}  // namespace
