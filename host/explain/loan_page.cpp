#include "explain/loan_page.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/errors.hpp"
#include "db/change_history.hpp"
#include "kuvra.h"
#include "explain/html_writer.hpp"
#include "base/text.hpp"
#include "calc/setting_keys.h"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

// The page's language, and how it groups the digits of an amount.
constexpr Markup page_language = "en";
constexpr char digit_group_separator = ',';

// The page's look, on screen and printed; the printed page's margins with
// what they repeat on every page follow it (print_margins).
constexpr Markup style_sheet =
    "body{font-family:sans-serif;margin:2em;color:#111}"
    "h1{font-size:1.4em;margin-bottom:.2em}h2{font-size:1.1em;margin-top:1.4em;border-bottom:1px solid #999}"
    "#origin{margin-top:0;font-size:.85em;color:#333}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.15em .5em;text-align:left;vertical-align:top}"
    "th,td.number{white-space:nowrap}"
    "td.number{text-align:right;font-variant-numeric:tabular-nums}"
    "table.figures td.how{font-size:.85em}"
    // The installment and the cost side by side.
    ".outcome{display:grid;grid-template-columns:max-content 1fr;gap:0 2.5em}"
    ".installment{font-size:1.6em;font-weight:bold;margin:.3em 0 .2em}"
    "#stored-installment{margin-top:0}"
    "#trace{font-family:monospace;font-size:.85em}"
    // A trace line that wraps continues indented under its first line,
    // so that a continuation never reads as a line of its own.
    ".trace-line{white-space:pre-wrap;padding-left:4ch;text-indent:-4ch}"
    "svg{max-width:100%;height:auto;border:1px solid #ccc}"
    ".balance{fill:none;stroke:#1f4e99;stroke-width:2}"
    ".principal{fill:#6a9f58}.interest{fill:#d98c3f}"
    ".axis{stroke:#555;stroke-width:1}.zero{stroke:#555;stroke-width:1;stroke-dasharray:4 3}"
    ".grid{stroke:#e4e4e4;stroke-width:1}.tick{stroke:#555;stroke-width:1}"
    ".label{font-size:12px;fill:#222}.y-tick,.x-tick{font-size:11px;fill:#333}.axis-label{font-size:12px;fill:#111}"
    "@media print{body{margin:0;font-size:9.5pt}h2{margin-top:1.1em;break-after:avoid}"
    "thead{display:table-header-group}tr,li,.trace-line,tbody.last-rows{break-inside:avoid}"
    "tr.note td{border:none;padding:.6em 0 0;white-space:normal}"
    "section.chart{break-inside:avoid}a{color:inherit}}";

// A number with two decimals, through to_chars: a coordinate, or the
// bound the schedule's note gives.
std::string two_decimals(double value) {
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end);
}

std::string coordinate(double value) { return two_decimals(value); }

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

