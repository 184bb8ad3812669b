// A real SQLite database file for one test, built from the product's schema
// (or from other SQL, for databases that lack a table or a column) and
// filled with the concept configurations, settings and scheduled payments
// the test needs. Values are bound as parameters, never spliced into SQL,
// so that texts with quotes or spaces arrive as they are.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

struct sqlite3;

namespace kuvra_test {

// The concept configuration most tests use: loan code "PR01", whose
// installment settings live under concept "CUOTAS" and whose interest
// settings live under "TASAS".
inline constexpr const char* kConceptCode = "PR01";
inline constexpr const char* kInstallmentConcept = "CUOTAS";
inline constexpr const char* kInterestConcept = "TASAS";

class FixtureDatabase {
public:
    // Creates `file` from the schema file, with no rows.
    explicit FixtureDatabase(const std::filesystem::path& file);
    // Creates `file` by running `sql` instead of the schema.
    FixtureDatabase(const std::filesystem::path& file, const std::string& sql);
    ~FixtureDatabase();
    FixtureDatabase(const FixtureDatabase&) = delete;
    FixtureDatabase& operator=(const FixtureDatabase&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // The test's own connection, for statements the helpers below do not
    // cover; nullptr after close().
    sqlite3* connection() const { return connection_; }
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
    void insert(const char* sql, std::initializer_list<std::string> texts, const double* real = nullptr);

    std::filesystem::path file_;
    sqlite3* connection_ = nullptr;
};

// The text of the schema file that the library's databases are built from.
std::string schema_text();

}  // namespace kuvra_test
