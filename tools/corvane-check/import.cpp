#include "import.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "config.h"
#include "corvane/lint.h"
#include "corvane/sched.h"
#include "sched_internal.h"
#include "shown.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Day of week is 0-7 here, as cron takes it: 7 is Sunday too.
struct Bounds {
    int lower, upper;
};
const Bounds kBounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
const int kMonth = 3, kDayOfMonth = 2, kDayOfWeek = 4;

// What makes a command more than words separated by blanks to a shell.
// "=" and "!" count only in the first word, where they are an assignment
// and a negation.
const char kShellChars[] = "'\"$`;&|<>*?[~(){}#%\\";

// Words a shell runs itself, or reads as syntax, in a command's first
// place: run directly they would be another program or none.
const char* const kShellWords[] = {
    "!",       ".",      ":",      "[",        "[[",      "]]",       "{",      "}",      "alias",
    "bg",      "break",  "case",   "cd",       "command", "continue", "do",     "done",   "echo",
    "elif",    "else",   "esac",   "eval",     "exec",    "exit",     "export", "false",  "fc",
    "fg",      "fi",     "for",    "function", "getopts", "hash",     "if",     "in",     "jobs",
    "kill",    "local",  "printf", "pwd",      "read",    "readonly", "return", "select", "set",
    "shift",   "source", "test",   "then",     "time",    "times",    "trap",   "true",   "type",
    "typeset", "ulimit", "umask",  "unalias",  "unset",   "until",    "wait",   "while",
};

// Words that a job is not named after: syntax, tests and programs that
// run another, whose options and numbers are passed over too.
const char* const kUnnamed[] = {"!",       "{",    "}",      "if",    "then",  "else",    "elif",
                                "fi",      "do",   "done",   "while", "until", "for",     "case",
                                "in",      "esac", "time",   "test",  "[",     "[[",      "exec",
                                "command", "nice", "ionice", "nohup", "env",   "timeout", "flock",
                                "chronic", "sudo", "setsid", "stdbuf"};

// Shells that read the POSIX language, which the wrappers for standard
// input and awkward quoting are written in.
const char* const kPosixShells[] = {"sh",   "bash",  "dash", "ksh", "ksh93", "mksh",
                                    "lksh", "pdksh", "zsh",  "ash", "posh",  "yash"};

const size_t kMaxName = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

template <size_t N>
bool listed(const char* const (&words)[N], std::string_view w) {
    for (const char* x : words)
        if (w == x) return true;
    return false;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The word at the start of s (after its blanks); s moves past it.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && !is_blank(s[n]))
        ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    for (std::string_view w = next_word(s); !w.empty(); w = next_word(s))
        words.push_back(w);
    return words;
}

std::string quoted(std::string_view s) { return "\"" + shown(s, false) + "\""; }

// ---- time fields --------------------------------------------------------

struct Field {
    uint64_t values = 0;   // bit v: value v is listed (Sunday as 0)
    bool star = false;     // exactly "*"
    bool starred = false;  // begins with "*", as "*/2" does
};

// Digits at s (s moves past them); the value stops growing past any bound.
int read_digits(std::string_view& s) {
    int v = 0;
    while (!s.empty() && is_digit(s.front())) {
        if (v < 100000) v = v * 10 + (s.front() - '0');
        s.remove_prefix(1);
    }
    return v;
}

// A number, or in the month and day-of-week fields a three-letter name.
// Empty on success, else why not.
std::string read_value(std::string_view& s, int field, int* v) {
    if (!s.empty() && is_digit(s.front())) {
        const std::string_view digits = s;
        *v = read_digits(s);
        const Bounds& b = kBounds[field];
        if (*v < b.lower || *v > b.upper)
            return std::string(digits.substr(0, digits.size() - s.size())) + " is out of range " +
                   std::to_string(b.lower) + "-" + std::to_string(b.upper);
        return "";
    }
    size_t n = 0;
    while (n < s.size() && is_alpha(s[n]))
        ++n;
    if (n == 0) return s.empty() ? "a number is missing" : "unexpected " + quoted(s.substr(0, 1));
    const std::string_view name = s.substr(0, n);
    if (field != kMonth && field != kDayOfWeek)
        return "names are for months and days of the week only, not " + quoted(name);
    if (n == 3 && (*v = cron_name_value(name.data(), field)) >= 0) {
        s.remove_prefix(n);
        return "";
    }
    return quoted(name) + " is no " + (field == kMonth ? "month" : "day") + " name";
}