// The library's note on the schedule's last row with the figures it
// writes, which the schedule also holds as numbers (how much the last row
// differs, and the bound of rounding with two decimals), grouped as the
// page writes amounts; each where it stands as a number of its own.
std::string note_with_grouped_figures(std::string note, const Schedule& schedule) {
    const auto part_of_a_number = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-'; };
    for (const std::string& figure : {format_real(std::fabs(schedule.last_difference)), two_decimals(schedule.rounding_bound)}) {
        for (auto at = note.find(figure); at != std::string::npos; at = note.find(figure, at + 1)) {
            const std::size_t end = at + figure.size();
            if ((at > 0 && part_of_a_number(note[at - 1])) || (end < note.size() && part_of_a_number(note[end]) &&
                                                                !(note[end] == '.' && end + 1 == note.size()))) {
                continue;
            }
            note.replace(at, figure.size(), grouped_digits(figure));
            break;
        }
    }
    return note;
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

struct Term {
    std::string key, value;
    bool wide = false;  // a row of its own, its value across the table
};

// Two terms a row, each a heading and its value, so that the terms take
// half the height; a wide one alone on its row.
void terms_table(HtmlWriter& page, const std::vector<Term>& terms) {
    page.open("table", {{"id", "terms"}});
    for (std::size_t i = 0; i < terms.size();) {
        page.open("tr");
        page.element("th", terms[i].key);
        if (terms[i].wide) {
            page.element("td", terms[i].value, {{"colspan", "3"}});
            ++i;
        } else {
            page.element("td", terms[i].value);
            if (++i < terms.size() && !terms[i].wide) {
                page.element("th", terms[i].key);
                page.element("td", terms[i].value);
                ++i;
            }
        }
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

// The installment, and beside it what the loan costs; below them why a
// run would hold the loan, where it would.
void outcome_section(HtmlWriter& page, const Explanation& e) {
    const Loan& loan = e.loan;
    page.open("div", {{"class", "outcome"}});
    page.open("section", {{"class", "installment-box"}});
    page.element("h2", "Installment");
    page.element("p", page_amount(e.installment), {{"class", "installment"}, {"id", "installment"}});
    // As `show` lists it: what the loan's record holds before this call.
    page.element("p", "stored installment: " + (loan.installment ? page_amount(*loan.installment) : std::string("none")),
                 {{"id", "stored-installment"}});
    page.close("section");
    page.open("section", {{"class", "cost"}});
    cost_section(page, e, page_amount);
    page.close("section");
    page.close("div");
    if (e.held) page.element("p", held_explanation(*e.held, loan.installment, page_amount), {{"id", "held"}});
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

// The loan's pay runs and balance, where it is stored.
void pay_runs_section(HtmlWriter& page, const Explanation& e) {
    if (!e.pay_standing) return;
    const PayStanding& standing = *e.pay_standing;
    page.element("h2", "Pay runs");
    if (standing.lines.empty()) {
        page.element("p", standing.last_pay_run ? "None listed this loan." : "None recorded.");
    } else {
        page.open("table", {{"id", "pay-runs"}});
        heading_row(page, {"PAY DATE", "ARREARS", "FALLING DUE", "DUE", "TAKEN", "SHORTFALL", "REASON"});
        for (const auto& dated : standing.lines) {
            page.open("tr");
            page.element("td", format_date(dated.pay_date));
            for (const double value : {dated.line.arrears, dated.line.falling_due, dated.line.due, dated.line.taken,
                                       dated.line.shortfall}) {
                number_cell(page, value);
            }
            page.element("td", dated.line.reason);
            page.close("tr");
        }
        page.close("table");
    }
    if (standing.balance) {
        page.element("p", "Balance " + page_amount(*standing.balance) +
                              ": the schedule's balance after the last row due on or before the last pay run, of " +
                              format_date(*standing.last_pay_run) + ", plus arrears " +
                              page_amount(standing.arrears) + ".");
    }
}

void terms_section(HtmlWriter& page, const Explanation& e) {
    const Loan& loan = e.loan;
    std::vector<Term> terms;
    if (e.stored_in) {
        terms = {{"KEY_A", loan.key_a}, {"KEY_B", loan.key_b}};
    } else {
        terms = {{"keys", "none: calc's loan is stored nowhere", true}};
    }
    terms.insert(terms.end(), {{"concept", e.concept_text, true},
                               {"date", format_date(loan.date)},
                               {"amount", page_amount(loan.amount)},
                               {"rate", format_real(loan.rate) + " % a year"},
                               {"term", std::to_string(loan.term) + " days"},
                               {"period", std::to_string(loan.period) + " days"},
                               {"interest period", std::to_string(loan.interest_period) + " days"},
                               {"grace", std::to_string(loan.grace) + " days"},
                               {"calendar", calendar_reading(loan.calendar, e.actual_days)}});
    page.element("h2", "Loan");
    terms_table(page, terms);
    if (e.terms_changes.empty()) return;
    page.element("h3", "Changes of its terms, newest first");
    page.open("ul", {{"id", "terms-changes"}});
    for (const std::string& line : e.terms_changes) page.element("li", line);
    page.close("ul");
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

// 10^exponent; exact up to 10^22.
double power_of_ten(int exponent) {
    double power = 1;
    for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) power *= 10;
    return power;
}

// Round values for an axis over [low, high]: the multiples of one step of
// 1, 2 or 5 times a power of ten, the smallest step that makes at most
// `most` steps from the smallest multiple at or above `low` to the smallest
// at or above `high`. (An axis that goes below 0 reaches down only to
// `low`, so a few units below 0 cost no step.)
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
        if (std::ceil(high / step) - std::ceil(low / step) <= most || tried > 30) break;
    }
    const double step = steps(1);
    std::vector<double> ticks;
    for (double k = std::ceil(low / step); k <= std::ceil(high / step); ++k) ticks.push_back(steps(k));
    return ticks;
}

// The rows of the schedule along the chart's width, which its panels
// share: row i (from 0) in the i-th of `count` equal slots.
struct RowAxis {
    double left, width;
    std::size_t count;
    double slot() const { return width / static_cast<double>(std::max<std::size_t>(count, 1)); }
    double slot_start(std::size_t i) const { return left + slot() * static_cast<double>(i); }
    double right() const { return left + width; }
};

// The row numbers the row axis names: every row up to 25 rows, else round
// numbers.
std::vector<double> labelled_rows(std::size_t count) {
    std::vector<double> labelled;
    if (count <= 25) {
        for (std::size_t i = 1; i <= count; ++i) labelled.push_back(static_cast<double>(i));
    } else {
        for (const double number : round_ticks(0, static_cast<double>(count), 12)) {
            if (number >= 1 && number <= static_cast<double>(count)) labelled.push_back(number);
        }
    }
    return labelled;
}

// One panel's amount axis, from `top` down `height` units of the chart:
// round ticks (at most 7 steps) up to the round tick at or above the
// highest amount, but down only as far as the lowest, so that a few units
// below 0 take a sliver of the panel and not a whole step. 0 is always on
// it.
struct AmountAxis {
    double top, height, low, high;
    std::vector<double> ticks;

    AmountAxis(double top_at, double tall, double lowest, double highest) : top(top_at), height(tall), low(lowest) {
        ticks = round_ticks(lowest, highest, 7);
        high = ticks.back();
    }
    double bottom() const { return top + height; }
    double y(double value) const {
        const double shown = std::isfinite(value) ? std::clamp(value, low, high) : 0.0;
        return top + height * (high - shown) / (high - low);
    }
};

// The lowest and the highest of amounts, with 0 among them; what is not
// finite is left out.
struct AmountRange {
    double lowest = 0, highest = 0;
    void reach(double value) {
        if (!std::isfinite(value)) return;
        highest = std::max(highest, value);
        lowest = std::min(lowest, value);
    }
};

struct LegendEntry {
    Markup swatch;  // "line" or "rect"
    Markup kind;    // the swatch's classes
    std::string text;
};

// Swatches with their names, left to right on one line at `y` (the text's
// baseline); a name's width reckoned from its length at the label's size.
void legend(HtmlWriter& page, double x, double y, const std::vector<LegendEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.swatch.text() == "line") {
            const std::string at = coordinate(y - 4);
            page.empty("line", {{"class", entry.kind.text()}, {"x1", coordinate(x)}, {"y1", at},
                                {"x2", coordinate(x + 24)}, {"y2", at}});
            x += 30;
        } else {
            page.empty("rect", {{"class", entry.kind.text()}, {"x", coordinate(x)}, {"y", coordinate(y - 10)},
                                {"width", "12"}, {"height", "12"}});
            x += 18;
        }
        page.element("text", entry.text, {{"class", "label"}, {"x", coordinate(x)}, {"y", coordinate(y)}});
        x += 6.6 * static_cast<double>(entry.text.size()) + 24;
    }
}

