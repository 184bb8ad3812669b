// Filling and reading the library's record buffers the way a host does:
// byte copies at the header's offsets, little-endian, with no assumption
// about alignment (the loan's rate starts at an odd offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "record_bytes.h"

namespace kuvra_test {

// The 4-byte date of the records: day, month, year. Out-of-range days and
// months are allowed on purpose: a host may store them.
struct StoredDate {
    std::uint8_t day = 15;
    std::uint8_t month = 1;
    std::uint16_t year = 2024;
};

// One loan as the host would place it in the loan record. The defaults are
// the loan of the typical request: 1200000 at 24 percent nominal a year,
// 360-day term, 30-day installment and interest periods, 30/360, no grace.
struct Loan {
    std::string key_a = "CLIENT-7";
    std::string key_b = "LOAN-01";
    std::string concept_code = "PR01";
    StoredDate date{};
    double amount = 1200000.0;
    std::int32_t term_days = 360;
    std::int32_t installment_days = 30;
    double rate_percent = 24.0;
    std::int32_t interest_period_days = 30;
    std::int32_t grace_days = 0;
    std::string calendar;

    // Copies with one field changed, for tables of loans that differ from
    // the typical one in a field or two.
    Loan with_key_a(std::string text) const { return changed([&](Loan& l) { l.key_a = std::move(text); }); }
    Loan with_key_b(std::string text) const { return changed([&](Loan& l) { l.key_b = std::move(text); }); }
    Loan with_concept_code(std::string code) const {
        return changed([&](Loan& l) { l.concept_code = std::move(code); });
    }
    Loan with_date(StoredDate stored) const { return changed([&](Loan& l) { l.date = stored; }); }
    Loan with_amount(double value) const { return changed([&](Loan& l) { l.amount = value; }); }
    Loan with_term_days(std::int32_t days) const { return changed([&](Loan& l) { l.term_days = days; }); }
    Loan with_installment_days(std::int32_t days) const {
        return changed([&](Loan& l) { l.installment_days = days; });
    }
    Loan with_rate_percent(double percent) const { return changed([&](Loan& l) { l.rate_percent = percent; }); }
    Loan with_interest_period_days(std::int32_t days) const {
        return changed([&](Loan& l) { l.interest_period_days = days; });
    }
    Loan with_grace_days(std::int32_t days) const { return changed([&](Loan& l) { l.grace_days = days; }); }
    Loan with_calendar(std::string text) const { return changed([&](Loan& l) { l.calendar = std::move(text); }); }

    // Writes every field into `loan_record` (KUVRA_MSP_SIZE bytes). Bytes
    // that belong to no field are left as they are.
    void write_fields(unsigned char* loan_record) const;

private:
    template <typename Change>
    Loan changed(Change change) const {
        Loan copy = *this;
        change(copy);
        return copy;
    }
};

void put_date(unsigned char* record, std::size_t offset, StoredDate date);

}  // namespace kuvra_test
