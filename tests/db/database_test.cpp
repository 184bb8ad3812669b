// The database layer as the commands and runs use it, through its one
// interface: filling a database in one transaction, reading its loans in key
// order and its other rows, the history of changes, the checks of the
// tables, and the versions of the tables, an older one upgraded and a later
// one refused. Each case runs on a fresh SQLite file and on a fresh database
// of the suite's PostgreSQL server, and expects the same of both.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.hpp"
#include "db/database.hpp"
#include "db/loan_changes.hpp"
#include "pg_cluster.h"
#include "temp_folder.h"

namespace kuvra::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kuvra_test::ScratchPgDatabase;
using kuvra_test::TemporaryFolder;

enum class Engine { file, server };

const char* engine_name(Engine engine) { return engine == Engine::file ? "File" : "Server"; }

// One fresh database on one engine, with no kuvra table, and the test's own
// statements on it beside the program's.
class Place {
public:
    explicit Place(Engine engine) : engine_(engine) {
        if (engine == Engine::file) {
            argument_ = (folder_ / "loans.db").string();
        } else {
            server_ = std::make_unique<ScratchPgDatabase>();
            argument_ = server_->uri();
        }
    }

    Engine engine() const { return engine_; }
    const std::string& argument() const { return argument_; }

    // A release's database in place of the fresh one.
    void load_release(const std::string& release) {
        const fs::path releases = KUVRA_RELEASES_DIR;
        if (engine_ == Engine::file) {
            fs::copy_file(releases / ("release-" + release + ".sqlite"), argument_);
        } else {
            std::ifstream in(releases / ("release-" + release + ".sql"));
            std::stringstream sql;
            sql << in.rdbuf();
            server_->execute(sql.str());
        }
    }

