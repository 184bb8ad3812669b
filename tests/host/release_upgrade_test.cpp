// Databases made by the earlier releases (releases/, made by
// releases/make-fixtures from this repository's own history) upgraded to
// this program's version by each command that writes: init, a copy from
// them and the first run. Each keeps its loans and its history, records
// the version, and runs and shows its status after.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "kuvra_db.hpp"
#include "pg_cluster.h"

namespace kuvra::test {
namespace {

const fs::path releases = KUVRA_RELEASES_DIR;

std::string file_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A database of an earlier release, put on its engine: the file copied
// into the scratch folder, or the dump loaded into a database of its own.
class ReleaseDatabase {
public:
    ReleaseDatabase(Backend backend, const std::string& release, const fs::path& folder, const std::string& name)
        : backend_(backend) {
        if (backend == Backend::sqlite) {
            const fs::path file = folder / (name + ".db");
            if (!release.empty()) fs::copy_file(releases / ("release-" + release + ".sqlite"), file);
            argument_ = file.string();
        } else {
            server_ = std::make_unique<kuvra_test::ScratchPgDatabase>();
            if (!release.empty()) server_->execute(file_text(releases / ("release-" + release + ".sql")));
            argument_ = server_->uri();
        }
    }

    const std::string& argument() const { return argument_; }
    const kuvra_test::ScratchPgDatabase& server() const { return *server_; }

    // The first column of the first row of one query of each engine.
    std::string text(const std::string& sqlite, const std::string& pg) const {
        if (backend_ == Backend::sqlite) return Sqlite(argument_).text(sqlite);
        return Pg(argument_).text(pg);
    }

    // All a command could change: the file's bytes, or the server's rows,
    // history and version.
    std::string snapshot() const {
        if (backend_ == Backend::sqlite) return file_bytes(argument_);
        return loans() + "|" + history() + "|" + version() +
               text("", "SELECT string_agg(attname, ',' ORDER BY attname) FROM pg_attribute WHERE attrelid = "
                        "'kuvra_process'::regclass AND attnum > 0");
    }

