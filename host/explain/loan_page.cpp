#include "explain/loan_page.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/errors.hpp"
#include "explain/html_writer.hpp"
#include "base/text.hpp"
#include "calc/setting_keys.h"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

// The page's language, and how it groups the digits of an amount.
constexpr Markup page_language = "en";
constexpr char digit_group_separator = ',';

constexpr Markup style_sheet =
    "<style>"
    "body{font-family:sans-serif;margin:2em;color:#111}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em;border-bottom:1px solid #999}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.15em .5em;text-align:left;vertical-align:top}"
    "td.number{text-align:right;font-variant-numeric:tabular-nums}"
    ".installment{font-size:1.6em;font-weight:bold;margin-bottom:.2em}"
    "#stored-installment{margin-top:0}"
    "pre{white-space:pre-wrap;font-size:.85em}"
    "svg{max-width:100%;height:auto;border:1px solid #ccc}"
    ".balance{fill:none;stroke:#1f4e99;stroke-width:2}"
    ".principal{fill:#6a9f58}.interest{fill:#d98c3f}"
    ".axis{stroke:#555;stroke-width:1}.zero{stroke:#555;stroke-width:1;stroke-dasharray:4 3}"
    ".grid{stroke:#e4e4e4;stroke-width:1}.tick{stroke:#555;stroke-width:1}"
    ".label{font-size:12px;fill:#222}.y-tick,.x-tick{font-size:11px;fill:#333}.axis-label{font-size:12px;fill:#111}"
    "@media print{@page{margin:14mm}body{margin:0;font-size:10pt}h2{break-after:avoid}"
    "thead{display:table-header-group}tr,li{break-inside:avoid}"
    "section.chart{break-inside:avoid}a{color:inherit}}"
    "</style>";

// A coordinate with two decimals, through to_chars.
std::string coordinate(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end);
}

// The digits before the point in groups of three; a sign, the point and
// the fraction as they are, and a text without digits ("nan") untouched.
std::string grouped_digits(std::string_view number) {
    const std::size_t first = !number.empty() && number.front() == '-' ? 1 : 0;
    std::size_t end = first;
    while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
    std::string out(number.substr(0, first));
    const std::size_t digits = end - first;
    for (std::size_t i = 0; i < digits; ++i) {
        if (i > 0 && (digits - i) % 3 == 0) out += digit_group_separator;
        out += number[first + i];
    }
    out += number.substr(end);
    return out;
}

// "2", "2 and 5", "2 to 9, 12 and 14": row numbers in ascending order.
std::string row_list(const std::vector<int>& numbers) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t last = i;
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
        runs.push_back(last == i ? std::to_string(numbers[i])
                                 : std::to_string(numbers[i]) + " to " + std::to_string(numbers[last]));
        i = last + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) out += i + 1 == runs.size() ? " and " : ", ";
        out += runs[i];
    }
    return out;
}

// The loan's calendar as the calculation read it.
std::string calendar_reading(const std::string& calendar, bool actual_days) {
    if (actual_days) return "actual days (365-day year)";
    const std::string reading = "30/360 (30-day months, 360-day year)";
    return calendar.empty() ? reading : reading + ", from the calendar code " + in_quotes(calendar);
}

std::chrono::year_month_day date_of(const kuvra_schedule_row& row) {
    return std::chrono::year{row.year} / std::chrono::month{static_cast<unsigned>(row.month)} /
           std::chrono::day{static_cast<unsigned>(row.day)};
}

void key_value_table(HtmlWriter& page, const std::vector<std::pair<std::string, std::string>>& rows) {
    page.open("table");
    for (const auto& [key, value] : rows) {
        page.open("tr");
        page.element("th", key);
        page.element("td", value);
        page.close("tr");
    }
    page.close("table");
}

void heading_row(HtmlWriter& page, std::initializer_list<std::string_view> headings) {
    page.open("tr");
    for (const auto heading : headings) page.element("th", heading);
    page.close("tr");
}

