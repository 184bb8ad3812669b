// `kuvra copy` between any two backends: every row of the four tables, the
// payments in their stored order and every double bit for bit, one
// transaction on the target, a target with rows refused unless --replace,
// and each table's row count and checksum printed alike on both sides.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// Every row of an SQLite kuvra file in storage order, reals by their bits.
std::vector<std::string> rows_as_stored(const fs::path& file) {
    Sqlite db(file);
    std::vector<std::string> rows;
    for (const char* sql : {"SELECT 'CMP', * FROM CMP ORDER BY CODE", "SELECT 'SETTINGS', * FROM SETTINGS ORDER BY 2, 3",
                            "SELECT 'LIB', * FROM LIB ORDER BY rowid", "SELECT 'MSP', * FROM MSP ORDER BY 2, 3"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                row += '|';
                switch (sqlite3_column_type(statement, column)) {
                    case SQLITE_NULL: row += "NULL"; break;
                    case SQLITE_FLOAT: {
                        const double value = sqlite3_column_double(statement, column);
                        std::uint64_t bits;
                        std::memcpy(&bits, &value, sizeof bits);
                        row += "real:" + std::to_string(bits);
                        break;
                    }
                    default:
                        row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
    }
    return rows;
}

// A generated database, plus rows that a careless copy would damage: keys
// and settings holding quotes, semicolons, backslashes, tabs and line
// breaks; payments of one loan on one date stored out of amount order, after
// a gap in the rowids; installments at the edges of the doubles and beyond
// them (infinities).
void build_source(const fs::path& file) {
    generate_database(file, 300);
    Sqlite db(file);
    db.add_concept("Q'\\;", "K'\t1", "I\\n");
    db.add_setting("K'\t1", "MSP:Debug", "0'; DROP TABLE MSP; --");
    db.add_setting("K'\t1", "line\nbreak", "back\\slash");
    auto odd = typical_loan("A'B;C\\D", "tab\there\nnewline", "Q'\\;");
    db.add_loan(odd);
    db.exec("DELETE FROM LIB WHERE rowid % 7 = 3");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 300, "x'y");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 100, "z\\w");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 200, "");
    db.exec("UPDATE MSP SET Cuota = 5e-324 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'PLAIN'");
    db.exec("UPDATE MSP SET Cuota = -0.0 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'EQUAL'");
    db.exec("UPDATE MSP SET Cuota = 1.7976931348623157e308 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'TYPICAL'");
    db.exec("UPDATE MSP SET Cuota = Valor / 7.0 WHERE rowid % 5 = 0");
    db.exec("UPDATE MSP SET Cuota = 1e999 WHERE rowid = 7");
    db.exec("UPDATE MSP SET Cuota = -1e999 WHERE rowid = 8");
    db.exec("UPDATE LIB SET Valor = 1e999 WHERE rowid = (SELECT min(rowid) FROM LIB)");
}

// Where a copy goes: a new file, or an empty database on the server.
class Target {
public:
    Target(Backend backend, const fs::path& folder, const std::string& name) {
        if (backend == Backend::sqlite) {
            argument_ = (folder / (name + ".db")).string();
        } else {
            server_ = std::make_unique<kuvra_test::ScratchPgDatabase>();
            argument_ = server_->uri();
        }
    }
    const std::string& argument() const { return argument_; }

private:
    std::unique_ptr<kuvra_test::ScratchPgDatabase> server_;
    std::string argument_;
};

struct Route {
    Backend from;
    Backend to;
};

class CopyRoutes : public ::testing::TestWithParam<Route> {};

int summary_held(const std::string& json) { return nlohmann::json::parse(json)["held_by_a_run"].get<int>(); }

