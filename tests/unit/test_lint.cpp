// Refusal reasons and line warnings as library calls: the contracts the
// daemon relies on (statuses, buffers, null pointers) and the quoting rules
// that decide what counts as shell syntax. corvane-check's tests show the
// texts on the real binary.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/lint.h"

namespace {

// ---- sch_explain ----------------------------------------------------------

TEST(Explain, StatusReasonFieldColumnAndFirstRun) {
    struct Case {
        const char* line;
        time_t ref;
        SchStatus status;
        const char* reason;
        int field, column;
        time_t next;  // -1: any time after the reference
    };
    const time_t k2024 = 1704067200;  // Mon 2024-01-01T00:00:00Z
    const Case cases[] = {
        {"0 0 * * * /bin/x", 0, SCH_SUCCESS, "", -1, 0, -1},
        {"0 12 29 2 * /bin/x", k2024, SCH_SUCCESS, "", -1, 0, k2024 + 59 * 86400 + 12 * 3600},
        {"0 0 * * *", 0, SCH_ERR_TASK, "no command", -1, 0, 0},
        {"0 0 * * * \t ", 0, SCH_ERR_TASK, "no command", -1, 0, 0},
        {"0 0 * * * '' /bin/x", 0, SCH_ERR_TASK, "no command: the program's name is empty", -1, 0,
         0},
        {"0 0 * * * 'x", 0, SCH_ERR_TASK, "no command: the program's name is empty", -1, 0, 0},
        {"0 0 30 2 * /bin/x", 0, SCH_ERR_SCHEDULE,
         "never runs: no listed day exists in the listed months", -1, 0, 0},
        {"0 0 31 4,6,9,11 * /bin/x", k2024, SCH_ERR_SCHEDULE,
         "never runs: no listed day exists in the listed months", -1, 0, 0},
        {nullptr, 0, SCH_ERR_SCHEDULE, "no line (the value is not a string)", -1, 0, 0},
        {"0 24 * * * /bin/x", 0, SCH_ERR_TASK, "hour field, column 3: 24 is out of range 0-23", 1,
         3, 0},
        {"0 0 * * \x01 /bin/x", 0, SCH_ERR_TASK, "day-of-week field, column 9: unexpected '\\x01'",
         4, 9, 0},
        {"0 0 * * \xff /bin/x", 0, SCH_ERR_TASK, "day-of-week field, column 9: unexpected '\\xff'",
         4, 9, 0},
    };
    for (const Case& c : cases) {
        SchReason r;
        memset(&r, 'z', sizeof r);
        const time_t before = time(nullptr);
        EXPECT_EQ(sch_explain(c.line, c.ref, &r), c.status) << (c.line ? c.line : "(null)");
        EXPECT_STREQ(r.text, c.reason);
        EXPECT_EQ(r.field, c.field) << r.text;
        EXPECT_EQ(r.column, c.column) << r.text;
        if (c.next >= 0)
            EXPECT_EQ(r.next, c.next) << r.text;
        else
            EXPECT_GT(r.next, before) << r.text;
    }
}

// The longest reason there is (a step over every minute) still fits.
TEST(Explain, LongestReasonFits) {
    SchReason r;
    ASSERT_EQ(sch_explain("*/1 * * * * /bin/x", 0, &r), SCH_ERR_TASK);
    EXPECT_NE(strstr(r.text, ",58,59 for */1"), nullptr) << r.text;
    EXPECT_STREQ(sch_field_name(4), "day-of-week");
    EXPECT_STREQ(sch_field_name(5), "");
}

// ---- sch_lint ---------------------------------------------------------------

void collect(const char* text, void* out) {
    static_cast<std::vector<std::string>*>(out)->push_back(text);
}

std::vector<std::string> lint(const char* line, SchStatus expect = SCH_SUCCESS) {
    std::vector<std::string> warnings;
    EXPECT_EQ(sch_lint(line, collect, &warnings), expect) << (line ? line : "(null)");
    return warnings;
}

TEST(Lint, LinesWithoutATaskGetNoWarnings) {
    for (const char* line : {"0 24 * * * date", "0 0 * * *", "0 0 * * * ''", "0 0 * * *  "})
        EXPECT_TRUE(lint(line, SCH_ERR_TASK).empty()) << line;
    EXPECT_TRUE(lint(nullptr, SCH_ERR_TASK).empty());
}

// What a shell would act on, by how it is quoted: escaped and single-quoted
// text is literal for a shell too; inside double quotes a shell still
// expands $ and `, which matters only when the program is no shell. And
// which quotes get_args leaves in an argument, where a shell removes them.
TEST(Lint, ShellSyntaxAndKeptQuotesFollowTheQuoting) {
    struct Case {
        const char* command;
        const char* shell;  // the word named as shell syntax, or null
        const char* kept;   // the word named for its quotes, or null
    };
    const Case cases[] = {
        {"/bin/x a\\>b a\\|b \\$HOME \\~", nullptr, nullptr},
        {"/bin/x 'a > b' '$HOME' '`date`'", nullptr, nullptr},
        {"/bin/x \"a > b; c | d && e\"", nullptr, nullptr},
        {"/bin/x \"$HOME\"", "\"$HOME\"", nullptr},
        {"/bin/x \"`date`\"", "\"`date`\"", nullptr},
        {"/bin/bash -c \"echo $HOME `date`\"", nullptr, nullptr},
        {"/usr/bin/zsh -c \"$X\"", nullptr, nullptr},
        {"/bin/bash -c echo $HOME", "$HOME", nullptr},
        {"/bin/x $ a$ $. $-", nullptr, nullptr},
        {"/bin/x $1", "$1", nullptr},
        {"/bin/x $(date) x", "$(date)", nullptr},
        {"/bin/x a~b ~", "~", nullptr},
        {"/bin/x a&b &x", nullptr, nullptr},
        {"/bin/x a 'b c'>log", "'b c'>log", "'b c'>log"},
        {"/bin/x <in", "<in", nullptr},
        {"/bin/x a b; /bin/y", "b;", nullptr},
        {"/bin/x 'a b' \"c d\" \"it's\" 'say \"hi\"' ''", nullptr, nullptr},
        {"/bin/x --name='a b' c", nullptr, "--name='a b'"},
        {"/bin/x 'abc'de", nullptr, "'abc'de"},
        {"/bin/x a\"b\" c\"d\"", nullptr, "a\"b\""},
        {"/bin/x it\\'s", nullptr, nullptr},
    };
    const std::string shell =
        " is shell syntax, but no shell reads the command; to use one, "
        "run /bin/sh -c '...'";
    const std::string kept =
        " stay in the argument: only a quote that begins a word is removed, with the word's "
        "last character";
    for (const Case& c : cases) {
        const std::string line = std::string("0 0 * * * ") + c.command;
        std::vector<std::string> expect;
        if (c.shell) expect.push_back(std::string("\"") + c.shell + "\"" + shell);
        if (c.kept) expect.push_back(std::string("quotes in \"") + c.kept + "\"" + kept);
        EXPECT_EQ(lint(line.c_str()), expect) << line;
    }
}

TEST(Lint, EveryKindOnceInOrderAndLongWordsCut) {
    // Program, shell syntax (the first only), open quote.
    EXPECT_EQ(lint("0 0 * * * run a > b | c +% 'x"),
              (std::vector<std::string>{
                  "program \"run\" is not an absolute path; there is no search along PATH",
                  "\">\" is shell syntax, but no shell reads the command; to use one, run "
                  "/bin/sh -c '...'",
                  "the quote (') at column 28 never closes, so the rest of the line is one "
                  "argument"}));
    EXPECT_EQ(lint("0 0 * * * /bin/x 5%")[0].rfind("the command ends in \"%\"", 0), 0u);
    EXPECT_TRUE(lint("0 0 * * * /bin/x 5\\%").empty());

    // A long word is shown to 60 bytes, never ending inside a character.
    const std::string word = std::string(59, 'a') + "\xc3\xa9" + std::string(20, 'b');
    const std::vector<std::string> w = lint(("0 0 * * * " + word).c_str());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "program \"" + std::string(59, 'a') +
                        "\" is not an absolute path; there is no search along PATH");
}