// A panel's grid, its amount ticks and their labels, its axes and, when
// its amounts go below 0, a dashed line at 0; `name` along its axis.
void panel_axes(HtmlWriter& page, const AmountAxis& axis, const RowAxis& rows, std::string_view name) {
    for (const double tick : axis.ticks) {
        const std::string at = coordinate(axis.y(tick));
        page.empty("line", {{"class", "grid"}, {"x1", coordinate(rows.left)}, {"y1", at}, {"x2", coordinate(rows.right())},
                            {"y2", at}});
        page.empty("line", {{"class", "tick"}, {"x1", coordinate(rows.left - 5)}, {"y1", at}, {"x2", coordinate(rows.left)},
                            {"y2", at}});
        page.element("text", page_amount(tick), {{"class", "y-tick"}, {"x", coordinate(rows.left - 8)}, {"y", at},
                                                 {"text-anchor", "end"}, {"dominant-baseline", "middle"}});
    }
    for (const double number : labelled_rows(rows.count)) {
        const std::string at = coordinate(rows.left + rows.slot() * (number - 0.5));
        page.empty("line", {{"class", "grid"}, {"x1", at}, {"y1", coordinate(axis.top)}, {"x2", at},
                            {"y2", coordinate(axis.bottom())}});
    }
    const std::string middle = coordinate(axis.top + axis.height / 2);
    page.element("text", name, {{"class", "axis-label"}, {"x", "14"}, {"y", middle}, {"text-anchor", "middle"},
                                {"transform", "rotate(-90 14 " + middle + ")"}});
    page.empty("line", {{"class", "axis"}, {"x1", coordinate(rows.left)}, {"y1", coordinate(axis.top)},
                        {"x2", coordinate(rows.left)}, {"y2", coordinate(axis.bottom())}});
    page.empty("line", {{"class", "axis"}, {"x1", coordinate(rows.left)}, {"y1", coordinate(axis.bottom())},
                        {"x2", coordinate(rows.right())}, {"y2", coordinate(axis.bottom())}});
    if (axis.low < 0) {
        const std::string zero = coordinate(axis.y(0));
        page.empty("line", {{"class", "zero"}, {"x1", coordinate(rows.left)}, {"y1", zero}, {"x2", coordinate(rows.right())},
                            {"y2", zero}});
    }
}