// One item of a list: "*", a value or a range a-b, each with an optional
// step; a value with a step runs to the end of the field.
std::string read_item(std::string_view item, int field, Field& f) {
    const Bounds& b = kBounds[field];
    int lo = b.lower, hi = b.upper, step = 1;
    std::string_view s = item;
    if (!s.empty() && s.front() == '*') {
        s.remove_prefix(1);
    } else {
        std::string why = read_value(s, field, &lo);
        if (!why.empty()) return why;
        hi = lo;
        if (!s.empty() && s.front() == '-') {
            s.remove_prefix(1);
            why = read_value(s, field, &hi);
            if (!why.empty()) return why;
            if (lo > hi)
                return "the range " + quoted(item.substr(0, item.size() - s.size())) +
                       " runs backwards";
        } else if (!s.empty() && s.front() == '/') {
            hi = b.upper;
        }
    }
    if (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
        if (s.empty() || !is_digit(s.front())) return "a step needs a number";
        step = read_digits(s);
        if (step == 0) return "a step of 0";
    }
    if (!s.empty()) return "unexpected " + quoted(s.substr(0, 1));
    for (int v = lo; v <= hi; v += step)
        f.values |= uint64_t(1) << (field == kDayOfWeek && v == 7 ? 0 : v);
    return "";
}

// Empty on success, else why cron refuses the field.
std::string read_field(std::string_view text, int field, Field& f) {
    f.star = text == "*";
    f.starred = text.front() == '*';
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        const std::string_view item = text.substr(at, comma - at);
        if (item.empty()) return "an empty item in a list";
        const std::string why = read_item(item, field, f);
        if (!why.empty()) return why;
        if (comma == std::string_view::npos) return "";
        at = comma + 1;
    }
}

bool full(const Field& f, int field) {
    const int upper = field == kDayOfWeek ? 6 : kBounds[field].upper;
    for (int v = kBounds[field].lower; v <= upper; ++v)
        if (!(f.values >> v & 1)) return false;
    return true;
}

// The values as corvane lists them: ascending, runs of three or more as
// ranges. (A range a-b with b <= a means something else in corvane's
// grammar, so none is ever written.)
std::string listing(const Field& f, int field) {
    const int upper = field == kDayOfWeek ? 6 : kBounds[field].upper;
    std::string out;
    for (int v = kBounds[field].lower; v <= upper; ++v) {
        if (!(f.values >> v & 1)) continue;
        int end = v;
        while (end < upper && (f.values >> (end + 1) & 1))
            ++end;
        if (!out.empty()) out += ',';
        if (end - v >= 2) {
            out += std::to_string(v) + "-" + std::to_string(end);
        } else {
            out += std::to_string(v);
            if (end > v) out += "," + std::to_string(end);
        }
        v = end;
    }
    return out;
}

// ---- commands -----------------------------------------------------------

// A command's text and what cron gives it on standard input: an unescaped
// "%" ends the command, each further one is a newline, "\%" is a "%".
struct Command {
    std::string text;
    std::string input;
    bool has_input = false;
};

Command split_command(std::string_view s) {
    Command c;
    std::string* to = &c.text;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '%') {
            *to += '%';
            ++i;
        } else if (s[i] == '%') {
            if (c.has_input) {
                *to += '\n';
            } else {
                c.has_input = true;
                to = &c.input;
            }
        } else {
            *to += s[i];
        }
    }
    return c;
}

