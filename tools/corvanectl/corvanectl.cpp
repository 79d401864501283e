// corvanectl: asks the running daemon over its control socket. One request
// per connection; the daemon answers with JSON lines and then "OK" or
// "ERR REASON". Exit status: 0 done, 1 refused, unknown or failed, 2 the
// daemon cannot be reached or gave no proper answer, 3 a reload applied
// with some entries refused, 64 usage. Only a socket served by root or by
// this user is believed: anyone else could have bound it.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "printable.h"
#include "rundir.h"
#include "tavlog.h"

using nlohmann::json;

namespace {

constexpr int kStatusRefused = 1;
constexpr int kStatusUnreachable = 2;
constexpr int kStatusPartly = 3;
constexpr int kStatusUsage = 64;
// A reload waits for the file to settle and be read; nothing else is slow
// but a run waited for, which takes what it takes.
constexpr int kAnswerTimeoutMs = 30000;
const char kName[] = "corvanectl";

void print_usage(FILE* out) {
    fprintf(out,
            "Usage: %s [--config FILE | --socket PATH] [--json] list | status | reload\n"
            "       %s [--config FILE | --socket PATH] [--json] run [--wait] NAME\n"
            "Asks the running corvane daemon.\n"
            "\n"
            "  --config FILE  ask the daemon of FILE (default: $CORVANE_CONFIG, else\n"
            "                 " CORVANE_DEFAULT_CONFIG
            "): at the socket its\n"
            "                 control.socket names, else at %s\n"
            "  --socket PATH  ask the daemon listening at PATH\n"
            "  --json         print the answer's objects, one JSON object per line\n"
            "  --wait         with run: wait for the run's end, and show it as list does\n"
            "  --help         show this help and exit\n"
            "  --version      show the version and exit\n"
            "\n"
            "Exit status: 0 done, 1 refused or failed (an unknown job, a skipped or failed\n"
            "run, a refused file), 2 the daemon cannot be reached, 3 reload applied the\n"
            "file but refused some entries, 64 usage error.\n",
            kName, kName, rundir_control_socket(CORVANE_DEFAULT_CONFIG).c_str());
}

int usage_error(const char* what, const char* arg) {
    fprintf(stderr, "%s: %s: %s\n", kName, what, arg);
    fprintf(stderr, "Try '%s --help'.\n", kName);
    return kStatusUsage;
}

// One parsed reply. The objects that came before an "ERR" line are kept, so both members can be
// filled at once.
struct Answer {
    std::vector<json> objects;
    std::string error;  // empty: "OK"
};

// Milliseconds on a clock that setting the system time does not move, so a deadline built on it
// holds. 5 s and 250000000 ns give 5250.
long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Ends the process, so callers need no failure path and may use their result straight after the
// check. The parser comes here too, for replies it cannot accept.
[[noreturn]] void unreachable(const std::string& path, const std::string& why) {
    fprintf(stderr, "corvanectl: cannot reach the daemon at %s: %s\n", path.c_str(), why.c_str());
    exit(kStatusUnreachable);
}

int connect_to(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) unreachable(path, "path too long");
    memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        unreachable(path, strerror(errno));
    // The listener's credentials, as it had them when it began to listen.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        unreachable(path, strerror(errno));
    if (cred.uid != 0 && cred.uid != geteuid())
        unreachable(path, "it is served by uid " + std::to_string(cred.uid) +
                              ", neither root nor this user");
    return fd;
}

// Sends the request and reads until the daemon closes, within the limit
// when bounded.
std::string ask(const std::string& path, const std::string& request, bool bounded) {
    int fd = connect_to(path);
    std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        unreachable(path, strerror(errno));
    std::string text;
    const long long deadline = mono_ms() + kAnswerTimeoutMs;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        long long left = bounded ? deadline - mono_ms() : -1;
        if (bounded && left <= 0) unreachable(path, "no answer in time");
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) unreachable(path, strerror(errno));
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return text;
}

