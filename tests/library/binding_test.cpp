// Binding a thread to its database and trace file: what kuvra_open refuses
// and why, what a thread that is not bound still computes, the record
// buffers, the reset of the trace file at every call, and views.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>
#include <thread>

#include "library_test.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;

// ---- kuvra_open refusals ------------------------------------------------------

// The part of the schema the calculation reads, with one piece left out.
const std::string kConceptTable =
    "CREATE TABLE CMP (CODE TEXT PRIMARY KEY, CPTO_K TEXT NOT NULL DEFAULT '', CPTO_I TEXT NOT NULL DEFAULT '');";
const std::string kSettingsTable =
    "CREATE TABLE SETTINGS (CONCEPT TEXT NOT NULL, KEY TEXT NOT NULL, VALUE TEXT NOT NULL, "
    "PRIMARY KEY (CONCEPT, KEY));";
const std::string kPaymentsTable =
    "CREATE TABLE LIB (KEY_A TEXT NOT NULL, KEY_B TEXT NOT NULL, DATE TEXT NOT NULL, Valor REAL NOT NULL, "
    "MARK TEXT NOT NULL DEFAULT '');";

struct OpenFailureCase {
    std::string name;
    // Makes the file at the path given; may leave it absent.
    std::function<void(const fs::path&)> make_database;
    // A word the error text must contain: the missing table or column.
    std::string named_in_error;
};

void sql_database(const fs::path& file, const std::string& sql) { FixtureDatabase created(file, sql); }

class OpenFailures : public LibraryTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailures, RefuseWithAReasonAndLeaveTheThreadUnbound) {
    const OpenFailureCase& c = GetParam();
    const fs::path bad = folder() / "bad.db";
    c.make_database(bad);
    const bool existed = fs::exists(bad);

    EXPECT_NE(api().open(bad.c_str(), trace_file().c_str()), 0);
    const std::string reason = api().error();
    EXPECT_NE(reason, "");
    if (!c.named_in_error.empty()) {
        EXPECT_NE(reason.find(c.named_in_error), std::string::npos) << reason;
    }
    // The database is opened for reading only: a missing file is not created.
    EXPECT_EQ(fs::exists(bad), existed);

