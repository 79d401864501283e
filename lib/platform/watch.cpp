#include "watch.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tavlog.h"

namespace {

constexpr int kTimeoutSeconds = 5;  // connecting and the answer together
constexpr size_t kMaxName = 255;

// Monotonic: a step of the wall clock neither shortens nor stretches the wait.
using Clock = std::chrono::steady_clock;

// -1 means not registered. A value of 0 or more makes a second registration fail and tells
// watch_shutdown that there is a connection to close.
int watch_fd = -1;
char watch_peer[320];  // "<address> port <port>", for the goodbye's record

// Caller-owned space for one cause. Writers use snprintf with its size, so a longer text is cut,
// not overrun.
struct Failure {
    char text[400];
};

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are
// dropped: with 0.9 ms left the result is 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

constexpr int kStopCheckMs = 100;

// How long a registration may wait: until the deadline, or until the
// caller's stop flag is set.
struct Limit {
    Clock::time_point deadline;
    const std::atomic<bool>* stop;
};

// 1 when fd is ready for events, 0 on time-out, -1 on error (errno set;
// ECANCELED for a stop).
int wait_for(int fd, short events, const Limit& limit) {
    for (;;) {
        if (limit.stop && *limit.stop) {
            errno = ECANCELED;
            return -1;
        }
        const int left = remaining_ms(limit.deadline);
        pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, limit.stop && left > kStopCheckMs ? kStopCheckMs : left);
        if (n > 0 || (n == 0 && left <= kStopCheckMs)) return n;
        if (n < 0 && errno != EINTR) return -1;
    }
}

// The request separates its fields by spaces and ends at a newline, so either inside a name would
// change how the line splits. The unsigned cast lets bytes from 0x80 up pass, UTF-8 names
// included.
bool valid_name(const char* name) {
    const size_t len = strlen(name);
    if (len == 0 || len > kMaxName) return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// Connects to one address; the descriptor, or -1 with the cause in f.
int connect_one(const addrinfo* ai, const Limit& limit, Failure* f) {
    char host[64];  // a numeric address, an IPv6 one with its scope
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
        0)
        snprintf(host, sizeof host, "?");
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        snprintf(f->text, sizeof f->text, "socket for %s: %s", host, strerror(errno));
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        const int ready = wait_for(fd, POLLOUT, limit);
        socklen_t len = sizeof err;
        if (ready == 0)
            err = ETIMEDOUT;
        else if (ready < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err == 0) return fd;
    }
    close(fd);
    if (err == ETIMEDOUT)
        snprintf(f->text, sizeof f->text, "connect to %s: no connection within %d s", host,
                 kTimeoutSeconds);
    else
        snprintf(f->text, sizeof f->text, "connect to %s: %s", host, strerror(err));
    return -1;
}

// Tries each address in turn; the connected descriptor or -1.
int connect_any(const char* address, unsigned short port, Limit* limit, Failure* f) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(address, service, &hints, &list);
    if (rc != 0) {
        snprintf(f->text, sizeof f->text, "cannot resolve the address: %s",
                 rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return -1;
    }
    // The time-out starts once the name is resolved; name look-up has its own.
    limit->deadline = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    int fd = -1;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0 && remaining_ms(limit->deadline) > 0;
         ai = ai->ai_next)
        fd = connect_one(ai, *limit, f);
    freeaddrinfo(list);
    return fd;
}

