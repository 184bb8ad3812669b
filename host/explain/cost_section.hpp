// The printable page's parts on what the loan costs: the APR and the APRC
// with the rules they follow and the time they counted in, and the totals;
// when asked for, what settles the loan on a date and what that includes.
#pragma once

#include "explain/explanation.hpp"
#include "explain/html_writer.hpp"

namespace kuvra::host {

// Headed "Cost", a table of id "cost" (what, its figure, how it was
// reached); where the loan has no schedule, a paragraph that says why.
// Amounts are written by `amount`.
void cost_section(HtmlWriter& page, const Explanation& explanation, AmountText amount);

// Headed "Payoff", a table of id "payoff", when --payoff asked for one;
// nothing otherwise.
void payoff_section(HtmlWriter& page, const Explanation& explanation, AmountText amount);

}  // namespace kuvra::host