void number_cell(HtmlWriter& page, double value) { page.element("td", page_amount(value), {{"class", "number"}}); }

void loan_section(HtmlWriter& page, const Explanation& e) {
    const Loan& loan = e.loan;
    page.element("h2", "Loan");
    key_value_table(page, {{"KEY_A", loan.key_a},
                           {"KEY_B", loan.key_b},
                           {"concept", e.concept_text},
                           {"date", format_date(loan.date)},
                           {"amount", page_amount(loan.amount)},
                           {"rate", format_real(loan.rate) + " % a year"},
                           {"term", std::to_string(loan.term) + " days"},
                           {"period", std::to_string(loan.period) + " days"},
                           {"interest period", std::to_string(loan.interest_period) + " days"},
                           {"grace", std::to_string(loan.grace) + " days"},
                           {"calendar", calendar_reading(loan.calendar, e.actual_days)}});
    page.element("h2", "Installment");
    page.element("p", page_amount(e.installment), {{"class", "installment"}, {"id", "installment"}});
    // As `show` lists it: what the loan's record holds before this call.
    page.element("p", "stored installment: " + (loan.installment ? page_amount(*loan.installment) : std::string("none")),
                 {{"id", "stored-installment"}});
    if (e.held) page.element("p", held_explanation(*e.held, loan.installment), {{"id", "held"}});
}

void settings_section(HtmlWriter& page, const Explanation& e) {
    page.element("h2", "Settings");
    page.open("table", {{"id", "settings"}});
    heading_row(page, {"KEY", "CONCEPT", "STORED", "WHAT IT DECIDED"});
    for (const auto& setting : e.settings) {
        page.open("tr");
        page.element("td", setting.key);
        page.element("td", in_quotes(setting.concept_code));
        page.element("td", setting.stored ? in_quotes(*setting.stored) : "(not stored: reads \"No\")");
        page.element("td", setting.meaning);
        page.close("tr");
    }
    page.close("table");
}

void payments_section(HtmlWriter& page, const Explanation& e) {
    page.element("h2", "Scheduled payments");
    if (e.payments.empty()) {
        page.element("p", "None.");
        return;
    }
    page.open("table", {{"id", "payments"}});
    heading_row(page, {"DATE", "AMOUNT", "MARK", "PRESENT VALUE", "STATUS"});
    for (const auto& verdict : e.payments) {
        page.open("tr");
        page.element("td", format_date(verdict.payment.date));
        number_cell(page, verdict.payment.amount);
        page.element("td", in_quotes(verdict.payment.mark));
        page.element("td", verdict.present_value ? page_amount(*verdict.present_value) : "-", {{"class", "number"}});
        page.element("td", verdict.reason);
        page.close("tr");
    }
    page.close("table");
}

// 10^exponent; exact up to 10^22.
double power_of_ten(int exponent) {
    double power = 1;
    for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) power *= 10;
    return power;
}

// Round values for an axis over [low, high]: the multiples of one step of
// 1, 2 or 5 times a power of ten, the smallest step that covers the range
// in at most `most` steps, from the largest multiple at or below `low` to
// the smallest at or above `high`.
std::vector<double> round_ticks(double low, double high, int most) {
    if (!(high > low)) high = low + 1;
    int exponent = static_cast<int>(std::floor(std::log10((high - low) / most))) - 1;
    double mantissa = 1;
    // k steps as k x mantissa x 10^exponent, divided for a negative
    // exponent, so that 3 steps of 0.2 are 0.6 and not 0.6000000000000001.
    auto steps = [&](double k) {
        return exponent >= 0 ? k * mantissa * power_of_ten(exponent) : k * mantissa / power_of_ten(-exponent);
    };
    for (int tried = 0;; ++tried) {
        mantissa = tried % 3 == 0 ? 1 : tried % 3 == 1 ? 2 : 5;
        if (tried > 0 && tried % 3 == 0) ++exponent;
        const double step = steps(1);
        if (std::ceil(high / step) - std::floor(low / step) <= most || tried > 30) break;
    }
    const double step = steps(1);
    std::vector<double> ticks;
    for (double k = std::floor(low / step); k <= std::ceil(high / step); ++k) ticks.push_back(steps(k));
    return ticks;
}

