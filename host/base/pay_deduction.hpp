// What a pay run deducts from one employee's pay for their loans: the room
// their net pay leaves under the cap and the floor, the order their loans
// take it in, the partial and whole policies, each line's reason, and the
// shortfall carried forward as arrears. Pure arithmetic on amounts: no
// database, no library call; the pay run (run/pay_run.hpp) hands it what is
// due and records what it returns.
//
// The rules, each spelled once here:
//   - room = min(floor_to_unit(cap% x net pay), net pay - floor), never
//     below 0 and a whole number of units: net pay never becomes negative;
//     without a pay file the room is unbounded;
//   - the loans take the room by loan date, then KEY_B;
//   - partial: each loan takes min(due, room left), in whole units;
//     whole: a loan takes its whole due if it fits in the room left, else
//     nothing (`whole-only`), and the next loan is tried;
//   - shortfall = due - taken: the loan's arrears at the next pay run;
//   - reasons: `taken` (all due taken), `cap` or `floor` (whichever bound
//     the room, `cap` on a tie), `whole-only`, `not-paid` (the employee has
//     no line in the pay file), `held` (the loan's installment cannot be
//     deducted: nothing falls due from its schedule and nothing is taken,
//     its arrears stay as they were).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::host {

enum class DeductionPolicy { partial, whole };

enum class DeductionReason { taken, cap, floor, whole_only, not_paid, held };

// The reason as the output writes it: "taken", "cap", "floor",
// "whole-only", "not-paid", "held".
std::string_view reason_name(DeductionReason reason);

// The bounds a pay run is given: --cap PERCENT (0 to 100), --floor AMOUNT
// (>= 0), --policy.
struct DeductionBounds {
    double cap_percent = 100;
    double floor = 0;
    DeductionPolicy policy = DeductionPolicy::partial;
};

// What one employee's pay can bear, and which bound made it.
struct Room {
    double amount = 0;  // whole units, >= 0
    DeductionReason bound = DeductionReason::cap;  // cap or floor
};

// The room `net_pay` (>= 0) leaves under `bounds`.
Room room_of(double net_pay, const DeductionBounds& bounds);

// One loan of the employee as the pay run finds it.
struct LoanDue {
    std::string key_b;
    std::chrono::year_month_day date{};  // the loan's date, which orders the loans
    double arrears = 0;      // brought forward from the last pay run
    double falling_due = 0;  // what its schedule says falls due in the period
    bool held = false;       // its installment cannot be deducted
};

// True when `a` takes the room before `b`: by loan date, then KEY_B.
bool takes_room_before(const LoanDue& a, const LoanDue& b);

// What the pay run deducts of one loan.
struct DeductionLine {
    std::string key_b;
    double arrears = 0;
    double falling_due = 0;
    double due = 0;
    double taken = 0;
    double shortfall = 0;
    DeductionReason reason = DeductionReason::taken;
};

// The lines of one employee's loans, in the order they take the room
// (`loans` in any order). `net_pay`: the employee's line in the pay file;
// none with `paid` true: no pay file, every due taken in full; none with
// `paid` false: not paid this run.
std::vector<DeductionLine> deduct(std::vector<LoanDue> loans, std::optional<double> net_pay, bool pay_file_given,
                                  const DeductionBounds& bounds);

}  // namespace kuvra::host