bool send_line(int fd, const char* line, const Limit& limit, Failure* f) {
    size_t done = 0;
    const size_t len = strlen(line);
    while (done < len) {
        const ssize_t n = send(fd, line + done, len - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        const int ready = errno == EAGAIN ? wait_for(fd, POLLOUT, limit) : -1;
        if (ready <= 0) {
            snprintf(f->text, sizeof f->text, "sending the registration: %s",
                     ready == 0 ? "timed out" : strerror(errno));
            return false;
        }
    }
    return true;
}

// Reads the watcher's one-line answer into line, without its newline.
bool read_answer(int fd, char* line, size_t size, const Limit& limit, Failure* f) {
    size_t used = 0;
    for (;;) {
        const int ready = wait_for(fd, POLLIN, limit);
        if (ready <= 0) {
            if (ready == 0)
                snprintf(f->text, sizeof f->text, "no answer within %d s", kTimeoutSeconds);
            else
                snprintf(f->text, sizeof f->text, "waiting for the answer: %s", strerror(errno));
            return false;
        }
        const ssize_t n = recv(fd, line + used, size - 1 - used, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            snprintf(f->text, sizeof f->text, "reading the answer: %s", strerror(errno));
            return false;
        }
        if (n == 0) {
            snprintf(f->text, sizeof f->text, "connection closed before an answer");
            return false;
        }
        used += static_cast<size_t>(n);
        line[used] = '\0';
        // Bytes, not a C string: a NUL in the answer must not hide its end.
        if (char* nl = static_cast<char*>(memchr(line, '\n', used))) {
            *nl = '\0';
            for (char* p = line; p < nl; ++p)
                if (*p == '\0') *p = '?';
            return true;
        }
        if (used == size - 1) {
            snprintf(f->text, sizeof f->text, "answer too long");
            return false;
        }
    }
}

// The answer is the watcher's text: keep control characters out of the log.
void make_printable(char* s) {
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) < ' ' || *s == 0x7f) *s = '?';
}

// The registered descriptor, or -1 with the cause in f.
int register_with(const char* address, unsigned short port, const char* name,
                  const std::atomic<bool>* stop, Failure* f) {
    if (watch_fd >= 0) {
        snprintf(f->text, sizeof f->text, "already registered");
        return -1;
    }
    if (!valid_name(name)) {
        snprintf(f->text, sizeof f->text,
                 "the name must be 1 to %zu bytes without blanks or control characters", kMaxName);
        return -1;
    }
    if (port == 0) {
        snprintf(f->text, sizeof f->text, "no port given");
        return -1;
    }
    Limit limit = {Clock::time_point(), stop};
    const int fd = connect_any(address, port, &limit, f);
    if (fd < 0) return -1;

    char request[kMaxName + 32];
    snprintf(request, sizeof request, "REGISTER %s %ld\n", name, static_cast<long>(getpid()));
    char answer[256];
    if (send_line(fd, request, limit, f) && read_answer(fd, answer, sizeof answer, limit, f)) {
        make_printable(answer);
        if (strcmp(answer, "OK") == 0) return fd;
        if (strncmp(answer, "ERR", 3) == 0 && (answer[3] == '\0' || answer[3] == ' '))
            snprintf(f->text, sizeof f->text, "refused: %s",
                     answer[3] == '\0' ? "no reason given" : answer + 4);
        else
            snprintf(f->text, sizeof f->text, "unexpected answer \"%s\"", answer);
    }
    close(fd);
    return -1;
}

}  // namespace

int watch_connect(LogCx* /*log*/, const char* address, unsigned short port, const char* name,
                  unsigned /*flags*/, const std::atomic<bool>* stop) {
    Failure f;
    const int fd = register_with(address, port, name, stop, &f);
    if (fd < 0) {
        tavlog(nullptr, LOG_ERR, "cannot register with the watcher at %s port %u: %s", address,
               static_cast<unsigned>(port), f.text);
        return 1;
    }
    watch_fd = fd;
    snprintf(watch_peer, sizeof watch_peer, "%s port %u", address, static_cast<unsigned>(port));
    return 0;
}

void watch_shutdown(void) {
    if (watch_fd < 0) return;
    static const char bye[] = "BYE\n";
    // MSG_NOSIGNAL: a watcher that is gone must not take the service with it.
    if (send(watch_fd, bye, sizeof bye - 1, MSG_NOSIGNAL) < 0)
        tavlog(nullptr, LOG_WARNING, "watcher at %s did not get the goodbye: %s", watch_peer,
               strerror(errno));
    close(watch_fd);
    watch_fd = -1;
}
