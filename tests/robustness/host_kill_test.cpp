// The host program killed part way through a recalculation: `kuvra run`
// on a database of many loans is stopped with SIGKILL at random points of
// its progress. After each kill the database passes SQLite's integrity
// check and every loan holds either its old installment or its new one,
// never anything else; a rerun then gives every loan its right
// installment. The right installments come from the library itself, loan
// by loan on this thread. `kuvra status` and the history agree on what the
// killed run left: nothing of it in either, or the run recorded with the
// loans it committed, interrupted, or done once it committed them all.
//
// The kill points are measured in what the run has done, never in time:
// the test lets the run go on a slice at a time, stopped in between, and
// kills it where its database shows a chosen progress - so many bytes in
// its write-ahead log before anything is committed, or so many loans
// committed. A trigger makes saving slower than computing, so that the
// commits come one after the other and a kill can find loans of both
// kinds. The same points land in the same places on a loaded machine; a
// run that ends before its point is counted as such, not failed.
//
// KUVRA_KILL_LOANS and KUVRA_KILL_ROUNDS in the environment change the
// number of loans (default 100000, fewer in sanitizer builds) and of kills
// (default 20); KUVRA_KILL_SEED repeats the points of an earlier run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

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


// The host program, started without a shell, its output kept in files. The
// test lets it go on a slice of time at a time and stops it (SIGSTOP) in
// between: what the test then sees of the database stays so until it lets
// the run go on or kills it, so a kill lands exactly where the test saw the
// run, however loaded the machine.
class HostRun {
public:
    HostRun(const std::vector<std::string>& arguments, const fs::path& output) {
        std::vector<std::string> command{KUVRA_HOST_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        pid_ = kuvra_test::start_child(command, output);
    }
    // A run the test left behind (a failed assertion) is killed, not leaked.
    ~HostRun() {
        if (pid_ > 0 && !ended_) {
            kill();
            wait();
        }
    }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    bool started() const { return pid_ > 0; }
    // Lets the run go on for `slice`, then stops it. False when it ended
    // before it could be stopped; wait() then gives how.
    bool step(std::chrono::microseconds slice) {
        ::kill(pid_, SIGCONT);
        std::this_thread::sleep_for(slice);
        ::kill(pid_, SIGSTOP);
        int status = 0;
        while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (WIFSTOPPED(status)) return true;
        ended_ = true;
        status_ = status;
        return false;
    }
    // SIGKILL ends a stopped process as well as a running one.
    void kill() { ::kill(pid_, SIGKILL); }
    // The raw wait status.
    int wait() {
        if (ended_) return status_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        status_ = status;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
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
    // Whole installment periods after the grace: a loan that keeps the rule
    // of what a loan is, which the run saves.
    loan.term_days = loan.grace_days + loan.installment_days * (1 + loan.term_days / 30 % 40);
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

// Makes every saved installment cost the run more than computing it does,
// so that the run saves long after its first commit, in many commits, and a
// kill can find some loans new and the others old. The trigger reads and
// writes nothing of the loans.
void slow_down_saving(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const int code = sqlite3_exec(
        db,
        "CREATE TRIGGER slow_saving AFTER UPDATE OF Cuota ON MSP BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20) "
        "SELECT i FROM c); END",
        nullptr, nullptr, nullptr);
    EXPECT_EQ(code, SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// What a stopped run has done so far, as another process sees it: the size
// of its write-ahead log, where what it saves goes first, committed or not;
// and the loans that no longer hold their old installment, which only a
// commit shows. Not `readable` when the file could not be read just then
// (the run stopped in the middle of updating the log's index, say).
struct Progress {
    bool readable = false;
    std::uintmax_t log_bytes = 0;
    long committed = 0;
    // The log index's header, the two copies of it at the start of the -shm
    // file: the writer rewrites them with each commit (a change counter, the
    // last committed frame, checksums), and no one else but a recovery does.
    // While it stays the same, so do the committed loans, and counting them
    // again (a read of every loan) is spared.
    std::optional<std::array<char, 96>> log_index_header;
};

std::optional<std::array<char, 96>> read_log_index_header(const fs::path& file) {
    std::array<char, 96> header{};
    std::ifstream in(file.string() + "-shm", std::ios::binary);
    if (!in.read(header.data(), header.size())) return std::nullopt;
    return header;
}

Progress look(const fs::path& file, const std::vector<GeneratedLoan>& loans, const Progress& before) {
    Progress progress;
    std::error_code no_log;
    const std::uintmax_t log_bytes = fs::file_size(file.string() + "-wal", no_log);
    progress.log_bytes = no_log ? 0 : log_bytes;
    progress.log_index_header = read_log_index_header(file);
    if (before.readable && progress.log_index_header && progress.log_index_header == before.log_index_header) {
        progress.readable = true;
        progress.committed = before.committed;
        return progress;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return progress;
    }
    // Closing this connection must not copy the log into the file: only
    // the run writes the file while it lives.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT Cuota FROM MSP ORDER BY rowid", -1, &rows, nullptr) == SQLITE_OK) {
        std::size_t i = 0;
        int code;
        while ((code = sqlite3_step(rows)) == SQLITE_ROW && i < loans.size()) {
            const GeneratedLoan& g = loans[i++];
            const bool is_null = sqlite3_column_type(rows, 0) == SQLITE_NULL;
            const bool is_old = g.old_is_null ? is_null : (!is_null && sqlite3_column_double(rows, 0) == g.old_installment);
            if (!is_old) ++progress.committed;
        }
        progress.readable = code == SQLITE_DONE;
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return progress;
}

// What the program's status and the file's history say of the run a kill
// left, and whether they agree with each other and with the loans.
struct RecordOfTheRun {
    nlohmann::json status;
    std::int64_t history_runs = 0, history_run = 0, history_changes = 0;
};

RecordOfTheRun record_of_the_run(const fs::path& file, const fs::path& folder) {
    RecordOfTheRun record;
    HostRun status({"status", file.string(), "--json"}, folder / "status.out");
    const int ended = status.wait();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << read_text(folder / "status.out");
    record.status = nlohmann::json::parse(read_text(folder / "status.out"), nullptr, false);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* history = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(DISTINCT RUN), coalesce(max(RUN), 0), coalesce(sum(CHANGES), 0) "
                                   "FROM KUVRA_HISTORY", -1, &history, nullptr) == SQLITE_OK &&
            sqlite3_step(history) == SQLITE_ROW) {
            record.history_runs = sqlite3_column_int64(history, 0);
            record.history_run = sqlite3_column_int64(history, 1);
            record.history_changes = sqlite3_column_int64(history, 2);
        }
        sqlite3_finalize(history);
    }
    sqlite3_close(db);
    return record;
}

// Every loan of the test changes on its first run, so the history holds
// each committed loan once, and the record counts them.
void expect_record_agrees(const RecordOfTheRun& record, const Holding& holding, long loan_count,
                          const std::string& what) {
    const nlohmann::json& status = record.status;
    EXPECT_EQ(record.history_changes, holding.new_values) << what;
    if (holding.new_values == 0) {
        EXPECT_EQ(record.history_runs, 0) << what;
        EXPECT_TRUE(status["state"].is_null()) << what << ": " << status.dump();
        return;
    }
    EXPECT_EQ(record.history_runs, 1) << what;
    EXPECT_EQ(status["run"], record.history_run) << what << ": " << status.dump();
    EXPECT_EQ(status["loans"], loan_count) << what;
    EXPECT_EQ(status["loans_done"], holding.new_values) << what << ": " << status.dump();
    if (holding.new_values == loan_count) {
        EXPECT_TRUE(status["state"] == "done" || status["state"] == "interrupted") << what << ": " << status.dump();
    } else {
        EXPECT_EQ(status["state"], "interrupted") << what << ": " << status.dump();
    }
}

// How long the run goes on between two looks. It only sets how finely the
// kills fall; the run does no work while the test looks.
constexpr std::chrono::microseconds kSlice{2000};
// A bound on one run, only to fail a run that hangs.
constexpr std::chrono::minutes kBackstop{5};

// Lets `run` go on slice by slice until `there` holds for what the test
// sees (true: the run is stopped there) or the run ends (false).
bool run_until(HostRun& run, const fs::path& file, const std::vector<GeneratedLoan>& loans,
               const std::function<bool(const Progress&)>& there) {
    const auto backstop = Clock::now() + kBackstop;
    Progress seen;
    while (run.step(kSlice)) {
        seen = look(file, loans, seen);
        if (there(seen)) return true;
        if (Clock::now() > backstop) {
            ADD_FAILURE() << "the run neither got there nor ended in " << kBackstop.count() << " minutes";
            return true;
        }
    }
    return false;
}

// Where a round's kill lands, in the run's own progress: while it saves
// with nothing committed yet, once its log holds `log_bytes` (or at its
// first commit, should that come first); or once `committed` loans hold
// their new installment.
struct KillPoint {
    bool while_saving = true;
    std::uintmax_t log_bytes = 0;
    long committed = 0;

    bool reached(const Progress& seen) const {
        if (!seen.readable) return false;
        return while_saving ? seen.log_bytes >= log_bytes || seen.committed > 0 : seen.committed >= committed;
    }
    std::string text() const {
        return while_saving ? "killed once its log held " + std::to_string(log_bytes) + " bytes or at its first commit"
                            : "killed once " + std::to_string(committed) + " loans were committed";
    }
};

TEST(HostKilled, EveryLoanOldOrNewAndARerunCompletes) {
    ASSERT_NE(api(), nullptr) << load_failure();
    const int loan_count = from_environment("KUVRA_KILL_LOANS", KUVRA_KILL_DEFAULT_LOANS);
    const int rounds = from_environment("KUVRA_KILL_ROUNDS", 20);
    const unsigned seed = static_cast<unsigned>(from_environment("KUVRA_KILL_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    RecordProperty("seed", std::to_string(seed));
    std::printf("kill points from seed %u (KUVRA_KILL_SEED=%u repeats them)\n", seed, seed);

    TempFolder folder;
    std::vector<GeneratedLoan> loans;
    loans.reserve(static_cast<std::size_t>(loan_count));
    for (int i = 0; i < loan_count; ++i) loans.push_back(generate(i));
    const fs::path original = folder / "original.db";
    build_database(original, folder.path(), loans);
    if (HasFatalFailure()) return;
    const fs::path slow_original = folder / "slow-original.db";
    fs::copy_file(original, slow_original);
    slow_down_saving(slow_original);
    if (HasFailure()) return;

    // The right installments, one loan after the other.
    std::vector<double> right(loans.size());
    ASSERT_EQ(api()->open(original.c_str(), (folder / "reference.txt").c_str()), 0) << api()->error();
    for (std::size_t i = 0; i < loans.size(); ++i) right[i] = calculate(loans[i].loan);
    api()->close();

    const std::string threads = std::to_string(std::max(2u, std::thread::hardware_concurrency() / 2));
    const std::string traces = (folder / "traces").string();
    auto start_run = [&](const fs::path& file, const fs::path& output) {
        return std::make_unique<HostRun>(
            std::vector<std::string>{"run", file.string(), "--threads", threads, "--trace-dir", traces}, output);
    };
    auto check_complete = [&](const fs::path& file, int status, const std::string& what) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << read_text(folder / "run.out");
        const Holding holding = inspect(file, loans, right);
        EXPECT_EQ(holding.integrity, "ok") << what;
        EXPECT_EQ(holding.new_values, loan_count) << what << ": " << holding.first_other;
    };
    auto run_to_end = [&](const fs::path& file, const std::string& what) {
        auto run = start_run(file, folder / "run.out");
        ASSERT_TRUE(run->started());
        check_complete(file, run->wait(), what);
    };
    const fs::path file = folder / "loans.db";
    auto fresh_copy = [&](const fs::path& from) {
        fs::remove(file);
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
        fs::copy_file(from, file);
    };

    // One whole run as it goes on its own, then one watched slice by slice
    // to learn how much its log holds before its first commit: the scale of
    // the kills that land while it saves with nothing committed.
    fresh_copy(original);
    run_to_end(file, "uninterrupted run");
    if (HasFatalFailure()) return;
    fresh_copy(slow_original);
    std::uintmax_t log_before_commit = 0;
    long commits_seen = 0, last_committed = 0;
    {
        auto run = start_run(file, folder / "run.out");
        ASSERT_TRUE(run->started());
        const bool stopped = run_until(*run, file, loans, [&](const Progress& seen) {
            if (seen.readable && seen.committed == 0) log_before_commit = std::max(log_before_commit, seen.log_bytes);
            if (seen.readable && seen.committed > last_committed) {
                ++commits_seen;
                last_committed = seen.committed;
            }
            return false;
        });
        if (stopped) run->kill();  // past the backstop, already failed
        check_complete(file, run->wait(), "watched run");
        if (HasFatalFailure()) return;
    }
    std::printf("a watched run of %d loans: %ju bytes in its log before its first commit, %ld commits seen\n",
                loan_count, log_before_commit, commits_seen);
    for (std::size_t i = 0; i < right.size(); ++i) {
        ASSERT_FALSE(std::isnan(right[i])) << "loan " << i << " has no installment: not every loan changes";
    }

    // Killed the moment its last loans are committed, before it could do
    // anything more: the run is recorded with all of them.
    {
        fresh_copy(slow_original);
        auto run = start_run(file, folder / "killed.out");
        ASSERT_TRUE(run->started());
        const bool reached = run_until(*run, file, loans, [&](const Progress& seen) {
            return seen.readable && seen.committed == loan_count;
        });
        ASSERT_TRUE(reached) << "the run ended before its last commit was seen: " << read_text(folder / "killed.out");
        run->kill();
        run->wait();
        const Holding holding = inspect(file, loans, right);
        EXPECT_EQ(holding.new_values, loan_count);
        const RecordOfTheRun record = record_of_the_run(file, folder.path());
        expect_record_agrees(record, holding, loan_count, "killed at its last commit");
        std::printf("killed at its last commit: recorded %s\n", record.status["state"].dump().c_str());
    }

    std::mt19937 random(seed);
    std::bernoulli_distribution while_saving(0.5);
    std::uniform_int_distribution<std::uintmax_t> log_bytes(0, log_before_commit);
    std::uniform_int_distribution<long> committed(1, loan_count);
    // What the kills found, counted as it happened: where a run ends before
    // its kill point (its last commit and its end between two looks), that
    // round is counted, not failed.
    int nothing_committed = 0, part_committed = 0, all_committed = 0, ended_first = 0;
    long loans_checked = 0;
    for (int round = 0; round < rounds; ++round) {
        KillPoint point;
        point.while_saving = while_saving(random);
        point.log_bytes = log_bytes(random);
        point.committed = committed(random);
        const std::string what = "round " + std::to_string(round) + ", " + point.text();
        fresh_copy(slow_original);
        auto run = start_run(file, folder / "killed.out");
        ASSERT_TRUE(run->started());
        const bool reached = run_until(*run, file, loans, [&](const Progress& seen) { return point.reached(seen); });
        if (reached) run->kill();
        const int status = run->wait();
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_EQ(killed, reached) << what << ": " << read_text(folder / "killed.out");
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << read_text(folder / "killed.out");
        }
        const Holding holding = inspect(file, loans, right);
        EXPECT_EQ(holding.integrity, "ok") << what;
        EXPECT_EQ(holding.other_values, 0) << what << ": " << holding.first_other;
        if (!killed) {
            ++ended_first;
        } else if (holding.new_values == 0) {
            ++nothing_committed;
        } else if (holding.new_values == loan_count) {
            ++all_committed;
        } else {
            ++part_committed;
        }
        if (killed) expect_record_agrees(record_of_the_run(file, folder.path()), holding, loan_count, what);
        std::printf("%s: %ld new, %ld old%s\n", what.c_str(), holding.new_values, holding.old_values,
                    killed ? "" : " (the run had ended)");
        loans_checked += holding.new_values + holding.old_values;
        run_to_end(file, what + ", then rerun");
        if (HasFatalFailure()) return;
        loans_checked += loan_count;
    }
    std::printf("%d kills: %d with nothing committed, %d with part of the loans committed, %d with all committed "
                "before the run ended; %d runs ended before their kill point; %ld loan states checked\n",
                rounds, nothing_committed, part_committed, all_committed, ended_first, loans_checked);
    RecordProperty("nothing_committed", std::to_string(nothing_committed));
    RecordProperty("part_committed", std::to_string(part_committed));
    RecordProperty("all_committed", std::to_string(all_committed));
    RecordProperty("ended_first", std::to_string(ended_first));
}

}  // namespace
}  // namespace kuvra_robustness
