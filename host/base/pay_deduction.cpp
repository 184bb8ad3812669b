#include "base/pay_deduction.hpp"

#include <algorithm>
#include <cmath>

namespace kuvra::host {

std::string_view reason_name(DeductionReason reason) {
    switch (reason) {
        case DeductionReason::taken: return "taken";
        case DeductionReason::cap: return "cap";
        case DeductionReason::floor: return "floor";
        case DeductionReason::whole_only: return "whole-only";
        case DeductionReason::not_paid: return "not-paid";
        case DeductionReason::held: return "held";
    }
    return "taken";
}

Room room_of(double net_pay, const DeductionBounds& bounds) {
    const double by_cap = std::floor(net_pay * bounds.cap_percent / 100);
    const double by_floor = std::floor(net_pay - bounds.floor);
    Room room;
    room.bound = by_cap <= by_floor ? DeductionReason::cap : DeductionReason::floor;
    room.amount = std::max(0.0, std::min(by_cap, by_floor));
    return room;
}

bool takes_room_before(const LoanDue& a, const LoanDue& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.key_b < b.key_b;
}

std::vector<DeductionLine> deduct(std::vector<LoanDue> loans, std::optional<double> net_pay, bool pay_file_given,
                                  const DeductionBounds& bounds) {
    std::stable_sort(loans.begin(), loans.end(), takes_room_before);
    const bool paid = !pay_file_given || net_pay.has_value();
    // Without a pay file nothing bounds what is taken.
    const bool bounded = pay_file_given && net_pay.has_value();
    const Room room = bounded ? room_of(*net_pay, bounds) : Room{};
    double left = room.amount;

    std::vector<DeductionLine> lines;
    lines.reserve(loans.size());
    for (const LoanDue& loan : loans) {
        DeductionLine line;
        line.key_b = loan.key_b;
        line.arrears = loan.arrears;
        line.falling_due = loan.held ? 0 : loan.falling_due;
        line.due = line.arrears + line.falling_due;
        if (loan.held) {
            line.reason = DeductionReason::held;
        } else if (!paid) {
            line.reason = DeductionReason::not_paid;
        } else if (!bounded) {
            line.taken = line.due;
        } else if (line.due <= left) {
            line.taken = line.due;
        } else if (bounds.policy == DeductionPolicy::whole) {
            line.reason = DeductionReason::whole_only;
        } else {
            line.taken = std::floor(left);
            line.reason = room.bound;
        }
        if (bounded) left -= line.taken;
        line.shortfall = line.due - line.taken;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace kuvra::host