constexpr std::string_view below_zero = "below the dashed line: negative amounts";

// Two panels over the rows of the schedule, each with an amount axis of
// its own, so that both read at any size (a long loan's balance is a
// hundred times its rows' installments): above, the balance after each row
// as a line; below, each row's principal and interest as one stacked bar,
// up from 0 for what is positive and down for what is negative. The rows
// are numbered under the lower panel; each panel's legend names only what
// it draws.
void chart(HtmlWriter& page, const Schedule& schedule) {
    constexpr double width = 800, left = 96, right = 16, panel_height = 140;
    constexpr double balance_top = 30, parts_top = balance_top + panel_height + 34;
    constexpr double base = parts_top + panel_height, height = base + 48;
    const auto& rows = schedule.rows;
    const RowAxis row_axis{left, width - left - right, rows.size()};

    AmountRange balances, parts;
    if (!rows.empty()) balances.reach(rows.front().opening);
    bool any_principal = false, any_interest = false;
    for (const auto& row : rows) {
        balances.reach(row.closing);
        parts.reach(std::max(0.0, row.principal) + std::max(0.0, row.interest));
        parts.reach(std::min(0.0, row.principal) + std::min(0.0, row.interest));
        any_principal = any_principal || row.principal != 0;
        any_interest = any_interest || row.interest != 0;
    }
    const AmountAxis balance_axis(balance_top, panel_height, balances.lowest, balances.highest);
    const AmountAxis parts_axis(parts_top, panel_height, parts.lowest, parts.highest);

    const std::string view_box = "0 0 " + coordinate(width) + " " + coordinate(height);
    page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                      {"viewBox", view_box},
                      {"role", "img"},
                      {"aria-label", "two panels over the rows of the schedule, each on an amount axis of its own: the "
                                     "balance after each row, and below it each row's principal and interest"}});

    page.open("g", {{"class", "panel"}, {"id", "balance-panel"}});
    std::vector<LegendEntry> entries = {{"line", "swatch balance", "balance after the row"}};
    if (balance_axis.low < 0) entries.push_back({"line", "swatch zero", std::string(below_zero)});
    legend(page, left, balance_top - 12, entries);
    panel_axes(page, balance_axis, row_axis, "balance");
    std::string points;
    if (!rows.empty()) points = coordinate(left) + "," + coordinate(balance_axis.y(rows.front().opening));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        points += ' ';
        points += coordinate(row_axis.slot_start(i + 1));
        points += ',';
        points += coordinate(balance_axis.y(rows[i].closing));
    }
    page.empty("polyline", {{"class", "balance"}, {"points", points}});
    page.close("g");

    page.open("g", {{"class", "panel"}, {"id", "parts-panel"}});
    entries.clear();
    if (any_principal) entries.push_back({"rect", "swatch principal", "principal paid"});
    if (any_interest) entries.push_back({"rect", "swatch interest", "interest paid"});
    if (parts_axis.low < 0) entries.push_back({"line", "swatch zero", std::string(below_zero)});
    legend(page, left, parts_top - 12, entries);
    panel_axes(page, parts_axis, row_axis, "paid in the row");
    // Narrow slots are filled whole, each bar reaching a little into the
    // next (drawn over it), so that a long loan's bars read as one area
    // with no seams where their edges fall between two dots.
    const double slot = row_axis.slot();
    const double bar = slot >= 4 ? slot * 0.7 : slot;
    const std::string bar_width = coordinate(slot >= 4 ? bar : bar + 0.5);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string x = coordinate(row_axis.slot_start(i) + (slot - bar) / 2);
        double above = 0, below = 0;  // what the row's parts stack up to so far
        auto part = [&](Markup kind, double amount) {
            const double shown = std::isfinite(amount) ? amount : 0.0;
            double& end = shown < 0 ? below : above;
            const double from = end;
            end += shown;
            const double upper = parts_axis.y(std::max(from, end)), lower = parts_axis.y(std::min(from, end));
            page.empty("rect", {{"class", kind.text()}, {"x", x}, {"y", coordinate(upper)}, {"width", bar_width},
                                {"height", coordinate(lower - upper)}});
        };
        part("principal", rows[i].principal);
        part("interest", rows[i].interest);
    }
    page.close("g");

    page.open("g", {{"class", "x-axis"}});
    for (const double number : labelled_rows(rows.size())) {
        const std::string at = coordinate(left + slot * (number - 0.5));
        page.empty("line", {{"class", "tick"}, {"x1", at}, {"y1", coordinate(base)}, {"x2", at}, {"y2", coordinate(base + 5)}});
        page.element("text", format_real(number), {{"class", "x-tick"}, {"x", at}, {"y", coordinate(base + 17)},
                                                   {"text-anchor", "middle"}});
    }
    page.element("text", "row of the schedule (NO)", {{"class", "axis-label"}, {"x", coordinate(left + row_axis.width / 2)},
                                                       {"y", coordinate(height - 8)}, {"text-anchor", "middle"}});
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
    auto rows = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const kuvra_schedule_row& row = schedule.rows[i];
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
    };
    // The last rows go together onto a page, and the note with them (a row
    // of their group), so that the last printed page is never a few lines
    // alone.
    const std::size_t count = schedule.rows.size(), kept_from = count - std::min<std::size_t>(count, 10);
    if (kept_from > 0) {
        page.open("tbody");
        rows(0, kept_from);
        page.close("tbody");
    }
    page.open("tbody", {{"class", "last-rows"}});
    rows(kept_from, count);
    page.open("tr", {{"class", "note"}});
    page.element("td", note_with_grouped_figures(schedule.note, schedule), {{"colspan", "8"}, {"id", "schedule-note"}});
    page.close("tr");
    page.close("tbody");
    page.close("table");
}

