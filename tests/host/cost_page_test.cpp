// The printable page's parts on what the loan costs, in the DOM a headless
// browser builds from the page: the APR and APRC with the rules they follow
// and the totals beside the installment, the payoff when asked for with its
// amounts grouped as the page writes them, and why there is none for a loan
// without a schedule.
#include <gtest/gtest.h>

#include "host_support.hpp"

namespace kuvra::test {
namespace {

// The `<tr>` of the figure `what` in the table of id `table`.
std::string figure_row(const std::string& dom, const std::string& table, const std::string& what) {
    const auto start = dom.find("<table id=\"" + table + "\"");
    if (start == std::string::npos) return {};
    const std::string rows = dom.substr(start, dom.find("</table>", start) - start);
    const auto row = rows.find("<tr><th>" + what + "</th>");
    if (row == std::string::npos) return {};
    return rows.substr(row, rows.find("</tr>", row) + 5 - row);
}

TEST(CostPage, HoldsTheRatesWithTheirRulesTheTotalsAndThePayoff) {
    Scratch tmp;
    const fs::path file = tmp / "loans.db";
    const fs::path page = tmp / "loan.html";
    typical_database(file);
    const Outcome outcome =
        run_kuvra({"show", file.string(), "DEMO", "TYPICAL", "--html", page.string(), "--payoff", "2024-07-31"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string dom = page_in_browser(page);

    EXPECT_NE(dom.find("<p id=\"stored-installment\">stored installment: none</p></section><section class=\"cost\">"
                       "<h2>Cost</h2><table id=\"cost\" class=\"figures\">"),
              std::string::npos)
        << dom;
    // The table, then what, its figure and how it was reached.
    struct Figure {
        std::string table, what, value, how;
    };
    for (const Figure& figure : std::vector<Figure>{
             {"cost", "APR", "23.999829 % a year",
              "us: Regulation Z (12 CFR 1026), Appendix J, actuarial method; unit-period: month, 12 a year"},
             {"cost", "APRC", "26.823966 % a year",
              "eu: Directive 2008/48/EC, Annex I; time basis: whole months, each 1/12 of a year"},
             {"cost", "total interest", "159,378", "the interest of every row"},
             {"cost", "total to repay", "1,359,378", "what every row pays"},
             {"cost", "payments", "13", "rows that pay more than 0"},
             {"payoff", "balance", "494,500", "after row 7, due 2024-07-15"},
             {"payoff", "accrued interest", "4,921", "15 days to 2024-07-31"},
             {"payoff", "to settle on 2024-07-31", "499,421", "the balance and the accrued interest"}}) {
        EXPECT_EQ(figure_row(dom, figure.table, figure.what), "<tr><th>" + figure.what + "</th><td class=\"number\">" +
                                                                  figure.value + "</td><td class=\"how\">" +
                                                                  figure.how + "</td></tr>")
            << dom;
    }
    EXPECT_NE(dom.find("<p id=\"payoff-convention\">Interest on the balance from the last row due on or before the "
                       "date (or from the loan's date) at the period rate w = 0.02"),
              std::string::npos)
        << dom;
}

TEST(CostPage, HasNoPayoffUnlessAskedFor) {
    Scratch tmp;
    const fs::path page = tmp / "calc.html";
    const Outcome outcome = run_kuvra({"calc", "--amount", "1200000", "--rate", "24", "--term", "360", "--period",
                                       "30", "--date", "2024-01-15", "--html", page.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string dom = page_in_browser(page);
    EXPECT_NE(figure_row(dom, "cost", "APR").find(">24.000192 % a year<"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<h2>Payoff</h2>"), std::string::npos);
}

TEST(CostPage, SaysWhyALoanWithoutAScheduleHasNoCost) {
    // A loan stored with an amount of 0, which calc refuses.
    Scratch tmp;
    const fs::path file = tmp / "loans.db";
    const fs::path page = tmp / "none.html";
    typical_database(file);
    auto loan = typical_loan("DEMO", "NOTHING", "STD");
    loan.amount = 0;
    Sqlite(file).add_loan(loan);
    const Outcome outcome =
        run_kuvra({"show", file.string(), "DEMO", "NOTHING", "--payoff", "2024-03-01", "--html", page.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string dom = page_in_browser(page);
    const std::string why = "the installment 0 is not a positive finite number: no schedule";
    EXPECT_NE(dom.find("<h2>Cost</h2><p id=\"no-cost\">No cost: " + why + "</p>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h2>Payoff</h2><p id=\"no-payoff\">No payoff: " + why + "</p>"), std::string::npos);
    EXPECT_EQ(dom.find("<table id=\"cost\">"), std::string::npos);
}

}  // namespace
}  // namespace kuvra::test
