// corvane-check: tells, for each schedule entry, whether corvane would
// schedule it (and if not, the status it would log and why), the argument
// vector it would execute and the next runs. Every answer comes from the
// scheduling library itself: the Task the daemon would build, parse_event
// for where a line fails, next_time for the runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config.h"
#include "mtlocaltime.h"
#include "sched_internal.h"
#include "tavlog.h"

namespace {

const char* const kName = "corvane-check";
const int kStatusRefused = 1;
const int kStatusConfig = 2;
const int kStatusUsage = 64;
const int kMaxRuns = 1000;

const char* const kFieldNames[5] = {"minute", "hour", "day-of-month", "month", "day-of-week"};
// What the parser accepts in each field, for the reason of a refusal.
const int kFieldBounds[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

struct Options {
    const char* config = nullptr;
    const char* line = nullptr;
    const char* at = nullptr;
    int next = 3;
    bool json = false;
};

void print_usage(FILE* out) {
    fprintf(out,
            "Usage: %s [--config FILE | --line LINE] [--at TIME] [--next N] [--json]\n"
            "Tells whether corvane would schedule each entry of its configuration, the\n"
            "command it would run and when it would run next.\n"
            "\n"
            "  --config FILE  read the configuration from FILE\n"
            "                 (default: $CORVANE_CONFIG, else /etc/corvane/corvane.toml)\n"
            "  --line LINE    check this one schedule line instead\n"
            "  --at TIME      count the next runs from TIME, not from now: ISO 8601 such as\n"
            "                 2023-11-05T01:30:00 (local time, zone from TZ),\n"
            "                 2023-11-05T06:30:00Z or 2023-11-05T01:30:00-04:00\n"
            "  --next N       show N next runs (default 3, at most %d)\n"
            "  --json         one JSON object per entry per line\n"
            "  --help         show this help and exit\n"
            "  --version      show the version and exit\n"
            "\n"
            "Each argument is shown in [ ]; inside, \\\\ is a backslash, \\] a bracket, and\n"
            "\\t, \\n, \\r and \\xHH stand for control characters.\n"
            "Exit status: 0 every entry would be scheduled, 1 some would be refused,\n"
            "2 the configuration cannot be read, 64 usage error.\n",
            kName, kMaxRuns);
}

int usage_error(const char* what, const char* arg) {
    fprintf(stderr, "%s: %s: %s\n", kName, what, arg);
    fprintf(stderr, "Try '%s --help'.\n", kName);
    return kStatusUsage;
}

// ---- text forms ------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s (at most `left` bytes),
// storing its code point; 0 when the bytes there are not one.
int utf8_sequence(const unsigned char* s, size_t left, unsigned* cp) {
    int len = s[0] >= 0xf0 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc0 ? 2 : 0;
    if (len == 0 || static_cast<size_t>(len) > left) return 0;
    unsigned c = s[0] & (0x3f >> (len - 1));
    for (int i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        c = c << 6 | (s[i] & 0x3f);
    }
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    *cp = c;
    return len;
}

// Control characters (C0, DEL and C1) and bytes that are not UTF-8 as C
// escapes, so that nothing reaches the terminal that it would act on; with
// `delimited` also backslashes and closing brackets, so that an argument's
// bounds are unambiguous.
std::string shown(const std::string& s, bool delimited) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        unsigned cp = c;
        int len = c < 0x80 ? 1 : utf8_sequence(p + i, s.size() - i, &cp);
        if (len > 1 && cp >= 0xa0) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        if (len == 1 && c >= 0x20 && c != 0x7f) {
            if (delimited && (c == '\\' || c == ']')) out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // A C1 control shows all its bytes, anything else just this one.
            int n = len > 1 ? len : 1;
            for (int k = 0; k < n; ++k) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", p[i + k]);
                out += hex;
            }
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

// A JSON string. Bytes that are not UTF-8 become U+FFFD, since JSON text
// has no way to carry them.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        unsigned cp = c;
        int len = c < 0x80 ? 1 : utf8_sequence(p + i, s.size() - i, &cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
            char hex[7];
            snprintf(hex, sizeof hex, "\\u%04x", cp);
            out += hex;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out + "\"";
}

std::string json_or_null(const char* s) { return s ? json_string(s) : "null"; }

// "+hh:mm" (with ":ss" when the offset has seconds, as old local mean
// times do).
std::string utc_offset(long off) {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    char buf[64];
    if (a % 60)
        snprintf(buf, sizeof buf, "%c%02ld:%02ld:%02ld", sign, a / 3600, a / 60 % 60, a % 60);
    else
        snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
    return buf;
}

// "Sun 2023-11-05 01:30 -04:00 EDT", seconds only when asked for.
std::string local_text(time_t t, bool seconds) {
    struct tm tm;
    if (!mtlocaltime(&t, &tm))
        return std::to_string(static_cast<long long>(t)) + " (not a local time)";
    char buf[64];
    strftime(buf, sizeof buf, seconds ? "%a %Y-%m-%d %H:%M:%S" : "%a %Y-%m-%d %H:%M", &tm);
    return std::string(buf) + " " + utc_offset(tm.tm_gmtoff) + " " + tm.tm_zone;
}

// "2023-11-05T01:30:00-04:00".
std::string local_iso(time_t t) {
    struct tm tm;
    if (!mtlocaltime(&t, &tm)) return std::to_string(static_cast<long long>(t));
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf + utc_offset(tm.tm_gmtoff);
}

// ---- --at ------------------------------------------------------------------

// Reads exactly n digits at *p.
bool digits(const char** p, int n, int* value) {
    *value = 0;
    for (int i = 0; i < n; ++i, ++*p) {
        if (**p < '0' || **p > '9') return false;
        *value = *value * 10 + (**p - '0');
    }
    return true;
}

// The instants at which the local wall clock shows `wall` (local fields
// counted like time_t), earliest first: none when the clock skips it, two
// when it falls back over it. Offsets change less than once a day, so the
// ones in force a day before and a day after are the only candidates.
std::vector<time_t> local_instants(time_t wall) {
    std::vector<time_t> found;
    for (time_t probe : {wall - 86400, wall + 86400}) {
        struct tm tm;
        if (!mtlocaltime(&probe, &tm)) continue;
        time_t t = wall - tm.tm_gmtoff;
        struct tm back;
        if (!mtlocaltime(&t, &back) || timegm(&back) != wall) continue;
        if (found.empty() || found.back() != t) found.push_back(t);
    }
    if (found.size() == 2 && found[0] > found[1]) std::swap(found[0], found[1]);
    return found;
}

// YYYY-MM-DDTHH:MM[:SS] (a blank may stand for the T), then nothing for
// local time, Z for UTC or an offset ±HH[:MM]. Returns an error text, or
// null with *out set.
const char* parse_at(const char* text, time_t* out) {
    const char* p = text;
    int year, mon, day, hour, min, sec = 0;
    if (!digits(&p, 4, &year) || *p++ != '-' || !digits(&p, 2, &mon) || *p++ != '-' ||
        !digits(&p, 2, &day))
        return "expected a date and time such as 2023-11-05T01:30:00";
    if ((*p != 'T' && *p != 't' && *p != ' ') || (++p, !digits(&p, 2, &hour)) || *p++ != ':' ||
        !digits(&p, 2, &min))
        return "expected a time of day after the date, such as T01:30:00";
    if (*p == ':' && (++p, !digits(&p, 2, &sec))) return "expected two digits of seconds";
    if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > days_in_mon(mon - 1, year - 1900) ||
        hour > 23 || min > 59 || sec > 59)
        return "no such date or time";
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = mon - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = min;
    fields.tm_sec = sec;
    time_t wall = timegm(&fields);

    time_t t;
    if (*p == 'Z' || *p == 'z') {
        ++p;
        t = wall;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1, oh, om = 0;
        if (!digits(&p, 2, &oh)) return "expected an offset such as -04:00";
        if (*p == ':') ++p;
        if (*p && !digits(&p, 2, &om)) return "expected an offset such as -04:00";
        if (oh > 23 || om > 59) return "no such offset";
        t = wall - sign * (oh * 3600 + om * 60);
    } else if (*p == '\0') {
        std::vector<time_t> at = local_instants(wall);
        if (at.empty()) return "the local clock skips this time; give an offset";
        if (at.size() > 1)
            fprintf(stderr,
                    "%s: --at %s: the local clock shows this time twice; taking the first (%s)\n",
                    kName, text, local_text(at[0], true).c_str());
        t = at[0];
    } else {
        return "unexpected text after the time";
    }
    if (*p != '\0') return "unexpected text after the offset";
    // next_time takes 0 for "now", so the reference must come after it.
    if (t <= 0) return "the time must be after 1970-01-01T00:00:00Z";
    *out = t;
    return nullptr;
}

// ---- checking --------------------------------------------------------------

struct Verdict {
    int rc = SCH_SUCCESS;
    std::string reason;
    int field = -1;   // the refused field, 0-4
    long column = 0;  // 1-based, with field
    bool has_argv = false;
    std::vector<std::string> argv;
    std::vector<time_t> runs;
};

// The cause of a refused line, from where parse_event stopped.
void parse_failure(const char* line, Verdict& v) {
    const char* bad = nullptr;
    int field = 0;
    event* e = parse_event(line, nullptr, &bad, &field);
    if (e) {  // the Task failed for want of memory, not for its line
        free_event(e);
        v.reason = "out of memory";
        return;
    }
    if (!bad) {
        v.reason = "out of memory";
        return;
    }
    v.field = field;
    v.column = bad - line + 1;
    std::string what;
    if (*bad == '\0') {
        // Only a list can end in a digit; a list needs a blank after it.
        if (bad == line || bad[-1] < '0' || bad[-1] > '9')
            what = "missing, the line ends";
        else if (field == 4)
            what = "the line ends right after it, with no command";
        else
            what = std::string("the line ends right after it; the ") + kFieldNames[field + 1] +
                   " field is missing";
    } else if (bad > line && bad[-1] == '*') {
        what = "unexpected '" + shown(std::string(1, *bad), false) + "' after the star";
    } else if (*bad >= '0' && *bad <= '9') {
        const char* end = bad;
        while (*end >= '0' && *end <= '9')
            ++end;
        what = std::string(bad, end) + " is out of range " +
               std::to_string(kFieldBounds[field][0]) + "-" +
               std::to_string(kFieldBounds[field][1]);
    } else {
        // The whole character, when it is a multibyte one.
        unsigned cp;
        int len =
            static_cast<unsigned char>(*bad) < 0x80
                ? 1
                : utf8_sequence(reinterpret_cast<const unsigned char*>(bad), strlen(bad), &cp);
        what = "unexpected '" + shown(std::string(bad, len > 0 ? len : 1), false) + "'";
    }
    v.reason = std::string(kFieldNames[field]) + " field, column " + std::to_string(v.column) +
               ": " + what;
}

// The checker never fires a task; a callback only makes it complete.
void never_called(void*) {}

// What a fresh start of the daemon does with this entry: the task it
// builds (the line doubling as the callback parameter, so that the task
// splits the command), then the first wait the scheduler would arm.
Verdict check(const char* name, const char* line, time_t ref, int runs) {
    Verdict v;
    if (!line) {
        v.rc = SCH_ERR_SCHEDULE;
        v.reason = "no line (the value is not a string)";
        return v;
    }
    Task task(name, never_called, const_cast<char*>(line), line);
    if (!task.schedule) {
        v.rc = SCH_ERR_TASK;
        parse_failure(line, v);
        return v;
    }
    char** args = static_cast<char**>(task.callback_param);
    if (!args) {
        v.rc = SCH_ERR_TASK;
        v.reason = "no command";
        return v;
    }
    v.has_argv = true;
    for (char** a = args; *a; ++a)
        v.argv.push_back(*a);
    if (!task.callback) {
        v.rc = SCH_ERR_TASK;
        v.reason = "out of memory";
        return v;
    }
    time_t t = next_time(task.schedule, ref);
    if (t <= ref) {
        v.rc = SCH_ERR_SCHEDULE;
        v.reason = "never runs: no listed day exists in the listed months";
        return v;
    }
    for (int i = 0; i < runs; ++i) {
        v.runs.push_back(t);
        t = next_time(task.schedule, t);
    }
    return v;
}

// ---- output ----------------------------------------------------------------

void print_text(const char* name, const char* line, const Verdict& v) {
    std::string out = shown(name, false) + ": ";
    if (v.rc == SCH_SUCCESS)
        out += "scheduled\n";
    else
        out += "refused (rc " + std::to_string(v.rc) + "): " + v.reason + "\n";
    const std::string label = "  schedule ";
    out += label + (line ? shown(line, false) : "(none)") + "\n";
    if (v.field >= 0) {
        // Only blanks and field characters come before the column.
        std::string before = shown(std::string(line, v.column - 1), false);
        out += std::string(label.size() + before.size(), ' ') + "^\n";
    }
    if (line && v.field < 0) {
        out += "  argv    ";
        if (!v.has_argv) out += " (none)";
        for (const std::string& a : v.argv)
            out += " [" + shown(a, true) + "]";
        out += "\n";
    }
    if (v.has_argv) {
        if (v.rc != SCH_SUCCESS) out += "  next     (never)\n";
        for (time_t t : v.runs)
            out += "  next     " + local_text(t, false) + "\n";
    }
    fputs(out.c_str(), stdout);
}

void print_json(const char* name, const char* line, const Verdict& v) {
    std::string out = "{\"name\":" + json_or_null(name) + ",\"schedule\":" + json_or_null(line) +
                      ",\"scheduled\":" + (v.rc == SCH_SUCCESS ? "true" : "false") +
                      ",\"rc\":" + std::to_string(v.rc) +
                      ",\"reason\":" + (v.rc == SCH_SUCCESS ? "null" : json_string(v.reason));
    if (v.field >= 0)
        out += ",\"field\":" + json_string(kFieldNames[v.field]) +
               ",\"column\":" + std::to_string(v.column);
    else
        out += ",\"field\":null,\"column\":null";
    out += ",\"argv\":";
    if (v.has_argv) {
        out += "[";
        for (size_t i = 0; i < v.argv.size(); ++i)
            out += (i ? "," : "") + json_string(v.argv[i]);
        out += "]";
    } else {
        out += "null";
    }
    out += ",\"next\":[";
    for (size_t i = 0; i < v.runs.size(); ++i)
        out += (i ? ",\"" : "\"") + local_iso(v.runs[i]) + "\"";
    out += "]}\n";
    fputs(out.c_str(), stdout);
}

// The configuration scan's entries, in file order; the strings are the
// configuration's until configmsg_free.
struct Entry {
    const char* name;
    const char* line;
};
std::vector<Entry> g_entries;

void collect(const char* name, const char* sched) { g_entries.push_back({name, sched}); }

int parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("%s %s\n", kName, CORVANE_VERSION);
            return 0;
        }
        if (strcmp(arg, "--json") == 0) {
            o.json = true;
            continue;
        }
        static const char* const valued[] = {"--config", "--line", "--at", "--next"};
        const char* value = nullptr;
        const char* opt = nullptr;
        for (const char* v : valued) {
            size_t n = strlen(v);
            if (strncmp(arg, v, n) == 0 && arg[n] == '=') {
                opt = v;
                value = arg + n + 1;
            } else if (strcmp(arg, v) == 0) {
                if (i + 1 == argc) return usage_error("option needs a value", arg);
                opt = v;
                value = argv[++i];
            }
            if (opt) break;
        }
        if (!opt) return usage_error(arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
        if (strcmp(opt, "--config") == 0) {
            if (*value == '\0') return usage_error("option needs a file", arg);
            o.config = value;
        } else if (strcmp(opt, "--line") == 0) {
            o.line = value;
        } else if (strcmp(opt, "--at") == 0) {
            o.at = value;
        } else {
            char* end;
            errno = 0;
            long n = strtol(value, &end, 10);
            if (*value < '0' || *value > '9' || *end != '\0' || errno || n > kMaxRuns)
                return usage_error(
                    ("--next takes a number from 0 to " + std::to_string(kMaxRuns)).c_str(), value);
            o.next = static_cast<int>(n);
        }
    }
    if (o.config && o.line) return usage_error("--config and --line exclude each other", o.line);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) return rc;

    // Wall clock (time): the reference when --at names none.
    time_t ref = time(nullptr);
    if (o.at) {
        if (const char* err = parse_at(o.at, &ref)) {
            fprintf(stderr, "%s: --at %s: %s\n", kName, o.at, err);
            return kStatusUsage;
        }
    }

    if (o.line) {
        Verdict v = check("line", o.line, ref, o.next);
        if (o.json) {
            print_json(nullptr, o.line, v);
        } else {
            printf("reference time: %s\n\n", local_text(ref, true).c_str());
            print_text("line", o.line, v);
        }
        return v.rc == SCH_SUCCESS ? 0 : kStatusRefused;
    }

    // The configuration component's own records (causes, warnings) go to
    // stderr under this program's name, whatever the file says of the log.
    tavlog_setup(kName, TAVLOG_STDERR, 7);
    if (o.config) configmsg_setfile(o.config);
    const int loaded = configmsg_init(nullptr, 16, argv[0]);
    tavlog_flush(1000);  // the reader's records come before this program's lines
    if (loaded != 0) {
        fprintf(stderr, "%s: cannot read the configuration\n", kName);
        return kStatusConfig;
    }
    configmsg_scanschedule(collect);

    if (!o.json) printf("reference time: %s\n", local_text(ref, true).c_str());
    int refused = 0;
    for (const Entry& e : g_entries) {
        Verdict v = check(e.name, e.line, ref, o.next);
        if (v.rc != SCH_SUCCESS) ++refused;
        if (o.json) {
            print_json(e.name, e.line, v);
        } else {
            fputs("\n", stdout);
            print_text(e.name, e.line, v);
        }
    }
    if (!o.json) {
        size_t n = g_entries.size();
        printf("\n%zu %s: %zu scheduled, %d refused\n", n, n == 1 ? "entry" : "entries",
               n - refused, refused);
    }
    g_entries.clear();
    configmsg_free();
    return refused ? kStatusRefused : 0;
}