// The loan as the page names it: by its keys, or for calc's loan, which
// has none, by its amount and rate.
std::string loan_title(const Explanation& e) {
    if (e.stored_in) return "Loan " + e.loan.key_a + " / " + e.loan.key_b;
    return "Loan of " + page_amount(e.loan.amount) + " at " + format_real(e.loan.rate) + " %";
}

// What made the page, and when: on the first page and at the foot of each.
std::string page_stamp(std::string_view made) {
    return "made " + std::string(made) + " by kuvra " + KUVRA_VERSION + " (library " + kuvra_libversion() + ")";
}

// The printed page's margins, and what they repeat on every page: the loan
// with the page's number and the count at the top, the stamp at the foot.
void print_margins(HtmlWriter& page, const std::string& title, const std::string& stamp) {
    page.markup("@page{margin:16mm 14mm;"
                "@top-left{font:8pt sans-serif;color:#333;content:");
    page.css_string(title);
    page.markup("}@top-right{font:8pt sans-serif;color:#333;content:\"page \" counter(page) \" of \" counter(pages)}"
                "@bottom-left{font:7.5pt sans-serif;color:#555;content:");
    page.css_string(stamp);
    page.markup("}}");
}

// Where the figures come from: the database the loan is stored in (a
// server's with its password masked), or calc's flags.
std::string origin_text(const Explanation& e, const std::string& stamp) {
    const std::string from = e.stored_in ? "Figures from " + *e.stored_in
                                         : std::string("Figures from calc's flags: a loan stored nowhere, without "
                                                       "KEY_A or KEY_B");
    return from + "; " + stamp + ".";
}

