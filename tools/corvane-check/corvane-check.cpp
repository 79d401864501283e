// corvane-check: tells, for each schedule entry, whether corvane would
// schedule it (and if not, the status it would log and why), the argument
// vector it would execute, the next runs and what in the line looks wrong.
// Every answer comes from the scheduling library itself, as the daemon
// gets it: sch_explain for the verdict and its reason, get_args for the
// vector, next_time for the runs, sch_lint for the warnings.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster_settings.h"
#include "config.h"
#include "config_doc.h"
#include "corvane/lint.h"
#include "import.h"
#include "mtlocaltime.h"
#include "policy.h"
#include "shown.h"
#include "sched_internal.h"
#include "schema.h"
#include "state.h"
#include "tavlog.h"
#include "zone.h"

namespace {

const char* const kName = "corvane-check";
const int kStatusRefused = 1;
const int kStatusConfig = 2;
const int kStatusUsage = EX_USAGE;
const int kMaxRuns = 1000;

struct Options {
    const char* config = nullptr;
    const char* line = nullptr;
    const char* at = nullptr;
    const char* import = nullptr;
    int next = 3;
    bool next_given = false;
    bool json = false;
    bool strict = false;
    bool system = false;
};

void print_usage(FILE* out) {
    fprintf(out,
            "Usage: %s [--config FILE | --line LINE] [--at TIME] [--next N] [--json]\n"
            "       [--strict]\n"
            "       %s --import FILE [--system]\n"
            "Tells whether corvane would schedule each entry of its configuration, the\n"
            "command it would run, when it would run next, and what in the line looks\n"
            "wrong: a program that is not there, shell syntax with no shell to read it.\n"
            "\n"
            "  --config FILE  read the configuration from FILE\n"
            "                 (default: $CORVANE_CONFIG, else /etc/corvane/corvane.toml)\n"
            "  --line LINE    check this one schedule line instead\n"
            "  --at TIME      count the next runs from TIME, not from now: ISO 8601 such as\n"
            "                 2023-11-05T01:30:00 (local time, zone from TZ),\n"
            "                 2023-11-05T06:30:00Z or 2023-11-05T01:30:00-04:00\n"
            "  --next N       show N next runs (default 3, at most %d)\n"
            "  --json         one JSON object per entry per line\n"
            "  --strict       exit 1 on warnings too\n"
            "  --import FILE  write a configuration that runs the crontab FILE (-: standard\n"
            "                 input) at the same minutes; what it cannot carry over exactly\n"
            "                 stays in it as comments, and is named on stderr\n"
            "  --system       the crontab has a user field, as /etc/crontab has\n"
            "  --help         show this help and exit\n"
            "  --version      show the version and exit\n"
            "\n"
            "Each argument is shown in [ ]; inside, \\\\ is a backslash, \\] a bracket, and\n"
            "\\t, \\n, \\r and \\xHH stand for control characters.\n"
            "Exit status: 0 every entry would be scheduled (warnings alone too), 1 some\n"
            "would be refused (or, with --strict, warned about), 2 the configuration\n"
            "cannot be read or the daemon would not start with it, 64 usage error. With --import: "
            "0 every line was carried\n"
            "over, 1 some need a hand, 2 the crontab cannot be read.\n",
            kName, kName, kMaxRuns);
}

int usage_error(const char* what, const char* arg) {
    fprintf(stderr, "%s: %s: %s\n", kName, what, arg);
    fprintf(stderr, "Try '%s --help'.\n", kName);
    return kStatusUsage;
}

// ---- text forms ------------------------------------------------------------

// A JSON string, or null for a null pointer. Bytes that are not UTF-8
// become U+FFFD, since JSON text has no way to carry them.
// Formatted by hand: a large file shows hundreds of thousands of times,
// and strftime and snprintf cost several times as much.

// v in decimal, with leading zeros to `width` digits.
void add_digits(std::string& out, long long v, int width) {
    char digits[24];
    int n = 0;
    for (unsigned long long u = v < 0 ? -v : v; u || n < width; u /= 10)
        digits[n++] = static_cast<char>('0' + u % 10);
    if (v < 0) out += '-';
    while (n)
        out += digits[--n];
}

// "+hh:mm" (with ":ss" when the offset has seconds, as old local mean
// times do).
void add_utc_offset(std::string& out, long off) {
    out += off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    add_digits(out, a / 3600, 2);
    out += ':';
    add_digits(out, a / 60 % 60, 2);
    if (a % 60) {
        out += ':';
        add_digits(out, a % 60, 2);
    }
}

// "2023-11-05 01:30", with ":ss" when asked for.
void add_date_time(std::string& out, const struct tm& tm, char separator, bool seconds) {
    add_digits(out, tm.tm_year + 1900LL, 4);
    out += '-';
    add_digits(out, tm.tm_mon + 1, 2);
    out += '-';
    add_digits(out, tm.tm_mday, 2);
    out += separator;
    add_digits(out, tm.tm_hour, 2);
    out += ':';
    add_digits(out, tm.tm_min, 2);
    if (seconds) {
        out += ':';
        add_digits(out, tm.tm_sec, 2);
    }
}

// mtlocaltime, for instants after the epoch. A conversion costs more than
// all the formatting, and the runs of a large file fall on comparatively
// few minutes: the fields of recent instants are kept, by minute.
bool local_fields(time_t t, struct tm* out) {
    struct Slot {
        bool valid = false;
        time_t t = 0;
        struct tm tm;
    };
    static Slot slots[4096];
    if (t <= 0) return mtlocaltime(&t, out) != nullptr;
    Slot& s = slots[static_cast<size_t>(t / 60) % 4096];
    if (!s.valid || s.t != t) {
        s.valid = mtlocaltime(&t, &s.tm) != nullptr;
        s.t = t;
    }
    *out = s.tm;
    return s.valid;
}

// "Sun 2023-11-05 01:30 -04:00 EDT", seconds only when asked for.
void add_local_text(std::string& out, time_t t, bool seconds) {
    static const char kDays[7][5] = {"Sun ", "Mon ", "Tue ", "Wed ", "Thu ", "Fri ", "Sat "};
    struct tm tm;
    if (!local_fields(t, &tm)) {
        out += std::to_string(static_cast<long long>(t)) + " (not a local time)";
        return;
    }
    out += kDays[tm.tm_wday];
    add_date_time(out, tm, ' ', seconds);
    out += ' ';
    add_utc_offset(out, tm.tm_gmtoff);
    out += ' ';
    out += tm.tm_zone;
}

std::string local_text(time_t t, bool seconds) {
    std::string out;
    add_local_text(out, t, seconds);
    return out;
}

// "2023-11-05T01:30:00-04:00".
void add_local_iso(std::string& out, time_t t) {
    struct tm tm;
    if (!local_fields(t, &tm)) {
        out += std::to_string(static_cast<long long>(t));
        return;
    }
    add_date_time(out, tm, 'T', true);
    add_utc_offset(out, tm.tm_gmtoff);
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
    int field = -1;         // the refused field, 0-4
    int column = 0;         // 1-based, with field
    char** argv = nullptr;  // from get_args; null when the line has no command
    std::vector<time_t> runs;
    std::vector<std::string> warnings;
    nlohmann::ordered_json options;  // the entry's [job.NAME] options, null when refused
    bool own_options = false;        // it has a [job.NAME] table

    Verdict() = default;
    ~Verdict() { free_args(argv); }
    Verdict(const Verdict&) = delete;
    Verdict& operator=(const Verdict&) = delete;
};

void add_warning(const char* text, void* warnings) {
    static_cast<std::vector<std::string>*>(warnings)->push_back(text);
}

// Looks at each program once: a large file names few programs, and each
// look costs system calls.
void check_program(const char* program, std::vector<std::string>& warnings) {
    static std::unordered_map<std::string, std::string> seen;
    static std::string key;  // reused, so that a hit allocates nothing
    key = program;
    auto [it, fresh] = seen.try_emplace(key);
    if (fresh) {
        char text[kSchReasonSize];
        if (!sch_lint_program(program, text, sizeof text)) it->second = text;
    }
    if (!it->second.empty()) warnings.push_back(it->second);
}

// The runs of a schedule's time fields from the one reference, the first
// being `first`. Large files repeat a few schedules many times over, and
// the runs cost more than all the rest of an entry; the schedules seen are
// kept, up to a bound on the memory they take.
void runs_of(event* e, time_t first, int runs, std::vector<time_t>& out) {
    const size_t kMaxSchedules = 1 << 16;
    static std::unordered_map<std::string, std::vector<time_t>> seen;
    static std::string key;  // reused, so that a hit allocates nothing
    key.clear();
    for (const char* f : {e->minute, e->hour, e->daymon, e->month, e->dayweek})
        key.append(f).push_back(' ');
    if (seen.size() >= kMaxSchedules) seen.clear();
    auto [it, fresh] = seen.try_emplace(key);
    if (fresh) {
        it->second.push_back(first);
        while (static_cast<int>(it->second.size()) < runs)
            it->second.push_back(next_time(e, it->second.back()));
    }
    out = it->second;
}

// What a fresh start of the daemon does with this entry, the runs it
// would make after ref, and the warnings about its line. One Verdict is
// reused from entry to entry, so that a large file does not allocate its
// vectors anew for each.
void check(const char* line, time_t ref, int runs, Verdict& v) {
    free_args(v.argv);
    v.argv = nullptr;
    v.runs.clear();
    v.warnings.clear();
    SchReason r;
    v.rc = sch_explain(line, ref, &r);
    v.reason = r.text;
    v.field = r.field;
    v.column = r.column;
    if (!line || v.field >= 0) return;
    const char* cmd = nullptr;
    event* e = new_event(line, &cmd);
    if (!e) return;
    v.argv = get_args(cmd);
    if (v.rc == SCH_SUCCESS && runs > 0) runs_of(e, r.next, runs, v.runs);
    free_event(e);
    sch_lint(line, add_warning, &v.warnings);
    if (v.argv) check_program(v.argv[0], v.warnings);
}

// ---- output ----------------------------------------------------------------

void print_text(const char* name, const char* line, const Verdict& v) {
    static std::string out;  // reused: its room outlives each entry
    out.clear();
    add_shown(out, name, false);
    if (v.rc == SCH_SUCCESS) {
        out += ": scheduled\n";
    } else {
        out += ": refused (rc " + std::to_string(v.rc) + "): ";
        add_shown(out, v.reason, false);
        out += '\n';
    }
    const std::string_view label = "  schedule ";
    out += label;
    add_shown(out, line ? line : "(none)", false);
    out += '\n';
    if (v.field >= 0) {
        // Only blanks and field characters come before the column.
        size_t before = shown(std::string_view(line, v.column - 1), false).size();
        out.append(label.size() + before, ' ');
        out += "^\n";
    }
    if (line && v.field < 0) {
        out += v.argv ? "  argv    " : "  argv     (none)";
        for (char** a = v.argv; a && *a; ++a) {
            out += " [";
            add_shown(out, *a, true);
            out += ']';
        }
        out += '\n';
    }
    if (v.argv) {
        if (v.rc != SCH_SUCCESS && v.runs.empty()) out += "  next     (never)\n";
        for (time_t t : v.runs) {
            out += "  next     ";
            add_local_text(out, t, false);
            out += '\n';
        }
    }
    if (v.own_options) {
        out += "  options  ";
        out += v.options.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        out += '\n';
    }
    for (const std::string& w : v.warnings) {
        out += "  warning  ";
        add_shown(out, w, false);
        out += '\n';
    }
    fputs(out.c_str(), stdout);
}

// One line of JSON an entry. Everything but ASCII is escaped, so that
// nothing reaches a terminal that it would act on; bytes that are not UTF-8
// become U+FFFD.
void print_json(const char* name, const char* line, const Verdict& v) {
    using Json = nlohmann::ordered_json;
    auto text = [](const char* s) { return s ? Json(s) : Json(nullptr); };
    Json argv = nullptr;
    for (char** a = v.argv; a && *a; ++a)
        argv.push_back(*a);
    Json next = Json::array();
    for (time_t t : v.runs) {
        std::string iso;
        add_local_iso(iso, t);
        next.push_back(iso);
    }
    const Json j = {{"name", text(name)},
                    {"schedule", text(line)},
                    {"scheduled", v.rc == SCH_SUCCESS},
                    {"rc", v.rc},
                    {"reason", v.rc == SCH_SUCCESS ? Json(nullptr) : Json(v.reason)},
                    {"field", v.field >= 0 ? Json(sch_field_name(v.field)) : Json(nullptr)},
                    {"column", v.field >= 0 ? Json(v.column) : Json(nullptr)},
                    {"argv", argv},
                    {"next", next},
                    {"warnings", v.warnings},
                    {"options", v.options}};
    const std::string out = j.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
    fputs(out.c_str(), stdout);
}

// The entries seen so far; each is checked and printed as the scan reports
// it, since the scan's strings last only for the call.
struct Tally {
    const Options* o = nullptr;
    time_t ref = 0;
    PolicyReader* policies = nullptr;
    size_t entries = 0;
    int refused = 0, warned = 0;
};

// A job that makes up missed runs needs a state the daemon can keep, and
// on several hosts a window no longer than a claim key lives.
void warn_catch_up(const CatchUpSettings& c, std::vector<std::string>& warnings) {
    if (c.mode == CatchUp::kUnset) return;
    config_cache* cache = config_getdefaultcache();
    const std::string dir = state_dir_configured(
        config_get_string(cache, "state.directory", nullptr), CORVANE_STATE_DIR);
    std::string why = "directory = \"\" keeps none";
    if (dir.empty() || !state_dir_usable(dir, &why, false))
        warnings.push_back("catch_up is set, but the state directory " + dir + " cannot be used (" +
                           why + "): nothing is kept to make up from");
    const long long life = 23 * 3600;
    if (config_get_strings(cache, "cluster.endpoints") && c.within_s > life)
        warnings.push_back("catch_up_within is " + std::to_string(c.within_s) +
                           " s, longer than a claim key lives on several hosts: " +
                           std::to_string(life) + " s is used");
}

// The entry's [job.NAME] options as the daemon would take them: refused
// options refuse the entry. The daemon is taken to run as root when root
// owns the file (it must own it otherwise).
void check_options(PolicyReader& policies, const char* name, Verdict& v) {
    v.options = nullptr;
    v.own_options = false;
    const char* why = policies.check(name);
    if (why && v.rc == SCH_SUCCESS) {
        // The runs stay shown: a daemon that holds the entry already keeps
        // its line in force, and runs it then.
        v.rc = SCH_ERR_TASK;
        v.reason = why;
    } else if (!why) {
        Policy* own = policies.take(name);
        v.own_options = own != nullptr;
        v.options = policy_json(own ? *own : default_policy());
        if (own) warn_catch_up(own->catch_up, v.warnings);
        policy_drop(own);
    }
}

int parse_options(int argc, char** argv, Options& o) {
    enum { kConfig = 256, kLine, kAt, kNext, kJson, kStrict, kImport, kSystem, kHelp, kVersion };
    static const option kOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"line", required_argument, nullptr, kLine},
        {"at", required_argument, nullptr, kAt},
        {"next", required_argument, nullptr, kNext},
        {"json", no_argument, nullptr, kJson},
        {"strict", no_argument, nullptr, kStrict},
        {"import", required_argument, nullptr, kImport},
        {"system", no_argument, nullptr, kSystem},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages are this program's own
    // "+": the first argument that is no option ends them, as it always
    // has; ":": a missing value is told from an unknown option.
    for (int c; (c = getopt_long(argc, argv, "+:", kOptions, nullptr)) != -1;) {
        const char* arg = argv[optind - 1];
        switch (c) {
            case kHelp:
                print_usage(stdout);
                return 0;
            case kVersion:
                printf("%s %s\n", kName, CORVANE_VERSION);
                return 0;
            case kJson:
                o.json = true;
                break;
            case kStrict:
                o.strict = true;
                break;
            case kSystem:
                o.system = true;
                break;
            case kConfig:
            case kImport:
                // Named as given: "--config=" or "--config" before its value.
                if (*optarg == '\0')
                    return usage_error("option needs a file", optarg != arg  ? arg
                                                              : c == kConfig ? "--config"
                                                                             : "--import");
                (c == kConfig ? o.config : o.import) = optarg;
                break;
            case kLine:
                o.line = optarg;
                break;
            case kAt:
                o.at = optarg;
                break;
            case kNext: {
                char* end;
                errno = 0;
                long n = strtol(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno || n > kMaxRuns)
                    return usage_error(
                        ("--next takes a number from 0 to " + std::to_string(kMaxRuns)).c_str(),
                        optarg);
                o.next = static_cast<int>(n);
                o.next_given = true;
                break;
            }
            case ':':
                return usage_error("option needs a value", arg);
            default:
                if (optopt >= kConfig) return usage_error("option takes no value", arg);
                if (optopt)
                    return usage_error("unknown option", ("-" + std::string(1, optopt)).c_str());
                return usage_error("unknown option", arg);
        }
    }
    if (optind < argc) return usage_error("unexpected argument", argv[optind]);
    if (o.config && o.line) return usage_error("--config and --line exclude each other", o.line);
    if (o.import) {
        if (o.config || o.line)
            return usage_error("--import excludes --config and --line", o.import);
        const char* other = o.at           ? "--at"
                            : o.next_given ? "--next"
                            : o.json       ? "--json"
                            : o.strict     ? "--strict"
                                           : nullptr;
        if (other) return usage_error("option does not go with --import", other);
    } else if (o.system) {
        return usage_error("option goes with --import only", "--system");
    }
    return -1;
}

