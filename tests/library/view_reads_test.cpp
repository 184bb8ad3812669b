// What a view reads from the server. Its concepts: a view reads them all
// with its start when CMP is small, and each when a call first needs it
// when CMP is large; either way every call gives the installment an SQLite
// file gives on the same data.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

// Put in the installment before each call, so that a call that writes none shows.
constexpr double kUnwritten = -7777.25;

// Calls of concepts the view read at its start, others, and codes that are
// no concept's (whose settings are those of the empty concept code).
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