// ---- sch_lint_program -------------------------------------------------------

TEST(LintProgram, RelativeIsLeftToLintAndTextIsCut) {
    char text[16] = "untouched";
    EXPECT_TRUE(sch_lint_program("date", text, sizeof text));
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(sch_lint_program("/bin/sh", text, sizeof text));
    EXPECT_FALSE(sch_lint_program("/nonexistent/x", text, sizeof text));
    EXPECT_STREQ(text, "program \"/nonex");
    EXPECT_FALSE(sch_lint_program("/dev/null", text, sizeof text));
}

// What a look found, in words, for whoever it was made as.
TEST(LintProgram, EachFindingHasItsWarning) {
    const char* whom = "uid 33 (www-data), the user the job runs as";
    const struct {
        SchProgramLook look;
        const char* warning;  // null: none
    } cases[] = {
        {{0, S_IFREG | 0755, 0}, nullptr},
        {{ENOENT, 0, 0}, "program \"/x\" does not exist"},
        {{ENOTDIR, 0, 0}, "program \"/x\" does not exist"},
        {{EACCES, 0, 0},
         "program \"/x\" cannot be looked at for uid 33 (www-data), the user the job runs as: "
         "Permission denied"},
        {{ELOOP, 0, 0}, "program \"/x\" cannot be looked at: Too many levels of symbolic links"},
        {{0, S_IFDIR | 0755, 0}, "program \"/x\" is a directory"},
        {{0, S_IFCHR | 0666, 0}, "program \"/x\" is not a regular file"},
        {{0, S_IFREG | 0700, EACCES},
         "program \"/x\" is not executable for uid 33 (www-data), the user the job runs as"},
    };
    for (const auto& c : cases) {
        char text[kSchReasonSize] = "";
        EXPECT_EQ(sch_program_warning("/x", c.look, whom, text, sizeof text), !c.warning);
        EXPECT_STREQ(text, c.warning ? c.warning : "");
    }
    char text[8] = "";
    EXPECT_TRUE(sch_program_warning("x", {ENOENT, 0, 0}, whom, text, sizeof text));
}

}  // namespace
