// What a run changes, seen before and after: `kuvra run --dry-run` computes
// every loan as a run does and changes nothing (the file byte for byte, no
// row of a server's tables rewritten), and its report lists exactly the
// loans the real run then changes, with the same old and new installments,
// in key order, whatever order the loans are stored in.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// The shortest text that reads back bit for bit, without an exponent.
std::string number_text(double value) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr);
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The report's lines (without the header) that the installments before and
// after a run make: every loan whose installment differs bit for bit, in
// key order. Keys hold no '/'.
std::vector<std::string> expected_report(const std::map<std::string, double>& before,
                                         const std::map<std::string, double>& after) {
    std::map<std::pair<std::string, std::string>, std::string> lines;
    for (const auto& [key, now] : after) {
        const auto was_at = before.find(key);
        const double was = was_at == before.end() ? std::nan("") : was_at->second;
        if (std::memcmp(&was, &now, sizeof now) == 0 || (std::isnan(was) && std::isnan(now))) continue;
        const auto slash = key.find('/');
        const std::string key_a = key.substr(0, slash), key_b = key.substr(slash + 1);
        std::string line = csv_field(key_a) + "," + csv_field(key_b) + ",";
        if (!std::isnan(was)) line += number_text(was);
        line += ",";
        if (!std::isnan(now)) line += number_text(now);
        line += ",";
        if (!std::isnan(was) && !std::isnan(now)) line += number_text(now - was);
        lines[{key_a, key_b}] = line;
    }
    std::vector<std::string> in_order;
    for (const auto& [keys, line] : lines) in_order.push_back(line);
    return in_order;
}

// The records of a CSV text, a line end inside quotes kept in its field.
std::vector<std::string> csv_records(const std::string& text) {
    std::vector<std::string> records;
    std::string record;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == '\n' && !quoted) {
            records.push_back(record);
            record.clear();
            continue;
        }
        record += c;
    }
    EXPECT_EQ(record, "") << "the last record has no line end";
    return records;
}

// A record split before its last field, which is left out of it: the
// record's other fields as they are written, and the last one's text.
std::pair<std::string, std::string> without_last_field(const std::string& record) {
    std::size_t last_comma = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '"') quoted = !quoted;
        if (record[i] == ',' && !quoted) last_comma = i;
    }
    if (last_comma == std::string::npos) return {record, ""};
    std::string last = record.substr(last_comma + 1);
    if (last.size() >= 2 && last.front() == '"') {
        std::string unquoted;
        for (std::size_t i = 1; i + 1 < last.size(); ++i) {
            if (last[i] == '"') ++i;
            unquoted += last[i];
        }
        last = unquoted;
    }
    return {record.substr(0, last_comma), last};
}

// The report's lines after its header, which must be there, each without
// its last field, `held`; the reasons of the lines that have one, in
// `held` when asked for.
std::vector<std::string> report_lines(const fs::path& report, std::vector<std::string>* held = nullptr) {
    auto lines = csv_records(file_bytes(report));
    EXPECT_FALSE(lines.empty()) << report;
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front(), "key_a,key_b,old,new,difference,held");
    lines.erase(lines.begin());
    for (auto& line : lines) {
        auto [fields, reason] = without_last_field(line);
        line = fields;
        if (held && !reason.empty()) held->push_back(reason);
    }
    return lines;
}

// What the server's loans are, down to the version of each row: a row
// rewritten with its own values counts as changed.
std::string row_versions(KuvraDb& db) {
    return db.text("SELECT md5(string_agg(KEY_A || '/' || KEY_B || '/' || xmin::text, ',' ORDER BY KEY_A, KEY_B)) "
                   "FROM MSP");
}

constexpr int generated_loans = 600;

// The generated loans and three more, stored after them but first in key
// order, with keys a CSV line must quote (their installment, without
// payments: 113472).
void build_database(const fs::path& file) {
    generate_database(file, generated_loans);
    Sqlite db(file);
    db.add_loan(typical_loan("A,B", "q\"uote", "STD"));
    db.add_loan(typical_loan("AAA", "line\nbreak", "STD"));
    db.add_loan(typical_loan("AAA", "plain", "STD"));
}
constexpr std::size_t all_loans = generated_loans + 6;