// Takes whole lines up to the first "OK" or "ERR ", and ignores what follows. A text of {"a":1},
// "OK", each ended by a newline, gives one object and an empty error.
Answer parse(const std::string& path, const std::string& text) {
    Answer a;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last piece without its newline may be cut short, so it is not used: even "OK" counts
        // as an early end then.
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line == "OK") return a;
        if (line.compare(0, 4, "ERR ") == 0) {
            a.error = line.substr(4);
            return a;
        }
        // With false as the third argument a syntax error gives a discarded value instead of an
        // exception, which the next line tests.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) unreachable(path, "a garbled answer");
        a.objects.push_back(std::move(j));
    }
    unreachable(path, "the answer ended early");
}

// ---- text output ----

// "Sun 2023-11-05 01:30 -04:00 EDT", as corvane-check shows times.
std::string local_time(long long epoch, bool seconds) {
    time_t t = time_t(epoch);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&t, &tm)) return std::to_string(epoch) + " (not a local time)";
    strftime(buf, sizeof buf, seconds ? "%a %Y-%m-%d %H:%M:%S" : "%a %Y-%m-%d %H:%M", &tm);
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    char zone[64];
    if (off % 60)
        snprintf(zone, sizeof zone, " %c%02ld:%02ld:%02ld %s", tm.tm_gmtoff < 0 ? '-' : '+',
                 off / 3600, off / 60 % 60, off % 60, tm.tm_zone);
    else
        snprintf(zone, sizeof zone, " %c%02ld:%02ld %s", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                 off / 60 % 60, tm.tm_zone);
    return std::string(buf) + zone;
}

// A null, which callers pass for a missing key, is not a number and so prints as "(none)".
std::string when(const json& v, bool seconds) {
    return v.is_number() ? local_time(v.get<long long>(), seconds) : "(none)";
}

// Names and lines are the operator's bytes: shown as the log shows them.
std::string scalar(const json& v) {
    return printable(v.is_string() ? v.get<std::string>() : v.dump());
}

std::string result_text(const json& r) {
    if (!r.is_object()) return "";
    std::string s;
    if (r.contains("signal"))
        s = "killed by signal " + scalar(r["signal"]);
    else if (r.contains("exit"))
        s = "exit status " + std::to_string(r["exit"].get<int>());
    else if (r.contains("error"))
        s = scalar(r["error"]);
    if (r.contains("duration_ms"))
        s += " after " + std::to_string(r["duration_ms"].get<long long>()) + " ms";
    return s;
}

void print_job(const json& j) {
    printf("%s: %s\n", scalar(j.value("name", json("?"))).c_str(),
           scalar(j.value("state", json("?"))).c_str());
    printf("  line     %s\n", scalar(j.value("line", json(""))).c_str());
    if (j.contains("refused_line") && j["refused_line"].is_string())
        printf("  refused  %s\n", scalar(j["refused_line"]).c_str());
    if (j.contains("refused_reason") && j["refused_reason"].is_string())
        printf("  because  %s\n", scalar(j["refused_reason"]).c_str());
    printf("  next     %s\n", when(j.value("next", json()), false).c_str());
    json last = j.value("last_start", json());
    std::string res = result_text(j.value("last_result", json()));
    printf("  last     %s%s%s\n", when(last, true).c_str(), res.empty() ? "" : ": ", res.c_str());
    json running = j.value("running", json::array());
    if (running.is_array() && !running.empty()) {
        std::string pids;
        for (const json& p : running)
            pids += (pids.empty() ? "" : ", ") + scalar(p);
        printf("  running  %s\n", pids.c_str());
    }
    // On several hosts: where the last run was made, as etcd holds it (a
    // status as a shell gives it: 128 + N for signal N, -1 when it could
    // not start), and who makes the next.
    const json cluster = j.value("cluster", json());
    if (cluster.is_object()) {
        const json runs = cluster.value("last_runs", json());
        std::string ran = runs.is_array() ? "" : scalar(runs);
        for (const json& r : runs.is_array() ? runs : json::array()) {
            if (!r.is_object()) continue;
            ran += (ran.empty() ? "" : ", ") + scalar(r.value("node", json("?")));
            if (r.contains("status"))
                ran += ": status " + scalar(r["status"]) + " after " +
                       scalar(r.value("duration_ms", json(0))) + " ms";
        }
        printf("  ran on   %s\n", ran.empty() ? "(none)" : ran.c_str());
        const json next = cluster.value("next_on", json());
        printf("  next on  %s\n", next.is_null() ? "(no member matches)" : scalar(next).c_str());
    }
    // The options that differ from nothing set: a user, a timeout, ...
    json options = j.value("options", json::object());
    for (auto it = options.begin(); options.is_object() && it != options.end(); ++it) {
        const json& v = it.value();
        if (v.is_null() || (v.is_object() && v.empty())) continue;
        std::string text;
        if (v.is_object()) {
            for (auto e = v.begin(); e != v.end(); ++e)
                text += (text.empty() ? "" : " ") + printable(e.key()) + "=" + scalar(e.value());
        } else {
            text = scalar(v);
            if (v.is_number() && (it.key() == "timeout" || it.key() == "kill_after")) text += " s";
        }
        printf("  %-8s %s\n", printable(it.key()).c_str(), text.c_str());
    }
}