// The balance after each row as a line, and each row's principal and
// interest as one stacked bar (up from 0 for what is positive, down for
// what is negative), all on one amount axis with round ticks, the rows
// along the other, and a legend.
void chart(HtmlWriter& page, const Schedule& schedule) {
    constexpr double width = 800, height = 320, left = 84, right = 16, top = 34, bottom = 48;
    const double plot_width = width - left - right, plot_height = height - top - bottom;
    const auto& rows = schedule.rows;
    double highest = 0, lowest = 0;
    auto reach = [&](double value) {
        if (!std::isfinite(value)) return;
        highest = std::max(highest, value);
        lowest = std::min(lowest, value);
    };
    for (const auto& row : rows) {
        reach(row.opening);
        reach(row.closing);
        reach(std::max(0.0, row.principal) + std::max(0.0, row.interest));
        reach(std::min(0.0, row.principal) + std::min(0.0, row.interest));
    }
    // Up to a round tick above, but down only as far as the lowest amount: a
    // few units below 0 take a sliver of the chart, not a whole step.
    std::vector<double> ticks = round_ticks(lowest, highest, 8);
    const double axis_low = lowest, axis_high = ticks.back();
    std::erase_if(ticks, [&](double tick) { return tick < axis_low; });
    auto y = [&](double value) {
        const double shown = std::isfinite(value) ? std::clamp(value, axis_low, axis_high) : 0.0;
        return top + plot_height * (axis_high - shown) / (axis_high - axis_low);
    };
    const double slot = plot_width / static_cast<double>(std::max<std::size_t>(rows.size(), 1));
    const double base = top + plot_height;

    const std::string view_box = "0 0 " + coordinate(width) + " " + coordinate(height);
    page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                      {"viewBox", view_box},
                      {"role", "img"},
                      {"aria-label", "balance after each row, and each row's principal and interest, on one amount axis"}});

    page.open("g", {{"class", "y-axis"}});
    for (const double tick : ticks) {
        const std::string at = coordinate(y(tick));
        page.empty("line", {{"class", "grid"}, {"x1", coordinate(left)}, {"y1", at}, {"x2", coordinate(width - right)}, {"y2", at}});
        page.empty("line", {{"class", "tick"}, {"x1", coordinate(left - 5)}, {"y1", at}, {"x2", coordinate(left)}, {"y2", at}});
        page.element("text", page_amount(tick), {{"class", "y-tick"}, {"x", coordinate(left - 8)}, {"y", at},
                                                 {"text-anchor", "end"}, {"dominant-baseline", "middle"}});
    }
    const std::string middle = coordinate(top + plot_height / 2);
    page.element("text", "amount", {{"class", "axis-label"}, {"x", "14"}, {"y", middle}, {"text-anchor", "middle"},
                                    {"transform", "rotate(-90 14 " + middle + ")"}});
    page.close("g");

    page.empty("line", {{"class", "axis"}, {"x1", coordinate(left)}, {"y1", coordinate(top)}, {"x2", coordinate(left)}, {"y2", coordinate(base)}});
    page.empty("line", {{"class", "axis"}, {"x1", coordinate(left)}, {"y1", coordinate(base)}, {"x2", coordinate(width - right)}, {"y2", coordinate(base)}});
    if (axis_low < 0) {
        const std::string zero = coordinate(y(0));
        page.empty("line", {{"class", "zero"}, {"x1", coordinate(left)}, {"y1", zero}, {"x2", coordinate(width - right)}, {"y2", zero}});
    }

    page.open("g", {{"class", "bars"}});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string x = coordinate(left + slot * static_cast<double>(i) + slot * 0.15);
        const std::string bar = coordinate(std::max(slot * 0.7, 0.5));
        double above = 0, below = 0;  // what the row's parts stack up to so far
        auto part = [&](Markup kind, double amount) {
            const double shown = std::isfinite(amount) ? amount : 0.0;
            double& end = shown < 0 ? below : above;
            const double from = end;
            end += shown;
            const double upper = y(std::max(from, end)), lower = y(std::min(from, end));
            page.empty("rect", {{"class", kind.text()}, {"x", x}, {"y", coordinate(upper)}, {"width", bar},
                                {"height", coordinate(lower - upper)}});
        };
        part("principal", rows[i].principal);
        part("interest", rows[i].interest);
    }
    page.close("g");

    std::string points;
    if (!rows.empty()) points = coordinate(left) + "," + coordinate(y(rows.front().opening));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        points += ' ';
        points += coordinate(left + slot * static_cast<double>(i + 1));
        points += ',';
        points += coordinate(y(rows[i].closing));
    }
    page.empty("polyline", {{"class", "balance"}, {"points", points}});

    // Every row's number up to 25 rows, else round row numbers.
    page.open("g", {{"class", "x-axis"}});
    const double count = static_cast<double>(rows.size());
    std::vector<double> labelled;
    if (rows.size() <= 25) {
        for (std::size_t i = 1; i <= rows.size(); ++i) labelled.push_back(static_cast<double>(i));
    } else {
        for (const double number : round_ticks(0, count, 12)) {
            if (number >= 1 && number <= count) labelled.push_back(number);
        }
    }
    for (const double number : labelled) {
        const std::string at = coordinate(left + slot * (number - 0.5));
        page.empty("line", {{"class", "tick"}, {"x1", at}, {"y1", coordinate(base)}, {"x2", at}, {"y2", coordinate(base + 5)}});
        page.element("text", format_real(number), {{"class", "x-tick"}, {"x", at}, {"y", coordinate(base + 17)},
                                                   {"text-anchor", "middle"}});
    }
    page.element("text", "row of the schedule (NO)", {{"class", "axis-label"}, {"x", coordinate(left + plot_width / 2)},
                                                       {"y", coordinate(height - 8)}, {"text-anchor", "middle"}});
    page.close("g");

    page.open("g", {{"class", "legend"}});
    page.empty("line", {{"class", "swatch balance"}, {"x1", coordinate(left)}, {"y1", "16"}, {"x2", coordinate(left + 24)}, {"y2", "16"}});
    page.element("text", "balance after the row", {{"class", "label"}, {"x", coordinate(left + 30)}, {"y", "20"}});
    page.empty("rect", {{"class", "swatch principal"}, {"x", coordinate(left + 196)}, {"y", "10"}, {"width", "12"}, {"height", "12"}});
    page.element("text", "principal paid", {{"class", "label"}, {"x", coordinate(left + 214)}, {"y", "20"}});
    page.empty("rect", {{"class", "swatch interest"}, {"x", coordinate(left + 316)}, {"y", "10"}, {"width", "12"}, {"height", "12"}});
    page.element("text", "interest paid", {{"class", "label"}, {"x", coordinate(left + 334)}, {"y", "20"}});
    if (axis_low < 0) {
        page.element("text", "below the dashed line: negative amounts", {{"class", "label"}, {"x", coordinate(left + 436)}, {"y", "20"}});
    }
    page.close("g");
    page.close("svg");
}

