// A change of a loan's terms as the command line and the outputs of
// change, history and show give it: read from its flag's value, told in a
// line, and its terms before and after side by side.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/terms_versions.hpp"
#include "explain/cost/reamortization.hpp"

namespace kuvra::host {

// The change `kind` of `text` (the value of `flag`: --skip, --prepay,
// --rate, --period, or a line of a changes file) on `on`, keeping `keep`
// (none: the term). UsageError naming `flag` for a value or a keep that
// does not go with the kind.
cost::TermsChange terms_change(std::string_view flag, cost::TermsChangeKind kind, std::string_view text,
                               std::chrono::year_month_day on, const std::optional<std::string>& keep);

// "skip 2 on 2027-03-15, the term kept", "undo of change 3 (skip 2 on
// 2027-03-15)".
std::string version_summary(const TermsVersion& version);
// "installment 825 to 1130".
std::string installment_change_text(const TermsVersion& version);
// The terms that differ, or all, before and after, as a table.
std::string terms_table(const LoanTerms& before, const LoanTerms& after);

// A version as history and show list it: {"version", "at", "kind", "on",
// "value", "keep", "undoes", "before", "after"}, the terms each with their
// installment.
nlohmann::ordered_json terms_json(const LoanTerms& terms);
nlohmann::ordered_json version_json(const TermsVersion& version);
// One line: "version 1, 2027-01-04T16:00:17Z: skip 12 on 2025-10-15, the
// last due date kept: installment 825 to 1130".
std::string version_line(const TermsVersion& version);

// The pay run's arrears of the loan, owed on top of its schedule's balance:
// the shortfall of its line in the latest pay run (docs/payrun.md), 0
// without one.
double loan_arrears(Database& db, const Loan& loan);
// The date of the newest pay run, before which no change may be dated:
// none before the first.
std::optional<std::chrono::year_month_day> newest_pay_run(Database& db);

}  // namespace kuvra::host
