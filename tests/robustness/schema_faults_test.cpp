// Databases whose tables lack a column the calculation reads: a binding to
// one is refused with an error that names what is missing, and the thread,
// left unbound, still calculates. A column that disappears while a thread
// is bound leaves every call completing with what can still be read.
#include <gtest/gtest.h>

#include <map>

#include "support.h"

namespace kuvra_robustness {
namespace {

// The tables the calculation reads, each column with its declaration.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& tables() {
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> columns = {
        {"CMP", {{"CODE", "TEXT PRIMARY KEY"}, {"CPTO_K", "TEXT NOT NULL DEFAULT ''"},
                 {"CPTO_I", "TEXT NOT NULL DEFAULT ''"}}},
        {"SETTINGS", {{"CONCEPT", "TEXT NOT NULL"}, {"KEY", "TEXT NOT NULL"}, {"VALUE", "TEXT NOT NULL"}}},
        {"LIB", {{"KEY_A", "TEXT NOT NULL"}, {"KEY_B", "TEXT NOT NULL"}, {"DATE", "TEXT NOT NULL"},
                 {"Valor", "REAL NOT NULL"}, {"MARK", "TEXT NOT NULL DEFAULT ''"}}},
    };
    return columns;
}

struct MissingColumn {
    std::string table;
    std::string column;
};

void PrintTo(const MissingColumn& missing, std::ostream* out) { *out << missing.table << "." << missing.column; }

std::vector<MissingColumn> every_column() {
    std::vector<MissingColumn> all;
    for (const auto& [table, columns] : tables()) {
        for (const auto& column : columns) all.push_back({table, column.first});
    }
    return all;
}

std::string schema_without(const MissingColumn& missing) {
    std::string sql;
    for (const auto& [table, columns] : tables()) {
        sql += "CREATE TABLE " + table + " (";
        bool first = true;
        for (const auto& [name, declaration] : columns) {
            if (table == missing.table && name == missing.column) continue;
            sql += (first ? "" : ", ") + name + " " + declaration;
            first = false;
        }
        sql += ");\n";
    }
    return sql;
}

class TableLacksColumn : public ::testing::TestWithParam<MissingColumn> {
protected:
    void SetUp() override { ASSERT_NE(api(), nullptr) << load_failure(); }
    void TearDown() override {
        if (api() != nullptr) api()->close();
    }
    TempFolder folder_;
};

TEST_P(TableLacksColumn, BindingRefusedAndThreadStillCalculates) {
    const MissingColumn& missing = GetParam();
    {
        Database good(folder_ / "good.db");
        good.add_typical(true);
    }
    { Database lacking(folder_ / "lacking.db", schema_without(missing)); }

    // The thread was bound and working before.
    ASSERT_EQ(api()->open((folder_ / "good.db").c_str(), (folder_ / "good.txt").c_str()), 0) << api()->error();
    ASSERT_EQ(calculate(Loan{}), kWithPayment);

    const fs::path trace = folder_ / "lacking.txt";
    EXPECT_NE(api()->open((folder_ / "lacking.db").c_str(), trace.c_str()), 0);
    const std::string error = api()->error();
    EXPECT_NE(error.find(missing.column), std::string::npos) << "error text: " << error;
    EXPECT_NE(error.find("lacking.db"), std::string::npos) << "error text: " << error;

    // Unbound now: no concept, no payment, no trace file.
    EXPECT_EQ(calculate(Loan{}), kWithoutPayment);
    EXPECT_FALSE(fs::exists(trace));
    // The old binding was released: its trace file can be bound again.
    EXPECT_EQ(api()->open((folder_ / "good.db").c_str(), (folder_ / "good.txt").c_str()), 0) << api()->error();
    EXPECT_EQ(calculate(Loan{}), kWithPayment);
}

INSTANTIATE_TEST_SUITE_P(EveryColumn, TableLacksColumn, ::testing::ValuesIn(every_column()),
                         [](const auto& info) { return info.param.table + "_" + info.param.column; });

// A column dropped by another connection while the thread is bound. What
// the calculation can still read counts; what it cannot read is as if
// absent: no concept (trace off, every setting "No") or no payment.
struct DroppedColumn {
    std::string table;
    std::string column;
    double installment;
    std::size_t trace_lines;
};

void PrintTo(const DroppedColumn& dropped, std::ostream* out) { *out << dropped.table << "." << dropped.column; }

class ColumnDroppedWhileBound : public ::testing::TestWithParam<DroppedColumn> {
protected:
    void SetUp() override { ASSERT_NE(api(), nullptr) << load_failure(); }
    void TearDown() override {
        if (api() != nullptr) api()->close();
    }
    TempFolder folder_;
};

TEST_P(ColumnDroppedWhileBound, CallsCompleteWithWhatCanBeRead) {
    const DroppedColumn& dropped = GetParam();
    Database database(folder_ / "loans.db");
    database.add_typical(true);
    const fs::path trace = folder_ / "trace.txt";
    ASSERT_EQ(api()->open(database.file().c_str(), trace.c_str()), 0) << api()->error();
    ASSERT_EQ(calculate(Loan{}), kWithPayment);

    database.execute("ALTER TABLE " + dropped.table + " DROP COLUMN " + dropped.column);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(calculate(Loan{}), dropped.installment);
        const TraceContent content = read_trace(trace);
        EXPECT_TRUE(content.exists && content.whole);
        EXPECT_EQ(content.lines.size(), dropped.trace_lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, ColumnDroppedWhileBound,
    ::testing::Values(DroppedColumn{"CMP", "CPTO_K", kWithPayment, 0},
                      DroppedColumn{"CMP", "CPTO_I", kWithPayment, 0},
                      DroppedColumn{"SETTINGS", "VALUE", kWithPayment, 0},
                      DroppedColumn{"LIB", "Valor", kWithoutPayment, 6},
                      DroppedColumn{"LIB", "MARK", kWithoutPayment, 6}),
    [](const auto& info) { return info.param.table + "_" + info.param.column; });

// Tables without the schema's constraints, holding in one column of the
// typical request's rows a value of another kind than the column's: NULL,
// a blob, a whole number or a real. The library must read each as SQLite
// gives it as text or number, and come to the installment that reading
// gives: a missing mark leaves the payment out, a payment without a
// readable date or key is not found, a concept code that is NULL is an
// empty one.
struct ForeignValue {
    std::string name;
    std::string table;
    std::string column;
    std::string value;  // an SQL literal
    double installment;
    std::size_t trace_lines;
};

void PrintTo(const ForeignValue& foreign, std::ostream* out) { *out << foreign.name; }

class ColumnHoldsForeignValue : public ::testing::TestWithParam<ForeignValue> {
protected:
    void SetUp() override { ASSERT_NE(api(), nullptr) << load_failure(); }
    void TearDown() override {
        if (api() != nullptr) api()->close();
    }
    TempFolder folder_;
};

TEST_P(ColumnHoldsForeignValue, CallCompletesWithWhatTheValueReadsAs) {
    const ForeignValue& foreign = GetParam();
    const fs::path trace = folder_ / "trace.txt";
    {
        Database database(folder_ / "loans.db",
                          "CREATE TABLE CMP (CODE, CPTO_K, CPTO_I);"
                          "CREATE TABLE SETTINGS (CONCEPT, KEY, VALUE);"
                          "CREATE TABLE LIB (KEY_A, KEY_B, DATE, Valor, MARK);");
        database.add_typical(true);
        database.execute("UPDATE " + foreign.table + " SET " + foreign.column + " = " + foreign.value);
    }
    ASSERT_EQ(api()->open((folder_ / "loans.db").c_str(), trace.c_str()), 0) << api()->error();
    EXPECT_EQ(calculate(Loan{}), foreign.installment);
    const TraceContent content = read_trace(trace);
    EXPECT_TRUE(content.whole);
    EXPECT_EQ(content.lines.size(), foreign.trace_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ColumnHoldsForeignValue,
    ::testing::Values(
        ForeignValue{"MarkNull", "LIB", "MARK", "NULL", kWithoutPayment, 6},
        ForeignValue{"MarkBlob", "LIB", "MARK", "X'58'", kWithPayment, 7},
        ForeignValue{"MarkNumber", "LIB", "MARK", "7", kWithPayment, 7},
        ForeignValue{"ValorNull", "LIB", "Valor", "NULL", kWithoutPayment, 6},
        ForeignValue{"ValorText", "LIB", "Valor", "'300000'", kWithPayment, 7},
        ForeignValue{"ValorWords", "LIB", "Valor", "'three'", kWithoutPayment, 6},
        ForeignValue{"DateNull", "LIB", "DATE", "NULL", kWithoutPayment, 6},
        ForeignValue{"DateNumber", "LIB", "DATE", "20240715", kWithoutPayment, 6},
        ForeignValue{"KeyANull", "LIB", "KEY_A", "NULL", kWithoutPayment, 6},
        ForeignValue{"KeyBNull", "LIB", "KEY_B", "NULL", kWithoutPayment, 6},
        ForeignValue{"ConceptCodeNull", "CMP", "CPTO_K", "NULL", kWithPayment, 0},
        ForeignValue{"InterestCodeNull", "CMP", "CPTO_I", "NULL", kWithPayment, 7},
        ForeignValue{"CodeBlob", "CMP", "CODE", "X'50523031'", kWithPayment, 0},
        ForeignValue{"SettingValueNull", "SETTINGS", "VALUE", "NULL", kWithPayment, 0},
        ForeignValue{"SettingValueNumber", "SETTINGS", "VALUE", "1", kWithPayment, 7}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra_robustness
