// Test hosts on a real network: network namespaces made by
// scripts/test-network (a CTest fixture makes them before the network tests
// and removes them after), a `db` host running its own PostgreSQL server on
// its link's address, and client hosts h1 … hN linked to it through one
// bridge. A test runs programs on a host, and partitions, heals and delays
// that host's link to the server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "pg_cluster.h"

namespace kuvra_test::network {

class TestNetwork {
public:
    // The network the test command made. Throws std::runtime_error when it
    // was not made (the tests were not run through ctest, or making it
    // failed), so that a test needing it fails rather than passes unseen.
    // When it could not be made here for want of rights (not root, no
    // CAP_NET_ADMIN), returns nullptr and `unavailable` says why: the test
    // then skips with that reason.
    static const TestNetwork* shared(std::string& unavailable);

    int hosts() const { return hosts_; }
    // "h1" … "hN".
    std::string host(int number) const { return "h" + std::to_string(number); }
    // The server as the test process reaches it: over its Unix socket,
    // which does not cross the network, for filling and checking databases.
    const PgCluster& server() const { return *server_; }
    // A URI for `database` as the hosts reach it, over the network, as the
    // administrator with the password; `parameters` (e.g.
    // "connect_timeout=2&tcp_user_timeout=2000") appended as the query.
    std::string host_uri(const std::string& database, const std::string& parameters = "") const;
    const std::string& db_address() const { return db_address_; }
    // Host number `number`'s address, as the server sees it.
    std::string host_address(int number) const;

    // `command` run on `host`: the command line that does it.
    std::vector<std::string> on_host(const std::string& host, const std::vector<std::string>& command) const;

    // Drops every packet between `host` and the server, both ways, with no
    // reset sent to either end; heal() lets them through again.
    void cut(const std::string& host) const;
    void heal(const std::string& host) const;
    // Delays `host`'s link by `link_delay` ("MS" or "MS+JITTER") each way;
    // undelay() restores the direct link.
    void delay(const std::string& host, const std::string& link_delay) const;
    void undelay(const std::string& host) const;
    // The average round trip from `host` to the server, in milliseconds.
    double round_trip_ms(const std::string& host) const;
    // The TCP connections from `host` to the server's port that its kernel
    // holds established, each as the keepalive probes it has sent without
    // an answer (as `ss` on the host lists them): none once the kernel gave
    // up on them, their peer silent past the keepalives.
    std::vector<int> connections_to_server(const std::string& host) const;

private:
    TestNetwork() = default;
    void script(const std::vector<std::string>& arguments) const;

    std::filesystem::path state_;
    std::unique_ptr<PgCluster> server_;
    std::string db_address_;
    int hosts_ = 0;
};

// Cuts a host off for the life of this object, healed on destruction (also
// when an assertion ends the test early).
class Partition {
public:
    Partition(const TestNetwork& network, std::string host);
    ~Partition();
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;
    void heal();

private:
    const TestNetwork& network_;
    std::string host_;
    bool cut_ = true;
};

// Delays a host's link for the life of this object ("MS" or "MS+JITTER"
// each way); the direct link again on destruction.
class Delay {
public:
    Delay(const TestNetwork& network, std::string host, const std::string& link_delay);
    ~Delay();
    Delay(const Delay&) = delete;
    Delay& operator=(const Delay&) = delete;

private:
    const TestNetwork& network_;
    std::string host_;
};

// A program started on a host without waiting for it: standard input
// /dev/null, standard output and error both into `output`. Killed on
// destruction if still running.
class HostProcess : public BackgroundChild {
public:
    HostProcess(const TestNetwork& network, const std::string& host, const std::vector<std::string>& command,
                const std::filesystem::path& output);
};

}  // namespace kuvra_test::network
