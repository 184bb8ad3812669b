#include "calc/schedule.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "calc/arithmetic.h"
#include "runtime/decimal.h"
#include "runtime/text.h"

namespace kuvra::calc {

namespace {

namespace MSP = records::MSP;
using namespace std::chrono;

// ---- Money, exact to 8 decimal places -----------------------------------

// An amount in hundred-millionths of a unit. Sums and differences of
// amounts are exact, so the rows' principal adds up to the loan amount.
using Units = __int128;
constexpr Units kUnitsPerOne = 100'000'000;
// Amounts of this magnitude or more give no schedule.
constexpr double kLargestAmount = 1e20;

Units power_of_ten(int exponent) {
    Units result = 1;
    for (int i = 0; i < exponent; ++i) result *= 10;
    return result;
}

// The amount as the calculation reads a double (its 15 significant
// digits), to 8 decimal places, ties away from zero. None when it is not
// finite or too large.
std::optional<Units> to_units(double amount) {
    if (!std::isfinite(amount) || std::fabs(amount) >= kLargestAmount) return std::nullopt;
    const runtime::Decimal decimal = runtime::to_decimal(amount);
    Units magnitude = 0;
    if (decimal.large) {
        magnitude = static_cast<Units>(decimal.whole) * kUnitsPerOne;
    } else if (decimal.exponent + 8 >= 0) {
        magnitude = static_cast<Units>(decimal.coefficient) * power_of_ten(decimal.exponent + 8);
    } else if (-(decimal.exponent + 8) <= 15) {
        const Units divisor = power_of_ten(-(decimal.exponent + 8));
        magnitude = (static_cast<Units>(decimal.coefficient) + divisor / 2) / divisor;
    }  // else below half of the 8th decimal place (the coefficient has at most 15 digits): 0
    return decimal.negative ? -magnitude : magnitude;
}

// The nearest double to an amount. Below 2^53 units the amount and 10^8
// are both doubles exactly, and a division rounds its exact quotient to the
// nearest double, ties to even, as reading the decimal text does: the same
// double, without the text. Larger amounts are read from their text.
double to_real(Units units) {
    const bool negative = units < 0;
    const Units magnitude = negative ? -units : units;
    if (magnitude < (Units(1) << 53)) {
        const double value = static_cast<double>(static_cast<std::int64_t>(magnitude)) / static_cast<double>(kUnitsPerOne);
        return negative ? -value : value;
    }
    const auto whole = static_cast<unsigned long long>(magnitude / kUnitsPerOne);
    const auto fraction = static_cast<unsigned long long>(magnitude % kUnitsPerOne);
    char text[48];
    char* end = text;
    if (negative) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, whole).ptr;
    *end++ = '.';
    char digits[8];
    auto [digits_end, error] = std::to_chars(digits, digits + sizeof digits, fraction);
    const auto length = static_cast<std::size_t>(digits_end - digits);
    end = std::fill_n(end, 8 - length, '0');
    end = std::copy(digits, digits_end, end);
    double value = 0;
    std::from_chars(text, end, value);
    return value;
}

// ---- Dates ----------------------------------------------------------------

// The date `days` after `from`: in calendar days, or in the 30/360 count.
year_month_day date_after(year_month_day from, std::int64_t days, bool actual_days) {
    if (actual_days) return year_month_day{sys_days{from} + std::chrono::days{days}};
    const std::int64_t whole_months = days / 30;
    const std::int64_t rest = days % 30;
    year_month month_of = from.year() / from.month() + months{whole_months};
    unsigned day = static_cast<unsigned>(from.day());
    if (rest != 0) {
        // A 30-day month's day, then the rest of the days on top of it.
        day = std::min(day, 30u) + static_cast<unsigned>(rest);
        if (day > 30) {
            day -= 30;
            month_of += months{1};
        }
    }
    const unsigned last_day = static_cast<unsigned>((month_of / std::chrono::last).day());
    return month_of / std::chrono::day{std::min(day, last_day)};
}

bool in_range(year_month_day date) { return date.ok() && date.year() >= year{1} && date.year() <= year{9999}; }

// ---- Rows -------------------------------------------------------------------

// A row before its amounts: what it is and when, in days from the loan's date.
struct Due {
    std::int64_t days;
    int kind;
    const CountedPayment* payment = nullptr;
};

// Rows on the same day: the end of grace, then payments, then the installment.
int same_day_order(int kind) {
    return kind == KUVRA_ROW_GRACE ? 0 : kind == KUVRA_ROW_PAYMENT ? 1 : 2;
}

std::string amount_text(double value) {
    std::string text;
    runtime::append_real(text, value);
    return text;
}

std::string two_decimals(double value) {
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end);
}

class Builder {
public:
    Builder(const LastCall& call, ScheduleBook& book) : call_(call), book_(book) {}