struct ChangeCase {
    const char* name;
    bool run_first;                    // a run before the changes
    std::vector<std::string> changes;  // SQL both backends run
    std::optional<std::size_t> changed;  // loans the report lists; none: as many as the run changes
    std::vector<std::string> lines;    // some of its lines, in their order
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

const ChangeCase change_cases[] = {
    {"FirstRun",
     false,
     {},
     all_loans,
     {"\"A,B\",\"q\"\"uote\",,113472,", "AAA,\"line\nbreak\",,113472,", "AAA,plain,,113472,",
      "ANCHOR,EQUAL,,100000,", "ANCHOR,PLAIN,,113472,", "ANCHOR,TYPICAL,,88282,"}},
    {"StoredInstallmentsMovedAndRatesRaised",
     true,
     {"UPDATE MSP SET Cuota = 88000 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'TYPICAL'",
      "UPDATE MSP SET Cuota = 120000.5 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'PLAIN'",
      "UPDATE MSP SET Cuota = NULL WHERE KEY_A = 'ANCHOR' AND KEY_B = 'EQUAL'",
      "UPDATE MSP SET Cuota = 113473 WHERE KEY_A = 'AAA' AND KEY_B = 'plain'",
      // Every loan of a tenth of the generated borrowers at a higher rate.
      "UPDATE MSP SET I = I + 1 WHERE KEY_A LIKE 'L1%7' AND I > 0 AND AMORTIZACION > 0"},
     std::nullopt,
     {"AAA,plain,113473,113472,-1", "ANCHOR,EQUAL,,100000,", "ANCHOR,PLAIN,120000.5,113472,-6528.5",
      "ANCHOR,TYPICAL,88000,88282,282"}},
    {"NothingToChange", true, {}, 0u, {}},
};

class DryRun : public ::testing::TestWithParam<std::tuple<ChangeCase, Backend>> {};

TEST_P(DryRun, ChangesNothingAndReportsWhatTheRunThenChanges) {
    const auto& [c, backend] = GetParam();
    Scratch scratch;
    build_database(scratch / "loans.db");
    KuvraDb db(backend, scratch / "loans.db");
    if (c.run_first) {
        ASSERT_EQ(run_kuvra({"run", db.argument(), "--save-held"}).status, 0);
    }
    for (const auto& change : c.changes) db.exec(change);

    const std::string state = db.state();
    const std::string versions = backend == Backend::postgres ? row_versions(db) : "";
    const auto before = db.installments();
    const fs::path dry_report = scratch / "would.csv";
    const Outcome dry = run_kuvra({"run", db.argument(), "--save-held", "--dry-run", "--threads", "3", "--report",
                                   dry_report.string(), "--json"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_TRUE(db.state() == state) << "the dry run changed the database";
    if (backend == Backend::sqlite) {
        EXPECT_FALSE(fs::exists(db.argument() + "-wal"));
    } else {
        EXPECT_EQ(row_versions(db), versions) << "the dry run rewrote loans";
        EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_RUN"), c.run_first ? "1" : "0");
    }

    const fs::path real_report = scratch / "did.csv";
    const Outcome real = run_kuvra({"run", db.argument(), "--save-held", "--threads", "2", "--report", real_report.string()});
    ASSERT_EQ(real.status, 0) << real.err;
    const auto after = db.installments();
    const auto changed = expected_report(before, after);
    if (c.changed) {
        EXPECT_EQ(changed.size(), *c.changed);
    } else {
        EXPECT_GT(changed.size(), 20u) << "the rates raised changed too few loans to show anything";
    }

    std::vector<std::string> held;
    EXPECT_EQ(report_lines(real_report, &held), changed) << "the report lists what the run changed";
    // The generated loans include odd ones, which a run holds for review:
    // saved all the same here, each with its reason in the report.
    EXPECT_EQ(held.size(), nlohmann::json::parse(dry.out)["held"].get<std::size_t>());
    EXPECT_EQ(file_bytes(dry_report), file_bytes(real_report)) << "the dry run foresaw what the run did";
    // The lines written out, in their order among the others.
    const auto lines = report_lines(real_report);
    std::size_t at = 0;
    for (const auto& line : c.lines) {
        const auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), line);
        EXPECT_NE(found, lines.end()) << "missing, or out of key order: " << line;
        if (found != lines.end()) at = static_cast<std::size_t>(found - lines.begin()) + 1;
    }

    const auto summary = nlohmann::json::parse(dry.out);
    EXPECT_EQ(summary["dry_run"], true);
    EXPECT_EQ(summary["loans"], all_loans);
    EXPECT_EQ(summary["rises"].get<std::size_t>() + summary["falls"].get<std::size_t>() +
                  summary["newly_computed"].get<std::size_t>() + summary["left_without_one"].get<std::size_t>(),
              changed.size());
    EXPECT_EQ(summary["unchanged"].get<std::size_t>(), all_loans - changed.size());
    EXPECT_EQ(summary["report"], dry_report.string());
    EXPECT_NE(real.out.find("report " + real_report.string() + ": " + std::to_string(changed.size()) +
                            (changed.size() == 1 ? " loan\n" : " loans\n")),
              std::string::npos)
        << real.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRun,
                         ::testing::Combine(::testing::ValuesIn(change_cases), ::testing::ValuesIn(both_backends)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    backend_name(std::get<1>(info.param));
                         });

// The summary's figures on four loans whose installments are known: one
// the same, one rising, one falling, one without an installment yet.
class DrySummary : public ::testing::TestWithParam<Backend> {};

TEST_P(DrySummary, CountsSumsAndNamesTheLargestChanges) {
    Scratch scratch;
    const fs::path file = scratch / "four.db";
    init_database(file);
    {
        Sqlite db(file);
        db.add_concept("STD", "STD", "NOMINAL");
        db.add_concept("EQ", "EQUAL", "NOMINAL");
        db.add_setting("EQUAL", "MSP:CuotaFija", "S");
        db.add_loan(typical_loan("EMP0042", "LOAN7", "STD"));
        db.add_payment("EMP0042", "LOAN7", "2024-07-15", 300000);
        db.add_loan(typical_loan("EMP0042", "LOAN8", "STD"));
        db.add_loan(typical_loan("EMP0043", "LOAN1", "EQ"));
        db.add_loan(typical_loan("EMP0044", "LOAN1", "STD"));
        db.exec("UPDATE MSP SET Cuota = 88000 WHERE KEY_B = 'LOAN7'");
        db.exec("UPDATE MSP SET Cuota = 120000 WHERE KEY_B = 'LOAN8'");
        db.exec("UPDATE MSP SET Cuota = 113472 WHERE KEY_A = 'EMP0044'");
    }
    KuvraDb db(GetParam(), file);
    const std::string state = db.state();

    const Outcome json = run_kuvra({"run", db.argument(), "--dry-run", "--json", "--threads", "2"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto summary = nlohmann::json::parse(json.out);
    summary.erase("seconds");
    EXPECT_EQ(summary, nlohmann::json::parse(R"({
        "database": ")" + db.argument() + R"(", "dry_run": true,
        "loans": 4, "unchanged": 1, "rises": 1, "falls": 1, "newly_computed": 1, "left_without_one": 0,
        "installments_before": 321472.0, "installments_after": 415226.0, "difference": 93754.0,
        "largest_rises": [{"key_a": "EMP0042", "key_b": "LOAN7", "old": 88000.0, "new": 88282.0, "difference": 282.0}],
        "largest_falls": [{"key_a": "EMP0042", "key_b": "LOAN8", "old": 120000.0, "new": 113472.0,
                           "difference": -6528.0}],
        "threads": 2, "held": 0, "held_saved": false, "report": null})"));

    const Outcome text = run_kuvra({"run", db.argument(), "--dry-run", "--threads", "1"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto lines = lines_of(text.out);
    ASSERT_GE(lines.size(), 2u) << text.out;
    EXPECT_EQ(lines[0], "Dry run of " + db.argument() + ": nothing was saved");
    EXPECT_EQ(lines[1].rfind("4 loans computed in ", 0), 0u) << lines[1];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"",
                                        "loans                     4",
                                        "unchanged                 1",
                                        "would rise                1",
                                        "would fall                1",
                                        "newly computed            1",
                                        "installments before  321472",
                                        "installments after   415226",
                                        "difference           +93754",
                                        "",
                                        "Largest rises",
                                        "KEY_A    KEY_B    OLD    NEW  DIFFERENCE",
                                        "EMP0042  LOAN7  88000  88282        +282",
                                        "",
                                        "Largest falls",
                                        "KEY_A    KEY_B     OLD     NEW  DIFFERENCE",
                                        "EMP0042  LOAN8  120000  113472       -6528"}));
    EXPECT_TRUE(db.state() == state) << "a dry run changed the database";
}

INSTANTIATE_TEST_SUITE_P(Backends, DrySummary, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// Flags of a run that report on its changes, given wrong: one line, the
// status of a usage error (2) or a data error (1), the database byte for
// byte as it was, and nothing left in the folder.
struct BadReport {
    const char* name;
    std::vector<std::string> arguments;  // "{dir}" stands for the test's folder
    int status;
    std::string message;  // the whole of standard error
};

void PrintTo(const BadReport& bad, std::ostream* out) { *out << bad.name; }

class BadReports : public ::testing::TestWithParam<BadReport> {};

std::string in_folder(std::string text, const std::string& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(BadReports, GetOneLineAndChangeNothing) {
    const BadReport& bad = GetParam();
    Scratch folder;
    const std::string dir = folder.path().string();
    typical_database(folder / "good.db");
    fs::copy_file(folder / "good.db", folder / "bad.db");
    {
        Sqlite db(folder / "bad.db");
        db.exec("PRAGMA ignore_check_constraints = ON");
        db.exec("UPDATE LIB SET DATE = '2024-13-01'");
    }
    fs::create_directory(folder / "sub");
    const std::string good = file_bytes(folder / "good.db"), bad_bytes = file_bytes(folder / "bad.db");
    const auto names = folder_names(folder.path());

    std::vector<std::string> arguments;
    for (const auto& argument : bad.arguments) arguments.push_back(in_folder(argument, dir));
    const Outcome outcome = run_kuvra(arguments, {folder.path(), {}});
    EXPECT_EQ(outcome.status, bad.status);
    EXPECT_EQ(outcome.err, in_folder(bad.message, dir) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file_bytes(folder / "good.db"), good);
    EXPECT_EQ(file_bytes(folder / "bad.db"), bad_bytes);
    EXPECT_EQ(folder_names(folder.path()), names) << "a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Flags, BadReports,
    ::testing::Values(
        BadReport{"ReportInAMissingFolder", {"run", "good.db", "--report", "nofolder/changes.csv"}, 2,
                  "kuvra: --report: {dir}/nofolder/changes.csv: no such folder {dir}/nofolder"},
        BadReport{"DryRunReportInAMissingFolder", {"run", "good.db", "--dry-run", "--report", "nofolder/c.csv"}, 2,
                  "kuvra: --report: {dir}/nofolder/c.csv: no such folder {dir}/nofolder"},
        BadReport{"ReportOntoAFolder", {"run", "good.db", "--dry-run", "--report", "sub"}, 2,
                  "kuvra: --report: {dir}/sub: is a folder, not a file for the report"},
        BadReport{"ReportOverTheDatabase", {"run", "good.db", "--report", "good.db"}, 2,
                  "kuvra: --report: {dir}/good.db is the database's own file"},
        BadReport{"ReportOverTheDatabaseByAnotherName", {"run", "good.db", "--report", "sub/../good.db"}, 2,
                  "kuvra: --report: {dir}/sub/../good.db is the database's own file"},
        BadReport{"ReportOverTheDatabasesLog", {"run", "good.db", "--dry-run", "--report", "good.db-wal"}, 2,
                  "kuvra: --report: {dir}/good.db-wal is the database's own file"},
        BadReport{"ReportWithAnEmptyName", {"run", "good.db", "--report", ""}, 2,
                  "kuvra: --report: the file name is empty"},
        BadReport{"ReportWithoutItsPath", {"run", "good.db", "--report"}, 2,
                  "kuvra: --report: the value is missing (PATH) (see kuvra run --help)"},
        BadReport{"DryRunWithALease", {"run", "good.db", "--dry-run", "--lease", "5"}, 2,
                  "kuvra: --lease: a dry run claims no chunks"},
        BadReport{"DryRunOverABadRow", {"run", "bad.db", "--dry-run", "--report", "c.csv"}, 1,
                  "kuvra: {dir}/bad.db: table LIB, row 1 (KEY_A 'DEMO', KEY_B 'TYPICAL'): DATE '2024-13-01' is not "
                  "a valid calendar date (YYYY-MM-DD)"},
        BadReport{"RunOverABadRowWithAReport", {"run", "bad.db", "--report", "c.csv"}, 1,
                  "kuvra: {dir}/bad.db: table LIB, row 1 (KEY_A 'DEMO', KEY_B 'TYPICAL'): DATE '2024-13-01' is not "
                  "a valid calendar date (YYYY-MM-DD)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra::test