// The conventions this loan's rows follow, one sentence each: those every
// schedule follows, and those of grace, scheduled payments, a payment dated
// before the loan, a part period and the equal split only where they apply.
std::vector<std::string> conventions(const Explanation& e) {
    const Schedule& schedule = e.schedule;
    bool payment_rows = false, payment_before_loan = false;
    for (const auto& row : schedule.rows) {
        if (row.kind != KUVRA_ROW_PAYMENT) continue;
        payment_rows = true;
        if (date_of(row) < e.loan.date) payment_before_loan = true;
    }
    const bool grace = e.loan.grace > 0;
    const std::string period = std::to_string(e.loan.period) + " days";
    std::vector<std::string> lines;
    lines.push_back("Period rate " + format_real(schedule.period_rate) + " a period, " +
                    page_amount(schedule.installments) + " installments, regular installment " +
                    page_amount(schedule.installment) + ".");
    lines.push_back(grace ? "Installments fall every " + period + " after the loan's date and its grace period of " +
                                std::to_string(e.loan.grace) + " days."
                          : "Installments fall every " + period + " after the loan's date.");
    lines.push_back(schedule.actual_days
                        ? std::string("Days are counted on the calendar, actual days in a 365-day year.")
                        : std::string("Days are counted 30/360, in 30-day months: 30 days on is the same day of the "
                                      "next month, at most that month's last day."));
    if (schedule.installments != std::floor(schedule.installments)) {
        lines.push_back("The number of installments has a fraction: the last one pays for a part period, due at the "
                        "end of the term.");
    }
    if (grace) {
        lines.push_back("During the grace period nothing is due; its interest is paid at its end, in a row of its own "
                        "(grace).");
    }
    if (payment_rows) {
        lines.push_back("Each scheduled payment the installment counted is a row of its own (payment) on its date, "
                        "first on an installment's date; it pays the payment's amount, unless it is the last row, and "
                        "reduces the balance.");
    }
    lines.push_back(std::string("Interest accrues from row to row at the period rate w, compounded for the fraction "
                                "of a period between them: opening x ((1 + w)^(days / period) - 1)") +
                    (payment_rows ? ", so that a payment earns exactly the discount the installment gave it." : "."));
    if (payment_before_loan) {
        lines.push_back("A payment dated before the loan's date has negative interest: the installment counted it "
                        "for more than its amount.");
    }
    lines.push_back("Each row's interest is rounded to a whole unit, ties away from zero.");
    if (e.equal_split) {
        lines.push_back("Under the equal split no interest is charged: every row's interest is 0 and each "
                        "installment repays an equal part of the amount.");
    }
    lines.push_back("paid = interest + principal and closing = opening - principal.");
    lines.push_back("The last row pays what is left, so that the balance closes at exactly 0; amounts are carried "
                    "exactly to 8 decimal places, so the principal sums to the loan amount.");
    return lines;
}

