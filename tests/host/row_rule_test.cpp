// One rule for the rows on both backends: no number column holds NaN, and
// every date lies in the years 1 to 9999. Each schema refuses what breaks
// it; a table made by an older schema, or written past it by another
// program, may still hold such a row. Then every command that would read it
// (run, copy in either direction, init) ends with one line naming the
// table, the row's keys, the column and the value, exit status 1, and every
// database as it was: no installment saved, no file made, no temporary file
// left or named.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// One concept, the loan BANK/LOAN-1 and its payment (LIB SEQ 1).
void one_loan_database(const fs::path& file) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_loan(typical_loan("BANK", "LOAN-1", "STD"));
    db.add_payment("BANK", "LOAN-1", "2024-07-15", 300000);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A command over the database under test; "{db}" stands for it, "{dir}"
// for the test's folder, "{server}" for an empty scratch database on the
// server. `suffix` ends the message after the row's own.
struct Command {
    const char* name;
    std::vector<std::string> arguments;
    std::string suffix;
};

std::string expand(std::string text, const std::map<std::string, std::string>& names) {
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// A NaN on the server, in the column of a row.
struct ServerNaN {
    const char* name;
    const char* table;       // as the server folds it
    const char* column;      // as the server folds it
    const char* constraint;  // the schema's check that keeps NaN out
    std::string row;         // the row as a message names it
    const char* shown;       // the column as a message names it
};

class NaNOnTheServer : public ::testing::TestWithParam<ServerNaN> {};

TEST_P(NaNOnTheServer, IsRefusedByTheSchemaAndNamedByEveryCommandThatWouldReadIt) {
    const auto& c = GetParam();
    Scratch scratch;
    one_loan_database(scratch / "built.db");
    KuvraDb server(Backend::postgres, scratch / "built.db");
    const std::string update =
        std::string("UPDATE ") + c.table + " SET " + c.column + " = 'NaN' WHERE KEY_A = 'BANK'";

    Pg db(server.argument());
    EXPECT_ANY_THROW(db.exec(update)) << "the schema refuses NaN in " << c.table << "." << c.column;
    // Another program, whose tables were made by an older schema.
    db.exec(std::string("ALTER TABLE ") + c.table + " DROP CONSTRAINT " + c.constraint);
    db.exec(update);
    const std::string before = server.state();
    fs::remove(scratch / "built.db");
    const auto files_before = names_in(scratch.path());

    const std::vector<Command> commands = {
        {"Run", {"run", "{db}"}, ""},
        {"CopyToAFile", {"copy", "{db}", "{dir}/copy.db"}, ""},
        {"Init", {"init", "{db}"}, "; init leaves it as it is"},
        {"Show", {"show", "{db}", "BANK", "LOAN-1"}, ""},
    };
    const std::map<std::string, std::string> names = {{"{db}", server.argument()},
                                                      {"{dir}", scratch.path().string()}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> arguments;
        for (const auto& argument : command.arguments) arguments.push_back(expand(argument, names));
        const Outcome outcome = run_kuvra(arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "kuvra: " + server.argument() + ": " + c.row + ": " + c.shown +
                                   " NaN is not a number" + command.suffix + "\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(server.state(), before) << "nothing written, no installment saved";
        EXPECT_EQ(names_in(scratch.path()), files_before) << "no file made, no temporary file left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, NaNOnTheServer,
    ::testing::Values(
        ServerNaN{"LoanAmount", "msp", "valor", "msp_valor_check", "table MSP (KEY_A 'BANK', KEY_B 'LOAN-1')",
                  "Valor"},
        ServerNaN{"LoanRate", "msp", "i", "msp_i_check", "table MSP (KEY_A 'BANK', KEY_B 'LOAN-1')", "I"},
        ServerNaN{"LoanInstallment", "msp", "cuota", "msp_cuota_check", "table MSP (KEY_A 'BANK', KEY_B 'LOAN-1')",
                  "Cuota"},
        ServerNaN{"PaymentAmount", "lib", "valor", "lib_valor_check",
                  "table LIB, row SEQ 1 (KEY_A 'BANK', KEY_B 'LOAN-1')", "Valor"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tables made before the server's schema kept NaN out get those checks from
// init, once; the rows stay as they were.
TEST(RowRule, InitGivesAnOlderServerDatabaseTheChecksThatKeepNaNOut) {
    Scratch scratch;
    one_loan_database(scratch / "built.db");
    KuvraDb server(Backend::postgres, scratch / "built.db");
    Pg db(server.argument());
    for (const char* drop : {"DROP TABLE kuvra_schema", "ALTER TABLE lib DROP CONSTRAINT lib_valor_check",
                             "ALTER TABLE msp DROP CONSTRAINT msp_valor_check",
                             "ALTER TABLE msp DROP CONSTRAINT msp_i_check",
                             "ALTER TABLE msp DROP CONSTRAINT msp_cuota_check"}) {
        db.exec(drop);
    }
    const std::string before = server.state();

    const Outcome upgraded = run_kuvra({"init", server.argument()});
    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_EQ(upgraded.err,
              "kuvra: " + server.argument() + ": a kuvra database already; added the checks that keep NaN out\n");
    EXPECT_EQ(server.state(), before);
    for (const char* update : {"UPDATE lib SET valor = 'NaN'", "UPDATE msp SET valor = 'NaN'",
                               "UPDATE msp SET i = 'NaN'", "UPDATE msp SET cuota = 'NaN'"}) {
        EXPECT_ANY_THROW(db.exec(update)) << update;
    }

    const Outcome again = run_kuvra({"init", server.argument()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "kuvra: " + server.argument() + ": a kuvra database already; left as it is\n");
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_constraint WHERE contype = 'c' AND "
                      "pg_get_constraintdef(oid) LIKE '%''NaN''%'"),
              "4")
        << "each check once";
}

// Only the tables' owner may add a check: init by another role that may
// read them leaves them as they are, and says so.
TEST(RowRule, InitByARoleThatDoesNotOwnTheTablesLeavesThemAsTheyAre) {
    const std::string role = "kuvra_test_reader_" + std::to_string(::getpid());
    const auto& cluster = kuvra_test::PgCluster::shared();
    cluster.execute("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-of-the-test'");
    struct DropRole {
        const std::string& role;
        ~DropRole() {
            try {
                kuvra_test::PgCluster::shared().execute("postgres", "DROP ROLE IF EXISTS " + role);
            } catch (...) {
            }
        }
    } drop_role{role};
    Scratch scratch;
    one_loan_database(scratch / "built.db");
    KuvraDb server(Backend::postgres, scratch / "built.db");
    server.server_database().execute("ALTER TABLE msp DROP CONSTRAINT msp_i_check; GRANT SELECT ON CMP, SETTINGS, "
                                     "LIB, MSP TO " + role);
    const std::string uri = cluster.tcp_uri(server.server_database().name(), role, "pw-of-the-test");

    const Outcome outcome = run_kuvra({"init", uri});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find(": a kuvra database already; left as it is\n"), std::string::npos) << outcome.err;
    Pg db(server.argument());
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_constraint WHERE contype = 'c' AND "
                      "pg_get_constraintdef(oid) LIKE '%''NaN''%'"),
              "3");
    server.server_database().execute("REVOKE ALL ON CMP, SETTINGS, LIB, MSP FROM " + role);
}

// A date the server cannot hold, in an SQLite file.
struct FileDate {
    const char* name;
    const char* update;  // puts the date in, past the schema's check
    std::string row;     // the row as a message names it
    std::string what;    // the column, the value and what is wrong with it
};

class DateInAFile : public ::testing::TestWithParam<FileDate> {};

TEST_P(DateInAFile, IsRefusedByTheSchemaAndNamedByEveryCommandThatWouldReadIt) {
    const auto& c = GetParam();
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    one_loan_database(file);
    {
        Sqlite db(file);
        EXPECT_ANY_THROW(db.exec(c.update)) << "the schema refuses it";
        // As a file made by an older schema could hold it.
        db.exec("PRAGMA ignore_check_constraints = ON");
        db.exec(c.update);
    }
    const std::string before = file_bytes(file);
    const auto files_before = names_in(scratch.path());
    kuvra_test::ScratchPgDatabase empty_server;

    const std::vector<Command> commands = {
        {"Run", {"run", "{db}"}, ""},
        {"CopyToAFile", {"copy", "{db}", "{dir}/copy.db"}, ""},
        {"CopyToTheServer", {"copy", "{db}", "{server}"}, ""},
        {"Init", {"init", "{db}"}, "; init leaves it as it is"},
    };
    const std::map<std::string, std::string> names = {
        {"{db}", file.string()}, {"{dir}", scratch.path().string()}, {"{server}", empty_server.uri()}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> arguments;
        for (const auto& argument : command.arguments) arguments.push_back(expand(argument, names));
        const Outcome outcome = run_kuvra(arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "kuvra: " + file.string() + ": " + c.row + ": " + c.what + command.suffix + "\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(file_bytes(file), before);
        EXPECT_EQ(names_in(scratch.path()), files_before) << "no file made, no temporary file left";
        Pg server(empty_server.uri());
        EXPECT_EQ(server.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0")
            << "the server's database as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, DateInAFile,
    ::testing::Values(
        FileDate{"LoanInYearZero", "UPDATE MSP SET DATE = '0000-06-01'",
                 "table MSP, row 1 (KEY_A 'BANK', KEY_B 'LOAN-1')",
                 "DATE '0000-06-01' is not a date from 0001-01-01 to 9999-12-31"},
        FileDate{"PaymentInYearZero", "UPDATE LIB SET DATE = '0000-02-29'",
                 "table LIB, row 1 (KEY_A 'BANK', KEY_B 'LOAN-1')",
                 "DATE '0000-02-29' is not a date from 0001-01-01 to 9999-12-31"},
        FileDate{"LoanBeforeYearZero", "UPDATE MSP SET DATE = '-0001-06-01'",
                 "table MSP, row 1 (KEY_A 'BANK', KEY_B 'LOAN-1')",
                 "DATE '-0001-06-01' is not a valid calendar date (YYYY-MM-DD)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text that is not UTF-8: an SQLite file holds any bytes, a server's
// table does not. The copy to a server names the row before it is sent.
struct BytesInAFile {
    const char* name;
    const char* update;
    std::string message;  // after "kuvra: FILE: "
};

class BytesCopiedToTheServer : public ::testing::TestWithParam<BytesInAFile> {};

TEST_P(BytesCopiedToTheServer, AreNamedWithTheirRowAndNothingIsWritten) {
    const auto& c = GetParam();
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    one_loan_database(file);
    {
        Sqlite db(file);
        db.add_setting("STD", "MSP:Debug", "No");
        db.exec(c.update);
    }
    const std::string before = file_bytes(file);
    kuvra_test::ScratchPgDatabase server;

    const Outcome outcome = run_kuvra({"copy", file.string(), server.uri()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kuvra: " + file.string() + ": " + c.message + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file_bytes(file), before);
    Pg db(server.uri());
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

    // The same file copies to another file whole.
    const Outcome to_file = run_kuvra({"copy", file.string(), (scratch / "copy.db").string()});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
}

const std::string not_utf8 = " is not UTF-8 text, which a PostgreSQL table cannot hold; nothing was copied";

INSTANTIATE_TEST_SUITE_P(
    Columns, BytesCopiedToTheServer,
    ::testing::Values(
        BytesInAFile{"LoanKey", "UPDATE MSP SET KEY_B = 'LOAN-' || x'ff'",
                     "table MSP (KEY_A 'BANK', KEY_B 'LOAN-\\xff'): KEY_B 'LOAN-\\xff'" + not_utf8},
        BytesInAFile{"LoanCalendarCutShort", "UPDATE MSP SET CALENDAR = 'Ä' || x'e282'",
                     "table MSP (KEY_A 'BANK', KEY_B 'LOAN-1'): CALENDAR 'Ä\\xe2\\x82'" + not_utf8},
        BytesInAFile{"PaymentMark", "UPDATE LIB SET MARK = CAST(x'c0af' AS TEXT)",
                     "table LIB (KEY_A 'BANK', KEY_B 'LOAN-1'): MARK '\\xc0\\xaf'" + not_utf8},
        BytesInAFile{"ConceptWithASurrogate", "UPDATE CMP SET CPTO_I = CAST(x'eda080' AS TEXT)",
                     "table CMP (CODE 'STD'): CPTO_I '\\xed\\xa0\\x80'" + not_utf8},
        BytesInAFile{"SettingValue", "UPDATE SETTINGS SET VALUE = 'N' || x'f4908080'",
                     "table SETTINGS (CONCEPT 'STD', KEY 'MSP:Debug'): VALUE 'N\\xf4\\x90\\x80\\x80'" +
                         not_utf8}),
    [](const auto& info) { return std::string(info.param.name); });

// --replace over a target with rows: a source row the copy cannot carry
// leaves the target's rows as they were, in either direction.
TEST(RowRule, ACopyThatCannotCarryARowReplacesNothing) {
    Scratch scratch;
    one_loan_database(scratch / "target.db");
    one_loan_database(scratch / "other.db");
    {
        Sqlite db(scratch / "other.db");
        db.exec("UPDATE MSP SET Cuota = 123");
    }
    KuvraDb server(Backend::postgres, scratch / "other.db");
    const std::string server_before = server.state();
    const std::string file_before = file_bytes(scratch / "target.db");

    // A file whose loan key is not UTF-8, onto the server.
    const fs::path bytes = scratch / "bytes.db";
    one_loan_database(bytes);
    {
        Sqlite db(bytes);
        db.exec("UPDATE MSP SET KEY_A = 'B' || x'ff'");
    }
    const Outcome to_server = run_kuvra({"copy", bytes.string(), server.argument(), "--replace"});
    EXPECT_EQ(to_server.status, 1);
    EXPECT_EQ(to_server.err, "kuvra: " + bytes.string() + ": table MSP (KEY_A 'B\\xff', KEY_B 'LOAN-1'): KEY_A 'B\\xff'" +
                                 not_utf8 + "\n");
    EXPECT_EQ(server.state(), server_before);

    // The server's loan rate made NaN past the schema, onto the file.
    Pg db(server.argument());
    db.exec("ALTER TABLE msp DROP CONSTRAINT msp_i_check");
    db.exec("UPDATE msp SET i = 'NaN'");
    const Outcome to_file = run_kuvra({"copy", server.argument(), (scratch / "target.db").string(), "--replace"});
    EXPECT_EQ(to_file.status, 1);
    EXPECT_EQ(to_file.err, "kuvra: " + server.argument() +
                               ": table MSP (KEY_A 'BANK', KEY_B 'LOAN-1'): I NaN is not a number\n");
    EXPECT_EQ(file_bytes(scratch / "target.db"), file_before);
}

// Infinities are numbers on both backends: a copy carries them there and
// back. (NaN is kept out of both.)
TEST(RowRule, InfinitiesCrossBetweenTheBackends) {
    Scratch scratch;
    const fs::path file = scratch / "built.db";
    one_loan_database(file);
    {
        Sqlite db(file);
        db.exec("UPDATE MSP SET Valor = 1e999, I = -1e999, Cuota = 1e999");
        db.exec("UPDATE LIB SET Valor = -1e999");
    }
    KuvraDb server(Backend::postgres, file);
    Pg db(server.argument());
    EXPECT_EQ(db.text("SELECT Valor || ' ' || I || ' ' || Cuota FROM MSP"), "Infinity -Infinity Infinity");
    EXPECT_EQ(db.text("SELECT Valor::text FROM LIB"), "-Infinity");
    const Outcome back = run_kuvra({"copy", server.argument(), (scratch / "back.db").string()});
    ASSERT_EQ(back.status, 0) << back.err;
    Sqlite copied(scratch / "back.db");
    EXPECT_EQ(copied.text("SELECT Valor || ' ' || I || ' ' || Cuota FROM MSP"), "Inf -Inf Inf");
}

}  // namespace
}  // namespace kuvra::test