// Flat "key  value" lines; nested objects by dotted keys, instants as times.
void print_fields(const json& j, const std::string& prefix) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = prefix + printable(it.key());
        const json& v = it.value();
        if (v.is_object()) {
            print_fields(v, key + ".");
        } else if (v.is_array()) {
            std::string items;
            for (const json& e : v)
                items += (items.empty() ? "" : ", ") + scalar(e);
            printf("%-22s %s\n", key.c_str(), items.c_str());
        } else {
            const bool instant = v.is_number() && (it.key() == "at" || it.key() == "started");
            printf("%-22s %s\n", key.c_str(),
                   instant ? local_time(v.get<long long>(), true).c_str() : scalar(v).c_str());
        }
    }
}

std::string counts_text(const json& c) {
    std::string s;
    for (const char* key : {"added", "changed", "unchanged", "removed", "refused"})
        if (c.contains(key)) s += (s.empty() ? "" : ", ") + scalar(c[key]) + " " + key;
    return s;
}

void print_status(const json& j) {
    printf("version        %s\n", scalar(j.value("version", json("?"))).c_str());
    printf("pid            %s\n", scalar(j.value("pid", json("?"))).c_str());
    printf("configuration  %s\n", scalar(j.value("configuration", json("?"))).c_str());
    printf("zone           %s\n", scalar(j.value("zone", json("?"))).c_str());
    printf("started        %s\n", when(j.value("started", json()), true).c_str());
    printf("jobs           %s\n", scalar(j.value("jobs", json("?"))).c_str());
    const json last = j.value("last_refresh", json());
    if (last.is_object()) {
        std::string text =
            when(last.value("at", json()), true) + ": " + scalar(last.value("result", json("?")));
        if (last.contains("reason")) text += ": " + scalar(last["reason"]);
        if (last.contains("counts") && last["counts"].is_object())
            text += " (" + counts_text(last["counts"]) + ")";
        printf("last refresh   %s\n", text.c_str());
    } else {
        printf("last refresh   none since the start\n");
    }
    // On several hosts: this node, the members and etcd as the daemon sees
    // them.
    const json cluster = j.value("cluster", json());
    if (cluster.is_object()) print_fields(cluster, "cluster.");
}

void print_reload(const json& j) {
    printf("%s: %s\n", scalar(j.value("result", json("?"))).c_str(), counts_text(j).c_str());
    const json refused = j.value("refused_entries", json::array());
    for (const json& r : refused)
        if (r.is_object())
            printf("refused %s: %s\n", scalar(r.value("name", json("?"))).c_str(),
                   scalar(r.value("reason", json(""))).c_str());
}

void print_text(const std::string& command, const Answer& a) {
    for (const json& j : a.objects) {
        if (command == "list" || (command == "run" && j.contains("state")))
            print_job(j);
        else if (command == "run")
            printf("%s: queued\n", scalar(j.value("name", json("?"))).c_str());
        else if (command == "status")
            print_status(j);
        else if (command == "reload")
            print_reload(j);
    }
}

// What the command line asks for.
struct Args {
    std::string socket_path;
    std::string config;
    bool as_json = false;
    bool wait = false;
    std::vector<std::string> words;
};