bool executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program as a shell would find it along PATH; relative directories
// are left out, since they depend on where the daemon runs.
std::string find_program(std::string_view program, std::string_view path) {
    for (size_t at = 0;;) {
        const size_t colon = path.find(':', at);
        std::string dir(path.substr(at, colon - at));
        if (!dir.empty() && dir[0] == '/') {
            if (dir.back() != '/') dir += '/';
            const std::string candidate = dir + std::string(program);
            if (executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return "";
        at = colon + 1;
    }
}

// The vector corvane splits `text` into, as the daemon would.
std::vector<std::string> split_args(const std::string& text) {
    std::vector<std::string> out;
    char** args = get_args(text.c_str());
    for (char** a = args; a && *a; ++a)
        out.emplace_back(*a);
    free_args(args);
    return out;
}

// "cmd a b" with the program found: the same vector as a shell would run.
// Empty when a shell is needed for it.
std::string direct_command(const std::string& text, std::string_view path) {
    if (text.find_first_of(kShellChars) != std::string::npos) return "";
    std::vector<std::string_view> words = words_of(text);
    if (words.empty() || listed(kShellWords, words[0]) ||
        words[0].find('=') != std::string_view::npos)
        return "";
    std::string program(words[0]);
    if (program.find('/') == std::string::npos)
        program = find_program(program, path);
    else if (program[0] != '/')
        return "";  // relative to the working directory: leave it to the shell
    if (program.empty()) return "";
    std::vector<std::string> want{program};
    std::string line = program;
    for (size_t i = 1; i < words.size(); ++i) {
        want.emplace_back(words[i]);
        line += ' ';
        line += words[i];
    }
    return split_args(line) == want ? line : "";
}

// s as one word of the POSIX shell language, between single quotes...
std::string sh_single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// ...or double quotes.
std::string sh_double_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (strchr("$`\"\\", c)) out += '\\';
        out += c;
    }
    return out + "\"";
}

// `script` as one unquoted shell word that printf's %b turns back into
// it: every byte but a few that no shell reads anything into becomes
// "\\0ooo", which the shell makes "\0ooo" for printf. No blank, quote or
// shell syntax is left for corvane's splitter or its warnings.
std::string printf_b_encoded(std::string_view script) {
    std::string out;
    for (char c : script) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (is_alpha(c) || is_digit(c) || u >= 0x80 || strchr("_./,:@+%-", c)) {
            out += c;
        } else {
            char oct[8];
            snprintf(oct, sizeof oct, "\\\\0%03o", u);
            out += oct;
        }
    }
    return out;
}

bool lints_clean(const std::string& command) {
    bool clean = true;
    const std::string line = "* * * * * " + command;
    sch_lint(
        line.c_str(), [](const char*, void* arg) { *static_cast<bool*>(arg) = false; }, &clean);
    return clean;
}

// SHELL -c SCRIPT as a command text that corvane splits into exactly
// those three arguments and has no warning for, as its splitter keeps a
// word whole between its quotes only when no quote of the script closes
// them. The scripts say the same; a POSIX shell is otherwise handed the
// first encoded, at the cost of reading it less easily; for any other
// shell, the first text that is split right will do, warnings or not.
// Empty when there is none.
std::string shell_command(const std::string& shell, const std::vector<std::string>& scripts,
                          bool posix) {
    std::string first;
    for (const std::string& script : scripts) {
        for (char q : {'\'', '"'}) {
            const std::string line = shell + " -c " + q + script + q;
            if (split_args(line) != std::vector<std::string>{shell, "-c", script}) continue;
            if (lints_clean(line)) return line;
            if (first.empty()) first = line;
        }
    }
    if (!posix) return first;
    const std::string decoded = "eval \"$(printf %b " + printf_b_encoded(scripts[0]) + ")\"";
    const std::string line = shell + " -c '" + decoded + "'";
    return split_args(line) == std::vector<std::string>{shell, "-c", decoded} ? line : first;
}

// ---- names --------------------------------------------------------------

// Letters, digits, "_" and "-" (a bare TOML key); anything else becomes a
// "-", runs of them one.
std::string key_name(std::string_view s) {
    std::string out;
    for (char c : s) {
        const bool keep = is_alpha(c) || is_digit(c) || c == '_';
        if (keep)
            out += c;
        else if (!out.empty() && out.back() != '-')
            out += '-';
        if (out.size() >= kMaxName) break;
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out;
}

bool bare_key(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_alpha(c) && !is_digit(c) && c != '_' && c != '-') return false;
    return true;
}

