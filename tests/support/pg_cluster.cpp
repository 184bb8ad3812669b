#include "pg_cluster.h"

#include "child_process.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kuvra_test {
namespace {

// Runs a program with arguments, without a shell; throws unless it exits 0.
void run_program(const std::vector<std::string>& argv) {
    const ChildOutcome outcome = run_child(argv);
    if (outcome.status != 0)
        throw std::runtime_error("'" + command_text(argv) + "' failed: " + outcome.err);
}

std::string required_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shell assignments NAME=VALUE of a state folder's env file; throws,
// naming `what` is missing, when there is none.
std::map<std::string, std::string> state_values(const std::filesystem::path& state_dir, const std::string& what) {
    std::ifstream in(state_dir / "env");
    if (!in)
        throw std::runtime_error("no " + what + ": " + (state_dir / "env").string() +
                                 " is missing (the test command starts it; run the tests through ctest)");
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string unique_database_name() {
    static std::atomic<unsigned> counter{0};
    std::ostringstream name;
    name << "kt_" << getpid() << '_' << counter++ << '_' << std::rand();
    return name.str();
}

}  // namespace

const PgCluster& PgCluster::shared() {
    static const PgCluster* cluster = [] {
        auto* made = new PgCluster;
        made->read_state(KUVRA_PG_STATE_DIR);
        return made;
    }();
    return *cluster;
}

std::unique_ptr<PgCluster> PgCluster::start_private() {
    std::unique_ptr<PgCluster> cluster(new PgCluster);
    cluster->private_state_ = std::make_unique<TemporaryFolder>();
    const auto state = cluster->private_state_->path() / "state";
    run_program({KUVRA_PG_CLUSTER_SCRIPT, "start", state.string()});
    cluster->read_state(state);
    return cluster;
}

std::unique_ptr<PgCluster> PgCluster::attach(const std::filesystem::path& state_dir) {
    std::unique_ptr<PgCluster> cluster(new PgCluster);
    cluster->read_state(state_dir);
    return cluster;
}

PgCluster::~PgCluster() {
    if (private_state_) {
        try {
            run_program({KUVRA_PG_CLUSTER_SCRIPT, "stop", (private_state_->path() / "state").string()});
        } catch (...) {
        }
    }
}

std::unique_ptr<PgCluster> PgCluster::start_private_standby(const PgCluster& primary) {
    std::unique_ptr<PgCluster> cluster(new PgCluster);
    cluster->private_state_ = std::make_unique<TemporaryFolder>();
    const auto state = cluster->private_state_->path() / "state";
    run_program({KUVRA_PG_CLUSTER_SCRIPT, "standby", state.string(), primary.state_dir_.string()});
    cluster->read_state(state);
    return cluster;
}

void PgCluster::read_state(const std::filesystem::path& state_dir) {
    state_dir_ = state_dir;
    std::map<std::string, std::string> values = state_values(state_dir, "PostgreSQL test server");
    socket_dir_ = values["KUVRA_PG_SOCKET_DIR"];
    admin_ = values["KUVRA_PG_ADMIN"];
    password_ = values["KUVRA_PG_PASSWORD"];
    bin_ = values["KUVRA_PG_BIN"];
    data_ = values["KUVRA_PG_DATA"];
    owner_ = values["KUVRA_PG_USER"];
    port_ = std::atoi(values["KUVRA_PG_PORT"].c_str());
    if (socket_dir_.empty() || port_ == 0) throw std::runtime_error("PostgreSQL test server state is incomplete");
}

std::string PgCluster::admin_uri(const std::string& database) const {
    return "postgresql://" + admin_ + "@/" + database + "?host=" + socket_dir_ + "&port=" + std::to_string(port_);
}

std::string PgCluster::tcp_uri(const std::string& database, const std::string& user,
                               const std::string& password) const {
    std::string uri = "postgresql://" + user;
    if (!password.empty()) uri += ":" + password;
    return uri + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

PGconn* pg_connect_or_throw(const std::string& uri) {
    PGconn* connection = PQconnectdb(uri.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string message = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error("cannot connect to the test server: " + message);
    }
    return connection;
}

std::string pg_first_value(const std::string& uri, const std::string& sql) {
    PGconn* connection = pg_connect_or_throw(uri);
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const std::string failure = PQresultErrorMessage(result);
    const std::string answer =
        status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : std::string();
    PQclear(result);
    PQfinish(connection);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + failure);
    return answer;
}

void PgCluster::execute(const std::string& database, const std::string& sql) const {
    PGconn* connection = pg_connect_or_throw(admin_uri(database));
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(connection);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("SQL failed on the test server: " + message + "\n" + sql);
}

std::unique_ptr<PgBouncer> PgBouncer::attach(const std::filesystem::path& state_dir) {
    std::map<std::string, std::string> values = state_values(state_dir, "pgbouncer in front of the test server");
    std::unique_ptr<PgBouncer> bouncer(new PgBouncer);
    bouncer->admin_ = values["KUVRA_BOUNCER_ADMIN"];
    bouncer->password_ = values["KUVRA_BOUNCER_PASSWORD"];
    bouncer->port_ = std::atoi(values["KUVRA_BOUNCER_PORT"].c_str());
    bouncer->pool_size_ = std::atoi(values["KUVRA_BOUNCER_POOL_SIZE"].c_str());
    bouncer->folder_ = values["KUVRA_BOUNCER_DIR"];
    std::string dirs = values["KUVRA_BOUNCER_SOCKET_DIRS"];
    if (dirs.size() >= 2 && dirs.front() == '"' && dirs.back() == '"') dirs = dirs.substr(1, dirs.size() - 2);
    std::istringstream listed(dirs);
    for (std::string dir; listed >> dir;) bouncer->socket_dirs_.push_back(dir);
    if (bouncer->admin_.empty() || bouncer->port_ == 0 || bouncer->pool_size_ == 0 || bouncer->socket_dirs_.empty())
        throw std::runtime_error("pgbouncer test state is incomplete");
    return bouncer;
}

std::string PgBouncer::tcp_uri(const std::string& database, const std::string& user,
                               const std::string& password) const {
    std::string uri = "postgresql://" + user;
    if (!password.empty()) uri += ":" + password;
    return uri + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::vector<std::vector<std::string>> PgBouncer::admin(const std::string& command) const {
    std::vector<std::vector<std::string>> rows;
    // The shared port lends a connection to any one process: each is
    // reached on its own socket.
    for (const std::string& dir : socket_dirs_) {
        const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
        const std::string port = std::to_string(port_);
        const char* values[] = {dir.c_str(), port.c_str(), "pgbouncer", admin_.c_str(), password_.c_str(), "10", nullptr};
        PGconn* console = PQconnectdbParams(keys, values, 0);
        if (PQstatus(console) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(console);
            PQfinish(console);
            throw std::runtime_error("cannot reach the admin console of pgbouncer in " + dir + ": " + message);
        }
        // The admin console speaks the simple query protocol only.
        PGresult* result = PQexec(console, command.c_str());
        const auto status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(result); ++row) {
                rows.emplace_back();
                for (int field = 0; field < PQnfields(result); ++field) rows.back().emplace_back(PQgetvalue(result, row, field));
            }
        }
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(console);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error("pgbouncer refused '" + command + "': " + message);
    }
    return rows;
}

