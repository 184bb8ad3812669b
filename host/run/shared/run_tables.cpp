#include "run/shared/run_tables.hpp"

#include "db/pg/pg_connection.hpp"
#include "run_tables_text.hpp"

namespace kuvra::host::shared_run {

bool create_run_tables(const std::string& uri, std::chrono::milliseconds wait) {
    pg::Connection link(uri, wait);
    return link.transaction([](pg::Connection& l) {
        if (is_true(l.query("SELECT to_regclass('kuvra_run') IS NOT NULL"), 0, 0)) return false;
        l.exec(run_tables_sql, "cannot create the run tables");
        return true;
    });
}

bool allow_cancelled_runs(pg::Connection& link) {
    const pg::Result old = link.query(
        "SELECT count(*) FROM pg_constraint WHERE conrelid = 'kuvra_run'::regclass AND contype = 'c' "
        "AND pg_get_constraintdef(oid) LIKE '%state%' AND pg_get_constraintdef(oid) NOT LIKE '%cancelled%'");
    if (whole(old, 0, 0) == 0) return false;
    link.exec(
        "DO $$ DECLARE old_check text; BEGIN "
        "SELECT conname INTO old_check FROM pg_constraint WHERE conrelid = 'kuvra_run'::regclass AND contype = 'c' "
        "AND pg_get_constraintdef(oid) LIKE '%state%' AND pg_get_constraintdef(oid) NOT LIKE '%cancelled%'; "
        "EXECUTE format('ALTER TABLE kuvra_run DROP CONSTRAINT %I', old_check); "
        "ALTER TABLE kuvra_run ADD CONSTRAINT kuvra_run_state_check CHECK (STATE IN ('running', 'done', 'cancelled')); "
        "END $$",
        "cannot let a run be cancelled (KUVRA_RUN was made before; kuvra init by the owner of the run tables "
        "changes it)");
    return true;
}

bool keep_process_leases(pg::Connection& link) {
    const pg::Result kept = link.query(
        "SELECT count(*) FROM pg_attribute WHERE attrelid = 'kuvra_process'::regclass AND attname = 'lease_seconds' "
        "AND NOT attisdropped");
    if (whole(kept, 0, 0) > 0) return false;
    // Two processes that start at once both find it missing.
    link.exec("ALTER TABLE KUVRA_PROCESS ADD COLUMN IF NOT EXISTS LEASE_SECONDS double precision NOT NULL DEFAULT 30",
              "cannot keep the lease of each process (KUVRA_PROCESS was made before; kuvra init by the owner of the run "
              "tables adds it)");
    return true;
}

std::string process_lease_sql(const std::string& row) {
    // A row's JSON holds the columns the table has.
    return "coalesce((to_jsonb(" + row + ") ->> 'lease_seconds')::double precision, 30)";
}

}  // namespace kuvra::host::shared_run
