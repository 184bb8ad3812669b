// What a pay run deducts of one employee's loans, case by case, each with
// its lines written out: the room's bounds (cap, floor, their tie), the
// policies, the order of two loans, an employee not paid, a loan held, no
// room at all, and no pay file.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pay_deduction.hpp"

namespace kuvra::host {
namespace {

using std::chrono::year;
using std::chrono::year_month_day;

year_month_day day(int y, unsigned m, unsigned d) {
    return year_month_day{year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// "KEY_B arrears falling_due due taken shortfall reason", as a person
// checks a line.
std::string text(const DeductionLine& line) {
    const auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
    return line.key_b + " " + n(line.arrears) + " " + n(line.falling_due) + " " + n(line.due) + " " + n(line.taken) +
           " " + n(line.shortfall) + " " + std::string(reason_name(line.reason));
}

struct Case {
    const char* name;
    std::vector<LoanDue> loans;
    std::optional<double> net_pay;
    bool pay_file = true;
    DeductionBounds bounds;
    std::vector<std::string> lines;
};

const LoanDue first{"LOAN1", day(2024, 1, 15), 0, 60000, false};
const LoanDue second{"LOAN2", day(2024, 3, 1), 0, 50000, false};

const Case cases[] = {
    {"room far above the due", {first}, 1000000, true, {50, 0}, {"LOAN1 0 60000 60000 60000 0 taken"}},
    {"cap bounds the room", {first}, 100000, true, {50, 0}, {"LOAN1 0 60000 60000 50000 10000 cap"}},
    {"floor bounds the room", {first}, 100000, true, {100, 70000}, {"LOAN1 0 60000 60000 30000 30000 floor"}},
    {"cap and floor tie: cap", {first}, 100000, true, {50, 50000}, {"LOAN1 0 60000 60000 50000 10000 cap"}},
    {"cap rounds down to the unit", {first}, 100001, true, {50, 0}, {"LOAN1 0 60000 60000 50000 10000 cap"}},
    {"floor above the pay: no room", {first}, 40000, true, {100, 50000}, {"LOAN1 0 60000 60000 0 60000 floor"}},
    {"zero pay", {first}, 0, true, {50, 0}, {"LOAN1 0 60000 60000 0 60000 cap"}},
    {"arrears on top of what falls due", {{"LOAN1", day(2024, 1, 15), 25000, 60000, false}}, 1000000, true, {50, 0},
     {"LOAN1 25000 60000 85000 85000 0 taken"}},
    {"two loans, partial: the older fills the room, the next takes what is left",
     {second, first}, 200000, true, {50, 0},
     {"LOAN1 0 60000 60000 60000 0 taken", "LOAN2 0 50000 50000 40000 10000 cap"}},
    {"two loans, whole: the older does not fit, the next does",
     {{"LOAN1", day(2024, 1, 15), 0, 120000, false}, second}, 200000, true, {50, 0, DeductionPolicy::whole},
     {"LOAN1 0 120000 120000 0 120000 whole-only", "LOAN2 0 50000 50000 50000 0 taken"}},
    {"whole: a loan that fits exactly", {first}, 120000, true, {50, 0, DeductionPolicy::whole},
     {"LOAN1 0 60000 60000 60000 0 taken"}},
    {"same date: by KEY_B", {{"B", day(2024, 1, 15), 0, 70000, false}, {"A", day(2024, 1, 15), 0, 70000, false}},
     100000, true, {100, 0},
     {"A 0 70000 70000 70000 0 taken", "B 0 70000 70000 30000 40000 cap"}},
    {"not paid: nothing taken, all carried", {{"LOAN1", day(2024, 1, 15), 5000, 60000, false}}, std::nullopt, true,
     {50, 0}, {"LOAN1 5000 60000 65000 0 65000 not-paid"}},
    {"held: nothing falls due, arrears kept, the room goes to the next",
     {{"LOAN1", day(2024, 1, 15), 7000, 60000, true}, second}, 100000, true, {50, 0},
     {"LOAN1 7000 0 7000 0 7000 held", "LOAN2 0 50000 50000 50000 0 taken"}},
    {"no pay file: every due taken in full", {first, second}, std::nullopt, false, {50, 0},
     {"LOAN1 0 60000 60000 60000 0 taken", "LOAN2 0 50000 50000 50000 0 taken"}},
    {"nothing due: taken, whatever the room", {{"LOAN1", day(2024, 1, 15), 0, 0, false}}, 0, true, {50, 0},
     {"LOAN1 0 0 0 0 0 taken"}},
};

TEST(PayDeduction, EachCaseGivesItsLines) {
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto& line : deduct(c.loans, c.net_pay, c.pay_file, c.bounds)) got.push_back(text(line));
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(PayDeduction, RoomNeverAbovePayNorBelowZero) {
    struct RoomCase {
        double net_pay, cap, floor, amount;
        DeductionReason bound;
    };
    const RoomCase rooms[] = {
        {3150000, 50, 0, 1575000, DeductionReason::cap},
        {3150000, 100, 0, 3150000, DeductionReason::cap},
        {3150000, 100, 3000000, 150000, DeductionReason::floor},
        {999.99, 100, 0, 999, DeductionReason::cap},
        {100, 0, 0, 0, DeductionReason::cap},
        {100, 50, 200, 0, DeductionReason::floor},
    };
    for (const auto& r : rooms) {
        const Room room = room_of(r.net_pay, {r.cap, r.floor});
        EXPECT_EQ(room.amount, r.amount) << r.net_pay << " " << r.cap << " " << r.floor;
        EXPECT_EQ(room.bound, r.bound) << r.net_pay << " " << r.cap << " " << r.floor;
    }
}

}  // namespace
}  // namespace kuvra::host
