// What only a database server has: a server that restarts or stops under a
// bound thread, a connection ended by an administrator during a view,
// passwords, users with and without the rights the library needs, and
// tables the library cannot read. Also the same calls on an SQLite file and
// on the server, compared byte for byte.
#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "library_test.h"
#include "pg_cluster.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;

// The loan of the typical request, configured to give a result that an
// unbound thread cannot: a fixed installment less its scheduled payment.
constexpr double kUnboundInstallment = 113472.0;

void fill_typical_data(FixtureDatabase& database) {
    database.add_standard_concept();
    database.add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    database.add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
}

// Runs `sql` as the administrator on the server database, over a
// connection of its own.
void run_as_admin(const ScratchPgDatabase& database, const std::string& sql) { database.execute(sql); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- A private server, restarted and stopped ---------------------------------

class ServerGoesAway : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = kuvra_api();
        ASSERT_NE(api_, nullptr) << load_failure();
        cluster_ = PgCluster::start_private();
        database_ = std::make_unique<ScratchPgDatabase>(*cluster_);
        database_->create_schema();
        database_->execute(
            "INSERT INTO CMP VALUES ('PR01', 'CUOTAS', 'TASAS');"
            "INSERT INTO SETTINGS VALUES ('CUOTAS', 'MSP:CuotaFija', 'S');"
            "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('CLIENT-7', 'LOAN-01', '2024-07-15', 300000, 'X')");
        uri_ = cluster_->tcp_uri(database_->name(), "kuvra_admin", cluster_->admin_password());
        ASSERT_EQ(api_->open(uri_.c_str(), (folder_.path() / "trace.txt").c_str()), 0) << api_->error();
        expected_ = compute();
        ASSERT_NE(expected_, kUnboundInstallment);
    }
    void TearDown() override {
        if (api_ != nullptr) api_->close();
    }

    double compute() {
        unsigned char* record = api_->record(KUVRA_MSP);
        std::memset(record, 0, KUVRA_MSP_SIZE);
        Loan{}.write_fields(record);
        api_->calculate();
        return get_real(record, KUVRA_MSP_Cuota);
    }
    // The error text of a failed read: says why, and never the password.
    void expect_reason_without_password() {
        const std::string reason = api_->error();
        EXPECT_NE(reason, "");
        EXPECT_FALSE(contains(reason, cluster_->admin_password())) << reason;
    }

    const KuvraApi* api_ = nullptr;
    TemporaryFolder folder_;
    std::unique_ptr<PgCluster> cluster_;
    std::unique_ptr<ScratchPgDatabase> database_;
    std::string uri_;
    double expected_ = 0;
};

TEST_F(ServerGoesAway, RestartBetweenCallsIsNotSeenByTheNextCall) {
    cluster_->restart();
    EXPECT_EQ(compute(), expected_) << api_->error();
    EXPECT_EQ(compute(), expected_) << api_->error();
}

TEST_F(ServerGoesAway, CallsWhileTheServerIsDownReadNothingAndTheFirstAfterItReconnects) {
    cluster_->stop();
    // The first call finds its connection gone, the next no server.
    EXPECT_EQ(compute(), kUnboundInstallment);
    expect_reason_without_password();
    EXPECT_EQ(api_->error_kind(), KUVRA_ERROR_CONNECTION_LOST);
    EXPECT_EQ(compute(), kUnboundInstallment);
    EXPECT_EQ(api_->error_kind(), KUVRA_ERROR_UNREACHABLE);
    EXPECT_NE(api_->begin(), 0);
    expect_reason_without_password();
    cluster_->start();
    EXPECT_EQ(compute(), expected_) << api_->error();
}

TEST_F(ServerGoesAway, RestartDuringAViewLosesTheViewUntilItEnds) {
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(compute(), expected_);
    cluster_->restart();
    // The view's snapshot is gone: its calls read nothing and say why.
    EXPECT_EQ(compute(), kUnboundInstallment);
    expect_reason_without_password();
    EXPECT_EQ(compute(), kUnboundInstallment);
    api_->end();
    EXPECT_EQ(compute(), expected_) << api_->error();
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(compute(), expected_) << api_->error();
    api_->end();
}

