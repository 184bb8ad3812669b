// Running the built program as a child process, and reading and writing the
// SQLite files it works on, for the end-to-end tests.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace kuvra::test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct Launch {
    fs::path cwd;                                   // none: the test's own
    std::vector<std::string> environment;           // NAME=VALUE added to the test's environment
};

// Runs the program with `arguments` (no shell in between) and waits for it.
Outcome run_kuvra(const std::vector<std::string>& arguments, const Launch& launch = {});
// The same for another program, named by its path.
Outcome run_program(const fs::path& program, const std::vector<std::string>& arguments, const Launch& launch = {});

// Starts the program in the background with its output sent to /dev/null.
pid_t start_kuvra(const std::vector<std::string>& arguments);
// Waits for a child; its status as run_kuvra gives it.
int wait_for(pid_t child);

// A fresh folder, removed with its contents at the end of the test.
using Scratch = kuvra_test::TemporaryFolder;

// An open SQLite file; statements with bound parameters only.
class Sqlite {
public:
    explicit Sqlite(const fs::path& file);
    ~Sqlite();
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    sqlite3* handle() const { return db_; }

    void exec(const std::string& sql);
    // The first column of the first row, as text (empty for NULL or no row).
    std::string text(const std::string& sql);
    std::int64_t number(const std::string& sql);

    void add_concept(const std::string& code, const std::string& installment_concept,
                     const std::string& interest_concept);
    void add_setting(const std::string& concept_code, const std::string& key, const std::string& value);
    void add_payment(const std::string& key_a, const std::string& key_b, const std::string& date, double amount,
                     const std::string& mark = "scheduled");
    struct Loan {
        std::string key_a, key_b, concept_code, date;
        double amount;
        int term, period;
        double rate;
        int interest_period, grace;
        std::string calendar;
    };
    void add_loan(const Loan& loan);

private:
    // The insert statement for `sql`, prepared once and reused.
    sqlite3_stmt* insert(const char* sql);
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> inserts_;
};

// The typical loan: 1200000 at 24 % nominal, 360 days in 30-day periods,
// dated 2024-01-15.
Sqlite::Loan typical_loan(const std::string& key_a, const std::string& key_b, const std::string& concept_code);

// A new kuvra database made with the program's own `init`.
void init_database(const fs::path& file);

// A new kuvra database with the typical loan DEMO/TYPICAL under the concept
// STD (CPTO_K "STD", CPTO_I "NOMINAL") and its payment of 300000 on
// 2024-07-15, marked `mark`.
void typical_database(const fs::path& file, const std::string& mark = "scheduled");

// A kuvra database of `count` generated loans over six concepts (one with
// the trace on), a quarter with scheduled payments, plus three loans whose
// installments are known: ANCHOR/TYPICAL 88282, ANCHOR/PLAIN 113472 and
// ANCHOR/EQUAL 100000.
void generate_database(const fs::path& file, int count);

// Makes saving a loan's installment cost far more than computing it, as a
// slow disk would, so that a run of many loans saves long after its first
// commit in any build: a trigger that reads and writes nothing.
void slow_down_saving(const fs::path& file);

// Waits, a few times a millisecond, until the run `run` on `database` holds
// its file beside it (from then on it can be cancelled and shows itself),
// and with `first_commit` until its first commit shows in the history.
// False, with a test failure, when the run ends first or nothing comes
// within two minutes.
bool wait_for_the_run(kuvra_test::BackgroundChild& run, const fs::path& database, bool first_commit);

// Every loan's installment by "KEY_A/KEY_B"; NaN stands for NULL.
std::map<std::string, double> installments(const fs::path& file);

// The file's bytes.
std::string file_bytes(const fs::path& file);

// `text` split into lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The DOM a headless browser (Debian's chromium, or the one KUVRA_CHROMIUM
// names) builds from the page in `page`, serialized; a test failure and
// empty when there is no browser or it fails.
std::string page_in_browser(const fs::path& page);

}  // namespace kuvra::test
