// The versions of a loan's terms that a kuvra database keeps, change by
// change, in a table KUVRA_TERMS beside the kuvra tables (the library never
// reads it): one row a change of one loan (`kuvra change`) or the undo of
// one, numbered per loan from 1, with when it was made, what it was (its
// kind, date, value and what it kept), the loan's terms before and after
// it, and the scheduled payments whose mark it changed, so that an undo
// restores the loan's MSP row and its payments byte for byte.
//
// The terms are kept as a line of the program's own, the same on both
// backends and exact: "date=2027-01-15 amount=40000 term=1800 period=30
// rate=8.75 interest_period=30 grace=0 installment=825" (each number the
// shortest text that reads back as it, installment "none" for none). The
// marks as hex of the program's own bytes: per payment its place among the
// loan's payments (as payments_of orders them, which a copy keeps), its
// amount's 8 bytes, the mark before and the mark after, each a length byte
// and its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loan.hpp"

namespace kuvra::host {

// The fields of MSP a change of terms writes.
struct LoanTerms {
    std::chrono::year_month_day date{};
    double amount = 0;
    std::int32_t term = 0;
    std::int32_t period = 0;
    double rate = 0;
    std::int32_t interest_period = 0;
    std::int32_t grace = 0;
    std::optional<double> installment;

    friend bool operator==(const LoanTerms&, const LoanTerms&) = default;
};

LoanTerms terms_of(const Loan& loan);
void set_terms(Loan& loan, const LoanTerms& terms);
// Bit for bit, a NaN or -0 included: what an undo must restore.
bool same_terms(const LoanTerms& a, const LoanTerms& b);

// One scheduled payment's mark as a change set it.
struct MarkChange {
    std::uint32_t place = 0;  // among the loan's payments, from 0
    double amount = 0;        // the payment's, to find it unchanged
    std::string before;
    std::string after;
};

struct TermsVersion {
    std::string key_a;
    std::string key_b;
    std::int64_t version = 0;   // per loan, from 1; 0 before it is saved
    std::string at;             // UTC, YYYY-MM-DDTHH:MM:SSZ
    std::string kind;           // skip, prepay, rate, period or undo
    std::string on;             // the change's date, YYYY-MM-DD; an undo's is the change's
    std::string value;          // as given: installments, amount, percent or days
    std::string keep;           // term, installment or count; empty for an undo
    std::optional<std::int64_t> undoes;  // an undo: the version it reverses
    LoanTerms before;
    LoanTerms after;
    std::vector<MarkChange> marks;
};

// The columns of KUVRA_TERMS, in the order the readers take them.
inline constexpr const char* terms_version_columns =
    "KEY_A, KEY_B, VERSION, AT, KIND, ON_DATE, VALUE, KEEP, UNDOES, TERMS_BEFORE, TERMS_AFTER, MARKS";
// A row of those columns, each as its text (UNDOES none when NULL);
// DataError naming the database (`label`), the loan and the version when
// a column does not read.
TermsVersion read_terms_version(const std::vector<std::optional<std::string_view>>& columns, const std::string& label);

std::string terms_line(const LoanTerms& terms);
// DataError naming `where` when `line` is not such a line.
LoanTerms read_terms_line(std::string_view line, const std::string& where);
std::string marks_text(const std::vector<MarkChange>& marks);
std::vector<MarkChange> read_marks_text(std::string_view text, const std::string& where);

// The newest change of `versions` (newest first) that no undo reversed;
// none when each was.
const TermsVersion* undoable_version(const std::vector<TermsVersion>& versions);

// What a save checks before it writes `version`: the loan as it is now
// (`loan`, none when deleted) still holds the version's `before` terms and
// its payments (`payments`, as payments_of orders them) the marks'
// `before`. DataError naming the database (`label`) and the loan when not:
// someone changed it since it was read.
void check_still_before(const std::optional<Loan>& loan, const std::vector<Payment>& payments,
                        const TermsVersion& version, const std::string& label);

// A version's line for a copy's check: every field.
std::string terms_version_line(const TermsVersion& version);

}  // namespace kuvra::host