TEST_F(ServerGoesAway, RestartBetweenViewsIsNotSeenByTheNextView) {
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(compute(), expected_);
    api_->end();
    cluster_->restart();
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(compute(), expected_) << api_->error();
    api_->end();
}

// ---- The suite's server ---------------------------------------------------------

class OnTheServer : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(database().backend(), Backend::Postgres);
    }
    const ScratchPgDatabase& server() { return database().server_database(); }
    const PgCluster& cluster() { return server().cluster(); }
    std::string uri_as(const std::string& user, const std::string& password) {
        return cluster().tcp_uri(server().name(), user, password);
    }
};

// The library's connection ended by an administrator, waited for until the
// server has let it go.
void end_other_connections(const ScratchPgDatabase& database) {
    PGconn* admin = pg_connect_or_throw(database.uri());
    PQclear(PQexec(admin,
                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                   " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    for (int attempt = 0; attempt < 500; ++attempt) {
        PGresult* left = PQexec(admin,
                                "SELECT count(*) FROM pg_stat_activity"
                                " WHERE datname = current_database() AND pid <> pg_backend_pid()");
        const bool gone = std::strcmp(PQgetvalue(left, 0, 0), "0") == 0;
        PQclear(left);
        if (gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PQfinish(admin);
    // The server's farewell has left; give the kernel a moment to post it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(OnTheServer, ConnectionEndedDuringAViewLosesTheViewUntilItEnds) {
    fill_typical_data(database());
    bind();
    ASSERT_EQ(api().begin(), 0) << api().error();
    const double expected = compute(Loan{});
    ASSERT_NE(expected, kUnboundInstallment);
    end_other_connections(server());
    EXPECT_EQ(compute(Loan{}), kUnboundInstallment);
    EXPECT_NE(std::string(api().error()), "");
    EXPECT_EQ(api().error_kind(), KUVRA_ERROR_CONNECTION_LOST);
    api().end();
    EXPECT_EQ(compute(Loan{}), expected) << api().error();
}

TEST_F(OnTheServer, ConnectionEndedBetweenCallsIsNotSeenByTheNextCall) {
    fill_typical_data(database());
    bind();
    const double expected = compute(Loan{});
    end_other_connections(server());
    EXPECT_EQ(compute(Loan{}), expected) << api().error();
}

// ---- Passwords ---------------------------------------------------------------------

struct PasswordCase {
    std::string name;
    // The URI given, from the database's name, the port and the real password.
    std::function<std::string(const std::string&, int, const std::string&)> uri;
    std::string secret;        // must not appear in the error
    std::string named_reason;  // a part of the error text
};

class Passwords : public OnTheServer, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(Passwords, RefusedOpenSaysWhyWithoutThePassword) {
    const PasswordCase& c = GetParam();
    const std::string uri = c.uri(server().name(), cluster().port(), cluster().admin_password());
    EXPECT_NE(api().open(uri.c_str(), trace_file().c_str()), 0);
    const std::string reason = api().error();
    EXPECT_TRUE(contains(reason, c.named_reason)) << reason;
    EXPECT_FALSE(contains(reason, c.secret)) << reason;
    EXPECT_FALSE(contains(reason, cluster().admin_password())) << reason;
    EXPECT_EQ(compute(Loan{}), kUnboundInstallment);
}

std::string tcp(const std::string& user_info, int port, const std::string& rest) {
    return "postgresql://" + user_info + "@127.0.0.1:" + std::to_string(port) + "/" + rest;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, Passwords,
    ::testing::Values(
        PasswordCase{"WrongPasswordInTheUserPart",
                     [](const std::string& db, int port, const std::string&) {
                         return tcp("kuvra_admin:Wr0ng-S3cret", port, db);
                     },
                     "Wr0ng-S3cret", "password authentication failed"},
        PasswordCase{"WrongPasswordAsAParameter",
                     [](const std::string& db, int port, const std::string&) {
                         return tcp("kuvra_admin", port, db + "?password=Wr0ng-S3cret");
                     },
                     "Wr0ng-S3cret", "password authentication failed"},
        PasswordCase{"MalformedEscapeInThePassword",
                     [](const std::string& db, int port, const std::string&) {
                         return tcp("kuvra_admin:Bad%zzS3cret", port, db);
                     },
                     "S3cret", "postgresql://kuvra_admin:***@"},
        PasswordCase{"RealPasswordWithAnUnknownDatabase",
                     [](const std::string& db, int port, const std::string& password) {
                         return tcp("kuvra_admin:" + password, port, db + "_missing");
                     },
                     "S3cret", "does not exist"},
        PasswordCase{"RealPasswordWithAMalformedPort",
                     [](const std::string& db, int, const std::string& password) {
                         return "postgresql://kuvra_admin:" + password + "@127.0.0.1:99999x/" + db;
                     },
                     "S3cret", "port"}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) { return info.param.name; });

// ---- Rights ------------------------------------------------------------------------------

// A login role of the test's own, dropped at its end; roles belong to the
// whole server, so the name carries the test database's.
class ScratchRole {
public:
    ScratchRole(const ScratchPgDatabase& database, const std::string& suffix)
        : database_(database), name_(database.name() + "_" + suffix) {
        database_.cluster().execute("postgres", "CREATE ROLE " + name_ + " LOGIN PASSWORD '" + kPassword + "'");
    }
    ~ScratchRole() {
        try {
            database_.execute("DROP OWNED BY " + name_);
            database_.cluster().execute("postgres", "DROP ROLE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    const std::string& name() const { return name_; }
    static constexpr const char* kPassword = "R0le-Pw";

private:
    const ScratchPgDatabase& database_;
    std::string name_;
};

TEST_F(OnTheServer, UserWithReadRightsOnTheThreeTablesComputesAsTheAdministrator) {
    fill_typical_data(database());
    bind();
    const double expected = compute(Loan{});
    api().close();
    ScratchRole reader(server(), "reader");
    run_as_admin(server(), "GRANT SELECT ON CMP, SETTINGS, LIB TO " + reader.name());
    const std::string uri = uri_as(reader.name(), ScratchRole::kPassword);
    ASSERT_EQ(api().open(uri.c_str(), trace_file().c_str()), 0) << api().error();
    EXPECT_EQ(compute(Loan{}), expected);
    ASSERT_EQ(api().begin(), 0) << api().error();
    EXPECT_EQ(compute(Loan{}), expected);
    api().end();
}

TEST_F(OnTheServer, UserWithoutTheRightsIsRefusedNamingTheTable) {
    ScratchRole nobody(server(), "nobody");
    const std::string uri = uri_as(nobody.name(), ScratchRole::kPassword);
    EXPECT_NE(api().open(uri.c_str(), trace_file().c_str()), 0);
    const std::string reason = api().error();
    EXPECT_TRUE(contains(reason, "CMP")) << reason;
    EXPECT_TRUE(contains(reason, "SELECT")) << reason;
    EXPECT_FALSE(contains(reason, ScratchRole::kPassword)) << reason;
    EXPECT_EQ(api().error_kind(), KUVRA_ERROR_UNFIT);
}

TEST_F(OnTheServer, UserWhoLosesARightBetweenCallsReadsNothingAndIsToldWhy) {
    fill_typical_data(database());
    ScratchRole reader(server(), "reader");
    run_as_admin(server(), "GRANT SELECT ON CMP, SETTINGS, LIB TO " + reader.name());
    const std::string uri = uri_as(reader.name(), ScratchRole::kPassword);
    ASSERT_EQ(api().open(uri.c_str(), trace_file().c_str()), 0) << api().error();
    const double expected = compute(Loan{});
    run_as_admin(server(), "REVOKE SELECT ON LIB FROM " + reader.name());
    EXPECT_EQ(compute(Loan{}), kUnboundInstallment);
    EXPECT_TRUE(contains(api().error(), "permission denied")) << api().error();
    EXPECT_EQ(api().error_kind(), KUVRA_ERROR_READ);
    run_as_admin(server(), "GRANT SELECT ON LIB TO " + reader.name());
    EXPECT_EQ(compute(Loan{}), expected) << api().error();
}

// ---- Tables the library cannot read ---------------------------------------------------

const std::string kServerConcepts = "CREATE TABLE CMP (CODE text PRIMARY KEY, CPTO_K text, CPTO_I text);";
const std::string kServerSettings = "CREATE TABLE SETTINGS (CONCEPT text, KEY text, VALUE text);";
const std::string kServerPayments =
    "CREATE TABLE LIB (SEQ bigint, KEY_A text, KEY_B text, DATE date, Valor float8, MARK text);";

struct ServerTablesCase {
    std::string name;
    std::string sql;
    std::string named_in_error;  // table and column, as the message names them
};

class ServerTables : public OnTheServer, public ::testing::WithParamInterface<ServerTablesCase> {};

TEST_P(ServerTables, OpenRefusesNamingWhatIsMissing) {
    const ServerTablesCase& c = GetParam();
    FixtureDatabase bad(Backend::Postgres, folder() / "unused", c.sql);
    EXPECT_NE(api().open(bad.argument().c_str(), trace_file().c_str()), 0);
    const std::string reason = api().error();
    EXPECT_TRUE(contains(reason, c.named_in_error)) << reason;
    EXPECT_FALSE(contains(reason, cluster().admin_password())) << reason;
    EXPECT_EQ(api().error_kind(), KUVRA_ERROR_UNFIT);
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, ServerTables,
    ::testing::Values(
        ServerTablesCase{"NoTablesAtAll", "CREATE TABLE other (x int);", "no table CMP"},
        ServerTablesCase{"NoSettingsTable", kServerConcepts + kServerPayments, "no table SETTINGS"},
        ServerTablesCase{"ConceptTableWithoutInterestConcept",
                         "CREATE TABLE CMP (CODE text, CPTO_K text);" + kServerSettings + kServerPayments,
                         "table CMP has no column CPTO_I"},
        ServerTablesCase{"SettingsTableWithoutValue",
                         kServerConcepts + "CREATE TABLE SETTINGS (CONCEPT text, KEY text, VAL text);" +
                             kServerPayments,
                         "table SETTINGS has no column VALUE"},
        ServerTablesCase{"PaymentsTableWithoutMark",
                         kServerConcepts + kServerSettings +
                             "CREATE TABLE LIB (SEQ bigint, KEY_A text, KEY_B text, DATE date, Valor float8);",
                         "table LIB has no column MARK"},
        ServerTablesCase{"PaymentsTableWithoutItsOrderOfStoring",
                         kServerConcepts + kServerSettings +
                             "CREATE TABLE LIB (KEY_A text, KEY_B text, DATE date, Valor float8, MARK text);",
                         "table LIB has no column SEQ"}),
    [](const ::testing::TestParamInfo<ServerTablesCase>& info) { return info.param.name; });

TEST_F(OnTheServer, MinimalTablesWithOtherTablesBesideThemAreEnough) {
    FixtureDatabase minimal(Backend::Postgres, folder() / "unused",
                            kServerConcepts + kServerSettings + kServerPayments + "CREATE TABLE other (x int);");
    EXPECT_EQ(api().open(minimal.argument().c_str(), trace_file().c_str()), 0) << api().error();
}

// ---- The same data on both backends, byte for byte ----------------------------------

// Loans whose keys a server text cannot hold (bytes that are no UTF-8) and
// keys around the stored ones: the scan must stop at the same row on both,
// which shows in the payment record the call leaves behind.
struct LoanCase {
    std::string name;
    Loan loan;
};

class BothBackends : public ::testing::TestWithParam<LoanCase> {
protected:
    static void fill(FixtureDatabase& database) {
        database.add_standard_concept();
        database.add_concept("TR01", "TRAZA", kInterestConcept);
        database.add_setting("TRAZA", "MSP:Debug", "1");
        database.add_setting(kInstallmentConcept, "MSP:VlrFutNor", "No");
        for (const auto& [key_a, key_b, date] : std::vector<std::array<std::string, 3>>{
                 {"CLIENT-7", "LOAN-01", "2024-07-15"},
                 {"CLIENT-7", "LOAN-01", "2024-03-01"},
                 {"CLIENT-7", "LOAN-02", "2024-05-01"},
                 {"CLIENT-8", "", "2024-02-29"},
                 {"CLIENT-\xc3\xa9", "LOAN-01", "2024-06-30"},
                 {"\xe2\x82\xac", "LOAN-\xf0\x9f\x92\xb6", "2025-01-31"},
                 {"\xf4\x8f\xbf\xbf", "Z", "9999-12-31"},
             }) {
            database.add_payment(key_a, key_b, date, 250000.0, "X");
        }
    }

    // Runs the loan twice on `backend` and returns the records and trace
    // each call leaves.
    using Left = std::array<std::string, 4>;
    static std::vector<Left> run(Backend backend, const Loan& loan, bool in_view) {
        const KuvraApi& api = *kuvra_api();
        TemporaryFolder folder;
        FixtureDatabase database(backend, folder.path() / "loans.db");
        fill(database);
        const fs::path trace = folder.path() / "trace.txt";
        EXPECT_EQ(api.open(database.argument().c_str(), trace.c_str()), 0) << api.error();
        if (in_view) {
            // The view starts from the loan record as it finds it: a loan
            // before this one, whose rows the server fetches ahead and the
            // call must find its own among.
            std::memset(api.record(KUVRA_MSP), 0, KUVRA_MSP_SIZE);
            Loan().with_key_a("CLIENT-6").write_fields(api.record(KUVRA_MSP));
            EXPECT_EQ(api.begin(), 0) << api.error();
        }
        std::vector<Left> left;
        for (int call = 0; call < 2; ++call) {  // the second from what the first left in a view
            unsigned char* msp = api.record(KUVRA_MSP);
            std::memset(msp, 0, KUVRA_MSP_SIZE);
            loan.write_fields(msp);
            api.calculate();
            left.push_back({std::string(reinterpret_cast<char*>(msp), KUVRA_MSP_SIZE),
                            std::string(reinterpret_cast<char*>(api.record(KUVRA_CMP)), KUVRA_CMP_SIZE),
                            std::string(reinterpret_cast<char*>(api.record(KUVRA_LIB)), KUVRA_LIB_SIZE),
                            file_text(trace)});
        }
        if (in_view) api.end();
        api.close();
        return left;
    }
};

TEST_P(BothBackends, CallLeavesTheSameBytesOnSqliteAndOnTheServer) {
    const Loan& loan = GetParam().loan;
    ASSERT_NE(kuvra_api(), nullptr) << load_failure();
    for (bool in_view : {false, true}) {
        const auto on_file = run(Backend::Sqlite, loan, in_view);
        const auto on_server = run(Backend::Postgres, loan, in_view);
        ASSERT_EQ(on_server.size(), on_file.size());
        for (std::size_t call = 0; call < on_file.size(); ++call) {
            const char* parts[] = {"loan record", "concept record", "payment record", "trace"};
            for (std::size_t part = 0; part < 4; ++part) {
                EXPECT_EQ(on_server[call][part], on_file[call][part])
                    << parts[part] << " after call " << call + 1 << (in_view ? " in a view" : " outside a view");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loans, BothBackends,
    ::testing::Values(
        LoanCase{"Typical", Loan{}},
        LoanCase{"Traced", Loan().with_concept_code("TR01")},
        LoanCase{"NoPayments", Loan().with_key_b("LOAN-00")},
        LoanCase{"EmptySecondKey", Loan().with_key_a("CLIENT-8").with_key_b("")},
        LoanCase{"PastTheLastKey", Loan().with_key_a("\xf4\x8f\xbf\xbf\x01")},
        LoanCase{"Accented", Loan().with_key_a("CLIENT-\xc3\xa9")},
        LoanCase{"StrayContinuationByte", Loan().with_key_a("CLIENT-\x80")},
        LoanCase{"CutSequence", Loan().with_key_a("CLIENT-\xc3")},
        LoanCase{"ByteNoTextHolds", Loan().with_key_a("\xff")},
        LoanCase{"SurrogateInTheSecondKey", Loan().with_key_b("LOAN-\xed\xa0\x80")},
        LoanCase{"OverlongInTheSecondKey", Loan().with_key_a("\xe2\x82\xac").with_key_b("LOAN-\xc0\xaf")},
        LoanCase{"SecondKeyPastEveryText", Loan().with_key_a("CLIENT-7").with_key_b("\xf8")},
        LoanCase{"ConceptCodeNoTextHolds", Loan().with_concept_code("P\xff")},
        LoanCase{"SecondKeyLongerThanThePaymentsKey", Loan().with_key_b("LOAN-01-AND-MORE")}),
    [](const ::testing::TestParamInfo<LoanCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra_test
