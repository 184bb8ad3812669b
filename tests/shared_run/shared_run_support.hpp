// What the shared-run tests share: `kuvra` processes started in the
// background and signalled, a scratch PostgreSQL database filled with
// generated loans, and what the database holds after a run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "pg_cluster.h"
#include "temp_folder.h"

namespace kuvra_test::shared {

namespace fs = std::filesystem;

// The program started without a shell, its standard output and error kept
// in a file; killed on destruction if still running.
class Process : public kuvra_test::BackgroundChild {
public:
    Process(const std::vector<std::string>& arguments, const fs::path& output);
};

// Runs the program to its end: exit status and its output (standard output
// then standard error, as written).
struct Finished {
    int status;
    std::string output;
};
Finished run_kuvra(const std::vector<std::string>& arguments);

// SQL on a scratch database, as the administrator.
class Sql {
public:
    explicit Sql(const std::string& uri);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;
    void exec(const std::string& sql);
    // The first column of the first row ("" for none, "NULL" for NULL).
    std::string value(const std::string& sql);
    std::int64_t number(const std::string& sql) { return std::stoll(value(sql)); }

private:
    PGconn* connection_;
};

// A scratch database with the kuvra and run tables (made by `kuvra init`),
// `loans` generated loans over five concepts (a quarter with a scheduled
// payment, some with the trace on), each with an old installment that no
// calculation gives; and a record of every installment saved (saves_seen).
class LoanDatabase {
public:
    explicit LoanDatabase(int loans, const PgCluster& cluster = PgCluster::shared());
    const std::string& uri() const { return uri_; }
    const std::string& name() const { return database_.name(); }
    Sql& sql() { return *sql_; }
    // A new connection, after the server restarted.
    void reconnect() { sql_ = std::make_unique<Sql>(uri_); }
    // The installments back to the old ones, the record of saves emptied.
    void reset();
    // Every loan's installment as the server writes it ("NULL" for none),
    // by "KEY_A/KEY_B".
    std::map<std::string, std::string> installments();
    // Loans whose installment was saved more than once since the reset.
    std::int64_t saved_twice();
    // No chunk of a run is claimed before `processes` processes have joined
    // it, however slowly each starts on this machine: a process that came
    // late would find the run done by the others and start one of its own.
    void claim_once_joined(int processes);
    // The database's other sessions, one line each: who runs what, in
    // which state, waiting for what and for whom; for a failure to show
    // where a run stands still.
    std::string sessions();

private:
    ScratchPgDatabase database_;
    std::string uri_;
    std::unique_ptr<Sql> sql_;
};

// The installments a single process computes on the same loans: a run of
// one `kuvra run` on a database of its own, filled the same way.
std::map<std::string, std::string> single_process_installments(int loans);
// Every loan's installment in the database `uri` names, as the server writes
// it ("NULL" for none), by "KEY_A/KEY_B"; std::runtime_error when it cannot
// be read.
std::map<std::string, std::string> installments_at(const std::string& uri);

// How many entries of `got` differ from `want`, and the first of them.
std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got, std::int64_t& differences);

// `kuvra status URI --json`, parsed.
nlohmann::json status_of(const std::string& uri);

// The database `name` on both servers, `primary` first, over TCP as the
// administrator, with target_session_attrs=read-write: as every process of
// a run is given all the servers that may be the primary.
std::string primary_or_standby_uri(const PgCluster& primary, const PgCluster& standby, const std::string& name);

// The URI with its sessions named `name` (application_name), so that a test
// finds that process's sessions on the server.
std::string named(const std::string& uri, const std::string& name);

// Waits, a few milliseconds at a time, until `done` holds; a fatal failure
// of the test when it still does not after `backstop`, a bound far above
// what it takes (the caller checks HasFatalFailure()).
template <typename Condition>
void wait_until(Condition done, const std::string& what, std::chrono::seconds backstop = std::chrono::seconds(120)) {
    for (const auto until = std::chrono::steady_clock::now() + backstop; !done();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kuvra_test::shared