    // Unbound, the call still completes: no configuration, default settings,
    // no scheduled payment, and no trace file to write.
    EXPECT_EQ(compute(Loan{}), 113472.0);
    EXPECT_FALSE(fs::exists(trace_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Databases, OpenFailures,
    ::testing::Values(
        OpenFailureCase{"MissingFile", [](const fs::path&) {}, ""},
        OpenFailureCase{"Directory", [](const fs::path& file) { fs::create_directory(file); }, ""},
        OpenFailureCase{"NotADatabase",
                        [](const fs::path& file) { write_file(file, "CODE;CPTO_K;CPTO_I\nPR01;CUOTAS;TASAS\n"); }, ""},
        OpenFailureCase{"EmptyFile", [](const fs::path& file) { write_file(file, ""); }, ""},
        OpenFailureCase{"NoTablesAtAll", [](const fs::path& file) { sql_database(file, "CREATE TABLE other (x);"); },
                        ""},
        OpenFailureCase{"NoConceptTable",
                        [](const fs::path& file) { sql_database(file, kSettingsTable + kPaymentsTable); }, "CMP"},
        OpenFailureCase{"NoSettingsTable",
                        [](const fs::path& file) { sql_database(file, kConceptTable + kPaymentsTable); }, "SETTINGS"},
        OpenFailureCase{"NoPaymentsTable",
                        [](const fs::path& file) { sql_database(file, kConceptTable + kSettingsTable); }, "LIB"},
        OpenFailureCase{"ConceptTableWithoutInterestConcept",
                        [](const fs::path& file) {
                            sql_database(file, "CREATE TABLE CMP (CODE TEXT PRIMARY KEY, CPTO_K TEXT);" +
                                                   kSettingsTable + kPaymentsTable);
                        },
                        "CPTO_I"},
        OpenFailureCase{"SettingsTableWithoutValue",
                        [](const fs::path& file) {
                            sql_database(file, kConceptTable +
                                                   "CREATE TABLE SETTINGS (CONCEPT TEXT, KEY TEXT, VAL TEXT);" +
                                                   kPaymentsTable);
                        },
                        "VALUE"},
        OpenFailureCase{"PaymentsTableWithoutMark",
                        [](const fs::path& file) {
                            sql_database(file, kConceptTable + kSettingsTable +
                                                   "CREATE TABLE LIB (KEY_A TEXT, KEY_B TEXT, DATE TEXT, Valor REAL);");
                        },
                        "MARK"}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

class Binding : public LibraryTest {};

TEST_F(Binding, MinimalTablesWithTheirColumnsAreEnough) {
    const fs::path minimal = folder() / "minimal.db";
    sql_database(minimal, kConceptTable + kSettingsTable + kPaymentsTable);
    EXPECT_EQ(api().open(minimal.c_str(), trace_file().c_str()), 0) << api().error();
}

TEST_F(Binding, SuccessfulOpenEmptiesTheError) {
    const fs::path missing = folder() / "missing.db";
    ASSERT_NE(api().open(missing.c_str(), trace_file().c_str()), 0);
    ASSERT_STRNE(api().error(), "");
    bind();  // checks the error text is empty again
}

TEST_F(Binding, FailedOpenReleasesTheEarlierBinding) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    enable_trace();
    bind();
    EXPECT_EQ(compute(Loan{}), 100000.0);
    const std::string trace_of_bound_call = trace_text();
    ASSERT_NE(trace_of_bound_call, "");

    const fs::path missing = folder() / "missing.db";
    EXPECT_NE(api().open(missing.c_str(), (folder() / "other-trace.txt").c_str()), 0);
    // Unbound now: default settings, and the old trace file is not touched.
    EXPECT_EQ(compute(Loan{}), 113472.0);
    EXPECT_EQ(trace_text(), trace_of_bound_call);
}

TEST_F(Binding, OpeningAgainReplacesTheBinding) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    bind();
    EXPECT_EQ(compute(Loan{}), 100000.0);

    FixtureDatabase plain(folder() / "plain.db");
    plain.add_standard_concept();
    // The same trace path again: this thread's own binding is released first.
    ASSERT_EQ(api().open(plain.file().c_str(), trace_file().c_str()), 0) << api().error();
    EXPECT_EQ(compute(Loan{}), 113472.0);
}

TEST_F(Binding, CloseIsHarmlessOnAnUnboundThread) {
    api().close();
    api().close();
    EXPECT_EQ(compute(Loan{}), 113472.0);
}

TEST_F(Binding, CloseLeavesTheTraceFileOnDiskAndUnbinds) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    enable_trace();
    bind();
    EXPECT_EQ(compute(Loan{}), 100000.0);
    api().close();
    const std::string kept = trace_text();
    EXPECT_NE(kept, "");
    EXPECT_EQ(compute(Loan{}), 113472.0);
    EXPECT_EQ(trace_text(), kept);
}

TEST(UnboundThread, ThreadThatNeverBoundComputesWithDefaults) {
    const KuvraApi* api = kuvra_api();
    ASSERT_NE(api, nullptr) << load_failure();
    double installment = 0.0;
    std::thread fresh([&] {
        unsigned char* record = api->record(KUVRA_MSP);
        std::memset(record, 0, KUVRA_MSP_SIZE);
        Loan{}.write_fields(record);
        api->calculate();
        installment = get_real(record, KUVRA_MSP_Cuota);
    });
    fresh.join();
    EXPECT_EQ(installment, 113472.0);
}

// ---- Record buffers -------------------------------------------------------------

TEST_F(Binding, RecordBuffersHaveTheLayoutSizes) {
    EXPECT_EQ(api().record_size(KUVRA_MSP), 200u);
    EXPECT_EQ(api().record_size(KUVRA_CMP), 56u);
    EXPECT_EQ(api().record_size(KUVRA_LIB), 96u);
    EXPECT_EQ(api().record_size(KUVRA_RRU), 1500u);
    for (int unknown : {-1, 4, 1000}) {
        EXPECT_EQ(api().record(unknown), nullptr) << unknown;
        EXPECT_EQ(api().record_size(unknown), 0u) << unknown;
    }
}

TEST_F(Binding, RecordBuffersBelongToTheThreadAndOutliveBindings) {
    unsigned char* unbound_loan = api().record(KUVRA_MSP);
    ASSERT_NE(unbound_loan, nullptr);
    bind();
    EXPECT_EQ(api().record(KUVRA_MSP), unbound_loan);
    api().close();
    EXPECT_EQ(api().record(KUVRA_MSP), unbound_loan);

    const unsigned char* buffers_here[] = {api().record(KUVRA_MSP), api().record(KUVRA_CMP), api().record(KUVRA_LIB),
                                           api().record(KUVRA_RRU)};
    const unsigned char* buffers_there[4] = {};
    std::thread other([&] {
        for (int file = 0; file < 4; ++file) buffers_there[file] = api().record(file);
    });
    other.join();
    for (int file = 0; file < 4; ++file) {
        EXPECT_NE(buffers_there[file], nullptr) << file;
        EXPECT_NE(buffers_there[file], buffers_here[file]) << file;
    }
}

// ---- The trace file is reset by every call ---------------------------------------

class TraceReset : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        database().add_standard_concept();
        database().add_concept("QT01", "QUIET", kInterestConcept);
        enable_trace();
    }
};

