#include "host_support.hpp"

#include "date_text.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"

namespace kuvra::test {

namespace {

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int status_of(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

Outcome run_kuvra(const std::vector<std::string>& arguments, const Launch& launch) {
    return run_program(KUVRA_PROGRAM, arguments, launch);
}

Outcome run_program(const fs::path& program, const std::vector<std::string>& arguments, const Launch& launch) {
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const kuvra_test::ChildOutcome child = kuvra_test::run_child(command, {launch.cwd, launch.environment});
    return {child.status, child.out, child.err};
}

pid_t start_kuvra(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {KUVRA_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return kuvra_test::start_child(command);
}

int wait_for(pid_t child) {
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status_of(raw);
}

Sqlite::Sqlite(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + file.string());
    }
    sqlite3_busy_timeout(db_, 10000);
}

Sqlite::~Sqlite() {
    for (auto& [sql, statement] : inserts_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Sqlite::insert(const char* sql) {
    auto& statement = inserts_[sql];
    if (!statement && sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    sqlite3_reset(statement);
    return statement;
}

void Sqlite::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(sql + ": " + message);
    }
}

namespace {

struct Prepared {
    sqlite3_stmt* statement = nullptr;
    bool owned = true;
    Prepared(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
        }
    }
    explicit Prepared(sqlite3_stmt* reused) : statement(reused), owned(false) {}
    ~Prepared() {
        if (owned) sqlite3_finalize(statement);
    }
    Prepared& text(int index, const std::string& value) {
        sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Prepared& real(int index, double value) {
        sqlite3_bind_double(statement, index, value);
        return *this;
    }
    Prepared& whole(int index, std::int64_t value) {
        sqlite3_bind_int64(statement, index, value);
        return *this;
    }
    void run(sqlite3* db) {
        if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
};

}  // namespace

std::string Sqlite::text(const std::string& sql) {
    Prepared query(db_, sql);
    if (sqlite3_step(query.statement) != SQLITE_ROW) return {};
    const auto* value = sqlite3_column_text(query.statement, 0);
    return value ? reinterpret_cast<const char*>(value) : "";
}

std::int64_t Sqlite::number(const std::string& sql) {
    Prepared query(db_, sql);
    if (sqlite3_step(query.statement) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(query.statement, 0);
}

void Sqlite::add_concept(const std::string& code, const std::string& installment_concept,
                         const std::string& interest_concept) {
    Prepared(insert("INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES (?1, ?2, ?3)"))
        .text(1, code)
        .text(2, installment_concept)
        .text(3, interest_concept)
        .run(db_);
}

void Sqlite::add_setting(const std::string& concept_code, const std::string& key, const std::string& value) {
    Prepared(insert("INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES (?1, ?2, ?3)"))
        .text(1, concept_code)
        .text(2, key)
        .text(3, value)
        .run(db_);
}

void Sqlite::add_payment(const std::string& key_a, const std::string& key_b, const std::string& date, double amount,
                         const std::string& mark) {
    Prepared(insert("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES (?1, ?2, ?3, ?4, ?5)"))
        .text(1, key_a)
        .text(2, key_b)
        .text(3, date)
        .real(4, amount)
        .text(5, mark)
        .run(db_);
}

void Sqlite::add_loan(const Loan& loan) {
    Prepared(insert("INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, "
                    "CALENDAR) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"))
        .text(1, loan.key_a)
        .text(2, loan.key_b)
        .text(3, loan.concept_code)
        .text(4, loan.date)
        .real(5, loan.amount)
        .whole(6, loan.term)
        .whole(7, loan.period)
        .real(8, loan.rate)
        .whole(9, loan.interest_period)
        .whole(10, loan.grace)
        .text(11, loan.calendar)
        .run(db_);
}

Sqlite::Loan typical_loan(const std::string& key_a, const std::string& key_b, const std::string& concept_code) {
    return {key_a, key_b, concept_code, "2024-01-15", 1200000, 360, 30, 24, 30, 0, ""};
}

void init_database(const fs::path& file) {
    const Outcome outcome = run_kuvra({"init", file.string()});
    if (outcome.status != 0) throw std::runtime_error("kuvra init failed: " + outcome.err);
}

void typical_database(const fs::path& file, const std::string& mark) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_loan(typical_loan("DEMO", "TYPICAL", "STD"));
    db.add_payment("DEMO", "TYPICAL", "2024-07-15", 300000, mark);
}

void generate_database(const fs::path& file, int count) {
    init_database(file);
    Sqlite db(file);
    db.exec("BEGIN");
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_concept("EQ", "EQUAL", "NOMINAL");
    db.add_concept("EFF", "STD", "EFFECTIVE");
    db.add_concept("FACE", "FACE", "NOMINAL");
    db.add_concept("NOSR", "NOSEARCH", "NOMINAL");
    db.add_concept("TRCE", "TRACE", "NOMINAL");
    db.add_setting("EQUAL", "MSP:CuotaFija", "S");
    db.add_setting("EFFECTIVE", "MSP:TipInt", "A");
    db.add_setting("EFFECTIVE", "MSP:NPer", "4");
    db.add_setting("FACE", "MSP:VlrFutNor", "S");
    db.add_setting("NOSEARCH", "MSP:NoBusVlrFut", "S");
    db.add_setting("TRACE", "MSP:Debug", "1");

    db.add_loan(typical_loan("ANCHOR", "TYPICAL", "STD"));
    db.add_payment("ANCHOR", "TYPICAL", "2024-07-15", 300000);
    db.add_loan(typical_loan("ANCHOR", "PLAIN", "STD"));
    db.add_loan(typical_loan("ANCHOR", "EQUAL", "EQ"));

    static const char* const codes[] = {"STD", "EQ", "EFF", "FACE", "NOSR", "TRCE", "NONE"};
    static const int periods[] = {30, 30, 90, 180, 365, 0};
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % below;
    };
    for (int i = 0; i < count; ++i) {
        Sqlite::Loan loan;
        loan.key_a = "L" + std::to_string(100000 + i / 3);
        loan.key_b = "B" + std::to_string(i % 3);
        loan.concept_code = codes[next(7)];
        const int year = 2000 + static_cast<int>(next(40)), month = 1 + static_cast<int>(next(12));
        const int day = 1 + static_cast<int>(next(28));
        loan.date = date_text(std::chrono::year{year} / month / day);
        loan.amount = 1000.0 * static_cast<double>(1 + next(5000)) + 0.25 * static_cast<double>(next(4));
        loan.period = periods[next(6)];
        loan.term = static_cast<int>(30 * (1 + next(120)));
        loan.rate = static_cast<double>(next(4000)) / 100.0;
        loan.interest_period = next(2) ? loan.period : 30;
        loan.grace = next(4) == 0 ? static_cast<int>(30 * next(6)) : 0;
        loan.calendar = next(3) == 0 ? "J" : "";
        db.add_loan(loan);
        if (next(4) == 0) {
            const int payments = 1 + static_cast<int>(next(5));
            for (int p = 0; p < payments; ++p) {
                const int due_year = year + static_cast<int>(next(3));
                const std::string date = date_text(std::chrono::year{due_year} /
                                                   (1 + static_cast<int>(next(12))) / (1 + static_cast<int>(next(28))));
                db.add_payment(loan.key_a, loan.key_b, date, 100.0 * static_cast<double>(next(3000)),
                               next(6) == 0 ? "" : "scheduled");
            }
        }
    }
    db.exec("COMMIT");
}

void slow_down_saving(const fs::path& file) {
    Sqlite db(file);
    db.exec(
        "CREATE TRIGGER slow_saving AFTER UPDATE OF Cuota ON MSP BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
        "SELECT i FROM c); END");
}

bool wait_for_the_run(kuvra_test::BackgroundChild& run, const fs::path& database, bool first_commit) {
    const fs::path beside = database.string() + "-kuvra-run";
    std::optional<Sqlite> watcher;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        if (!run.running()) {
            ADD_FAILURE() << "the run ended before the moment came: " << run.output();
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the moment never came";
            return false;
        }
        if (fs::exists(beside)) {
            if (!first_commit) return true;
            if (!watcher) watcher.emplace(database);
            if (watcher->number("SELECT count(*) FROM KUVRA_HISTORY") > 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::map<std::string, double> installments(const fs::path& file) {
    Sqlite db(file);
    Prepared query(db.handle(), "SELECT KEY_A, KEY_B, Cuota FROM MSP");
    std::map<std::string, double> result;
    while (sqlite3_step(query.statement) == SQLITE_ROW) {
        const std::string key = std::string(reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 0))) +
                                "/" + reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 1));
        result[key] = sqlite3_column_type(query.statement, 2) == SQLITE_NULL
                          ? std::numeric_limits<double>::quiet_NaN()
                          : sqlite3_column_double(query.statement, 2);
    }
    return result;
}

std::string file_bytes(const fs::path& file) { return read_all(file); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string page_in_browser(const fs::path& page) {
    fs::path browser;
    if (const char* named = std::getenv("KUVRA_CHROMIUM"); named != nullptr && *named != 0) {
        browser = named;
    } else {
        std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
        for (std::string folder; browser.empty() && std::getline(path, folder, ':');) {
            if (!folder.empty() && access((fs::path(folder) / "chromium").c_str(), X_OK) == 0) {
                browser = fs::path(folder) / "chromium";
            }
        }
    }
    if (browser.empty()) {
        ADD_FAILURE() << "no browser: install chromium (scripts/setup) or set KUVRA_CHROMIUM";
        return {};
    }
    // A profile of its own, nothing fetched in the background; no sandbox
    // only as root, where chromium refuses one.
    Scratch profile;
    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--user-data-dir=" + profile.path().string()};
    if (geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.insert(arguments.end(), {"--dump-dom", "file://" + fs::absolute(page).string()});
    const Outcome shown = run_program(browser, arguments);
    if (shown.status != 0 || shown.out.find("</html>") == std::string::npos) {
        ADD_FAILURE() << "the browser did not render " << page << ": " << shown.err;
        return {};
    }
    return shown.out;
}

}  // namespace kuvra::test