TEST_P(CopyRoutes, KeepEveryRowItsOrderAndItsBitsAndPrintTheSameChecksums) {
    Scratch scratch;
    const fs::path built = scratch / "built.db";
    build_source(built);
    KuvraDb source(GetParam().from, built);
    Target target(GetParam().to, scratch.path(), "target");

    const Outcome there = run_kuvra({"copy", source.argument(), target.argument(), "--json"});
    ASSERT_EQ(there.status, 0) << there.err;
    // No progress bar when standard error is not a terminal; the generated
    // loans include odd ones, which are copied as they are and counted.
    EXPECT_EQ(there.err.rfind("kuvra: copied ", 0), 0u) << there.err;
    EXPECT_EQ(std::count(there.err.begin(), there.err.end(), '\n'), 1) << there.err;
    EXPECT_GT(summary_held(there.out), 0) << there.out;
    const auto summary = nlohmann::json::parse(there.out);
    ASSERT_EQ(summary["tables"].size(), 4u);
    const std::vector<std::string> tables = {"CMP", "SETTINGS", "LIB", "MSP"};
    Sqlite counts(built);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(summary["tables"][i]["table"], tables[i]);
        EXPECT_EQ(summary["tables"][i]["rows"], counts.number("SELECT count(*) FROM " + tables[i])) << tables[i];
        EXPECT_EQ(summary["tables"][i]["sha256"].get<std::string>().size(), 64u);
    }

    // And back to a file of its own: the same rows as the file built.
    const fs::path back = scratch / "back.db";
    const Outcome home = run_kuvra({"copy", target.argument(), back.string(), "--json"});
    ASSERT_EQ(home.status, 0) << home.err;
    EXPECT_EQ(nlohmann::json::parse(home.out)["tables"], summary["tables"]) << "the same checksums on both sides";
    const auto expected = rows_as_stored(built), copied = rows_as_stored(back);
    EXPECT_EQ(copied.size(), expected.size());
    // Storage numbers start afresh; the rows (without them) come in the
    // same order.
    EXPECT_EQ(copied, expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyRoutes,
                         ::testing::Values(Route{Backend::sqlite, Backend::sqlite},
                                           Route{Backend::sqlite, Backend::postgres},
                                           Route{Backend::postgres, Backend::sqlite},
                                           Route{Backend::postgres, Backend::postgres}),
                         [](const auto& info) {
                             return std::string(backend_name(info.param.from)) + "To" + backend_name(info.param.to);
                         });

// A target that holds kuvra rows already is left as it is, unless
// --replace is given; then it holds the source's rows and no others.
class CopyOver : public ::testing::TestWithParam<Backend> {};

TEST_P(CopyOver, RefusesATargetWithRowsUnlessToldToReplaceThem) {
    Scratch scratch;
    const fs::path built = scratch / "built.db", other = scratch / "other.db";
    build_source(built);
    init_database(other);
    {
        Sqlite db(other);
        db.add_concept("OTHR", "OTHER", "OTHER");
        db.add_loan(typical_loan("SOMEONE", "ELSE", "OTHR"));
    }
    KuvraDb target(GetParam(), other);
    const std::string before = target.state();

    const Outcome refused = run_kuvra({"copy", built.string(), target.argument()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kuvra: " + target.argument() +
                               ": holds kuvra rows already and is left as it is; --replace replaces them\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(target.state(), before);

    const Outcome replaced = run_kuvra({"copy", built.string(), target.argument(), "--replace"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(target.text("SELECT count(*) FROM MSP WHERE KEY_A = 'SOMEONE'"), "0");
    EXPECT_EQ(target.text("SELECT count(*) FROM MSP"), "304");
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyOver, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// A row that breaks a rule of both schemas (year 0, which an older SQLite
// schema let in) ends the copy with one line naming it, before anything is
// written: no tables, no rows.
TEST(CopyFailing, LeavesTheTargetAsItWas) {
    Scratch scratch;
    const fs::path built = scratch / "built.db";
    build_source(built);
    {
        Sqlite db(built);
        db.exec("PRAGMA ignore_check_constraints = ON");
        auto loan = typical_loan("YEAR", "ZERO", "STD");
        loan.date = "0000-06-01";
        db.add_loan(loan);
    }
    kuvra_test::ScratchPgDatabase server;
    server.execute("CREATE TABLE unrelated (x integer)");
    const Outcome failed = run_kuvra({"copy", built.string(), server.uri()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "kuvra: " + built.string() + ": table MSP, row 305 (KEY_A 'YEAR', KEY_B 'ZERO'): DATE "
                          "'0000-06-01' is not a date from 0001-01-01 to 9999-12-31\n");
    Pg db(server.uri());
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE tablename IN ('cmp', 'settings', 'lib', 'msp')"), "0");
}

}  // namespace
}  // namespace kuvra::test