// Why some rows repay a negative principal; empty when none does. A row
// with a balance above 0 pays less than its interest, which the scheduled
// payments counted make possible by lowering the installment; a row after
// the balance went below 0 gives back what was repaid beyond the amount.
std::string negative_principal_text(const Explanation& e) {
    std::vector<int> growing, beyond;
    for (const auto& row : e.schedule.rows) {
        if (row.principal < 0) (row.opening < 0 ? beyond : growing).push_back(row.number);
    }
    auto rows_have = [](const std::vector<int>& numbers) {
        return numbers.size() == 1 ? "Row " + row_list(numbers) + " has" : "Rows " + row_list(numbers) + " have";
    };
    std::string text;
    if (!growing.empty()) {
        const bool one = growing.size() == 1;
        text += rows_have(growing) + " a negative principal: " + (one ? "it pays" : "each pays") +
                " less than the interest it accrues, so the balance grows by the difference instead of falling.";
        std::vector<std::string> counted;
        for (const auto& verdict : e.payments) {
            if (verdict.counted) counted.push_back(page_amount(verdict.payment.amount) + " on " + format_date(verdict.payment.date));
        }
        if (!counted.empty()) {
            std::string listed;
            for (std::size_t i = 0; i < counted.size(); ++i) {
                if (i > 0) listed += i + 1 == counted.size() ? " and " : ", ";
                listed += counted[i];
            }
            const bool one_payment = counted.size() == 1;
            text += std::string(" The installment is that low because of the scheduled ") +
                    (one_payment ? "payment" : "payments") + " counted (" + listed + "): the installment repays only " +
                    "the part of the loan " + (one_payment ? "the payment does" : "the payments do") +
                    " not, which is less than the interest on the whole balance.";
        }
    }
    if (!beyond.empty()) {
        if (!text.empty()) text += ' ';
        text += rows_have(beyond) + " a negative principal because the balance before " +
                (beyond.size() == 1 ? "it" : "each") + " is below 0: the rows before repaid more than the loan " +
                "amount, and the difference is paid back.";
    }
    return text;
}

