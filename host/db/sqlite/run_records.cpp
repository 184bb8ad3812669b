#include "db/sqlite/run_records.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "db/change_history.hpp"
#include "db/sqlite/schema_steps.hpp"
#include "db/sqlite/store.hpp"

namespace kuvra::host::store {

namespace {

bool has_record_table(Connection& db) {
    auto query = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_RUNS'");
    return query.step();
}

bool has_column(Connection& db, std::string_view column) {
    auto query = db.prepare("SELECT 1 FROM pragma_table_info('KUVRA_RUNS') WHERE name = ?1");
    query.bind(1, column);
    return query.step();
}

class SqliteFileRunRecords : public FileRunRecords {
public:
    explicit SqliteFileRunRecords(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

    std::optional<RecordedFileRun> last() override {
        Connection& db = *db_;
        if (!has_record_table(db)) return std::nullopt;
        const std::string state = has_column(db, "STATE") ? "STATE" : "'done'";
        const std::string run_loans = has_column(db, "TOTAL_LOANS") ? "coalesce(TOTAL_LOANS, LOANS)" : "LOANS";
        auto last = db.prepare(
            "SELECT ID, STARTED, ENDED, SECONDS, LOANS, HOST, PID, THREADS, (julianday('now') - julianday(ENDED)) * "
            "86400, " +
            state + ", " + run_loans + " FROM KUVRA_RUNS ORDER BY ID DESC LIMIT 1");
        if (!last.step()) return std::nullopt;
        RecordedFileRun run;
        run.id = last.whole(0);
        run.state = last.text(9);
        run.started = last.text(1);
        run.ended = last.text(2);
        run.seconds = last.real(3);
        run.loans_done = last.whole(4);
        run.loans = last.whole(10);
        run.host = last.text(5);
        run.pid = last.whole(6);
        run.seconds_since_ended = last.real(8);
        return run;
    }

private:
    std::unique_ptr<Connection> db_;
};

double seconds_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void record_run(Connection& db, const FileRunRecord& run) {
    upgrade(db);
    auto insert = db.prepare(
        "INSERT OR REPLACE INTO KUVRA_RUNS (ID, STARTED, ENDED, SECONDS, LOANS, HOST, PID, THREADS, STATE, "
        "TOTAL_LOANS) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert.bind(1, run.number)
        .bind(2, utc_text(run.started))
        .bind(3, utc_text(run.ended))
        .bind(4, std::max(0.0, seconds_between(run.started, run.ended)))
        .bind(5, run.loans_done)
        .bind(6, std::string_view(run.host))
        .bind(7, run.pid)
        .bind(8, static_cast<std::int64_t>(run.threads))
        .bind(9, std::string_view(run.state))
        .bind(10, run.loans)
        .run();
}

}  // namespace kuvra::host::store

namespace kuvra::host {

std::unique_ptr<FileRunRecords> FileRunRecords::open(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    return std::make_unique<store::SqliteFileRunRecords>(
        store::open_existing(file, Connection::Access::read_only, wait));
}

}  // namespace kuvra::host