    // The first column of the first row of the statement for this engine
    // (empty for none); throws when the statement fails.
    std::string text(const std::string& file_sql, const std::string& server_sql) const {
        if (engine_ == Engine::file) {
            sqlite3* db = nullptr;
            if (sqlite3_open(argument_.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
            sqlite3_stmt* statement = nullptr;
            std::string answer;
            int stepped = SQLITE_ERROR;
            if (sqlite3_prepare_v2(db, file_sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
                stepped = sqlite3_step(statement);
                if (stepped == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
                    answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                }
            }
            const std::string failure = sqlite3_errmsg(db);
            sqlite3_finalize(statement);
            sqlite3_close(db);
            if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) throw std::runtime_error(file_sql + ": " + failure);
            return answer;
        }
        return kuvra_test::pg_first_value(argument_, server_sql);
    }
    // Statements, several of them in one text, on a connection of their own.
    void run(const std::string& file_sql, const std::string& server_sql) const {
        if (engine_ == Engine::server) {
            text(file_sql, server_sql);
            return;
        }
        sqlite3* db = nullptr;
        char* failure = nullptr;
        const bool ran = sqlite3_open(argument_.c_str(), &db) == SQLITE_OK &&
                         sqlite3_exec(db, file_sql.c_str(), nullptr, nullptr, &failure) == SQLITE_OK;
        const std::string reason = failure != nullptr ? failure : sqlite3_errmsg(db);
        sqlite3_free(failure);
        sqlite3_close(db);
        if (!ran) throw std::runtime_error(file_sql + ": " + reason);
    }

    // The version the tables record ("" for none).
    std::string version() const {
        if (engine_ == Engine::file) return text("PRAGMA user_version", "");
        if (text("", "SELECT to_regclass('kuvra_schema') IS NULL") == "t") return "";
        return text("", "SELECT version FROM kuvra_schema");
    }

private:
    Engine engine_;
    TemporaryFolder folder_;
    std::unique_ptr<ScratchPgDatabase> server_;
    std::string argument_;
};

constexpr milliseconds kWait{10000};

Loan loan(const std::string& key_a, const std::string& key_b, double amount, std::optional<double> installment) {
    Loan made;
    made.key_a = key_a;
    made.key_b = key_b;
    made.concept_code = "PR01";
    made.date = year{2026} / 3 / 15;
    made.amount = amount;
    made.term = 360;
    made.period = 30;
    made.rate = 12;
    made.interest_period = 30;
    made.calendar = "J";
    made.installment = installment;
    return made;
}

Payment payment(const std::string& key_a, const std::string& key_b, year_month_day date, double amount) {
    return {0, key_a, key_b, date, amount, "X"};
}

// Stored out of key order, and two payments of one loan on one date, so
// that reading back in order is something the database does.
void fill_sample(Database&, RowWriter& writer) {
    writer.add(Concept{"PR01", "CUOTAS", "TASAS"});
    writer.add(Concept{"PR02", "OTRAS", "TASAS"});
    writer.add(Setting{"CUOTAS", "MSP:NoBusVlrFut", "No"});
    writer.add(Setting{"TASAS", "MSP:TipInt", "E12"});
    writer.add(loan("L2", "B", 3000, std::nullopt));
    writer.add(loan("L1", "Z", 2000, 190.5));
    writer.add(loan("L1", "A", 1000, 88.25));
    writer.add(payment("L1", "A", year{2026} / 9 / 1, 300));
    writer.add(payment("L1", "A", year{2026} / 6 / 1, 100));
    writer.add(payment("L1", "A", year{2026} / 6 / 1, 200));
}

bool fill(const Place& place, const std::function<void(Database&, RowWriter&)>& rows, bool replace = false,
          const std::function<bool(Database&)>& check = {}) {
    return fill_database(place.argument(), kWait, replace, check, rows);
}

std::vector<std::string> keys_of(const std::vector<Loan>& loans) {
    std::vector<std::string> keys;
    for (const Loan& each : loans) keys.push_back(each.key_a + "/" + each.key_b);
    return keys;
}

// A history part of run `run` changing `changes`, given in key order.
HistoryPart part_of(std::int64_t run, const std::vector<InstallmentChange>& changes) {
    ChangeListWriter list;
    for (const InstallmentChange& change : changes) list.add(change);
    HistoryPart part;
    part.run = run;
    part.part = 1;
    part.at = "2027-01-0" + std::to_string(run) + "T10:00:00Z";
    part.first_a = changes.front().key_a;
    part.first_b = changes.front().key_b;
    part.last_a = changes.back().key_a;
    part.last_b = changes.back().key_b;
    part.changes = static_cast<std::int64_t>(list.count());
    part.list = list.bytes();
    return part;
}

struct Case {
    const char* name;
    std::function<void(Place&)> check;
};

class OnBothEngines : public ::testing::TestWithParam<std::tuple<Case, Engine>> {};

TEST_P(OnBothEngines, Database) {
    const auto& [c, engine] = GetParam();
    Place place(engine);
    c.check(place);
}

const Case kCases[] = {
    {"FillMakesTheTablesOnceAndRowsReadBackInKeyOrder",
     [](Place& place) {
         EXPECT_TRUE(fill(place, fill_sample)) << "the first fill makes the tables";
         EXPECT_FALSE(fill(place, nullptr)) << "the second finds them";
         const auto db = open_database(place.argument(), kWait);
         EXPECT_EQ(db->missing_schema(), "");
         EXPECT_FALSE(db->holds_no_kuvra_table());
         EXPECT_TRUE(db->holds_kuvra_rows());
         EXPECT_NO_THROW(db->validate());
         EXPECT_EQ(keys_of(db->all_loans()), (std::vector<std::string>{"L1/A", "L1/Z", "L2/B"}));

         const std::optional<Loan> found = db->find_loan("L1", "Z");
         ASSERT_TRUE(found);
         EXPECT_EQ(found->amount, 2000);
         EXPECT_EQ(found->installment, 190.5);
         EXPECT_EQ(found->date, year{2026} / 3 / 15);
         EXPECT_EQ(db->find_loan("L2", "B")->installment, std::nullopt) << "no installment saved yet";
         EXPECT_FALSE(db->find_loan("L9", "A"));
         // One employee's loans, by KEY_B; a KEY_A that only begins another's finds none.
         EXPECT_EQ(keys_of(db->loans_of("L1")), (std::vector<std::string>{"L1/A", "L1/Z"}));
         EXPECT_EQ(keys_of(db->loans_of("L2")), (std::vector<std::string>{"L2/B"}));
         EXPECT_TRUE(db->loans_of("L").empty());
         EXPECT_TRUE(db->loans_of("L9").empty());

         // By date, then as stored.
         std::vector<double> amounts;
         for (const Payment& each : db->payments_of(*db->find_loan("L1", "A"))) amounts.push_back(each.amount);
         EXPECT_EQ(amounts, (std::vector<double>{100, 200, 300}));
         EXPECT_TRUE(db->payments_of(*found).empty());

         ASSERT_TRUE(db->find_concept("PR02"));
         EXPECT_EQ(db->find_concept("PR02")->installment_concept, "OTRAS");
         EXPECT_FALSE(db->find_concept("PR09"));
         EXPECT_EQ(db->find_setting("TASAS", "MSP:TipInt"), "E12");
         EXPECT_EQ(db->find_setting("TASAS", "MSP:Debug"), std::nullopt);
         EXPECT_EQ(db->all_settings().size(), 2u);
     }},
    {"ReplaceDeletesEveryRowBeforeTheFill",
     [](Place& place) {
         fill(place, fill_sample);
         fill(place, [](Database&, RowWriter& writer) { writer.add(loan("L5", "A", 10, std::nullopt)); }, true);
         const auto db = open_database(place.argument(), kWait);
         EXPECT_EQ(keys_of(db->all_loans()), (std::vector<std::string>{"L5/A"}));
         EXPECT_TRUE(db->all_concepts().empty());
         EXPECT_TRUE(db->payments_of(loan("L1", "A", 0, std::nullopt)).empty());
     }},
    {"FillThatFailsWritesNothing",
     [](Place& place) {
         const auto refuse = [](Database&) -> bool { throw DataError("refused"); };
         EXPECT_THROW(fill(place, fill_sample, false, refuse), DataError);
         EXPECT_TRUE(fill(place, nullptr)) << "not even the tables were made";
         fill(place, fill_sample);
         EXPECT_THROW(fill(place,
                           [](Database&, RowWriter& writer) {
                               writer.add(loan("L0", "A", 10, std::nullopt));
                               throw DataError("the fill stops part way");
                           }),
                      DataError);
         EXPECT_EQ(keys_of(open_database(place.argument(), kWait)->all_loans()),
                   (std::vector<std::string>{"L1/A", "L1/Z", "L2/B"}));
     }},
    {"FillReadsBackWhatItAddedBeforeTheCommit",
     [](Place& place) {
         fill(place, [](Database& db, RowWriter& writer) {
             fill_sample(db, writer);
             writer.flush();
             EXPECT_EQ(db.all_loans().size(), 3u);
         });
     }},
    {"HistoryGivesEachLoanItsChangesNewestFirst",
     [](Place& place) {
         fill(place, fill_sample);
         auto db = open_database(place.argument(), kWait);
         EXPECT_TRUE(db->changes_of("L1", "A").empty()) << "no history yet";
         fill(place, [](Database&, RowWriter& writer) {
             writer.add(part_of(1, {{"L1", "A", std::nullopt, 88.25}, {"L2", "B", 10, std::nullopt}}));
             writer.add(part_of(2, {{"L1", "A", 88.25, 90.125}}));
         });
         db = open_database(place.argument(), kWait);
         const std::vector<LoanChange> changes = db->changes_of("L1", "A");
         ASSERT_EQ(changes.size(), 2u);
         EXPECT_EQ(changes[0].run, 2);
         EXPECT_EQ(changes[0].before, 88.25);
         EXPECT_EQ(changes[0].after, 90.125);
         EXPECT_EQ(changes[1].run, 1);
         EXPECT_EQ(changes[1].before, std::nullopt);
         EXPECT_EQ(changes[1].at, "2027-01-01T10:00:00Z");
         ASSERT_EQ(db->changes_of("L2", "B").size(), 1u);
         EXPECT_EQ(db->changes_of("L2", "B")[0].after, std::nullopt);
         EXPECT_TRUE(db->changes_of("L1", "Z").empty()) << "inside the span of run 1, but not in its list";
         std::vector<std::int64_t> runs;
         db->each_history_part([&](const HistoryPart& part) { runs.push_back(part.run); });
         EXPECT_EQ(runs, (std::vector<std::int64_t>{1, 2}));
     }},
    {"MissingColumnIsNotAKuvraDatabase",
     [](Place& place) {
         fill(place, fill_sample);
         place.run("ALTER TABLE MSP DROP COLUMN Cuota", "ALTER TABLE msp DROP COLUMN cuota");
         try {
             open_database(place.argument(), kWait);
             ADD_FAILURE() << "opened";
         } catch (const DataError& refused) {
             EXPECT_NE(std::string(refused.what()).find("not a kuvra database: table MSP has no column Cuota"),
                       std::string::npos)
                 << refused.what();
         }
     }},
    {"RowThatCannotFillARecordIsNamed",
     [](Place& place) {
         fill(place, fill_sample);
         // A concept code longer than its record field, past the table's own
         // check, as another program might have left it.
         place.run("PRAGMA ignore_check_constraints = ON; UPDATE CMP SET CODE = 'PR002' WHERE CODE = 'PR02'",
                   "ALTER TABLE cmp DROP CONSTRAINT cmp_code_check; UPDATE cmp SET code = 'PR002' WHERE code = 'PR02'");
         const auto db = open_database(place.argument(), kWait);
         try {
             db->validate();
             ADD_FAILURE() << "validated";
         } catch (const DataError& refused) {
             EXPECT_NE(std::string(refused.what()).find("CMP"), std::string::npos) << refused.what();
         }
     }},
    {"OlderReleaseIsUpgradedWhenWrittenAndKeepsItsRows",
     [](Place& place) {
         place.load_release("1.0");
         const std::string before = place.version();
         const std::vector<std::string> loans = keys_of(open_database(place.argument(), kWait)->all_loans());
         ASSERT_FALSE(loans.empty());
         // A file is upgraded by what writes to it, a server's database
         // before a run (and by init).
         upgrade_server_database(place.argument(), kWait);
         fill(place, nullptr);
         EXPECT_NE(place.version(), before);
         const std::string upgraded = place.version();
         upgrade_server_database(place.argument(), kWait);
         fill(place, nullptr);
         EXPECT_EQ(place.version(), upgraded) << "a database of this version is left as it is";
         fill(place, [](Database&, RowWriter& writer) { writer.add(part_of(7, {{"L1", "A", 1, 2}})); });
         const auto db = open_database(place.argument(), kWait);
         EXPECT_EQ(keys_of(db->all_loans()), loans);
         EXPECT_EQ(db->changes_of("L1", "A").size(), 1u);
     }},
    {"LaterVersionIsRefusedAndLeftAsItIs",
     [](Place& place) {
         fill(place, fill_sample);
         place.run("PRAGMA user_version = 99", "UPDATE kuvra_schema SET version = 99");
         try {
             fill(place, [](Database&, RowWriter& writer) { writer.add(loan("L0", "A", 10, std::nullopt)); });
             ADD_FAILURE() << "written";
         } catch (const DataError& refused) {
             EXPECT_NE(std::string(refused.what()).find("version 99, made by a later kuvra"), std::string::npos)
                 << refused.what();
         }
         EXPECT_EQ(place.version(), "99");
         if (place.engine() == Engine::server) {
             EXPECT_THROW(upgrade_server_database(place.argument(), kWait), DataError);
         }
         EXPECT_EQ(place.version(), "99");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnBothEngines,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Engine::file, Engine::server)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    engine_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kuvra::host