void PgCluster::pg_ctl(const std::string& action) const {
    std::vector<std::string> argv;
    if (getuid() == 0) argv = {"/usr/sbin/runuser", "-u", owner_, "--"};
    argv.push_back(bin_ + "/pg_ctl");
    argv.insert(argv.end(), {"-D", data_, "-w", "-t", "60"});
    if (action != "start") argv.insert(argv.end(), {"-m", "fast"});
    argv.push_back(action);
    if (action != "stop") argv.insert(argv.end(), {"-l", socket_dir_ + "/server.log"});
    run_program(argv);
}

void PgCluster::run_pg_ctl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv;
    if (getuid() == 0) argv = {"/usr/sbin/runuser", "-u", owner_, "--"};
    argv.insert(argv.end(), {bin_ + "/pg_ctl", "-D", data_});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run_program(argv);
}

void PgCluster::stop_immediately() const { run_pg_ctl({"-w", "-t", "60", "-m", "immediate", "stop"}); }
void PgCluster::promote() const { run_pg_ctl({"-w", "-t", "60", "promote"}); }

void PgCluster::restart() const { pg_ctl("restart"); }
void PgCluster::stop() const { pg_ctl("stop"); }
void PgCluster::start() const { pg_ctl("start"); }

ScratchPgDatabase::ScratchPgDatabase(const PgCluster& cluster) : cluster_(cluster), name_(unique_database_name()) {
    cluster_.execute("postgres", "CREATE DATABASE " + name_);
}

ScratchPgDatabase::~ScratchPgDatabase() {
    try {
        cluster_.execute("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

void ScratchPgDatabase::create_schema() const { execute(pg_schema_text()); }

std::string pg_schema_text() { return required_file(KUVRA_PG_SCHEMA_FILE); }

}  // namespace kuvra_test