    void build() {
        book_.rows.clear();
        book_.note.clear();
        book_.view = kuvra_schedule{};
        if (auto reason = why_none()) {
            none(*reason);
        } else if (!project()) {
            none("the balance grows beyond 10^20: no schedule");
        } else {
            explain_last_row();
            book_.view.available = 1;
            book_.view.row_count = book_.rows.size();
            book_.view.rows = book_.rows.data();
        }
        book_.view.note = book_.note.c_str();
        book_.view.installment = installment_;
        book_.view.period_rate = call_.wInt.to_real();
        book_.view.installments = call_.n_r_k;
        book_.view.actual_days = call_.actual_days ? 1 : 0;
    }

private:
    void none(std::string reason) {
        book_.rows.clear();
        book_.note = std::move(reason);
    }

    std::optional<std::string> why_none() {
        if (!call_.complete) return "no calculation has run on this thread";
        installment_ = MSP::Cuota.get(call_.MSP);
        if (!std::isfinite(installment_) || installment_ <= 0) {
            return "the installment " + amount_text(installment_) + " is not a positive finite number: no schedule";
        }
        const double amount = MSP::Valor.get(call_.MSP);
        if (!(amount > 0)) return "the loan amount " + amount_text(amount) + " is not above 0: no schedule";
        if (!to_units(amount) || !to_units(installment_)) return "the amounts reach 10^20: no schedule";
        amount_ = *to_units(amount);
        period_ = MSP::AMORTIZACION.get(call_.MSP);
        grace_ = MSP::PER_GR_K.get(call_.MSP);
        term_ = MSP::PLAZO.get(call_.MSP);
        if (period_ <= 0) return "the installment period of " + std::to_string(period_) + " days is not above 0: no schedule";
        if (grace_ < 0) return "the grace period of " + std::to_string(grace_) + " days is negative: no schedule";
        if (!(call_.n_r_k > 0)) {
            return "the term of " + std::to_string(term_) + " days is shorter than the grace period: no installment is due";
        }
        if (call_.n_r_k > kMostInstallments) {
            return "more than 100000 installments (" + amount_text(call_.n_r_k) + "): no schedule";
        }
        if (call_.wInt.to_real() <= -1) return "the period rate is -100 % or below: no schedule";
        const records::StoredDate stored = MSP::DATE.get(call_.MSP);
        loan_date_ = year{stored.year} / month{stored.month} / day{stored.day};
        if (!in_range(loan_date_)) {
            return "the loan's date " + records::format_date_text(stored) + " is not a calendar date: no schedule";
        }
        whole_installments_ = static_cast<std::int64_t>(std::floor(call_.n_r_k));
        part_period_ = call_.n_r_k - static_cast<double>(whole_installments_);
        // The last due date: the end of the term, or of the whole periods
        // when a zero count became 1.
        const std::int64_t last_days =
            part_period_ > 0 ? std::int64_t{term_} : std::int64_t{grace_} + whole_installments_ * period_;
        constexpr std::int64_t kDaysIn10000Years = 3'652'425;
        if (last_days > kDaysIn10000Years || !in_range(date_after(loan_date_, last_days, call_.actual_days))) {
            return "the due dates run past the year 9999: no schedule";
        }
        return std::nullopt;
    }

    std::vector<Due> due_rows() const {
        std::vector<Due> rows;
        for (const CountedPayment& payment : call_.payments) rows.push_back({payment.days, KUVRA_ROW_PAYMENT, &payment});
        if (grace_ > 0) rows.push_back({grace_, KUVRA_ROW_GRACE});
        for (std::int64_t k = 1; k <= whole_installments_; ++k) {
            rows.push_back({std::int64_t{grace_} + k * period_, KUVRA_ROW_INSTALLMENT});
        }
        if (part_period_ > 0) rows.push_back({term_, KUVRA_ROW_INSTALLMENT});
        std::stable_sort(rows.begin(), rows.end(), [](const Due& a, const Due& b) {
            if (a.days != b.days) return a.days < b.days;
            return same_day_order(a.kind) < same_day_order(b.kind);
        });
        return rows;
    }

