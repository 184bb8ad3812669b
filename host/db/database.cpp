#include "db/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "db/pg/pg_database.hpp"
#include "db/pg/schema_steps.hpp"
#include "db/sqlite/schema_steps.hpp"
#include "db/sqlite/store.hpp"
#include "db/sqlite/unfinished_file.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host {

namespace fs = std::filesystem;

DatabaseKind database_kind(std::string_view argument) {
    return runtime::is_postgres_uri(argument) ? DatabaseKind::server : DatabaseKind::file;
}

std::vector<Loan> Database::all_loans() {
    std::vector<Loan> loans;
    each_loan([&](const Loan& loan) { loans.push_back(loan); });
    return loans;
}

void Database::scan(const RowVisitor& visitor) {
    View view(*this);
    if (visitor.concept_row) {
        for (const auto& cmp : all_concepts()) visitor.concept_row(cmp);
    }
    if (visitor.setting_row) {
        for (const auto& setting : all_settings()) visitor.setting_row(setting);
    }
    if (visitor.payment_row) each_payment(visitor.payment_row);
    if (visitor.loan_row) each_loan(visitor.loan_row);
}

double Database::arrears_of(std::string_view key_a, std::string_view key_b) {
    const auto latest = latest_pay_run();
    if (!latest) return 0;
    const auto lines = pay_lines_of(key_a, key_b);
    if (lines.empty() || lines.back().pay_date != latest->pay_date) return 0;
    return lines.back().line.shortfall;
}

std::optional<std::chrono::year_month_day> Database::newest_pay_date() {
    const auto latest = latest_pay_run();
    if (!latest) return std::nullopt;
    return latest->pay_date;
}

namespace {

// A file argument as every message names it: by its absolute path.
fs::path database_path(const std::string& argument) {
    if (argument.empty()) throw UsageError("the file name is empty");
    return fs::absolute(argument);
}

}  // namespace

std::string database_label(const std::string& argument) {
    if (database_kind(argument) == DatabaseKind::server) return runtime::shown_database(argument);
    return database_path(argument).string();
}

std::optional<fs::path> database_file(const std::string& argument) {
    if (database_kind(argument) == DatabaseKind::server) return std::nullopt;
    return database_path(argument);
}

fs::path existing_database_file(const std::string& argument) {
    const fs::path file = database_path(argument);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return file;
    // The name is right and the file is there: what keeps it from being
    // read is the system's, not the command line's.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DataError(file.string() + ": cannot be read: " + std::strerror(errno));
    ::close(fd);
    return file;
}

std::unique_ptr<Database> open_database(const std::string& argument, std::chrono::milliseconds wait) {
    if (database_kind(argument) == DatabaseKind::file) {
        return store::open_database(existing_database_file(argument), wait);
    }
    auto db = connect_pg_database(argument, wait);
    if (auto missing = db->missing_schema(); !missing.empty()) {
        throw DataError(db->label() + ": not a kuvra database: " + missing);
    }
    return db;
}

std::unique_ptr<Database> open_database_to_write(const std::string& argument, std::chrono::milliseconds wait,
                                                 std::string_view command) {
    auto db = open_database(argument, wait);
    db->require_writable(command);
    return db;
}

namespace {

// True when the database held no kuvra table, which the fill then made.
bool fill_open(Database& db, bool replace, const std::function<bool(Database&)>& check,
               const std::function<void(Database&, RowWriter&)>& fill) {
    // Tables are created only where there are none: a database that holds
    // some of them is someone else's, or damaged.
    const bool none = db.holds_no_kuvra_table();
    if (!none) {
        if (auto missing = db.missing_schema(); !missing.empty()) {
            throw DataError(db.label() + ": not a kuvra database: " + missing);
        }
    }
    auto writer = db.begin_writing();
    if (check && !check(db)) return false;
    if (replace) db.clear();
    if (fill) fill(db, *writer);
    writer->commit();
    return none;
}

}  // namespace

std::unique_ptr<Database> connect_database(const std::string& argument, std::chrono::milliseconds wait) {
    if (database_kind(argument) == DatabaseKind::server) return connect_pg_database(argument, wait);
    return open_database(argument, wait);
}

SchemaUpgrade upgrade_database(const std::string& argument, std::chrono::milliseconds wait) {
    if (database_kind(argument) == DatabaseKind::server) return pg::upgrade(argument, wait);
    return store::upgrade_file(argument, wait);
}

void upgrade_server_database(const std::string& argument, std::chrono::milliseconds wait) {
    if (database_kind(argument) == DatabaseKind::server) pg::upgrade(argument, wait);
}

bool fill_database(const std::string& argument, std::chrono::milliseconds wait, bool replace,
                   const std::function<bool(Database&)>& check,
                   const std::function<void(Database&, RowWriter&)>& fill, std::string_view command) {
    if (database_kind(argument) == DatabaseKind::server) {
        auto db = connect_pg_database(argument, wait);
        db->require_writable(command);
        return fill_open(*db, replace, check, fill);
    }
    const fs::path file = database_path(argument);
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) {
        // What a making of this file that was killed left beside it (a new
        // file's making sweeps the same).
        store::remove_abandoned_files(file);
        auto db = store::open_database(existing_database_file(argument), wait);
        return fill_open(*db, replace, check, fill);
    }
    store::create_file(file, [&](Database& db) { fill_open(db, replace, check, fill); });
    return true;
}

}  // namespace kuvra::host
