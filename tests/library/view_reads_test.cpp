// What a view reads from the server. A view's snapshot cannot change, so
// the payment rows it has fetched serve every loan whose key lies in the
// stretch of LIB a fetch covered: a loan called again, and loans called out
// of key order, read nothing more. Counted by the server itself: the scans
// of LIB (sequential and by index) that the library's session made, read
// once it has ended; and every call's installment is the one an SQLite file
// gives on the same data.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library_test.h"
#include "pg_cluster.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 loans of 3 payments each: 300 rows, more than a view's first fetch
// (64 rows) holds; the second fetch (up to 256 rows) reaches the end.
constexpr int kLoans = 100;
constexpr int kPaymentsPerLoan = 3;
constexpr const char* kApplication = "kuvra_view_reads";
constexpr auto kBackstop = std::chrono::seconds(30);
// Put in the installment before each call, so that a call that writes none shows.
constexpr double kUnwritten = -7777.25;

std::string client(int loan) {
    std::string digits = std::to_string(loan);
    return "CLIENT-" + std::string(3 - digits.size(), '0') + digits;
}

void fill(FixtureDatabase& database) {
    database.add_standard_concept();
    for (int loan = 0; loan < kLoans; ++loan) {
        for (int payment = 0; payment < kPaymentsPerLoan; ++payment) {
            // Amounts that differ from loan to loan, so that a call served
            // another loan's rows shows in its installment.
            database.add_payment(client(loan), "LOAN-01", "2024-0" + std::to_string(3 + payment) + "-15",
                                 1000.0 * (loan + 1) + payment, "X");
        }
    }
}

// The administrator's own connection to the server database.
class ServerCounters {
public:
    explicit ServerCounters(const ScratchPgDatabase& database) : connection_(pg_connect_or_throw(database.uri())) {}
    ~ServerCounters() { PQfinish(connection_); }
    ServerCounters(const ServerCounters&) = delete;
    ServerCounters& operator=(const ServerCounters&) = delete;

    // Scans of LIB that sessions which have ended made, as the server counts them.
    long long lib_scans() { return std::stoll(value("SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0)"
                                                    " FROM pg_stat_user_tables WHERE relname = 'lib'")); }
    // A session's counters are in once its process has gone.
    void wait_until_the_library_left() {
        for (const auto start = Clock::now(); Clock::now() - start < kBackstop;) {
            if (value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                      std::string(kApplication) + "'") == "0") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the library's session is still on the server");
    }

private:
    std::string value(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        const bool rows = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
        std::string answer = rows ? PQgetvalue(result, 0, 0) : "";
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        if (!rows) throw std::runtime_error("counter query failed: " + message + " (" + sql + ")");
        return answer;
    }

    PGconn* connection_;
};

struct ViewCase {
    std::string name;
    std::vector<std::string> calls;  // the KEY_A of each call's loan, in the view's order
    long long lib_scans;             // what the view reads of LIB on the server
};

class ViewReads : public ::testing::TestWithParam<ViewCase> {
protected:
    // Runs the calls in one view on `database`, which begins with the first
    // call's loan in the loan record; the installments, call by call.
    static std::vector<double> run(const FixtureDatabase& database, const std::string& argument,
                                   const std::vector<std::string>& calls) {
        const KuvraApi& api = *kuvra_api();
        TemporaryFolder folder;
        EXPECT_EQ(api.open(argument.c_str(), (folder.path() / "trace.txt").c_str()), 0) << api.error();
        unsigned char* msp = api.record(KUVRA_MSP);
        std::memset(msp, 0, KUVRA_MSP_SIZE);
        Loan().with_key_a(calls.front()).write_fields(msp);
        EXPECT_EQ(api.begin(), 0) << api.error();
        std::vector<double> installments;
        for (const std::string& key_a : calls) {
            std::memset(msp, 0, KUVRA_MSP_SIZE);
            Loan().with_key_a(key_a).write_fields(msp);
            put_real(msp, KUVRA_MSP_Cuota, kUnwritten);
            api.calculate();
            EXPECT_STREQ(api.error(), "") << key_a << " on " << backend_name(database.backend());
            installments.push_back(get_real(msp, KUVRA_MSP_Cuota));
        }
        api.end();
        api.close();
        return installments;
    }
};

TEST_P(ViewReads, RowsFetchedServeEveryLoanInTheirStretch) {
    const ViewCase& c = GetParam();
    ASSERT_NE(kuvra_api(), nullptr) << load_failure();
    TemporaryFolder folder;
    FixtureDatabase on_file(Backend::Sqlite, folder.path() / "loans.db");
    fill(on_file);
    const std::vector<double> expected = run(on_file, on_file.argument(), c.calls);

    FixtureDatabase on_server(Backend::Postgres, folder.path() / "unused.db");
    fill(on_server);
    ServerCounters counters(on_server.server_database());
    const long long scans_before = counters.lib_scans();
    const std::vector<double> installments =
        run(on_server, on_server.argument() + "?application_name=" + kApplication, c.calls);
    counters.wait_until_the_library_left();
    EXPECT_EQ(counters.lib_scans() - scans_before, c.lib_scans);

    ASSERT_EQ(installments.size(), expected.size());
    for (std::size_t call = 0; call < expected.size(); ++call) {
        EXPECT_NE(expected[call], kUnwritten) << "call " << call + 1;
        EXPECT_EQ(installments[call], expected[call]) << "call " << call + 1 << ", loan " << c.calls[call];
    }
}