// One element a line, so that a line that wraps continues indented under
// its start.
void trace_section(HtmlWriter& page, const Explanation& e) {
    page.element("h2", "Trace");
    page.open("div", {{"id", "trace"}});
    if (e.trace.empty()) page.element("div", "(no trace lines)", {{"class", "trace-line"}});
    for (const auto& line : e.trace) page.element("div", line, {{"class", "trace-line"}});
    page.close("div");
}

}  // namespace

std::string page_amount(double value) { return grouped_digits(format_real(value)); }

std::string loan_page(const Explanation& e, std::string_view made) {
    const std::string title = loan_title(e), stamp = page_stamp(made);
    HtmlWriter page;
    page.markup("<!DOCTYPE html>");
    page.open("html", {{"lang", page_language.text()}});
    page.open("head");
    page.markup("<meta charset=\"utf-8\">");
    page.element("title", title);
    page.open("style");
    page.markup(style_sheet);
    print_margins(page, title, stamp);
    page.close("style");
    page.close("head");
    page.open("body");
    page.element("h1", title);
    page.element("p", origin_text(e, stamp), {{"id", "origin"}});
    outcome_section(page, e);
    terms_section(page, e);
    payoff_section(page, e, page_amount);
    pay_runs_section(page, e);
    payments_section(page, e);
    settings_section(page, e);
    // The trace records how the installment was reached, before the
    // schedule that follows from it.
    trace_section(page, e);
    schedule_section(page, e);
    page.close("body");
    page.close("html");
    return page.html() + "\n";
}

std::string write_loan_page(const std::filesystem::path& file, const Explanation& explanation) {
    const std::string html = loan_page(explanation, utc_now());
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
    return named;
}

}  // namespace kuvra::host