TEST_F(TraceReset, CallWithTraceOffEmptiesAFileThatHeldLines) {
    write_file(trace_file(), "left over from another program\nsecond line\n");
    bind();
    EXPECT_EQ(compute(Loan().with_concept_code("QT01")), 113472.0);
    ASSERT_TRUE(fs::exists(trace_file()));
    EXPECT_EQ(trace_text(), "");
}

TEST_F(TraceReset, CallWithTraceOffCreatesTheFile) {
    bind();
    ASSERT_FALSE(fs::exists(trace_file()));
    compute(Loan().with_concept_code("QT01"));
    ASSERT_TRUE(fs::exists(trace_file()));
    EXPECT_EQ(fs::file_size(trace_file()), 0u);
}

TEST_F(TraceReset, CallWithTraceOffEmptiesTheTraceOfTheCallBefore) {
    bind();
    compute(Loan{});
    ASSERT_NE(trace_text(), "");
    compute(Loan().with_concept_code("QT01"));
    EXPECT_EQ(trace_text(), "");
}

TEST_F(TraceReset, TracedCallsDoNotAppendToEachOther) {
    bind();
    compute(Loan{});
    const std::string first = trace_text();
    compute(Loan{});
    EXPECT_EQ(trace_text(), first);
    compute(Loan().with_amount(600000.0));
    const std::string third = trace_text();
    EXPECT_NE(third, first);
    EXPECT_EQ(std::count(third.begin(), third.end(), '\n'), 6) << third;
}

TEST_F(TraceReset, TraceFileReplacedByAFolderIsIgnored) {
    // A trace file that cannot be created is a failure the call ignores.
    bind();
    fs::create_directory(trace_file());
    write_file(trace_file() / "keeps-the-folder", "");
    EXPECT_EQ(compute(Loan{}), 113472.0);
}

// Another program may remove, write, truncate or rename the trace file between
// two calls, inside a view or outside one: after the next call the file at the
// path exists again and holds that call's lines and nothing else.
struct TraceTampering {
    const char* name;
    std::function<void(const fs::path& trace)> tamper;
};

