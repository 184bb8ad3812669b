// A real PostgreSQL server for the tests. The test command starts one
// throwaway cluster before the tests (scripts/pg-cluster, as a CTest
// fixture) and stops it after them; PgCluster::shared() reads where it
// listens. Tests that restart or stop a server start a private cluster of
// their own, so that they do not disturb the tests running beside them.
// Every database a test uses is a fresh one of its own (ScratchPgDatabase).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_folder.h"

typedef struct pg_conn PGconn;

namespace kuvra_test {

class PgCluster {
public:
    // The suite's cluster. Throws std::runtime_error when it is not running,
    // so that a test needing it fails rather than passes unseen.
    static const PgCluster& shared();
    // Starts a cluster of this object's own, stopped and removed with it.
    static std::unique_ptr<PgCluster> start_private();
    // A cluster that something else started and stops (the test network's
    // server), read from the state folder scripts/pg-cluster wrote; this
    // object leaves it running.
    static std::unique_ptr<PgCluster> attach(const std::filesystem::path& state_dir);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // A libpq URI for `database` as the administrator over the Unix socket
    // (no password needed there).
    std::string admin_uri(const std::string& database) const;
    // A URI over TCP on 127.0.0.1, as another machine would connect; the
    // password is left out when empty.
    std::string tcp_uri(const std::string& database, const std::string& user,
                        const std::string& password = "") const;
    const std::string& admin_password() const { return password_; }
    int port() const { return port_; }
    // The folder of the server's socket, data and log, and the account the
    // server runs as, which owns it.
    const std::string& folder() const { return socket_dir_; }
    const std::string& owner() const { return owner_; }

    // Runs `sql` as the administrator on `database`; throws on failure.
    void execute(const std::string& database, const std::string& sql) const;

    // For private clusters: stop and start the server again (fast
    // shutdown, which ends every connection), or stop it, or start it.
    void restart() const;
    void stop() const;
    void start() const;

    // A streaming hot standby of `primary` (scripts/pg-cluster standby: a
    // base backup over its socket, a replication slot of its own), stopped
    // and removed with this object. `primary` is a private cluster or an
    // attached one.
    static std::unique_ptr<PgCluster> start_private_standby(const PgCluster& primary);
    // The server stopped as by a crash (pg_ctl stop -m immediate): every
    // connection cut at once, nothing written out, nothing waited for.
    void stop_immediately() const;
    // A standby made the primary (pg_ctl promote), returning once it takes
    // writes.
    void promote() const;

private:
    PgCluster() = default;
    void read_state(const std::filesystem::path& state_dir);
    void pg_ctl(const std::string& action) const;
    // pg_ctl -D DATA with `arguments`, as the cluster's owner.
    void run_pg_ctl(const std::vector<std::string>& arguments) const;
    std::filesystem::path state_dir_;

    std::unique_ptr<TemporaryFolder> private_state_;
    std::string socket_dir_, admin_, password_, bin_, data_, owner_;
    int port_ = 0;
};

// An empty database of the test's own on a cluster, dropped at the end.
class ScratchPgDatabase {
public:
    explicit ScratchPgDatabase(const PgCluster& cluster = PgCluster::shared());
    ~ScratchPgDatabase();
    ScratchPgDatabase(const ScratchPgDatabase&) = delete;
    ScratchPgDatabase& operator=(const ScratchPgDatabase&) = delete;

    const std::string& name() const { return name_; }
    const PgCluster& cluster() const { return cluster_; }
    // As the administrator over the socket.
    std::string uri() const { return cluster_.admin_uri(name_); }
    void execute(const std::string& sql) const { cluster_.execute(name_, sql); }
    // The product's PostgreSQL schema, put into this database.
    void create_schema() const;

private:
    const PgCluster& cluster_;
    std::string name_;
};

// A transaction pooler in front of a cluster (scripts/pgbouncer-cluster),
// which something else started and stops (a CTest fixture), read from the
// state folder the script wrote: one pgbouncer process or several sharing
// one port. Its admin console ends and holds server connections while
// clients use them.
class PgBouncer {
public:
    static std::unique_ptr<PgBouncer> attach(const std::filesystem::path& state_dir);

    // A URI over TCP on 127.0.0.1 to the server's `database` through the
    // pooler; the password is left out when empty.
    std::string tcp_uri(const std::string& database, const std::string& user,
                        const std::string& password = "") const;
    int port() const { return port_; }
    // Server connections a pool (a database and a user) has at the most,
    // in each process, and how many processes share the port.
    int pool_size() const { return pool_size_; }
    int processes() const { return static_cast<int>(socket_dirs_.size()); }
    // The folder of its configuration, log and process id.
    const std::string& folder() const { return folder_; }
    // Runs `command` on the admin console of every process ("SHOW POOLS",
    // "RECONNECT db", "KILL db", "RESUME db"), each reached on its own Unix
    // socket; the rows they answer, each field as text, process after
    // process. Throws with the pooler's message when one refuses.
    std::vector<std::vector<std::string>> admin(const std::string& command) const;

private:
    PgBouncer() = default;
    std::string admin_, password_, folder_;
    std::vector<std::string> socket_dirs_;
    int port_ = 0;
    int pool_size_ = 0;
};

// The text of the product's PostgreSQL schema file.
std::string pg_schema_text();

// Opens a libpq connection or throws with libpq's message.
PGconn* pg_connect_or_throw(const std::string& uri);

// Runs `sql` (one or more statements) on a connection of its own to `uri`:
// the first column of the first row of the last answer ("" for no row or
// NULL); throws with the server's message when it fails.
std::string pg_first_value(const std::string& uri, const std::string& sql);

}  // namespace kuvra_test
