/*
 * Runs a throw-away etcd cluster on loopback for tests, with its data, logs and certificates in
 * one temporary directory. The constructor makes the directory and the certificates, then picks
 * ports, spawns the members and polls their health pages until they answer. Errors are not thrown
 * but left as text in failure, which has to be empty before the cluster is used. A positive entry
 * in pids marks a member as running; spawning, stopping and the health wait keep it up to date, so
 * members can be stopped and started one by one.
 */
#include "etcd_cluster.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/clock.h"

extern char** environ;

namespace {

// Applies to each member in turn, not to the cluster as a whole.
constexpr int kStartLimitMs = 30000;
// Counts the first try too.
constexpr int kStartAttempts = 3;

// Ports the kernel hands out for port 0, all held open at once so that
// they differ; etcd binds them right after they are closed.
std::vector<int> free_ports(int n) {
    // On an error the list comes back shorter than n, so callers compare its size.
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0 for bind; getsockname then overwrites the address with the
        // port that was given.
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 ||
            getsockname(fd, (sockaddr*)&a, &len) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

size_t keep(char* data, size_t size, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, size * n);
    // libcurl takes any other count than the one it passed as a write error and aborts the
    // transfer.
    return size * n;
}

bool healthy(const std::string& url) {
    std::string body;
    CURL* c = curl_easy_init();
    if (!c) return false;
    curl_easy_setopt(c, CURLOPT_URL, (url + "/health").c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L);
    // Keeps libcurl from using signals for its timeouts, which could disturb a test with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // The HTTP status is not looked at: the body has to contain true in quotes, as in
    // {"health":"true"}.
    const bool ok = curl_easy_perform(c) == CURLE_OK && body.find("\"true\"") != std::string::npos;
    curl_easy_cleanup(c);
    return ok;
}

}  // namespace

EtcdCluster::EtcdCluster() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-etcd-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        failure = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    // Set only once the directory exists, so the destructor has nothing to remove after a failed
    // mkdtemp.
    dir = buf.data();
    if (!make_certificates()) {
        failure = "cannot make certificates with openssl; see " + dir + "/tls/openssl.log";
        return;
    }
    // The ports are free when chosen, but another test may bind one before
    // etcd does (every test picks from the same range): a member that dies
    // at its start gets the whole cluster another set of ports.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (attempt > 0) {
            // The data has to go as well, because etcd ignores the initial cluster flags when its
            // data directory already holds a member. The logs stay, and the next attempt appends
            // to them.
            for (int i = 0; i < kMembers; ++i) {
                stop(i);
                std::filesystem::remove_all(dir + "/m" + std::to_string(i));
            }
        }
        // When the last attempt fails, its message stays in failure and members still running are
        // stopped by the destructor.
        if (start_members()) return;
    }
}

bool EtcdCluster::start_members() {
    failure.clear();
    client_urls.clear();
    peer_urls.clear();
    tls_urls.clear();
    initial_cluster.clear();
    const std::vector<int> ports = free_ports(3 * kMembers);
    if (ports.size() != 3 * kMembers) {
        failure = "no free loopback ports";
        return false;
    }
    for (int i = 0; i < kMembers; ++i) {
        client_urls.push_back("http://127.0.0.1:" + std::to_string(ports[3 * i]));
        peer_urls.push_back("http://127.0.0.1:" + std::to_string(ports[3 * i + 1]));
        tls_urls.push_back("https://127.0.0.1:" + std::to_string(ports[3 * i + 2]));
        initial_cluster += (i ? ",m" : "m") + std::to_string(i) + "=" + peer_urls[i];
    }
    // Spawn all before waiting for one: a member is healthy only when the cluster has a leader,
    // and electing one takes a majority.
    for (int i = 0; i < kMembers; ++i)
        if (!spawn(i)) return false;
    for (int i = 0; i < kMembers; ++i)
        if (!wait_healthy(i, kStartLimitMs)) {
            failure = "member " + std::to_string(i) + " did not become healthy; see " + dir;
            return false;
        }
    return true;
}

