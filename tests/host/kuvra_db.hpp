// A kuvra database on either backend for the end-to-end tests. Each is
// first built as an SQLite file (with the Sqlite helper or
// generate_database); on PostgreSQL it is then copied into a scratch
// database of its own with the program's own `copy`, so that both backends
// start from the same rows.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host_support.hpp"
#include "pg_cluster.h"

namespace kuvra::test {

enum class Backend { sqlite, postgres };
inline constexpr Backend both_backends[] = {Backend::sqlite, Backend::postgres};
const char* backend_name(Backend backend);

// libpq connection for a test's own SQL; statements with bound parameters.
class Pg {
public:
    explicit Pg(const std::string& uri);
    ~Pg();
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;
    PGconn* handle() const { return connection_; }
    // Throws with the server's message unless the statement succeeds.
    void exec(const std::string& sql, const std::vector<std::string>& parameters = {});
    // The first column of the first row (empty for NULL or no row).
    std::string text(const std::string& sql, const std::vector<std::string>& parameters = {});

private:
    PGconn* connection_;
};

class KuvraDb {
public:
    // `built`: the filled SQLite file. On SQLite it is used as it is.
    KuvraDb(Backend backend, const fs::path& built);

    Backend backend() const { return backend_; }
    // The database argument the program is given.
    const std::string& argument() const { return argument_; }

    // SQL that both backends run alike (names fold to lower case on
    // PostgreSQL), with bound parameters as text.
    void exec(const std::string& sql, const std::vector<std::string>& parameters = {});
    std::string text(const std::string& sql, const std::vector<std::string>& parameters = {});
    void add_setting(const std::string& concept_code, const std::string& key, const std::string& value);

    // Every loan's installment by "KEY_A/KEY_B"; NaN stands for NULL.
    std::map<std::string, double> installments();
    // Everything the database holds: the file's bytes, or every row of the
    // four tables on PostgreSQL (with SEQ and the installments).
    std::string state();

    // The scratch database, on PostgreSQL.
    const kuvra_test::ScratchPgDatabase& server_database() const { return *scratch_; }

private:
    Backend backend_;
    fs::path file_;
    std::unique_ptr<kuvra_test::ScratchPgDatabase> scratch_;
    std::string argument_;
};

// Every row of the four tables of a PostgreSQL kuvra database, as text.
std::string pg_state(const std::string& uri);
// Installments of a PostgreSQL kuvra database by "KEY_A/KEY_B".
std::map<std::string, double> pg_installments(const std::string& uri);

}  // namespace kuvra::test