    // Empty for none recorded.
    std::string version() const {
        if (text("SELECT 1", "SELECT to_regclass('kuvra_schema') IS NULL") == "t") return "";
        return text("PRAGMA user_version", "SELECT VERSION FROM kuvra_schema");
    }
    // Every loan's installment ("null" for none) by its keys.
    std::string loans() const {
        return text(
            "SELECT group_concat(KEY_A || '/' || KEY_B || '=' || coalesce(Cuota, 'null'), ',') FROM (SELECT * FROM "
            "MSP ORDER BY KEY_A, KEY_B)",
            "SELECT string_agg(key_a || '/' || key_b || '=' || coalesce(cuota::text, 'null'), ',' ORDER BY key_a, "
            "key_b) FROM msp");
    }
    // Every part of the history: its run, part, loans changed and list.
    std::string history() const {
        if (text("SELECT count(*) FROM sqlite_schema WHERE name = 'KUVRA_HISTORY'",
                 "SELECT count(*) FROM pg_class WHERE relname = 'kuvra_history'") == "0") {
            return "";
        }
        return text(
            "SELECT group_concat(RUN || ':' || PART || ':' || CHANGES || ':' || hex(LIST), ',') FROM (SELECT * FROM "
            "KUVRA_HISTORY ORDER BY RUN, PART)",
            "SELECT string_agg(run || ':' || part || ':' || changes || ':' || upper(encode(list, 'hex')), ',' ORDER "
            "BY run, part) FROM kuvra_history");
    }

private:
    Backend backend_;
    std::unique_ptr<kuvra_test::ScratchPgDatabase> server_;
    std::string argument_;
};

enum class Way { init, copy, first_run };

struct Upgrade {
    const char* name;
    const char* release;
    Backend backend;
    Way way;
    const char* init_said;  // after "a kuvra database already; "
};

// The version each engine's tables have now.
std::string current_version(Backend backend) { return backend == Backend::sqlite ? "5" : "10"; }

class ReleaseUpgrade : public ::testing::TestWithParam<Upgrade> {};

TEST_P(ReleaseUpgrade, KeepsTheRowsAndHistoryRecordsTheVersionAndRunsAfter) {
    const Upgrade& upgrade = GetParam();
    Scratch scratch;
    const ReleaseDatabase old(upgrade.backend, upgrade.release, scratch.path(), "old");
    const std::string loans = old.loans();
    const std::string history = old.history();
    ASSERT_NE(loans.find("=null"), std::string::npos) << "the fixture leaves one installment to save: " << loans;
    ASSERT_EQ(old.version(), upgrade.backend == Backend::sqlite ? "1" : "");

    // Read as it is: status and show write nothing.
    const std::string untouched = old.snapshot();
    const Outcome status_before = run_kuvra({"status", old.argument()});
    EXPECT_EQ(status_before.status, 0) << status_before.err;
    const Outcome show = run_kuvra({"show", old.argument(), "DEMO", "TYPICAL"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(old.snapshot(), untouched);

    std::unique_ptr<ReleaseDatabase> copy;
    const ReleaseDatabase* upgraded = &old;
    switch (upgrade.way) {
        case Way::init: {
            const Outcome init = run_kuvra({"init", old.argument()});
            ASSERT_EQ(init.status, 0) << init.err;
            EXPECT_EQ(init.err,
                      "kuvra: " + old.argument() + ": a kuvra database already; " + upgrade.init_said + "\n");
            EXPECT_EQ(old.loans(), loans);
            const Outcome again = run_kuvra({"init", old.argument()});
            EXPECT_EQ(again.err, "kuvra: " + old.argument() + ": a kuvra database already; left as it is\n");
            break;
        }
        case Way::copy: {
            copy = std::make_unique<ReleaseDatabase>(upgrade.backend, "", scratch.path(), "copy");
            const Outcome copied = run_kuvra({"copy", old.argument(), copy->argument()});
            ASSERT_EQ(copied.status, 0) << copied.err;
            EXPECT_EQ(copy->loans(), loans);
            EXPECT_EQ(old.version(), upgrade.backend == Backend::sqlite ? "1" : "") << "the source only read";
            upgraded = copy.get();
            break;
        }
        case Way::first_run: break;
    }
    EXPECT_EQ(upgraded->history(), history);

    const Outcome run = run_kuvra({"run", upgraded->argument()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(upgraded->version(), current_version(upgrade.backend));
    const std::string saved = upgraded->loans();
    EXPECT_EQ(saved.find("=null"), std::string::npos) << saved;
    const std::string after = upgraded->history();
    EXPECT_EQ(after.substr(0, history.size()), history) << "the parts before kept as they were";
    EXPECT_GT(after.size(), history.size()) << "the run's own part added";

    const Outcome status = run_kuvra({"status", upgraded->argument()});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("done"), std::string::npos) << status.out;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseUpgrade,
    ::testing::Values(
        Upgrade{"File10ByInit", "1.0", Backend::sqlite, Way::init, "added the history of changes, the record of runs, the versions of the loans' terms and the ledger of pay runs"},
        Upgrade{"File10ByCopy", "1.0", Backend::sqlite, Way::copy, ""},
        Upgrade{"File10ByARun", "1.0", Backend::sqlite, Way::first_run, ""},
        Upgrade{"File11ByInit", "1.1", Backend::sqlite, Way::init, "added the record of runs, the versions of the loans' terms and the ledger of pay runs"},
        Upgrade{"File11ByCopy", "1.1", Backend::sqlite, Way::copy, ""},
        Upgrade{"File11ByARun", "1.1", Backend::sqlite, Way::first_run, ""},
        Upgrade{"Server10ByInit", "1.0", Backend::postgres, Way::init,
                "added the history of changes, the state of a cancelled run, the lease of each process, the reads of a "
                "call in one function, the versions of the loans' terms, room for updates on the run tables' pages and "
                "the ledger of pay runs"},
        Upgrade{"Server10ByCopy", "1.0", Backend::postgres, Way::copy, ""},
        Upgrade{"Server10ByARun", "1.0", Backend::postgres, Way::first_run, ""},
        Upgrade{"Server11ByInit", "1.1", Backend::postgres, Way::init,
                "added the lease of each process, the reads of a call in one function, the versions of the loans' "
                "terms, room for updates on the run tables' pages and the ledger of pay runs"},
        Upgrade{"Server11ByCopy", "1.1", Backend::postgres, Way::copy, ""},
        Upgrade{"Server11ByARun", "1.1", Backend::postgres, Way::first_run, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A role that may read and save rows but not change the tables runs on no
// database of an earlier release: its run is refused in one line before
// anything is written, while its status reads the database as it is.
TEST(ReleaseUpgradeByAnotherRole, RefusesTheRunBeforeAnythingIsWritten) {
    Scratch scratch;
    const ReleaseDatabase old(Backend::postgres, "1.1", scratch.path(), "old");
    const std::string database = old.server().name();
    const std::string role = "r_" + database;
    old.server().execute("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-of-the-run'; "
                         "GRANT SELECT ON CMP, SETTINGS, LIB, MSP TO " + role + "; "
                         "GRANT UPDATE (Cuota) ON MSP TO " + role + "; "
                         "GRANT TEMPORARY ON DATABASE " + database + " TO " + role + "; "
                         "GRANT SELECT, INSERT, UPDATE ON KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS TO " + role + "; "
                         "GRANT SELECT, INSERT ON KUVRA_HISTORY TO " + role);
    struct DropRole {
        const ReleaseDatabase& db;
        std::string role;
        ~DropRole() {
            try {
                db.server().execute("DROP OWNED BY " + role + "; DROP ROLE " + role);
            } catch (...) {
            }
        }
    } drop_role{old, role};
    const std::string uri = kuvra_test::PgCluster::shared().tcp_uri(database, role, "pw-of-the-run");
    const std::string loans = old.loans();
    const std::string runs = old.text("", "SELECT string_agg(id || state, ',' ORDER BY id) FROM kuvra_run");

    const Outcome run = run_kuvra({"run", uri});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("cannot keep the lease of each process (KUVRA_PROCESS was made before; kuvra init by the "
                           "owner of the run tables adds it)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(old.loans(), loans);
    EXPECT_EQ(old.text("", "SELECT string_agg(id || state, ',' ORDER BY id) FROM kuvra_run"), runs);
    EXPECT_EQ(old.version(), "");

    const Outcome status = run_kuvra({"status", uri});
    EXPECT_EQ(status.status, 0) << status.err;
}

// Processes that start at once on a server of an earlier release take the
// steps in turn: each runs, none fails on what another has just added.
TEST(ReleaseUpgradeAtOnce, ProcessesStartingTogetherEachRun) {
    Scratch scratch;
    const ReleaseDatabase old(Backend::postgres, "1.0", scratch.path(), "old");
    std::vector<pid_t> processes;
    for (int i = 0; i < 4; ++i) processes.push_back(start_kuvra({"run", old.argument(), "--threads", "1"}));
    for (const pid_t process : processes) EXPECT_EQ(wait_for(process), 0);
    EXPECT_EQ(old.version(), current_version(Backend::postgres));
    EXPECT_EQ(old.loans().find("=null"), std::string::npos) << old.loans();
}

// A database whose tables a later kuvra made is refused by every command,
// in one line naming both versions, and left as it is.
TEST(NewerDatabase, IsRefusedNamingBothVersions) {
    for (const Backend backend : both_backends) {
        SCOPED_TRACE(backend_name(backend));
        Scratch scratch;
        const ReleaseDatabase newer(backend, "", scratch.path(), "newer");
        ASSERT_EQ(run_kuvra({"init", newer.argument()}).status, 0);
        const std::string later = std::to_string(std::stoi(current_version(backend)) + 1);
        if (backend == Backend::sqlite) {
            Sqlite(newer.argument()).exec("PRAGMA user_version = " + later);
        } else {
            Pg(newer.argument()).exec("UPDATE kuvra_schema SET VERSION = " + later);
        }
        const std::string refusal = "kuvra: " + newer.argument() + ": the kuvra tables are of version " + later +
                                    ", made by a later kuvra; this one knows versions up to " +
                                    current_version(backend);
        const std::string copy = (scratch.path() / "copy.db").string();
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"init", newer.argument()}, {"run", newer.argument()},
              {"status", newer.argument()}, {"copy", newer.argument(), copy}}) {
            const Outcome refused = run_kuvra(command);
            EXPECT_EQ(refused.status, 1) << command.front();
            EXPECT_EQ(refused.err.substr(0, refusal.size()), refusal) << command.front();
            EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
        }
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_EQ(newer.version(), later);
    }
}

}  // namespace
}  // namespace kuvra::test
