// The printable page of one loan: a single self-contained HTML file (no
// script, and no font, style or image from elsewhere) with where its figures
// come from and what made it, the loan's terms beside its installment and
// what it costs, the settings and what each decided, the scheduled payments
// counted or passed over, a chart of the schedule drawn in inline SVG, the
// schedule table and the trace lines. Printed, each page names the loan and
// its number among the pages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "explain/cost_section.hpp"  // the page's part on the cost, written in a file of its own
#include "explain/explanation.hpp"

namespace kuvra::host {

// The page's HTML, `made` being when (YYYY-MM-DDTHH:MM:SSZ).
std::string loan_page(const Explanation& explanation, std::string_view made);

// An amount as the page writes it: its exact value (format_real) with the
// digits before the point grouped in threes as the page's language, English,
// groups them: 1200000.5 is "1,200,000.5", -88282 is "-88,282".
std::string page_amount(double value);

// Writes the page, made now, to `file` whole or not at all (a temporary
// file beside it, then renamed) and returns the file's absolute path;
// DataError naming the file when it cannot be written.
std::string write_loan_page(const std::filesystem::path& file, const Explanation& explanation);

}  // namespace kuvra::host