// The base name of the program the command is about: past syntax,
// tests, wrappers, options, numbers, assignments and the directory of a
// "cd".
std::string program_name(std::string_view command) {
    bool after_cd = false;
    for (std::string_view w : words_of(command)) {
        while (!w.empty() && strchr("'\"()`;&|<>{}", w.front()))
            w.remove_prefix(1);
        while (!w.empty() && strchr("'\"()`;&|<>{}", w.back()))
            w.remove_suffix(1);
        const bool skip_dir = after_cd;
        after_cd = w == "cd";
        if (w.empty() || skip_dir || after_cd || w.front() == '-' || listed(kUnnamed, w)) continue;
        const size_t eq = w.find('='), slash = w.find('/');
        if (eq != std::string_view::npos && (slash == std::string_view::npos || eq < slash))
            continue;
        if (w.find_first_not_of("0123456789") == std::string_view::npos) continue;
        const std::string name = key_name(w.substr(w.find_last_of('/') + 1));
        if (!name.empty()) return name;
    }
    return "job";
}

// ---- TOML ---------------------------------------------------------------

void add_toml_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    out += '"';
}

void add_key(std::string& out, std::string_view key) {
    if (bare_key(key))
        out += key;
    else
        add_toml_string(out, key);
}

// A comment line; every control character and stray byte escaped, as a
// TOML comment must have none.
void add_comment(std::string& out, std::string_view text) {
    out += "# ";
    add_shown(out, text, false);
    out += '\n';
}

// ---- the table ----------------------------------------------------------

struct Job {
    std::string name, user, workdir;
    Vars env;
};

class Importer {
public:
    explicit Importer(bool system) : system_(system) {}

    void line(size_t number, std::string_view text);
    CrontabImport finish(std::string_view source);

private:
    void variable(std::string_view line, std::string_view name, std::string_view value);
    void schedule(std::string_view line, const std::string& name);
    // A line left as a comment, with its reason in the output and a note.
    void hand(std::string_view line, const std::string& reason);
    std::string unique(const std::string& name);
    std::string home_of(const std::string& user, std::string* home);

    bool system_;
    size_t number_ = 0;
    std::string body_;
    std::vector<ImportNote> notes_;
    std::vector<Job> jobs_;
    std::set<std::string> names_;
    std::map<std::string, int> suffix_;  // the last suffix given to each name
    std::string name_above_;             // from a "# name: X" line, for the line below
    Vars vars_;                          // in the order first set, each with its latest value
    std::string shell_ = "/bin/sh", path_ = "/usr/bin:/bin", home_;
};

void Importer::hand(std::string_view line, const std::string& reason) {
    add_comment(body_, line);
    add_comment(body_, "not carried over (line " + std::to_string(number_) + "): " + reason);
    notes_.push_back({number_, reason});
}

// The suffix goes on from the last one given for the name, so that a
// table of many lines of one program takes no quadratic time.
std::string Importer::unique(const std::string& name) {
    std::string candidate = name;
    for (int& n = suffix_[name]; !names_.insert(candidate).second;)
        candidate = name + "-" + std::to_string(n = n < 2 ? 2 : n + 1);
    return candidate;
}

// The user's home directory in *home; empty when the user is found, else why not.
std::string Importer::home_of(const std::string& user, std::string* home) {
    std::vector<char> buf(1024);
    for (;;) {
        passwd pw;
        passwd* found = nullptr;
        const int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return "cannot look up user " + quoted(user) + ": " + strerror(rc);
        if (!found) return "there is no user " + quoted(user) + " on this machine";
        *home = pw.pw_dir;
        return "";
    }
}