    // The rows' amounts; false when an amount leaves the range money is
    // carried in.
    bool project() {
        const std::vector<Due> dues = due_rows();
        const double growth_base = call_.wInt.one_plus_as_real();
        Units balance = amount_;
        std::int64_t previous_days = 0;
        for (std::size_t i = 0; i < dues.size(); ++i) {
            const Due& due = dues[i];
            const bool last = i + 1 == dues.size();
            Units interest = 0;
            if (!call_.equal_split) {
                const double periods = divide_or_zero(static_cast<double>(due.days - previous_days), period_);
                const double accrued = runtime::round_to_unit(to_real(balance) * (std::pow(growth_base, periods) - 1));
                const auto units = to_units(accrued);
                if (!units) return false;
                interest = *units;
            }
            // What a row of its kind regularly pays.
            const auto regular = due.kind == KUVRA_ROW_GRACE     ? std::optional<Units>(interest)
                                 : due.kind == KUVRA_ROW_PAYMENT ? to_units(due.payment->amount)
                                                                 : to_units(installment_);
            if (!regular) return false;
            Units paid = *regular;
            Units principal = paid - interest;
            if (last) {
                principal = balance;
                paid = interest + principal;
            }
            const Units closing = balance - principal;
            const Units limit = static_cast<Units>(kLargestAmount) * kUnitsPerOne;
            if (paid >= limit || paid <= -limit || closing >= limit || closing <= -limit) return false;
            add_row(due, balance, interest, principal, paid, closing);
            if (last) {
                last_kind_ = due.kind;
                book_.view.last_difference = to_real(paid - *regular);
            }
            balance = closing;
            previous_days = due.days;
        }
        return true;
    }

    void add_row(const Due& due, Units opening, Units interest, Units principal, Units paid, Units closing) {
        kuvra_schedule_row row{};
        row.number = static_cast<int>(book_.rows.size() + 1);
        row.kind = due.kind;
        if (due.payment != nullptr) {
            row.year = due.payment->due.year;
            row.month = due.payment->due.month;
            row.day = due.payment->due.day;
        } else {
            const year_month_day date = date_after(loan_date_, due.days, call_.actual_days);
            row.year = static_cast<int>(date.year());
            row.month = static_cast<int>(static_cast<unsigned>(date.month()));
            row.day = static_cast<int>(static_cast<unsigned>(date.day()));
        }
        row.opening = to_real(opening);
        row.interest = to_real(interest);
        row.principal = to_real(principal);
        row.paid = to_real(paid);
        row.closing = to_real(closing);
        book_.rows.push_back(row);
    }

    // How far the last row is from a regular one, and why.
    void explain_last_row() {
        const double w = call_.wInt.to_real();
        const double n = call_.n_r_k;
        const double bound = call_.equal_split || w == 0 ? n : (std::pow(call_.wInt.one_plus_as_real(), n) - 1) / w;
        const double difference = book_.view.last_difference;
        book_.view.rounding_bound = bound;
        book_.view.beyond_rounding = std::fabs(difference) > bound ? 1 : 0;

        std::vector<std::string> reasons;
        const bool payments = !call_.payments.empty();
        if (last_kind_ == KUVRA_ROW_PAYMENT) {
            reasons.push_back("a scheduled payment falls after the last installment, so it is the last row and pays what is left");
        }
        if (part_period_ > 0) {
            const std::int64_t part_days = std::int64_t{term_} - grace_ - whole_installments_ * period_;
            reasons.push_back("the last installment covers a part period (" + std::to_string(part_days) + " of " +
                              std::to_string(period_) + " days)");
        }
        if (payments && grace_ > 0) {
            reasons.push_back("the scheduled payments were discounted to the loan's date, while the installments start after the grace period");
        }
        if (payments && call_.face_value) {
            reasons.push_back("the scheduled payments count at face value, without the interest their dates earn");
        }
        if (payments && call_.equal_split && !call_.face_value) {
            reasons.push_back("under the equal split no interest is charged, yet the scheduled payments were discounted at the period rate");
        }
        std::string note = last_kind_ == KUVRA_ROW_PAYMENT ? "The last row, a scheduled payment, pays " : "The last installment pays ";
        note += amount_text(std::fabs(difference));
        note += difference < 0 ? " less than" : difference > 0 ? " more than" : " the same as";
        note += last_kind_ == KUVRA_ROW_PAYMENT ? " its amount" : " the regular installment";
        if (reasons.empty()) {
            note += "; rounding alone, since the installment and each row's interest are whole units, can add up to " +
                    two_decimals(bound) + ".";
        } else {
            note += ": ";
            for (std::size_t i = 0; i < reasons.size(); ++i) note += (i > 0 ? "; " : "") + reasons[i];
            note += ".";
        }
        book_.note = std::move(note);
    }

    const LastCall& call_;
    ScheduleBook& book_;
    double installment_ = 0;
    Units amount_ = 0;
    std::int32_t period_ = 0, grace_ = 0, term_ = 0;
    year_month_day loan_date_{};
    std::int64_t whole_installments_ = 0;
    double part_period_ = 0;
    int last_kind_ = KUVRA_ROW_INSTALLMENT;
};

}  // namespace

void build_schedule(const LastCall& call, ScheduleBook& book) {
    Builder(call, book).build();
    book.built_for = call.serial;
}

const kuvra_schedule& schedule_of(const LastCall& call, ScheduleBook& book) {
    if (book.built_for != call.serial) build_schedule(call, book);
    return book.view;
}

}  // namespace kuvra::calc
