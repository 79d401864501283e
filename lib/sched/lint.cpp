// Warnings for lines the grammar accepts but that fail, or do something
// else than meant, at every run. The verdict stays the scheduler's: these
// only say what to look at.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "corvane/lint.h"
#include "sched_internal.h"

namespace {

// Longest part of a word quoted in a warning.
const int kShownWord = 60;
// Room for a warning: its fixed text and a shown word or two.
const size_t kWarningSize = 320;

const char* const kShells[] = {"sh", "bash", "dash", "ksh", "mksh", "zsh", "ash"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shown length of a word: at most kShownWord bytes, never ending
// inside a UTF-8 sequence.
int shown_length(const char* w, size_t n) {
    if (n <= static_cast<size_t>(kShownWord)) return static_cast<int>(n);
    int len = kShownWord;
    while (len > 0 && (static_cast<unsigned char>(w[len]) & 0xc0) == 0x80)
        --len;
    return len;
}

void warnf(SchWarnFn warn, void* arg, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void warnf(SchWarnFn warn, void* arg, const char* fmt, ...) {
    char text[kWarningSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    warn(text, arg);
}

// A word that could be a time field: "*", "?", "0", "1-5", "*/10", "0,30".
bool field_like(const char* w) {
    if (!is_digit(*w) && *w != '*' && *w != '?') return false;
    for (; *w; ++w)
        if (!is_digit(*w) && !strchr("*?,-/", *w)) return false;
    return true;
}

// A word that could be a user name, as a system crontab's sixth field has.
bool user_like(const char* w) {
    if (!(*w >= 'a' && *w <= 'z') && *w != '_') return false;
    for (; *w; ++w)
        if (!(*w >= 'a' && *w <= 'z') && !is_digit(*w) && *w != '_' && *w != '-') return false;
    return true;
}

bool is_shell(const char* program) {
    const char* base = strrchr(program, '/');
    base = base ? base + 1 : program;
    for (const char* s : kShells)
        if (strcmp(base, s) == 0) return true;
    return false;
}

void lint_program(char** args, SchWarnFn warn, void* arg) {
    const char* p = args[0];
    const char* const next = args[1];
    const char* const rest = "a line has five time fields, then the program";
    const int shown = shown_length(p, strlen(p));
    if (field_like(p) && next && field_like(next)) {
        warnf(warn, arg,
              "the command begins with \"%.*s %.*s\", which looks like a sixth and seventh time "
              "field; %s",
              shown, p, shown_length(next, strlen(next)), next, rest);
    } else if (field_like(p)) {
        warnf(warn, arg,
              "the command begins with \"%.*s\", which looks like a sixth time field; %s", shown, p,
              rest);
    } else if (user_like(p) && next && (strcmp(p, "root") == 0 || next[0] == '/')) {
        warnf(warn, arg,
              "program \"%.*s\" is not an absolute path, and looks like the user field of a "
              "system crontab line; drop it, and set user = \"%.*s\" in the job's [job.NAME] "
              "table to run it as that user",
              shown, p, shown, p);
    } else if (p[0] != '/') {
        warnf(warn, arg, "program \"%.*s\" is not an absolute path; there is no search along PATH",
              shown, p);
    }
}

// Where the command text means something to a shell that no shell will see.
struct Word {
    const char* start = nullptr;
    size_t length = 0;  // up to the blank that ends it
};

// What the command text means to a shell but not to get_args.
struct ShellScan {
    Word shell;                   // the first word with shell syntax that no shell will see
    Word kept;                    // the first word whose quotes are not all removed
    const char* quote = nullptr;  // a quote still open at the end
};

// Marks the word at `word` unless one is marked already.
void mark(Word& w, const char* word) {
    if (!w.start) w.start = word;
}

// Ends the marked words still open at `end`.
void end_words(ShellScan& s, const char* end) {
    for (Word* w : {&s.shell, &s.kept})
        if (w->start && !w->length) w->length = end - w->start;
}

// A shell would expand this at p, even inside double quotes.
bool expansion(const char* p) {
    char next = p[1];
    bool name = next == '_' || is_digit(next) || ((next | 0x20) >= 'a' && (next | 0x20) <= 'z');
    return *p == '`' || (*p == '$' && (name || next == '{' || next == '('));
}

// Shell syntax at p, unquoted, in the word that starts at `word`.
bool shell_syntax(const char* p, const char* word) {
    char c = p[0], next = p[1];
    if (c == '<' || c == '>' || c == '|' || c == ';' || expansion(p)) return true;
    if (c == '&') return next == '&' || (p == word && (next == '\0' || is_blank(next)));
    return c == '~' && p == word;
}

// Follows the quoting of get_args: a backslash keeps the next character,
// quotes group until their mate. Inside double quotes a shell would still
// expand $ and `, which only matters when the program is not a shell. Only
// a quote that begins a word is removed, with the word's last character, so
// a quote inside a word, or a leading one closed before the word's end,
// stays in the argument.
ShellScan scan_command(const char* cmd, bool shell) {
    ShellScan s;
    // Most commands have none of the characters the scan looks for.
    if (!strpbrk(cmd, "\\'\"<>|;&$`~")) return s;
    const char* word = cmd;
    bool literal = false, squoted = false, dquoted = false, leading = false;
    for (const char* p = cmd; *p; ++p) {
        bool closes = (squoted && *p == '\'') || (dquoted && *p == '"');
        if (literal) {
            literal = false;
        } else if (*p == '\\') {
            literal = true;
        } else if (closes) {
            squoted = dquoted = false;
            if (leading && p[1] && !is_blank(p[1])) mark(s.kept, word);
            leading = false;
        } else if (squoted || dquoted) {
            if (dquoted && !shell && expansion(p)) mark(s.shell, word);
        } else if (is_blank(*p)) {
            end_words(s, p);
            word = p + 1;
        } else if (*p == '\'' || *p == '"') {
            (*p == '\'' ? squoted : dquoted) = true;
            s.quote = p;
            leading = p == word;
            if (!leading) mark(s.kept, word);
        } else if (shell_syntax(p, word)) {
            mark(s.shell, word);
        }
    }
    end_words(s, cmd + strlen(cmd));
    if (!squoted && !dquoted) s.quote = nullptr;
    return s;
}

void lint_command(const char* line, const char* cmd, bool shell, SchWarnFn warn, void* arg) {
    ShellScan s = scan_command(cmd, shell);
    if (s.shell.start)
        warnf(warn, arg,
              "\"%.*s\" is shell syntax, but no shell reads the command; to use one, run "
              "/bin/sh -c '...'",
              shown_length(s.shell.start, s.shell.length), s.shell.start);
    if (s.kept.start)
        warnf(warn, arg,
              "quotes in \"%.*s\" stay in the argument: only a quote that begins a word is "
              "removed, with the word's last character",
              shown_length(s.kept.start, s.kept.length), s.kept.start);
    size_t len = strlen(cmd);
    while (len > 0 && is_blank(cmd[len - 1]))
        --len;
    if (len > 0 && cmd[len - 1] == '%' && (len < 2 || cmd[len - 2] != '\\'))
        warn(
            "the command ends in \"%\", which a crontab line would turn into standard input; "
            "here it is an ordinary character",
            arg);
    if (s.quote)
        warnf(warn, arg,
              "the quote (%c) at column %ld never closes, so the rest of the line is one "
              "argument",
              *s.quote, static_cast<long>(s.quote - line) + 1);
}

}  // namespace

SchStatus sch_lint(const char* line, SchWarnFn warn, void* arg) {
    if (!line) return SCH_ERR_TASK;
    FieldSpans fields;
    int field = 0;
    if (find_fields(line, &fields, &field)) return SCH_ERR_TASK;
    const char* cmd = fields.end;
    char** args = get_args(cmd);
    if (!args) return SCH_ERR_TASK;
    lint_program(args, warn, arg);
    lint_command(line, cmd, is_shell(args[0]), warn, arg);
    free_args(args);
    return SCH_SUCCESS;
}

bool sch_program_warning(const char* program, const SchProgramLook& look, const char* whom,
                         char* text, size_t n) {
    if (program[0] != '/') return true;
    int shown = shown_length(program, strlen(program));
    if (look.stat_err == ENOENT || look.stat_err == ENOTDIR) {
        snprintf(text, n, "program \"%.*s\" does not exist", shown, program);
    } else if (look.stat_err == EACCES) {
        snprintf(text, n, "program \"%.*s\" cannot be looked at for %s: %s", shown, program, whom,
                 strerror(look.stat_err));
    } else if (look.stat_err != 0) {
        snprintf(text, n, "program \"%.*s\" cannot be looked at: %s", shown, program,
                 strerror(look.stat_err));
    } else if (!S_ISREG(look.mode)) {
        snprintf(text, n, "program \"%.*s\" is %s", shown, program,
                 S_ISDIR(look.mode) ? "a directory" : "not a regular file");
    } else if (look.access_err != 0) {
        snprintf(text, n, "program \"%.*s\" is not executable for %s", shown, program, whom);
    } else {
        return true;
    }
    return false;
}

bool sch_lint_program(const char* program, char* text, size_t n) {
    if (program[0] != '/') return true;
    SchProgramLook look = {0, 0, 0};
    struct stat st;
    if (stat(program, &st) != 0) {
        look.stat_err = errno;
    } else {
        look.mode = st.st_mode;
        if (S_ISREG(st.st_mode) && access(program, X_OK) != 0) look.access_err = errno;
    }
    char whom[64];
    snprintf(whom, sizeof whom, "uid %ld, the user this check runs as",
             static_cast<long>(getuid()));
    return sch_program_warning(program, look, whom, text, n);
}