void Importer::line(size_t number, std::string_view text) {
    number_ = number;
    const std::string_view t = trim_blanks(text);
    std::string above;  // the name a "# name: X" line just above gives
    std::swap(above, name_above_);
    if (t.empty()) {
        body_ += '\n';
        return;
    }
    if (t.front() == '#') {
        add_shown(body_, t, false);
        body_ += '\n';
        const std::string_view rest = trim_blanks(t.substr(1));
        if (rest.substr(0, 5) == "name:") name_above_ = key_name(trim_blanks(rest.substr(5)));
        return;
    }
    if (text.find('\0') != std::string_view::npos)
        return hand(t, "the line holds a NUL byte, which a TOML file cannot");
    if (!is_utf8(text)) return hand(t, "the line is not UTF-8, which a TOML file must be");

    // NAME = VALUE: a first word (up to blanks or "=") that "=" follows.
    std::string_view rest = t;
    size_t n = 0;
    while (n < rest.size() && !is_blank(rest[n]) && rest[n] != '=')
        ++n;
    const std::string_view var = rest.substr(0, n);
    rest = trim_blanks(rest.substr(n));
    if (!var.empty() && !rest.empty() && rest.front() == '=') {
        std::string_view value = trim_blanks(rest.substr(1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return variable(t, var, value);
    }
    schedule(t, above);
}

void Importer::variable(std::string_view line, std::string_view name, std::string_view value) {
    if (name == "TZ" || name == "CRON_TZ")
        return hand(line, std::string(name) + " " + quoted(value) +
                              ": corvane runs every job in one zone, the daemon's own (TZ in its "
                              "environment), so the lines after this one run in that zone");
    add_comment(body_, line);
    if (name == "MAILTO" || name == "MAILFROM") {
        add_comment(body_,
                    "  corvane sends no mail: each job's output and exit status are in its log "
                    "(and on_failure hooks, once they exist, can send them)");
        return;
    }
    const std::string v(value);
    if (name == "SHELL") shell_ = v;
    if (name == "PATH") path_ = v;
    if (name == "HOME") home_ = v;
    for (auto& [key, old] : vars_) {
        if (key == name) {
            old = v;
            return;
        }
    }
    vars_.emplace_back(std::string(name), v);
}

void Importer::schedule(std::string_view line, const std::string& name) {
    const std::string refuse = "cron refuses this line: ";
    std::string_view rest = line;
    std::string_view texts[5];
    std::string_view macro_fields;
    if (rest.front() == '@') {
        const std::string_view word = next_word(rest);
        const CronShorthand* m = nullptr;
        for (const CronShorthand& x : kCronShorthands)
            if (word == x.name) m = &x;
        if (!m) return hand(line, refuse + "there is no " + quoted(word));
        if (!m->fields)
            return hand(line,
                        "there is no @reboot in corvane: a job runs only at the times it lists");
        macro_fields = m->fields;
        for (std::string_view& f : texts)
            f = next_word(macro_fields);
    } else {
        for (int i = 0; i < 5; ++i) {
            texts[i] = next_word(rest);
            if (texts[i].empty())
                return hand(line, refuse + "the " + sch_field_name(i) + " field is missing");
        }
    }
    Field f[5];
    for (int i = 0; i < 5; ++i) {
        const std::string why = read_field(texts[i], i, f[i]);
        if (!why.empty())
            return hand(line, refuse + "the " + sch_field_name(i) + " field " + quoted(texts[i]) +
                                  ": " + why);
    }
    std::string user;
    if (system_) {
        user = std::string(next_word(rest));
        if (user.empty()) return hand(line, refuse + "the user field is missing");
    }
    // Blanks at the end belong to the standard input, if any.
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    const Command cmd = split_command(rest);
    if (trim_blanks(cmd.text).empty()) return hand(line, refuse + "there is no command");

    // The day rule: with both day fields restricted a day matches when
    // either does, with one of them "*" only the other counts. Crons
    // disagree on whether "*/2" is "*" for it, which only two fields that
    // list every day leave alone.
    const bool every_day = full(f[kDayOfMonth], kDayOfMonth) && full(f[kDayOfWeek], kDayOfWeek);
    for (int d : {kDayOfMonth, kDayOfWeek}) {
        const int other = d == kDayOfMonth ? kDayOfWeek : kDayOfMonth;
        if (f[d].starred && !f[d].star && !f[other].star && !every_day)
            return hand(line, "the " + std::string(sch_field_name(d)) + " field " +
                                  quoted(texts[d]) + " begins with a star beside a restricted " +
                                  sch_field_name(other) +
                                  " field: crons disagree on whether a day must then match one "
                                  "field or both; write the days you mean");
    }
    std::string fields;
    for (int i = 0; i < 5; ++i) {
        if (i) fields += ' ';
        // A field that lists every value but does not begin with a star
        // keeps its list: for the day fields the day rule tells them apart.
        fields += f[i].star || (f[i].starred && full(f[i], i)) ? "*" : listing(f[i], i);
    }

    std::string home = home_;
    if (system_) {
        std::string pw_home;
        const std::string why = home_of(user, &pw_home);
        if (!why.empty()) return hand(line, why);
        if (home.empty()) home = pw_home;
    }

    const std::string text(trim_blanks(cmd.text));
    std::string command = cmd.has_input ? "" : direct_command(text, path_);
    if (command.empty()) {
        const std::string_view base = std::string_view(shell_).substr(shell_.rfind('/') + 1);
        const bool posix = listed(kPosixShells, base);
        if (shell_.empty() || shell_[0] != '/' || split_args(shell_) != std::vector{shell_})
            return hand(line, "SHELL " + quoted(shell_) +
                                  " is not an absolute path that a corvane line can hold");
        if (cmd.has_input && !posix)
            return hand(line,
                        "standard input (%) is handed over through a POSIX shell, and SHELL " +
                            quoted(shell_) + " is none");
        // The command reads its input from a pipe, as under cron; the
        // input is quoted either way, for the quotes of the command.
        std::vector<std::string> scripts{text};
        if (cmd.has_input) {
            const std::string pipe = " | {\n" + text + "\n}";
            scripts = {"printf %s " + sh_single_quoted(cmd.input) + pipe,
                       "printf %s " + sh_double_quoted(cmd.input) + pipe};
        }
        command = shell_command(shell_, scripts, posix);
        if (command.empty())
            return hand(line, "its quotes cannot be carried in one argument for SHELL " +
                                  quoted(shell_) + ", which is no POSIX shell");
    }

    const std::string entry = fields + " " + command;
    SchReason r;
    if (sch_explain(entry.c_str(), 0, &r) != SCH_SUCCESS) return hand(line, r.text);

    Job job;
    job.name = unique(name.empty() ? program_name(text) : name);
    job.user = user;
    if (is_directory(home)) job.workdir = home;
    job.env = vars_;
    add_comment(body_, line);
    add_key(body_, job.name);
    body_ += " = ";
    add_toml_string(body_, entry);
    body_ += '\n';
    if (!job.user.empty() || !job.workdir.empty() || !job.env.empty())
        jobs_.push_back(std::move(job));
}

CrontabImport Importer::finish(std::string_view source) {
    CrontabImport out;
    std::string& c = out.config;
    c = "# Imported from ";
    add_shown(c, source, false);
    c += system_ ? " by corvane-check --import --system.\n" : " by corvane-check --import.\n";
    c += "# Each line of the table stands as a comment above what it became; its\n"
         "# variables are the env of the jobs after them ([job.NAME] below).\n\n"
         "[schedule]\n";
    c += body_;
    for (const Job& j : jobs_) {
        c += "\n[job.";
        add_key(c, j.name);
        c += "]\n";
        if (!j.user.empty()) {
            c += "user = ";
            add_toml_string(c, j.user);
            c += '\n';
        }
        if (!j.workdir.empty()) {
            c += "workdir = ";
            add_toml_string(c, j.workdir);
            c += '\n';
        }
        if (!j.env.empty()) {
            c += "env = { ";
            for (size_t i = 0; i < j.env.size(); ++i) {
                if (i) c += ", ";
                add_key(c, j.env[i].first);
                c += " = ";
                add_toml_string(c, j.env[i].second);
            }
            c += " }\n";
        }
        // Each job repeats the variables in force for it, so that a large
        // table with many variables could outgrow what corvane reads.
        if (c.size() > CONFIG_MAX_SIZE) {
            out.config.clear();
            out.config.shrink_to_fit();
            out.refusal = "the configuration would be larger than corvane reads (" +
                          std::to_string(CONFIG_MAX_SIZE >> 20) + " MiB)";
            return out;
        }
    }
    out.notes = std::move(notes_);
    return out;
}

}  // namespace

CrontabImport import_crontab(std::string_view table, bool system, std::string_view source) {
    Importer importer(system);
    size_t number = 0;
    for (size_t at = 0; at < table.size();) {
        size_t nl = table.find('\n', at);
        if (nl == std::string_view::npos) nl = table.size();
        importer.line(++number, table.substr(at, nl - at));
        at = nl + 1;
    }
    return importer.finish(source);
}