std::vector<std::string> loans_in_key_order(int times, int each) {
    std::vector<std::string> calls;
    for (int time = 0; time < times; ++time) {
        for (int loan = 0; loan < kLoans; ++loan) {
            for (int call = 0; call < each; ++call) calls.push_back(client(loan));
        }
    }
    return calls;
}

// A view fetches rows 1-64 with its start and, once its first call has
// entered them, rows 65-300 after them: two scans, which then serve every
// loan, in key order, called again, out of key order, and a loan with no
// rows between loans 50 and 51. A view that starts at loan 50 fetches rows
// 151-214, then rows 215-300 after them; loan 10 is fetched from its key
// (rows 31-94), which asks for rows 95-300 after them: four scans, which
// serve loans 99, 20, 60 and 50 again.
INSTANTIATE_TEST_SUITE_P(
    Calls, ViewReads,
    ::testing::Values(
        ViewCase{"KeyOrder", loans_in_key_order(1, 1), 2},
        ViewCase{"KeyOrderTwice", loans_in_key_order(2, 1), 2},
        ViewCase{"EachLoanTwice", loans_in_key_order(1, 2), 2},
        ViewCase{"OutOfKeyOrder",
                 {client(0), client(99), client(50), client(10), client(60), client(21), client(5),
                  client(50) + "X", client(99)},
                 2},
        ViewCase{"OutOfKeyOrderFromTheMiddle",
                 {client(50), client(10), client(99), client(20), client(60), client(50)},
                 4}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// Concepts: a view reads them all with its start when CMP is small, and
// each when a call first needs it when CMP is large; either way every call
// gives the installment an SQLite file gives, for concepts the view read
// at its start, others, and codes that are no concept's (whose settings
// are those of the empty concept code).
struct ConceptsCase {
    std::string name;
    int concepts;
};

class ViewConcepts : public ::testing::TestWithParam<ConceptsCase> {
protected:
    static std::string code(int concept_number) {
        std::string digits = std::to_string(concept_number);
        return "K" + std::string(3 - digits.size(), '0') + digits;
    }
    static void fill(FixtureDatabase& database, int concepts) {
        for (int i = 0; i < concepts; ++i) {
            const std::string installment = "CUO" + code(i), interest = "TAS" + code(i);
            database.add_concept(code(i), installment, interest);
            switch (i % 3) {
                case 0: database.add_setting(installment, "MSP:CuotaFija", "S"); break;
                case 1: database.add_setting(interest, "MSP:TipInt", "A"); break;
                default: database.add_setting(installment, "MSP:VlrFutNor", "S"); break;
            }
        }
        database.add_setting("", "MSP:CuotaFija", "S");
        database.add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
    }
    static std::vector<double> run(const std::string& argument, const std::vector<std::string>& codes) {
        const KuvraApi& api = *kuvra_api();
        TemporaryFolder folder;
        EXPECT_EQ(api.open(argument.c_str(), (folder.path() / "trace.txt").c_str()), 0) << api.error();
        unsigned char* msp = api.record(KUVRA_MSP);
        std::memset(msp, 0, KUVRA_MSP_SIZE);
        Loan().with_concept_code(codes.front()).write_fields(msp);
        EXPECT_EQ(api.begin(), 0) << api.error();
        std::vector<double> installments;
        for (const std::string& concept_code : codes) {
            std::memset(msp, 0, KUVRA_MSP_SIZE);
            Loan().with_concept_code(concept_code).write_fields(msp);
            put_real(msp, KUVRA_MSP_Cuota, kUnwritten);
            api.calculate();
            EXPECT_STREQ(api.error(), "") << concept_code;
            installments.push_back(get_real(msp, KUVRA_MSP_Cuota));
        }
        api.end();
        api.close();
        return installments;
    }
};

TEST_P(ViewConcepts, EveryCallGivesTheInstallmentOfTheFile) {
    const ConceptsCase& c = GetParam();
    ASSERT_NE(kuvra_api(), nullptr) << load_failure();
    const std::vector<std::string> codes{code(0), code(1), code(2), "ZZZZ", code(c.concepts - 1), code(1),
                                         code(3), "K00",   "",      code(0)};
    TemporaryFolder folder;
    FixtureDatabase on_file(Backend::Sqlite, folder.path() / "loans.db");
    fill(on_file, c.concepts);
    FixtureDatabase on_server(Backend::Postgres, folder.path() / "unused.db");
    fill(on_server, c.concepts);
    const std::vector<double> expected = run(on_file.argument(), codes);
    const std::vector<double> installments = run(on_server.argument(), codes);
    ASSERT_EQ(installments.size(), expected.size());
    for (std::size_t call = 0; call < expected.size(); ++call) {
        EXPECT_NE(expected[call], kUnwritten) << "call " << call + 1;
        EXPECT_EQ(installments[call], expected[call]) << "call " << call + 1 << ", concept " << codes[call];
    }
    // The concepts differ: not every call gives the same installment.
    EXPECT_NE(std::count(expected.begin(), expected.end(), expected.front()), static_cast<long>(expected.size()));
}

// CMP with the most rows a view reads with its start, and one more.
INSTANTIATE_TEST_SUITE_P(Tables, ViewConcepts,
                         ::testing::Values(ConceptsCase{"Few", 6}, ConceptsCase{"AsManyAsTheStartReads", 64},
                                           ConceptsCase{"MoreThanTheStartReads", 65}),
                         [](const ::testing::TestParamInfo<ConceptsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra_test
