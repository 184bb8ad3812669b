// The host program killed part way through a recalculation: `kuvra run`
// on a database of many loans is stopped with SIGKILL at random moments.
// After each kill the database passes SQLite's integrity check and every
// loan holds either its old installment or its new one, never anything
// else; a rerun then gives every loan its right installment. The right
// installments come from the library itself, loan by loan on this thread.
//
// KUVRA_KILL_LOANS and KUVRA_KILL_ROUNDS in the environment change the
// number of loans (default 100000, fewer in sanitizer builds) and of kills
// (default 20); KUVRA_KILL_SEED repeats the moments of an earlier run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "child_process.h"
#include "support.h"

#ifndef KUVRA_KILL_DEFAULT_LOANS
#define KUVRA_KILL_DEFAULT_LOANS 100000
#endif

namespace kuvra_robustness {
namespace {

using Clock = std::chrono::steady_clock;

int from_environment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}


// The host program, started without a shell, its output kept in files.
class HostRun {
public:
    HostRun(const std::vector<std::string>& arguments, const fs::path& output) {
        std::vector<std::string> command{KUVRA_HOST_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        pid_ = kuvra_test::start_child(command, output);
    }
    bool started() const { return pid_ > 0; }
    void kill() { ::kill(pid_, SIGKILL); }
    // The raw wait status.
    int wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

private:
    pid_t pid_ = -1;
};

struct GeneratedLoan {
    Loan loan;
    std::string date_text;
    bool old_is_null;
    double old_installment;
};

GeneratedLoan generate(int index) {
    const std::uint64_t h = mix(static_cast<std::uint64_t>(index) + 77);
    GeneratedLoan g;
    Loan& loan = g.loan;
    char text[32];
    std::snprintf(text, sizeof text, "K%04d", index / 100);
    loan.key_a = text;
    std::snprintf(text, sizeof text, "L%07d", index);
    loan.key_b = text;
    static const char* const kCodes[] = {"C0", "C1", "C2", "C3"};
    loan.concept_code = kCodes[h % 4];
    static constexpr std::int32_t kPeriods[] = {15, 30, 30, 60, 90};
    vary_loan_terms(loan, h, kPeriods);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", loan.date.year, loan.date.month, loan.date.day);
    g.date_text = text;
    // Old installments no calculation gives: none, or one with a fraction.
    g.old_is_null = index % 2 == 0;
    g.old_installment = index + 0.25;
    return g;
}

std::string read_text(const fs::path& file) {
    std::string text;
    if (FILE* in = std::fopen(file.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

// Builds the loans' database with the host's own `init` and fills it.
void build_database(const fs::path& file, const fs::path& folder, const std::vector<GeneratedLoan>& loans) {
    HostRun init({"init", file.string()}, folder / "init.out");
    ASSERT_TRUE(init.started());
    const int status = init.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(folder / "init.out");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto exec = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(exec("INSERT INTO CMP VALUES ('C0', 'K0', 'I0'), ('C1', 'K1', 'I1'), ('C2', 'K2', 'I2'),"
                   " ('C3', 'K3', 'I3');"
                   "INSERT INTO SETTINGS VALUES ('K1', 'MSP:Debug', '1'), ('K2', 'MSP:CuotaFija', 'S'),"
                   " ('K3', 'MSP:VlrFutNor', 'S'), ('I3', 'MSP:TipInt', 'A'), ('I3', 'MSP:NPer', '4');"),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* loan_insert = nullptr;
    sqlite3_stmt* payment_insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I,"
                                 " PER_GR_K, CALENDAR, Cuota) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                                 -1, &loan_insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES (?1, ?2, ?3, ?4, 'X')",
                                 -1, &payment_insert, nullptr),
              SQLITE_OK);
    for (std::size_t i = 0; i < loans.size(); ++i) {
        const GeneratedLoan& g = loans[i];
        const Loan& l = g.loan;
        sqlite3_reset(loan_insert);
        sqlite3_bind_text(loan_insert, 1, l.key_a.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(loan_insert, 2, l.key_b.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(loan_insert, 3, l.concept_code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(loan_insert, 4, g.date_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(loan_insert, 5, l.amount);
        sqlite3_bind_int(loan_insert, 6, l.term_days);
        sqlite3_bind_int(loan_insert, 7, l.installment_days);
        sqlite3_bind_double(loan_insert, 8, l.rate_percent);
        sqlite3_bind_int(loan_insert, 9, l.interest_period_days);
        sqlite3_bind_int(loan_insert, 10, l.grace_days);
        sqlite3_bind_text(loan_insert, 11, l.calendar.c_str(), -1, SQLITE_TRANSIENT);
        if (g.old_is_null) {
            sqlite3_bind_null(loan_insert, 12);
        } else {
            sqlite3_bind_double(loan_insert, 12, g.old_installment);
        }
        ASSERT_EQ(sqlite3_step(loan_insert), SQLITE_DONE) << sqlite3_errmsg(db);
        if (i % 3 == 0) {
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", l.date.year + 1, l.date.month, l.date.day);
            sqlite3_reset(payment_insert);
            sqlite3_bind_text(payment_insert, 1, l.key_a.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(payment_insert, 2, l.key_b.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(payment_insert, 3, date, -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(payment_insert, 4, l.amount / 5);
            ASSERT_EQ(sqlite3_step(payment_insert), SQLITE_DONE) << sqlite3_errmsg(db);
        }
    }
    sqlite3_finalize(loan_insert);
    sqlite3_finalize(payment_insert);
    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    sqlite3_close(db);
}

// What the database holds after a run, loan by loan in insertion order.
struct Holding {
    std::string integrity;
    long old_values = 0;
    long new_values = 0;
    long other_values = 0;
    std::string first_other;
};

Holding inspect(const fs::path& file, const std::vector<GeneratedLoan>& loans, const std::vector<double>& right) {
    Holding holding;
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        holding.integrity = "cannot open";
        return holding;
    }
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    while (sqlite3_step(check) == SQLITE_ROW) {
        holding.integrity += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT KEY_B, Cuota FROM MSP ORDER BY rowid", -1, &rows, nullptr);
    std::size_t i = 0;
    for (; sqlite3_step(rows) == SQLITE_ROW; ++i) {
        if (i >= loans.size()) break;
        const bool is_null = sqlite3_column_type(rows, 1) == SQLITE_NULL;
        const double value = sqlite3_column_double(rows, 1);
        const GeneratedLoan& g = loans[i];
        const bool is_old = g.old_is_null ? is_null : (!is_null && value == g.old_installment);
        const bool is_new = !is_null && std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(right[i]);
        if (is_new) {
            ++holding.new_values;
        } else if (is_old) {
            ++holding.old_values;
        } else if (holding.other_values++ == 0) {
            holding.first_other = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)) + std::string(" holds ") +
                                  (is_null ? "NULL" : std::to_string(value)) + ", right " + std::to_string(right[i]);
        }
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    if (i != loans.size()) holding.other_values += static_cast<long>(loans.size()) - static_cast<long>(i);
    return holding;
}

TEST(HostKilled, EveryLoanOldOrNewAndARerunCompletes) {
    ASSERT_NE(api(), nullptr) << load_failure();
    const int loan_count = from_environment("KUVRA_KILL_LOANS", KUVRA_KILL_DEFAULT_LOANS);
    const int rounds = from_environment("KUVRA_KILL_ROUNDS", 20);
    const unsigned seed = static_cast<unsigned>(from_environment("KUVRA_KILL_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    RecordProperty("seed", std::to_string(seed));
    std::printf("kill moments from seed %u (KUVRA_KILL_SEED=%u repeats them)\n", seed, seed);

    TempFolder folder;
    std::vector<GeneratedLoan> loans;
    loans.reserve(static_cast<std::size_t>(loan_count));
    for (int i = 0; i < loan_count; ++i) loans.push_back(generate(i));
    const fs::path original = folder / "original.db";
    build_database(original, folder.path(), loans);
    if (HasFatalFailure()) return;

    // The right installments, one loan after the other.
    std::vector<double> right(loans.size());
    ASSERT_EQ(api()->open(original.c_str(), (folder / "reference.txt").c_str()), 0) << api()->error();
    for (std::size_t i = 0; i < loans.size(); ++i) right[i] = calculate(loans[i].loan);
    api()->close();

    const std::string threads = std::to_string(std::max(2u, std::thread::hardware_concurrency() / 2));
    std::chrono::microseconds last_run{0};
    auto run_to_end = [&](const fs::path& file, const std::string& what) {
        const auto started = Clock::now();
        HostRun run({"run", file.string(), "--threads", threads, "--trace-dir", (folder / "traces").string()},
                    folder / "run.out");
        ASSERT_TRUE(run.started());
        const int status = run.wait();
        last_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << read_text(folder / "run.out");
        const Holding holding = inspect(file, loans, right);
        EXPECT_EQ(holding.integrity, "ok") << what;
        EXPECT_EQ(holding.new_values, loan_count) << what << ": " << holding.first_other;
    };

    // One whole run, to know how long a run lasts.
    const fs::path file = folder / "loans.db";
    fs::copy_file(original, file);
    run_to_end(file, "uninterrupted run");
    if (HasFatalFailure()) return;
    const auto whole_run = last_run;
    std::printf("a whole run of %d loans: %lld ms\n", loan_count, static_cast<long long>(whole_run.count() / 1000));

    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, whole_run.count());
    int interrupted = 0;
    long loans_checked = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto at = std::chrono::microseconds(moment(random));
        const std::string what = "round " + std::to_string(round) + ", killed after " +
                                 std::to_string(at.count() / 1000) + " ms";
        fs::remove(file);
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
        fs::copy_file(original, file);
        HostRun run({"run", file.string(), "--threads", threads, "--trace-dir", (folder / "traces").string()},
                    folder / "killed.out");
        ASSERT_TRUE(run.started());
        std::this_thread::sleep_for(at);
        run.kill();
        const int status = run.wait();
        if (WIFSIGNALED(status)) ++interrupted;
        const Holding holding = inspect(file, loans, right);
        EXPECT_EQ(holding.integrity, "ok") << what;
        EXPECT_EQ(holding.other_values, 0) << what << ": " << holding.first_other;
        std::printf("%s: %ld new, %ld old%s\n", what.c_str(), holding.new_values, holding.old_values,
                    WIFSIGNALED(status) ? "" : " (the run had ended)");
        loans_checked += holding.new_values + holding.old_values;
        run_to_end(file, what + ", then rerun");
        if (HasFatalFailure()) return;
        loans_checked += loan_count;
    }
    std::printf("%d kills, %d of them during the run; %ld loan states checked\n", rounds, interrupted, loans_checked);
    RecordProperty("interrupted", std::to_string(interrupted));
    EXPECT_GE(interrupted, rounds / 2) << "most kills should land while the run is going";
}

}  // namespace
}  // namespace kuvra_robustness
