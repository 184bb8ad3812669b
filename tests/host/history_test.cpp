// The history of changes: every run that changes installments records each
// change (the run, when, the installment before and after) in the database,
// on both backends; `kuvra history` lists a loan's changes newest first and
// `kuvra show` names the last; a copy carries the history, and runs on the
// copy go on numbering after it; a database made before the history was
// kept gets its table from the first run that needs it.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// Three loans whose installments are known: EMP0042/LOAN7 with a payment
// of 300000 (88282), EMP0042/LOAN8 and EMP0044/LOAN1 without (113472).
void three_loans(const fs::path& file) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_loan(typical_loan("EMP0042", "LOAN7", "STD"));
    db.add_payment("EMP0042", "LOAN7", "2024-07-15", 300000);
    db.add_loan(typical_loan("EMP0042", "LOAN8", "STD"));
    db.add_loan(typical_loan("EMP0044", "LOAN1", "STD"));
}

struct Change {
    std::int64_t run;
    std::optional<double> before, after;
};

// `kuvra history --json` of a loan, its times checked and taken out.
std::vector<Change> history_of(const std::string& database, const std::string& key_a, const std::string& key_b,
                               std::vector<std::string>* times = nullptr) {
    const Outcome outcome = run_kuvra({"history", database, key_a, key_b, "--json"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    if (outcome.status != 0) return {};
    const auto document = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(document.size(), 2u) << outcome.out;
    EXPECT_EQ(document.at("terms"), nlohmann::json::array()) << outcome.out;
    static const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    std::vector<Change> changes;
    for (const auto& change : document.at("changes")) {
        EXPECT_EQ(change.size(), 4u) << change.dump();
        const std::string at = change.at("at");
        EXPECT_TRUE(std::regex_match(at, utc)) << at;
        if (times) times->push_back(at);
        const auto value = [](const nlohmann::json& v) { return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>()); };
        changes.push_back({change.at("run").get<std::int64_t>(), value(change.at("old")), value(change.at("new"))});
    }
    return changes;
}

bool operator==(const Change& a, const Change& b) { return a.run == b.run && a.before == b.before && a.after == b.after; }
void PrintTo(const Change& c, std::ostream* out) {
    *out << "{run " << c.run << ", " << (c.before ? std::to_string(*c.before) : "none") << " -> "
         << (c.after ? std::to_string(*c.after) : "none") << "}";
}

class History : public ::testing::TestWithParam<Backend> {};

TEST_P(History, HoldsEveryChangeOfThreeRunsNewestFirst) {
    Scratch scratch;
    three_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    const auto run = [&] {
        const Outcome outcome = run_kuvra({"run", db.argument(), "--threads", "2"});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    };
    run();  // every installment new
    db.exec("DELETE FROM LIB");
    db.exec("UPDATE MSP SET Cuota = 100000 WHERE KEY_A = 'EMP0044'");  // by hand, outside any run
    run();
    db.exec("UPDATE MSP SET I = 12 WHERE KEY_B = 'LOAN7'");
    run();

    std::vector<std::string> times;
    EXPECT_EQ(history_of(db.argument(), "EMP0042", "LOAN7", &times),
              (std::vector<Change>{{3, 113472, 106619}, {2, 88282, 113472}, {1, std::nullopt, 88282}}));
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[0], times[1]);
    EXPECT_GE(times[1], times[2]);
    EXPECT_EQ(history_of(db.argument(), "EMP0042", "LOAN8"), (std::vector<Change>{{1, std::nullopt, 113472}}));
    EXPECT_EQ(history_of(db.argument(), "EMP0044", "LOAN1"),
              (std::vector<Change>{{2, 100000, 113472}, {1, std::nullopt, 113472}}))
        << "the installment it replaced is the one stored, set by hand";

    const Outcome text = run_kuvra({"history", db.argument(), "EMP0042", "LOAN7"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(lines_of(text.out),
              (std::vector<std::string>{"Loan EMP0042 / LOAN7: 3 changes, newest first",
                                        "RUN  AT                       OLD     NEW  DIFFERENCE",
                                        "  3  " + times[0] + "  113472  106619       -6853",
                                        "  2  " + times[1] + "   88282  113472      +25190",
                                        "  1  " + times[2] + "    none   88282"}));

    const Outcome shown = run_kuvra({"show", db.argument(), "EMP0042", "LOAN7", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out)["last_change"],
              nlohmann::json::parse(R"({"run": 3, "at": ")" + times[0] + R"(", "old": 113472.0, "new": 106619.0})"));
    const Outcome shown_text = run_kuvra({"show", db.argument(), "EMP0042", "LOAN7"});
    EXPECT_NE(shown_text.out.find("\nlast change         run 3, " + times[0] + ": 113472 to 106619\n"),
              std::string::npos)
        << shown_text.out;

    // A run with nothing to change records nothing.
    const std::string state = db.state();
    run();
    EXPECT_EQ(history_of(db.argument(), "EMP0042", "LOAN7").size(), 3u);
    if (GetParam() == Backend::sqlite) {
        EXPECT_TRUE(db.state() == state) << "the file was written";
    }
    EXPECT_EQ(db.text("SELECT sum(CHANGES) FROM KUVRA_HISTORY"), "6") << "3, then 2, then 1";
}

// A loan that no run has changed has an empty history; one that is not
// there, and never was, is refused.
TEST_P(History, OfALoanNeverChangedIsEmptyAndOfNoLoanRefused) {
    Scratch scratch;
    three_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    const Outcome none = run_kuvra({"history", db.argument(), "EMP0042", "LOAN7"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "Loan EMP0042 / LOAN7: no change recorded\n");
    const Outcome json = run_kuvra({"history", db.argument(), "EMP0042", "LOAN7", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"changes": [], "terms": []})"));
    const Outcome shown = run_kuvra({"show", db.argument(), "EMP0042", "LOAN7", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(shown.out)["last_change"].is_null()) << shown.out;

    const std::string state = db.state();
    const Outcome missing = run_kuvra({"history", db.argument(), "EMP0042", "LOAN9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kuvra: " + db.argument() + ": no loan with KEY_A 'EMP0042' and KEY_B 'LOAN9'\n");
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(db.state() == state);

    // A loan deleted after a run changed it keeps its history.
    ASSERT_EQ(run_kuvra({"run", db.argument()}).status, 0);
    db.exec("DELETE FROM MSP WHERE KEY_B = 'LOAN8'");
    const Outcome deleted = run_kuvra({"history", db.argument(), "EMP0042", "LOAN8"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(lines_of(deleted.out).at(0), "Loan EMP0042 / LOAN8 (no longer in the database): 1 change, newest first");
}

// A database made before the history was kept: the first run that changes
// installments makes the table, and records its changes in it.
TEST_P(History, TableIsAddedByTheFirstRunThatNeedsIt) {
    Scratch scratch;
    three_loans(scratch / "loans.db");
    {
        Sqlite old(scratch / "loans.db");
        old.exec("DROP TABLE KUVRA_HISTORY; PRAGMA user_version = 1");
    }
    KuvraDb db(GetParam(), scratch / "loans.db");
    if (GetParam() == Backend::postgres) {
        db.exec("DROP TABLE KUVRA_HISTORY");
        db.exec("DROP TABLE KUVRA_SCHEMA");
    }
    EXPECT_EQ(history_of(db.argument(), "EMP0042", "LOAN7"), std::vector<Change>{}) << "none to read yet";
    ASSERT_EQ(run_kuvra({"run", db.argument()}).status, 0);
    EXPECT_EQ(history_of(db.argument(), "EMP0042", "LOAN7"), (std::vector<Change>{{1, std::nullopt, 88282}}));
}

// A row of the history damaged in the database: `kuvra history` says which
// part and what is wrong with it, where it once read a list cut short
// between two changes, or out of key order, as one without the loan.
struct DamagedRow {
    const char* name;
    std::string damage;  // SQL; {list:HEX} stands for a list of these bytes
    std::string message;  // after "kuvra: DATABASE: table KUVRA_HISTORY, run 1, part N: "
};

// A list in each backend's SQL.
std::string with_list(std::string sql, Backend backend) {
    const auto at = sql.find("{list:");
    if (at == std::string::npos) return sql;
    const auto end = sql.find('}', at);
    const std::string hex = sql.substr(at + 6, end - at - 6);
    return sql.replace(at, end + 1 - at, backend == Backend::sqlite ? "X'" + hex + "'" : "'\\x" + hex + "'::bytea");
}

class DamagedHistory : public ::testing::TestWithParam<std::tuple<Backend, DamagedRow>> {};

TEST_P(DamagedHistory, IsRefusedNamingThePart) {
    const auto& [backend, c] = GetParam();
    Scratch scratch;
    three_loans(scratch / "loans.db");
    KuvraDb db(backend, scratch / "loans.db");
    ASSERT_EQ(run_kuvra({"run", db.argument()}).status, 0);
    ASSERT_EQ(db.text("SELECT count(*) || ' ' || sum(CHANGES) FROM KUVRA_HISTORY"), "1 3");
    const std::string part = db.text("SELECT PART FROM KUVRA_HISTORY");  // numbered from 1 on a file, 0 on a server
    db.exec(with_list(c.damage, backend));
    for (const char* key_b : {"LOAN7", "LOAN8"}) {
        const Outcome outcome = run_kuvra({"history", db.argument(), "EMP0042", key_b});
        EXPECT_EQ(outcome.status, 1) << key_b;
        EXPECT_EQ(outcome.err,
                  "kuvra: " + db.argument() + ": table KUVRA_HISTORY, run 1, part " + part + ": " + c.message + "\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// The run's list: EMP0042/LOAN7 from none to 88282, EMP0042/LOAN8 and
// EMP0044/LOAN1 from none to 113472, 21 bytes to the end of the first.
const std::string first_change = "0007454d5030303432" "00054c4f414e37" "0a" "b4e30a";
INSTANTIATE_TEST_SUITE_P(
    Rows, DamagedHistory,
    ::testing::Combine(
        ::testing::ValuesIn(both_backends),
        ::testing::Values(
            DamagedRow{"CutBetweenTwoChanges", "UPDATE KUVRA_HISTORY SET LIST = substr(LIST, 1, 21)",
                       "the list of changes does not match its row: CHANGES says 3, the list holds 1"},
            DamagedRow{"CutInsideAChange", "UPDATE KUVRA_HISTORY SET LIST = substr(LIST, 1, 25)",
                       "the list of changes is damaged at byte 25"},
            DamagedRow{"CountOfAnother", "UPDATE KUVRA_HISTORY SET CHANGES = 4",
                       "the list of changes does not match its row: CHANGES says 4, the list holds 3"},
            DamagedRow{"FirstLoanOfAnother", "UPDATE KUVRA_HISTORY SET FIRST_B = 'LOAN6'",
                       "the list of changes does not match its row: its first loan is not the row's FIRST_A and FIRST_B"},
            DamagedRow{"LastLoanOfAnother", "UPDATE KUVRA_HISTORY SET LAST_B = 'LOAN2'",
                       "the list of changes does not match its row: its last loan is not the row's LAST_A and LAST_B"},
            // EMP0042/LOAN7, then EMP0042/LOAN1, which comes before it.
            DamagedRow{"KeysOutOfOrder",
                       "UPDATE KUVRA_HISTORY SET CHANGES = 2, LAST_B = 'LOAN1', LIST = {list:01" + first_change +
                           "0700040131" "0a" "b4e30a}",
                       "the list of changes is damaged at byte 26"},
            // 88282 in two bytes more than its varint takes.
            DamagedRow{"NumberLongerThanWritten",
                       "UPDATE KUVRA_HISTORY SET CHANGES = 1, LAST_B = 'LOAN7', LIST = "
                       "{list:01" "0007454d5030303432" "00054c4f414e37" "0a" "b4e38a8000}",
                       "the list of changes is damaged at byte 23"})),
    [](const auto& info) {
        return std::string(backend_name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Backends, History, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// `kuvra copy` carries the history, every part as it was, between files and
// servers; a run on the copy numbers itself after the runs it holds.
TEST(HistoryCopy, TravelsWithTheLoansAndRunsGoOnAfterIt) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    three_loans(file);
    ASSERT_EQ(run_kuvra({"run", file.string()}).status, 0);
    {
        Sqlite edit(file);
        edit.exec("DELETE FROM LIB");
    }
    ASSERT_EQ(run_kuvra({"run", file.string()}).status, 0);
    std::vector<std::string> times;
    const auto before = history_of(file.string(), "EMP0042", "LOAN7", &times);
    ASSERT_EQ(before, (std::vector<Change>{{2, 88282, 113472}, {1, std::nullopt, 88282}}));

    kuvra_test::ScratchPgDatabase server;
    const Outcome to_server = run_kuvra({"copy", file.string(), server.uri(), "--json"});
    ASSERT_EQ(to_server.status, 0) << to_server.err;
    const auto copied = nlohmann::json::parse(to_server.out)["history"];
    EXPECT_EQ(copied["parts"], 2);
    EXPECT_EQ(copied["changes"], 4);
    const fs::path back = scratch / "back.db";
    const Outcome to_file = run_kuvra({"copy", server.uri(), back.string()});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_NE(to_file.out.find("history of changes: 4 changes in 2 parts, SHA-256 " + copied["sha256"].get<std::string>()),
              std::string::npos)
        << to_file.out;
    for (const std::string& copy : {server.uri(), back.string()}) {
        std::vector<std::string> copied_times;
        EXPECT_EQ(history_of(copy, "EMP0042", "LOAN7", &copied_times), before) << copy;
        EXPECT_EQ(copied_times, times) << copy;
    }

    Pg(server.uri()).exec("UPDATE MSP SET I = 12 WHERE KEY_B = 'LOAN7'");
    const Outcome on_server = run_kuvra({"run", server.uri()});
    ASSERT_EQ(on_server.status, 0) << on_server.err;
    EXPECT_EQ(history_of(server.uri(), "EMP0042", "LOAN7").at(0), (Change{3, 113472, 106619}));
    Sqlite(back).exec("UPDATE MSP SET I = 12 WHERE KEY_B = 'LOAN7'");
    ASSERT_EQ(run_kuvra({"run", back.string()}).status, 0);
    EXPECT_EQ(history_of(back.string(), "EMP0042", "LOAN7").at(0), (Change{3, 113472, 106619}));
}

}  // namespace
}  // namespace kuvra::test
