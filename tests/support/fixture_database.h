// A real database for one test, an SQLite file or a database of its own on
// the suite's PostgreSQL server, built from the product's schema for that
// backend (or from other SQL, for databases that lack a table or a column)
// and filled with the concept configurations, settings and scheduled
// payments the test needs. Values are bound as parameters, never spliced
// into SQL, so that texts with quotes or spaces arrive as they are.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

struct sqlite3;
typedef struct pg_conn PGconn;

namespace kuvra_test {

// The concept configuration most tests use: loan code "PR01", whose
// installment settings live under concept "CUOTAS" and whose interest
// settings live under "TASAS".
inline constexpr const char* kConceptCode = "PR01";
inline constexpr const char* kInstallmentConcept = "CUOTAS";
inline constexpr const char* kInterestConcept = "TASAS";

// The database the library suite runs on: SQLite unless the environment
// variable KUVRA_TEST_BACKEND says "postgresql" (the test command runs the
// suite once on each).
enum class Backend { Sqlite, Postgres };
Backend backend_under_test();
const char* backend_name(Backend backend);

class ScratchPgDatabase;

class FixtureDatabase {
public:
    // Creates `file` from the schema file, with no rows.
    explicit FixtureDatabase(const std::filesystem::path& file);
    // Creates `file` by running `sql` instead of the schema.
    FixtureDatabase(const std::filesystem::path& file, const std::string& sql);
    // On `backend`: the SQLite file `file`, or a fresh database on the
    // suite's PostgreSQL server (the path is then not used), made by `sql`
    // in that backend's dialect, or from the backend's schema when empty.
    FixtureDatabase(Backend backend, const std::filesystem::path& file, const std::string& sql = "");
    ~FixtureDatabase();
    FixtureDatabase(const FixtureDatabase&) = delete;
    FixtureDatabase& operator=(const FixtureDatabase&) = delete;

    Backend backend() const { return backend_; }
    // What kuvra_open takes: the file's path, or a URI over TCP with the
    // administrator's password.
    const std::string& argument() const { return argument_; }
    // SQLite only: the file, and the test's own connection, for statements
    // the helpers below do not cover; nullptr after close().
    const std::filesystem::path& file() const { return file_; }
    sqlite3* connection() const { return connection_; }
    // PostgreSQL only: the database on the server.
    const ScratchPgDatabase& server_database() const { return *server_database_; }
    // SQL in the backend's dialect.
    void execute(const std::string& sql);

    void add_concept(const std::string& code, const std::string& installment_concept,
                     const std::string& interest_concept);
    // The concept "PR01" -> "CUOTAS" / "TASAS" described above.
    void add_standard_concept() { add_concept(kConceptCode, kInstallmentConcept, kInterestConcept); }
    void add_setting(const std::string& concept_name, const std::string& key, const std::string& value);
    // `due_date` in the stored form 'YYYY-MM-DD'.
    void add_payment(const std::string& key_a, const std::string& key_b, const std::string& due_date,
                     double amount, const std::string& mark);

    // Lets go of the file before the end of the test, for tests that need
    // no other connection to it (or none holding a lock).
    void close();

private:
    void create_file(const std::string& sql);
    void insert(const char* sql, std::initializer_list<std::string> texts, const double* real = nullptr);

    Backend backend_;
    std::filesystem::path file_;
    std::string argument_;
    sqlite3* connection_ = nullptr;
    std::unique_ptr<ScratchPgDatabase> server_database_;
    PGconn* server_connection_ = nullptr;
};

// The text of the schema file that the library's databases are built from.
std::string schema_text();

}  // namespace kuvra_test