// The table from FILE or standard input ("-"), into text; false, with
// the cause on stderr, when it cannot be read whole.
bool read_table(const char* path, std::string& text) {
    const bool in = strcmp(path, "-") == 0;
    const int fd = in ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kName, shown(path, false).c_str(),
                strerror(errno));
        return false;
    }
    char buf[1 << 16];
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > CONFIG_MAX_SIZE) {
            err = EFBIG;
            break;
        }
    }
    if (!in) close(fd);
    if (err == 0) return true;
    const std::string name = in ? "standard input" : shown(path, false);
    if (err == EFBIG)
        fprintf(stderr,
                "%s: cannot read %s: larger than the configuration corvane reads (%u MiB)\n", kName,
                name.c_str(), CONFIG_MAX_SIZE >> 20);
    else
        fprintf(stderr, "%s: cannot read %s: %s\n", kName, name.c_str(), strerror(err));
    return false;
}

// The configuration on stdout; a note on stderr for each line that was
// not carried over exactly.
int import_table(const Options& o) {
    std::string text;
    if (!read_table(o.import, text)) return kStatusConfig;
    const bool in = strcmp(o.import, "-") == 0;
    const std::string source = in ? "standard input" : o.import;
    const CrontabImport r = import_crontab(text, o.system, source);
    const std::string name = shown(source, false);
    if (!r.refusal.empty()) {
        fprintf(stderr, "%s: %s: %s\n", kName, name.c_str(), r.refusal.c_str());
        return kStatusConfig;
    }
    if (fwrite(r.config.data(), 1, r.config.size(), stdout) != r.config.size() ||
        fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write the configuration: %s\n", kName, strerror(errno));
        return kStatusConfig;
    }
    for (const ImportNote& n : r.notes)
        fprintf(stderr, "%s: %s, line %zu: %s\n", kName, name.c_str(), n.line,
                shown(n.reason, false).c_str());
    return r.notes.empty() ? 0 : kStatusRefused;
}