class TraceTamperedBetweenCalls
    : public TraceReset,
      public ::testing::WithParamInterface<std::tuple<TraceTampering, bool /*in view*/, bool /*traced*/>> {};

TEST_P(TraceTamperedBetweenCalls, NextCallLeavesOnlyItsOwnLines) {
    const auto& [tampering, in_view, traced] = GetParam();
    bind();
    if (in_view) {
        ASSERT_EQ(api().begin(), 0) << api().error();
    }
    const Loan quiet = Loan().with_concept_code("QT01");
    compute(quiet);
    compute(Loan{});
    const std::string traced_lines = trace_text();
    compute(quiet);  // the file is empty now, the state a batch keeps it in
    tampering.tamper(trace_file());
    EXPECT_EQ(compute(traced ? Loan{} : quiet), 113472.0);
    ASSERT_TRUE(fs::is_regular_file(trace_file()));
    EXPECT_EQ(trace_text(), traced ? traced_lines : "");
    // And once more, with nothing touched in between.
    compute(quiet);
    EXPECT_EQ(trace_text(), "");
    if (in_view) api().end();
}

const TraceTampering kTraceTamperings[] = {
    {"Removed", [](const fs::path& trace) { fs::remove(trace); }},
    {"Written", [](const fs::path& trace) { write_file(trace, "another program's line\n"); }},
    {"Appended",
     [](const fs::path& trace) {
         std::ofstream(trace, std::ios::app) << "appended\n";
     }},
    {"RenamedAway", [](const fs::path& trace) { fs::rename(trace, fs::path(trace).concat(".1")); }},
    {"ReplacedByRename",
     [](const fs::path& trace) {
         const fs::path other = fs::path(trace).concat(".new");
         write_file(other, "a replacement\n");
         fs::rename(other, trace);
     }},
    {"RemovedAndCreatedEmpty",
     [](const fs::path& trace) {
         fs::remove(trace);
         write_file(trace, "");
     }},
};

INSTANTIATE_TEST_SUITE_P(Tamperings, TraceTamperedBetweenCalls,
                         ::testing::Combine(::testing::ValuesIn(kTraceTamperings), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_InView" : "_OutsideAView") +
                                    (std::get<2>(info.param) ? "_Traced" : "_TraceOff");
                         });

// ---- Views ---------------------------------------------------------------------------

class Views : public LibraryTest {};

TEST_F(Views, BeginOnAnUnboundThreadFails) {
    EXPECT_NE(api().begin(), 0);
    EXPECT_STRNE(api().error(), "");
    api().end();  // harmless outside a view
}

TEST_F(Views, BeginInsideAViewFails) {
    bind();
    ASSERT_EQ(api().begin(), 0) << api().error();
    EXPECT_NE(api().begin(), 0);
    EXPECT_STRNE(api().error(), "");
    api().end();
    EXPECT_EQ(api().begin(), 0) << api().error();
    api().end();
}

TEST_F(Views, CloseEndsTheView) {
    bind();
    ASSERT_EQ(api().begin(), 0) << api().error();
    api().close();
    bind();
    EXPECT_EQ(api().begin(), 0) << api().error();
    api().end();
}

TEST_F(Views, CallsInsideAViewSeeOneStateOfTheDatabase) {
    // Write-ahead logging lets this test write while the view reads (a
    // server lets it anyway).
    if (database().backend() == Backend::Sqlite) database().execute("PRAGMA journal_mode = WAL");
    database().add_standard_concept();
    bind();
    ASSERT_EQ(api().begin(), 0) << api().error();
    EXPECT_EQ(compute(Loan{}), 113472.0);
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    EXPECT_EQ(compute(Loan{}), 113472.0);
    api().end();
    EXPECT_EQ(compute(Loan{}), 100000.0);
}

}  // namespace
}  // namespace kuvra_test