void schedule_section(HtmlWriter& page, const Explanation& e) {
    const Schedule& schedule = e.schedule;
    page.element("h2", "Schedule");
    if (!schedule.available) {
        page.element("p", "No schedule: " + schedule.note, {{"id", "no-schedule"}});
        return;
    }
    page.open("ul", {{"class", "conventions"}});
    for (const auto& line : conventions(e)) page.element("li", line);
    page.close("ul");
    page.open("section", {{"class", "chart"}});
    chart(page, schedule);
    page.close("section");
    if (const std::string why = negative_principal_text(e); !why.empty()) {
        page.element("p", why, {{"id", "negative-principal"}});
    }
    page.open("table", {{"id", "schedule"}});
    page.open("thead");
    heading_row(page, {"NO", "DATE", "KIND", "OPENING", "INTEREST", "PRINCIPAL", "PAID", "CLOSING"});
    page.close("thead");
    page.open("tbody");
    for (const auto& row : schedule.rows) {
        page.open("tr", {{"class", "schedule-row"}});
        page.element("td", std::to_string(row.number), {{"class", "number"}});
        page.element("td", row_date(row));
        page.element("td", row_kind_name(row.kind));
        number_cell(page, row.opening);
        number_cell(page, row.interest);
        number_cell(page, row.principal);
        number_cell(page, row.paid);
        number_cell(page, row.closing);
        page.close("tr");
    }
    page.close("tbody");
    page.close("table");
    page.element("p", schedule.note, {{"id", "schedule-note"}});
}

}  // namespace

std::string page_amount(double value) { return grouped_digits(format_real(value)); }

std::string loan_page(const Explanation& e) {
    HtmlWriter page;
    page.markup("<!DOCTYPE html>");
    page.open("html", {{"lang", page_language.text()}});
    page.open("head");
    page.markup("<meta charset=\"utf-8\">");
    page.element("title", e.title);
    page.markup(style_sheet);
    page.close("head");
    page.open("body");
    page.element("h1", e.title);
    loan_section(page, e);
    settings_section(page, e);
    payments_section(page, e);
    schedule_section(page, e);
    cost_section(page, e, page_amount);
    page.element("h2", "Trace");
    std::string trace;
    for (const auto& line : e.trace) trace += line + "\n";
    page.element("pre", trace.empty() ? std::string("(no trace lines)") : trace, {{"id", "trace"}});
    page.close("body");
    page.close("html");
    return page.html() + "\n";
}

void write_loan_page(const std::filesystem::path& file, const Explanation& explanation) {
    const std::string html = loan_page(explanation);
    // Messages name the page by its absolute path, as every message names a file.
    std::error_code unresolved;
    const std::filesystem::path shown = std::filesystem::absolute(file, unresolved);
    const std::string named = unresolved ? file.string() : shown.string();
    std::filesystem::path partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (out) out.write(html.data(), static_cast<std::streamsize>(html.size()));
        out.close();
        if (!out) {
            const std::string reason = std::strerror(errno);
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            throw DataError("--html: " + named + ": cannot write the page: " + reason);
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw DataError("--html: " + named + ": cannot write the page: " + error.message());
    }
}

}  // namespace kuvra::host