// The reference, and the zone that every local time shown is in.
void print_reference(time_t ref) {
    printf("reference time: %s (zone %s)\n", local_text(ref, true).c_str(),
           shown(zone_name(), false).c_str());
}

// The exit status for the entries seen.
int verdict_status(int refused, int warned, const Options& o) {
    return refused || (o.strict && warned) ? kStatusRefused : 0;
}

int check_line(const Options& o, time_t ref) {
    Verdict v;
    check(o.line, ref, o.next, v);
    if (o.json) {
        print_json(nullptr, o.line, v);
    } else {
        print_reference(ref);
        fputs("\n", stdout);
        print_text("line", o.line, v);
    }
    return verdict_status(v.rc != SCH_SUCCESS, !v.warnings.empty(), o);
}

void check_entry(const char* name, const char* line, void* tally) {
    Tally& t = *static_cast<Tally*>(tally);
    Verdict v;
    check(line, t.ref, t.o->next, v);
    check_options(*t.policies, name, v);
    ++t.entries;
    t.refused += v.rc != SCH_SUCCESS;
    t.warned += !v.warnings.empty();
    if (t.o->json) {
        print_json(name, line, v);
    } else {
        fputs("\n", stdout);
        print_text(name, line, v);
    }
}

int check_config(const Options& o, time_t ref, const char* argv0) {
    // The configuration component's own records (causes, warnings) go to
    // stderr under this program's name, whatever the file says of the log.
    tavlog_setup(kName, TAVLOG_STDERR, LOG_DEBUG);
    if (o.config) configmsg_setfile(o.config);
    configmsg_setschema(daemon_schema());
    const int loaded = configmsg_init(nullptr, 16, argv0);
    tavlog_flush(1000);  // the reader's records come before this program's lines
    if (loaded != 0) {
        fprintf(stderr, "%s: cannot read the configuration\n", kName);
        return kStatusConfig;
    }
    // What the daemon says of its own settings, in its words.
    std::vector<std::string> said;
    daemon_settings(&said);
    hook_settings(&said);
    metrics_settings(&said);
    control_socket_path(&said);  // no socket is opened
    log_warnings(said);
    // A value that stops the daemon's start: the entries are still
    // checked, and the status says the file would not run.
    std::string refusal;
    watcher_settings(&refusal);
    if (!refusal.empty()) tavlog(nullptr, LOG_ERR, "%s", refusal.c_str());
    bool refused = !refusal.empty();
    ClusterSettings cluster;
    const toml::table* doc = config_document(config_getdefaultcache());
    if (doc && cluster_settings_of(*doc, &cluster, &refusal) < 0) {
        tavlog(nullptr, LOG_ERR, "configuration %s: %s", configmsg_getfile(), refusal.c_str());
        refused = true;
    }
    tavlog_flush(1000);
    struct stat st;
    PolicyReader policies(stat(configmsg_getfile(), &st) == 0 && st.st_uid == 0);
    policies.set_node(node_name());
    policies.begin();
    if (!o.json) print_reference(ref);

    Tally t{&o, ref, &policies, 0, 0, 0};
    configmsg_scanschedule(check_entry, &t);
    if (!o.json) {
        const size_t n = t.entries;
        printf("\n%zu %s: %zu scheduled, %d refused", n, n == 1 ? "entry" : "entries",
               n - t.refused, t.refused);
        if (t.warned) printf(", %d with warnings", t.warned);
        fputs("\n", stdout);
    }
    // Tables without an entry are warned about on stderr.
    const unsigned strays = policies.end();
    tavlog_flush(1000);
    const unsigned file_warnings = configmsg_warnings() + unsigned(said.size()) + strays;
    configmsg_free();
    if (refused) return kStatusConfig;
    return verdict_status(t.refused, t.warned + int(file_warnings), o);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) return rc;
    if (o.import) return import_table(o);

    // Wall clock (time): the reference when --at names none.
    time_t ref = time(nullptr);
    if (o.at) {
        if (const char* err = parse_at(o.at, &ref)) {
            fprintf(stderr, "%s: --at %s: %s\n", kName, o.at, err);
            return kStatusUsage;
        }
    }
    // A large file's report is tens of megabytes: fewer, larger writes.
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::string zone_warn = zone_warning();
    if (!zone_warn.empty())
        fprintf(stderr, "%s: warning: %s\n", kName, shown(zone_warn, false).c_str());
    return o.line ? check_line(o, ref) : check_config(o, ref, argv[0]);
}
