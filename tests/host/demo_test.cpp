// `kuvra demo`: the database it makes, the table it prints, and that a
// second run prints the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

const char* const expected_demo_output =
    "Concepts\n"
    "CONCEPT  CPTO_K    CPTO_I     SETTINGS\n"
    "EFF      STD       EFFECTIVE  MSP:NPer=2 MSP:TipInt=A\n"
    "EQ       EQUAL     NOMINAL    MSP:CuotaFija=S\n"
    "FACE     FACE      NOMINAL    MSP:VlrFutNor=S\n"
    "NOSR     NOSEARCH  NOMINAL    MSP:NoBusVlrFut=S\n"
    "STD      STD       NOMINAL    (none)\n"
    "TRCE     TRACE     NOMINAL    MSP:Debug=1\n"
    "\n"
    "Loans of kuvra-demo.db\n"
    "KEY_A  KEY_B       CONCEPT  DATE         AMOUNT  RATE %  TERM  PERIOD  INT.PERIOD  GRACE  CALENDAR    PAYMENTS  "
    "INSTALLMENT  SHOWS\n"
    "DEMO   ACTUAL365   STD      2023-01-31  1200000      24   360      30          30      0  actual/365         1  "
    "     104017  actual days, 365-day year: 29 days to the payment\n"
    "DEMO   EFFECTIVE   EFF      2024-01-15  1000000      12  1800     180         180      0  30/360             0  "
    "     134776  12 % effective a year, paid twice a year\n"
    "DEMO   EQUALSPLIT  EQ       2024-01-15  1200000      24   360      30          30      0  30/360             0  "
    "     100000  equal split: the amount divided by 12\n"
    "DEMO   FACEVALUE   FACE     2024-01-15  1200000      24   360      30          30      0  30/360             1  "
    "      85104  the payment counts at its face value\n"
    "DEMO   GRACE       STD      2024-01-15  1200000      24   360      30          30     90  30/360             0  "
    "     147019  90 days of grace: 9 installments\n"
    "DEMO   NOSEARCH    NOSR     2024-01-15  1200000      24   360      30          30      0  30/360             1  "
    "     113472  the concept turns the payment search off\n"
    "DEMO   PASSEDOVER  STD      2024-01-15  1200000      24   360      30          30      0  30/360             3  "
    "      88282  a blank mark and a zero amount passed over\n"
    "DEMO   PLAIN       STD      2024-01-15  1200000      24   360      30          30      0  30/360             0  "
    "     113472  the same loan without a payment: an annuity\n"
    "DEMO   TRACED      TRCE     2024-01-15  1200000      24   360      30          30      0  30/360             1  "
    "      88282  the concept writes the trace\n"
    "DEMO   TYPICAL     STD      2024-01-15  1200000      24   360      30          30      0  30/360             1  "
    "      88282  one payment of 300000 six months on, discounted\n"
    "\n"
    "Explain a loan with: kuvra show kuvra-demo.db DEMO TRACED\n";

TEST(Demo, PrintsEveryFeatureAndTheSameTableWhenRunAgain) {
    Scratch folder;
    const Launch here{folder.path(), {}};

    const Outcome first = run_kuvra({"demo"}, here);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, expected_demo_output);
    ASSERT_TRUE(fs::exists(folder / "kuvra-demo.db"));

    const Outcome second = run_kuvra({"demo"}, here);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);

    // The installments were saved, not only printed.
    const auto saved = installments(folder / "kuvra-demo.db");
    EXPECT_EQ(saved.size(), 10u);
    EXPECT_EQ(saved.at("DEMO/TYPICAL"), 88282);
    EXPECT_EQ(saved.at("DEMO/EQUALSPLIT"), 100000);
    EXPECT_EQ(saved.at("DEMO/NOSEARCH"), 113472);
}

TEST(Demo, JsonHoldsTheSameLoans) {
    Scratch folder;
    const Outcome outcome = run_kuvra({"demo", (folder / "d.db").string(), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto document = nlohmann::json::parse(outcome.out);
    ASSERT_EQ(document["loans"].size(), 10u);
    std::map<std::string, double> by_key;
    for (const auto& loan : document["loans"]) by_key[loan["key_b"].get<std::string>()] = loan["installment"];
    EXPECT_EQ(by_key["TYPICAL"], 88282);
    EXPECT_EQ(by_key["ACTUAL365"], 104017);
    EXPECT_EQ(by_key["EFFECTIVE"], 134776);
    EXPECT_EQ(by_key["FACEVALUE"], 85104);
    EXPECT_EQ(by_key["GRACE"], 147019);
    EXPECT_EQ(document["concepts"].size(), 6u);
    EXPECT_EQ(document["concepts"][1]["settings"]["MSP:CuotaFija"], "S");
}

// On a server the demo makes the tables in an empty database, prints what
// it prints on a file (naming the URI), reuses its own rows on a second run
// and refuses a database that holds other loans.
TEST(DemoOnAServer, PrintsTheSameTablesAndRefusesOtherLoans) {
    kuvra_test::ScratchPgDatabase server;
    const std::string uri = server.uri();
    std::string expected = expected_demo_output;
    for (const std::string name = "kuvra-demo.db"; expected.find(name) != std::string::npos;) {
        expected.replace(expected.find(name), name.size(), uri);
    }
    const Outcome first = run_kuvra({"demo", uri});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, expected);
    const Outcome second = run_kuvra({"demo", uri});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, expected);
    EXPECT_EQ(pg_installments(uri).at("DEMO/GRACE"), 147019);

    // Over TCP with the password in the URI: shown masked, never as it is.
    const auto& cluster = server.cluster();
    const std::string with_password = cluster.tcp_uri(server.name(), "kuvra_admin", cluster.admin_password());
    for (const auto& arguments : {std::vector<std::string>{"demo", with_password},
                                  std::vector<std::string>{"demo", with_password, "--json"}}) {
        const Outcome shown = run_kuvra(arguments);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out.find(cluster.admin_password()), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(cluster.tcp_uri(server.name(), "kuvra_admin", "***")), std::string::npos)
            << shown.out;
    }

    Pg(uri).exec("INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K) "
                  "VALUES ('OTHER', 'LOAN', 'STD', '2024-01-15', 1000, 360, 30, 24, 30, 0)");
    const std::string before = pg_state(uri);
    const Outcome refused = run_kuvra({"demo", uri});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kuvra: " + uri +
                               ": holds other data than the demo and is left as it is; give the demo a database of "
                               "its own\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(pg_state(uri), before);
}

}  // namespace
}  // namespace kuvra::test