EtcdCluster::~EtcdCluster() {
    // The members are reaped before their files are deleted, so none is still writing there.
    for (int i = 0; i < kMembers; ++i)
        stop(i);
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

// A throw-away authority, a server certificate for 127.0.0.1 and a client
// certificate, all short-lived EC keys.
bool EtcdCluster::make_certificates() {
    const std::string t = dir + "/tls";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string sign =
        " -CA " + t + "/ca.crt -CAkey " + t + "/ca.key -CAcreateserial -days 2";
    const std::string script =
        "set -e; mkdir -p " + t + "; cd " + t + "; exec >openssl.log 2>&1\n" + "openssl req -x509" +
        key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca\n" + "openssl req" + key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1\n" +
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' "
        ">server.ext\n" +
        "openssl x509 -req -in server.csr" + sign + " -extfile server.ext -out server.crt\n" +
        "openssl req" + key + " -keyout client.key -out client.csr -subj /CN=client\n" +
        "printf 'extendedKeyUsage=clientAuth\\n' >client.ext\n" +
        "openssl x509 -req -in client.csr" + sign + " -extfile client.ext -out client.crt\n";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool EtcdCluster::spawn(int m) {
    const std::string name = "m" + std::to_string(m);
    // Each member listens on a plain and a TLS client address but advertises only the plain one.
    // The health check uses the plain address too, so it needs no client certificate.
    std::vector<std::string> args = {"etcd",
                                     "--name=" + name,
                                     "--data-dir=" + dir + "/" + name,
                                     "--listen-client-urls=" + client_urls[m] + "," + tls_urls[m],
                                     "--advertise-client-urls=" + client_urls[m],
                                     "--listen-peer-urls=" + peer_urls[m],
                                     "--initial-advertise-peer-urls=" + peer_urls[m],
                                     "--initial-cluster=" + initial_cluster,
                                     "--initial-cluster-state=new",
                                     "--initial-cluster-token=corvane-test",
                                     "--cert-file=" + dir + "/tls/server.crt",
                                     "--key-file=" + dir + "/tls/server.key",
                                     "--trusted-ca-file=" + ca_file(),
                                     "--client-cert-auth",
                                     "--logger=zap",
                                     "--log-outputs=stderr"};
    // etcd takes ETCD_* variables for flags: none of the caller's.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "ETCD_", 5) != 0) env.push_back(*e);
    // These pointers lead into the strings of args and env, which must not change from here on.
    // All is built before the fork, so the child allocates nothing; in a process with threads that
    // could hang.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    for (auto& e : env)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string log = dir + "/" + name + ".log";
    // Appending lets a restarted member continue its old log. The descriptor itself closes on
    // exec, while the copies made by dup2 stay open.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        // Linux sends this signal when the thread that forked ends, so the thread that starts a
        // member has to outlive its use.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // no member outlives a crashed test
        dup2(fd, 1);
        dup2(fd, 2);
        execve("/usr/bin/etcd", argv.data(), envp.data());
        _exit(127);
    }
    if (fd >= 0) close(fd);
    if (pid < 0) {
        failure = std::string("fork: ") + strerror(errno);
        return false;
    }
    // Success means only that the fork worked; a failed execve shows up later, when wait_healthy
    // finds the child dead.
    pids[m] = pid;
    return true;
}

void EtcdCluster::stop(int m) {
    // Makes a second stop harmless, and keeps kill from getting 0 or a negative number, which
    // would address a whole group of processes.
    if (pids[m] <= 0) return;
    kill(pids[m], SIGTERM);
    // Waits without a limit until the member has ended.
    waitpid(pids[m], nullptr, 0);
    pids[m] = 0;
}

bool EtcdCluster::start(int m) {
    // A member already running is not spawned again, only waited for. A stopped one comes back
    // with its former ports and data directory.
    if (pids[m] <= 0 && !spawn(m)) return false;
    return wait_healthy(m, kStartLimitMs);
}

bool EtcdCluster::wait_healthy(int m, int limit_ms) {
    bool died = false;
    const bool up = wait_until(
        [&] {
            // The test for pids[m] <= 0 comes first because waitpid with 0 or -1 could reap some
            // other child. A dead member ends the wait at once instead of using up the limit.
            died = pids[m] <= 0 || waitpid(pids[m], nullptr, WNOHANG) == pids[m];
            return died || healthy(client_urls[m]);
        },
        limit_ms * kMs, 100 * kMs);
    // The child has been reaped, so its number may be reused; clearing it keeps stop from
    // signalling a stranger.
    if (died) pids[m] = 0;
    return up && !died;
}

std::string dead_endpoint() {
    // The port is closed again on return, so connections are refused as long as nothing else binds
    // it.
    const std::vector<int> port = free_ports(1);
    return port.empty() ? "" : "http://127.0.0.1:" + std::to_string(port[0]);
}
