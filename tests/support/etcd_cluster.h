// A real etcd cluster of three members on free loopback ports, each with a
// temporary data directory, for tests. Each member preallocates about 125 MB
// of log, so a test binary starts one and shares it (see EtcdEnvironment).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class EtcdCluster {
public:
    static constexpr int kMembers = 3;

    // Starts every member and waits until each answers as healthy; on
    // failure error() says why and the members are stopped.
    EtcdCluster();
    // Stops the members and removes the data directories.
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    const std::string& error() const { return failure; }
    // "http://127.0.0.1:PORT", one per member.
    const std::vector<std::string>& endpoints() const { return client_urls; }
    // "https://127.0.0.1:PORT", one per member: TLS with client certificates,
    // all signed by the authority in ca_file().
    const std::vector<std::string>& tls_endpoints() const { return tls_urls; }
    std::string ca_file() const { return dir + "/tls/ca.crt"; }
    std::string cert_file() const { return dir + "/tls/client.crt"; }
    std::string key_file() const { return dir + "/tls/client.key"; }

    // SIGTERM, and waits until the member is gone.
    void stop(int member);
    // The same command line again (a member with data ignores the initial
    // cluster flags); true once the member answers as healthy.
    bool start(int member);
    // True once the member's /health says so, within the limit.
    bool wait_healthy(int member, int limit_ms);
    // The member's process, for its CPU time; 0 when it is stopped.
    pid_t pid(int member) const { return pids[member]; }

private:
    bool start_members();
    bool spawn(int member);
    bool make_certificates();

    std::string dir;
    std::string failure;
    std::vector<std::string> client_urls, peer_urls, tls_urls;
    std::string initial_cluster;
    pid_t pids[kMembers] = {};
};

// "http://127.0.0.1:PORT" of a loopback port with nothing listening: bound
// and closed again; empty when no port could be had.
std::string dead_endpoint();
