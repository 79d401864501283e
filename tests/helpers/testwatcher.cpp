// A watcher for the tests: listens on a loopback port, answers registrations
// and appends what it sees to a log, one line per event:
//   "REGISTER <name> <pid>", "BYE <name>", "CLOSED <name>" (the connection
//   ended; "-" before a registration), "RESET <name>", "BAD <line>".
//
// testwatcher [--bind ADDR] [--port N] [--port-file FILE] [--log FILE]
//             [--answer ok|err|nul|none] [--reset]
//   --bind       address to listen on (127.0.0.1)
//   --port       port to listen on (0: any free port)
//   --port-file  where to write the port once listening (written whole)
//   --log        file to append the events to (standard output)
//   --answer     ok: "OK"; err: "ERR refused by test watcher"; nul: "ERR busy",
//                a NUL and the newline; none: accept
//                and never answer
//   --reset      after "OK", close the connection the way a crashed watcher
//                host does: end of stream first, then a reset
// It runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

enum class Answer { ok, err, nul, none };

struct Client {
    int fd;
    std::string name;     // "-" until it registers
    std::string pending;  // bytes after the last complete line
};

int log_fd = STDOUT_FILENO;

void log_line(const std::string& text) {
    const std::string line = text + "\n";
    if (write(log_fd, line.data(), line.size()) < 0) perror("testwatcher: log");
}

void reply(int fd, const char* text) { send(fd, text, strlen(text), MSG_NOSIGNAL); }

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "testwatcher: %s: %s\n", what, strerror(errno));
    exit(1);
}

int listen_on(const char* address, const char* port) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    const int rc = getaddrinfo(address, port, &hints, &ai);
    if (rc != 0) {
        fprintf(stderr, "testwatcher: %s: %s\n", address, gai_strerror(rc));
        exit(1);
    }
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) die("bind");
    if (listen(fd, 16) < 0) die("listen");
    freeaddrinfo(ai);
    return fd;
}

unsigned bound_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) die("getsockname");
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Through a rename, so that a reader never sees half of it.
void write_port_file(const std::string& path, unsigned port) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr || fprintf(f, "%u\n", port) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), path.c_str()) < 0)
        die("port file");
}

void abort_connection(int fd) {
    shutdown(fd, SHUT_WR);
    const linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// Handles one line; false when the connection is gone.
bool handle_line(Client& c, const std::string& line, Answer answer, bool reset) {
    char name[256];
    long pid;
    int end = 0;
    if (sscanf(line.c_str(), "REGISTER %255s %ld%n", name, &pid, &end) == 2 &&
        static_cast<size_t>(end) == line.size()) {
        c.name = name;
        log_line("REGISTER " + c.name + " " + std::to_string(pid));
        if (answer == Answer::ok) reply(c.fd, "OK\n");
        if (answer == Answer::err) reply(c.fd, "ERR refused by test watcher\n");
        if (answer == Answer::nul) send(c.fd, "ERR busy\0\n", 10, MSG_NOSIGNAL);
        if (answer == Answer::ok && reset) {
            abort_connection(c.fd);
            log_line("RESET " + c.name);
            return false;
        }
    } else if (line == "BYE") {
        log_line("BYE " + c.name);
    } else {
        log_line("BAD " + line);
        reply(c.fd, "ERR bad request\n");
    }
    return true;
}

// Reads what the client sent; false when the connection is gone.
bool serve(Client& c, Answer answer, bool reset) {
    char buf[512];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        log_line("CLOSED " + c.name);
        close(c.fd);
        return false;
    }
    c.pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
        const std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        if (!handle_line(c, line, answer, reset)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* bind_address = "127.0.0.1";
    const char* port = "0";
    std::string port_file;
    Answer answer = Answer::ok;
    bool reset = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool has_value = i + 1 < argc;
        if (opt == "--bind" && has_value) {
            bind_address = argv[++i];
        } else if (opt == "--port" && has_value) {
            port = argv[++i];
        } else if (opt == "--port-file" && has_value) {
            port_file = argv[++i];
        } else if (opt == "--log" && has_value) {
            log_fd = open(argv[++i], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (log_fd < 0) die(argv[i]);
        } else if (opt == "--answer" && has_value) {
            const std::string a = argv[++i];
            answer = a == "err"    ? Answer::err
                     : a == "nul"  ? Answer::nul
                     : a == "none" ? Answer::none
                                   : Answer::ok;
        } else if (opt == "--reset") {
            reset = true;
        } else {
            fprintf(stderr,
                    "usage: testwatcher [--bind ADDR] [--port N] [--port-file FILE] "
                    "[--log FILE] [--answer ok|err|nul|none] [--reset]\n");
            return 64;
        }
    }

    const int listener = listen_on(bind_address, port);
    if (port_file.empty())
        printf("%u\n", bound_port(listener));
    else
        write_port_file(port_file, bound_port(listener));
    fflush(stdout);

    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        // Newest first, so that erasing does not move a client not yet served.
        for (size_t i = clients.size(); i-- > 0;)
            if (fds[i + 1].revents != 0 && !serve(clients[i], answer, reset))
                clients.erase(clients.begin() + static_cast<long>(i));
        if (fds[0].revents != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, "-", ""});
        }
    }
}
