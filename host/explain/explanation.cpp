#include "explain/explanation.hpp"

#include "base/errors.hpp"
#include "kuvra.h"
#include "runtime/text.h"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

using runtime::trim_trailing_spaces;

// The value after `label` in a trace line, up to the next space.
std::optional<double> trace_value(const std::string& line, std::string_view label) {
    const auto at = line.find(label);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + label.size();
    const auto end = line.find(' ', start);
    return parse_real(std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

std::vector<PaymentVerdict> judge_payments(const Loan& loan, const std::vector<Payment>& payments, bool search_off) {
    std::vector<PaymentVerdict> verdicts;
    const bool key_too_long = trim_trailing_spaces(loan.key_b).size() > KUVRA_LIB_KEY_B_SIZE - 1;
    for (const auto& payment : payments) {
        PaymentVerdict verdict{payment, false, {}, std::nullopt};
        if (search_off) {
            verdict.reason = "not searched: the concept turns the search off";
        } else if (key_too_long) {
            verdict.reason = "not matched: the loan's KEY_B is longer than a payment's key can be";
        } else if (trim_trailing_spaces(payment.mark).empty()) {
            verdict.reason = "passed over: blank mark";
        } else if (!(payment.amount > 0)) {
            verdict.reason = "passed over: amount not above 0";
        } else {
            verdict.counted = true;
            verdict.reason = "counted";
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

void attach_present_values(std::vector<PaymentVerdict>& verdicts, const std::vector<std::string>& trace) {
    std::vector<double> values;
    for (const auto& line : trace) {
        if (line.rfind(" Plazo$ ", 0) != 0) continue;
        if (auto value = trace_value(line, " Cuota$ ")) values.push_back(*value);
    }
    std::size_t next = 0;
    for (auto& verdict : verdicts) {
        if (verdict.counted && next < values.size()) verdict.present_value = values[next++];
    }
}

bool counts_actual_days(std::string_view calendar) { return runtime::trim_trailing_spaces(calendar) == "J"; }

std::string calendar_text(const std::string& calendar) {
    const std::string code = calendar == "J" ? calendar : in_quotes(calendar);
    return code + (counts_actual_days(calendar) ? ": actual days, 365-day year" : ": 30/360");
}

std::string held_explanation(const std::string& reason, const std::optional<double>& stored) {
    return "A run holds this loan for review and saves no installment for it (unless --save-held): " + reason +
           ". It keeps " + (stored ? "its stored installment " + format_real(*stored) : std::string("no installment")) +
           " meanwhile.";
}

}  // namespace kuvra::host
