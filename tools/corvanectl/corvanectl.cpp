// corvanectl: asks the running daemon over its control socket. One request
// per connection; the daemon answers with JSON lines and then "OK" or
// "ERR REASON". Exit status: 0 done, 1 refused or unknown, 2 the daemon
// cannot be reached or gave no proper answer, 64 usage. Only a socket served
// by root or by this user is believed: anyone else could have bound it.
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

#include "printable.h"
#include "rundir.h"

using nlohmann::json;

namespace {

constexpr int kStatusRefused = 1;
constexpr int kStatusUnreachable = 2;
constexpr int kStatusUsage = 64;
// A reload waits for the file to settle and be read; nothing else is slow.
constexpr int kAnswerTimeoutMs = 30000;

const char kUsage[] =
    "usage: corvanectl [--socket PATH] [--json] list | status | run NAME | reload\n";

struct Answer {
    std::vector<json> objects;
    std::string error;  // empty: "OK"
};

long long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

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

// Sends the request and reads until the daemon closes, within the limit.
std::string ask(const std::string& path, const std::string& request) {
    int fd = connect_to(path);
    std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        unreachable(path, strerror(errno));
    std::string text;
    const long long deadline = mono_ms() + kAnswerTimeoutMs;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        long long left = deadline - mono_ms();
        if (left <= 0) unreachable(path, "no answer in time");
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

Answer parse(const std::string& path, const std::string& text) {
    Answer a;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line == "OK") return a;
        if (line.compare(0, 4, "ERR ") == 0) {
            a.error = line.substr(4);
            return a;
        }
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) unreachable(path, "a garbled answer");
        a.objects.push_back(std::move(j));
    }
    unreachable(path, "the answer ended early");
}

// ---- text output ----

std::string local_time(long long epoch, bool seconds) {
    time_t t = time_t(epoch);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&t, &tm)) return std::to_string(epoch);
    strftime(buf, sizeof buf, seconds ? "%a %Y-%m-%d %H:%M:%S %z" : "%a %Y-%m-%d %H:%M %z", &tm);
    return buf;
}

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
    json pol = j.value("policies", json::object());
    for (auto it = pol.begin(); pol.is_object() && it != pol.end(); ++it)
        printf("  %-8s %s\n", printable(it.key()).c_str(), scalar(it.value()).c_str());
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

void print_text(const std::string& command, const Answer& a) {
    for (const json& j : a.objects) {
        if (command == "list")
            print_job(j);
        else
            print_fields(j, "");
    }
}

// What the command line asks for.
struct Args {
    std::string socket_path = rundir_control_socket();
    bool as_json = false;
    std::vector<std::string> words;
};

// An exit status when the command line is done with here (help, version,
// a usage error); -1 when there is a request to send.
int read_args(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            args.as_json = true;
        } else if (a == "--socket" && i + 1 < argc) {
            args.socket_path = argv[++i];
        } else if (a.compare(0, 9, "--socket=") == 0) {
            args.socket_path = a.substr(9);
        } else if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("corvanectl %s\n", CORVANE_VERSION);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            fputs(kUsage, stderr);
            return kStatusUsage;
        } else {
            args.words.push_back(a);
        }
    }
    const std::vector<std::string>& w = args.words;
    const bool plain = w.size() == 1 && (w[0] == "list" || w[0] == "status" || w[0] == "reload");
    const bool run = w.size() == 2 && w[0] == "run" && !w[1].empty();
    if (plain || run) return -1;
    fputs(kUsage, stderr);
    return kStatusUsage;
}

Answer ask_settled(const std::string& socket_path, const std::string& request) {
    Answer a = parse(socket_path, ask(socket_path, request));
    // A file rewritten in place moments ago: the daemon reads it once it
    // holds still (three seconds at most), and then answers.
    for (int tries = 0; a.error.compare(0, 9, "settling:") == 0 && tries < 40; ++tries) {
        usleep(100000);
        a = parse(socket_path, ask(socket_path, request));
    }
    return a;
}

// "run NAME" carries a name to the end of its line; one with a control
// character (a newline) goes as "run-json" and a JSON string.
std::string run_request(const std::string& name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "run-json " + json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    return "run " + name;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    const int done = read_args(argc, argv, args);
    if (done >= 0) return done;
    const std::string& command = args.words[0];
    const Answer a = ask_settled(args.socket_path,
                                 args.words.size() == 2 ? run_request(args.words[1]) : command);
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
    return 0;
}
