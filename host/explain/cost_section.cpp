#include "explain/cost_section.hpp"

#include <string>

#include "base/text.hpp"

namespace kuvra::host {

namespace {

// One row of a three-column table: what, its figure, how it was reached.
void figure_row(HtmlWriter& page, std::string_view what, const std::string& figure, std::string_view how) {
    page.open("tr");
    page.element("th", what);
    page.element("td", figure, {{"class", "number"}});
    page.element("td", how, {{"class", "how"}});
    page.close("tr");
}

void figures_table(HtmlWriter& page, Markup id) {
    page.open("table", {{"id", id.text()}, {"class", "figures"}});
    page.open("tr");
    for (const char* heading : {"FIGURE", "VALUE", "HOW"}) page.element("th", heading);
    page.close("tr");
}

}  // namespace

void cost_section(HtmlWriter& page, const Explanation& e, AmountText amount) {
    const CostFigures& figures = e.cost;
    page.element("h2", "Cost");
    if (!figures.available) {
        page.element("p", "No cost: " + figures.note, {{"id", "no-cost"}});
        return;
    }
    figures_table(page, "cost");
    for (const RateFigure* rate : {&figures.apr, &figures.aprc}) {
        figure_row(page, rate->label, rate_text(*rate), rate_method_text(*rate));
    }
    figure_row(page, "total interest", amount(figures.total_interest), "the interest of every row");
    figure_row(page, "total to repay", amount(figures.total_to_repay), "what every row pays");
    figure_row(page, "payments", std::to_string(figures.payments), "rows that pay more than 0");
    page.close("table");
}

void payoff_section(HtmlWriter& page, const Explanation& e, AmountText amount) {
    const CostFigures& figures = e.cost;
    if (!figures.payoff_asked) return;
    page.element("h2", "Payoff");
    if (!figures.available) {
        page.element("p", "No payoff: " + figures.note, {{"id", "no-payoff"}});
        return;
    }
    const PayoffFigure& payoff = *figures.payoff;
    figures_table(page, "payoff");
    figure_row(page, "balance", amount(payoff.balance),
               payoff.rows_counted == 0 ? "the amount advanced on " + format_date(payoff.balance_date)
                                        : "after row " + std::to_string(payoff.rows_counted) + ", due " +
                                              format_date(payoff.balance_date));
    figure_row(page, "accrued interest", amount(payoff.accrued_interest),
               std::to_string(payoff.days) + (payoff.days == 1 ? " day" : " days") + " to " + format_date(payoff.date));
    // The rows above hold its parts with their amounts written as the page
    // writes them (the quote's one line, as text and JSON give it, does not).
    figure_row(page, "to settle on " + format_date(payoff.date), amount(payoff.total),
               "the balance and the accrued interest");
    page.close("table");
    page.element("p", payoff.convention, {{"id", "payoff-convention"}});
}

}  // namespace kuvra::host
