#include "notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/files.h"

namespace {

// A service manager's end of the protocol: a datagram socket bound where
// NOTIFY_SOCKET points, taking the sender's credentials as systemd does.
class Manager {
public:
    // name: a path, or "@name" for the abstract namespace.
    explicit Manager(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = bind(fd_, (sockaddr*)&addr, len) == 0;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~Manager() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
    }
    bool bound() const { return bound_; }

    // The next datagram (within 10 s), after checking that it came from
    // this process; "" when none came.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return "";
        return take(0);
    }
    // Whether a datagram is waiting now. Sending is synchronous, so one
    // sent before this call is already queued.
    bool pending() { return !take(MSG_DONTWAIT).empty(); }
    // Takes every waiting datagram; how many there were.
    int drain() {
        int n = 0;
        while (pending())
            n++;
        return n;
    }

private:
    std::string take(int flags) {
        char buf[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &msg, flags);
        if (n < 0) return "";
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        ucred cred{};
        if (c && c->cmsg_type == SCM_CREDENTIALS) memcpy(&cred, CMSG_DATA(c), sizeof cred);
        EXPECT_EQ(cred.pid, getpid()) << "the manager tells the main process by its credentials";
        return std::string(buf, size_t(n));
    }
    int fd_ = -1;
    bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
protected:
    std::string socket_path() const { return dir_ / "notify"; }
    TempDir dir_{"corvane-notify"};
};

unsigned long long monotonic_usec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000u + now.tv_nsec / 1000;
}

struct Case {
    const char* what;
    int (*send)();
    const char* expected;
};

// Each call is one datagram of newline-separated assignments. A status
// cannot add an assignment of its own: its control characters are blanked.
const Case kCases[] = {
    {"ready", [] { return notify_ready(nullptr); }, "READY=1"},
    {"ready with status", [] { return notify_ready("3 jobs scheduled"); },
     "READY=1\nSTATUS=3 jobs scheduled"},
    {"stopping", [] { return notify_stopping(); }, "STOPPING=1"},
    {"status", [] { return notify_status("%d jobs scheduled, refresh: %s", 2, "refused"); },
     "STATUS=2 jobs scheduled, refresh: refused"},
    {"status with a newline", [] { return notify_status("job %s", "a\nMAINPID=1"); },
     "STATUS=job a MAINPID=1"},
    {"ready with control characters", [] { return notify_ready("x\r\n\tREADY=0\x7f"); },
     "READY=1\nSTATUS=x   READY=0 "},
};

TEST_F(NotifyTest, EachCallSendsItsAssignments) {
    Manager manager(socket_path());
    ASSERT_TRUE(manager.bound());
    for (const Case& c : kCases) {
        EXPECT_GT(c.send(), 0) << c.what;
        EXPECT_EQ(manager.next(), c.expected) << c.what;
    }
}

TEST_F(NotifyTest, ReloadingCarriesTheMonotonicTimeOfTheRequest) {
    Manager manager(socket_path());
    ASSERT_TRUE(manager.bound());
    unsigned long long before = monotonic_usec();
    EXPECT_GT(notify_reloading(), 0);
    unsigned long long after = monotonic_usec();
    std::string got = manager.next();
    unsigned long long usec = 0;
    ASSERT_EQ(sscanf(got.c_str(), "RELOADING=1\nMONOTONIC_USEC=%llu", &usec), 1) << got;
    EXPECT_EQ(got, "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
    EXPECT_GE(usec, before);
    EXPECT_LE(usec, after);
}

TEST_F(NotifyTest, AbstractNamespaceSocket) {
    Manager manager("@corvane-notify-test-" + std::to_string(getpid()));
    ASSERT_TRUE(manager.bound());
    EXPECT_GT(notify_ready("ready"), 0);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=ready");
}

TEST_F(NotifyTest, LongStatusIsCutNotLost) {
    Manager manager(socket_path());
    ASSERT_TRUE(manager.bound());
    std::string name(2000, 'n');
    EXPECT_GT(notify_status("removed %s", name.c_str()), 0);
    std::string got = manager.next();
    EXPECT_EQ(got.rfind("STATUS=removed nnn", 0), 0u) << got;
    EXPECT_LT(got.size(), 600u);
    EXPECT_GT(notify_ready(name.c_str()), 0);
    got = manager.next();
    EXPECT_EQ(got.rfind("READY=1\nSTATUS=nnn", 0), 0u);
    EXPECT_LT(got.size(), 600u);
}

// Outside systemd nothing is sent, and no call fails.
TEST_F(NotifyTest, NothingWithoutNotifySocket) {
    Manager manager(socket_path());
    ASSERT_TRUE(manager.bound());
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify_ready("x"), 0);
    EXPECT_EQ(notify_reloading(), 0);
    EXPECT_EQ(notify_status("x"), 0);
    EXPECT_EQ(notify_stopping(), 0);
    EXPECT_FALSE(manager.pending());
}

// A manager that does not read (as while systemd reloads itself) fills its
// queue; a notice then is lost with EAGAIN instead of holding the caller,
// and once the queue drains the next one arrives. A blocking send would
// hang this test.
TEST_F(NotifyTest, FullQueueLosesTheNoticeWithoutWaiting) {
    Manager manager(socket_path());
    ASSERT_TRUE(manager.bound());
    int rc = 1, sent = 0;
    while (rc > 0 && sent < 100000) {
        rc = notify_status("filling %d", sent);
        if (rc > 0) sent++;
    }
    EXPECT_EQ(rc, -EAGAIN);
    EXPECT_EQ(notify_stopping(), -EAGAIN);
    EXPECT_EQ(manager.drain(), sent);
    EXPECT_GT(notify_ready("after"), 0);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=after");
}

// Addresses other than a path or an abstract name are refused, not
// misread as a relative path.
TEST_F(NotifyTest, UnsupportedAddressIsAnError) {
    for (const char* where : {"vsock:2:1234", "relative/notify"}) {
        setenv("NOTIFY_SOCKET", where, 1);
        EXPECT_EQ(notify_ready(nullptr), -EAFNOSUPPORT) << where;
    }
    std::string too_long = "/" + std::string(200, 'x');
    setenv("NOTIFY_SOCKET", too_long.c_str(), 1);
    EXPECT_EQ(notify_ready(nullptr), -EAFNOSUPPORT);
    unsetenv("NOTIFY_SOCKET");
}

// A manager that has gone away is reported, not fatal.
TEST_F(NotifyTest, VanishedManagerIsAnError) {
    { Manager manager(socket_path()); }
    setenv("NOTIFY_SOCKET", socket_path().c_str(), 1);
    EXPECT_LT(notify_ready("x"), 0);
    EXPECT_LT(notify_stopping(), 0);
    unsetenv("NOTIFY_SOCKET");
}

}  // namespace