// The socket of the daemon on config, found as the daemon finds it: the
// file's control.socket, else the default for that file. A file this user
// cannot read (or that the daemon would refuse) says nothing: the default.
// The file is read whole, as the daemon reads it, so a very large one
// costs corvanectl the time the daemon takes for it.
std::string socket_of(const std::string& config) {
    tavlog_setup(kName, TAVLOG_STDERR, LOG_CRIT);  // its complaints are the daemon's to make
    configmsg_setfile(config.c_str());
    std::string path;
    if (configmsg_init(nullptr, 0, kName) == 0)
        path = config_get_string(config_getdefaultcache(), "control.socket", "");
    configmsg_free();
    return path.empty() ? rundir_control_socket(config) : path;
}

// An exit status when the command line is done with here (help, version,
// a usage error); -1 when there is a request to send.
int read_args(int argc, char** argv, Args& args) {
    enum { kConfig = 256, kSocket, kJson, kWait, kHelp, kVersion };
    static const option kOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"socket", required_argument, nullptr, kSocket},
        {"json", no_argument, nullptr, kJson},
        {"wait", no_argument, nullptr, kWait},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages are this program's own
    const char* config = nullptr;
    const char* socket = nullptr;
    // Options anywhere (run --wait NAME) until "--", after which a name
    // may begin with a dash.
    for (int c; (c = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1;) {
        const char* arg = argv[optind - 1];
        switch (c) {
            case kHelp:
                print_usage(stdout);
                return 0;
            case kVersion:
                printf("%s %s\n", kName, CORVANE_VERSION);
                return 0;
            case kJson:
                args.as_json = true;
                break;
            case kWait:
                args.wait = true;
                break;
            case kConfig:
            case kSocket:
                if (*optarg == '\0')
                    return usage_error(c == kConfig ? "option needs a file" : "option needs a path",
                                       arg);
                (c == kConfig ? config : socket) = optarg;
                break;
            case ':':
                return usage_error("option needs a value", arg);
            default:
                if (optopt >= kConfig) return usage_error("option takes no value", arg);
                if (optopt)
                    return usage_error("unknown option", ("-" + std::string(1, optopt)).c_str());
                return usage_error("unknown option", arg);
        }
    }
    for (int i = optind; i < argc; ++i)
        args.words.push_back(argv[i]);
    const std::vector<std::string>& w = args.words;
    if (w.empty()) return usage_error("a command is needed", "list, status, run or reload");
    const std::string& verb = w[0];
    const bool run = verb == "run";
    if (!run && verb != "list" && verb != "status" && verb != "reload")
        return usage_error("unknown command", verb.c_str());
    if (run && (w.size() != 2 || w[1].empty()))
        return usage_error("run takes one job name", w.size() > 2 ? w[2].c_str() : "none");
    if (!run && w.size() != 1) return usage_error("unexpected argument", w[1].c_str());
    if (args.wait && !run) return usage_error("option goes with run only", "--wait");
    if (config && socket) return usage_error("--config and --socket exclude each other", socket);
    if (socket) {
        args.socket_path = socket;
    } else {
        const char* env = getenv("CORVANE_CONFIG");
        args.config = config ? config : env && *env ? env : CORVANE_DEFAULT_CONFIG;
        args.socket_path = socket_of(args.config);
    }
    return -1;
}

// "run NAME" carries a name to the end of its line; one with a control
// character (a newline) goes as "run-json" and a JSON string.
std::string run_request(const std::string& name, bool wait) {
    const std::string verb = wait ? "run-wait" : "run";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return verb + "-json " +
                   json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    return verb + " " + name;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    const int done = read_args(argc, argv, args);
    if (done >= 0) return done;
    const std::string& command = args.words[0];
    const std::string request =
        args.words.size() == 2 ? run_request(args.words[1], args.wait) : command;
    const Answer a = parse(args.socket_path, ask(args.socket_path, request, !args.wait));
    if (args.as_json) {
        for (const json& j : a.objects)
            printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        print_text(command, a);
    }
    if (!a.error.empty()) {
        fprintf(stderr, "corvanectl: %s: %s\n", command.c_str(), printable(a.error).c_str());
        return kStatusRefused;
    }
    // Applied, with entries the daemon would not take.
    if (command == "reload" && !a.objects.empty() && a.objects[0].value("refused", 0) > 0)
        return kStatusPartly;
    return 0;
}
