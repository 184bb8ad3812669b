#include "db/terms_versions.hpp"

#include <bit>
#include <cstring>
#include <set>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

bool same_real(double a, double b) { return bits_of(a) == bits_of(b); }

// A number of the line: its shortest text, or its bits where that would
// not read back the same (-0, a NaN).
std::string real_text(double value) {
    const std::string text = format_real(value);
    if (const auto back = parse_real(text); back && same_real(*back, value)) return text;
    return "bits:" + std::to_string(bits_of(value));
}

std::optional<double> read_real(std::string_view text) {
    if (text.starts_with("bits:")) {
        const auto bits = parse_whole(text.substr(5), 0, INT64_MAX);
        if (!bits) return std::nullopt;
        return std::bit_cast<double>(static_cast<std::uint64_t>(*bits));
    }
    return parse_real(text);
}

}  // namespace

LoanTerms terms_of(const Loan& loan) {
    return {loan.date,  loan.amount,          loan.term,  loan.period,
            loan.rate,  loan.interest_period, loan.grace, loan.installment};
}

void set_terms(Loan& loan, const LoanTerms& terms) {
    loan.date = terms.date;
    loan.amount = terms.amount;
    loan.term = terms.term;
    loan.period = terms.period;
    loan.rate = terms.rate;
    loan.interest_period = terms.interest_period;
    loan.grace = terms.grace;
    loan.installment = terms.installment;
}

bool same_terms(const LoanTerms& a, const LoanTerms& b) {
    const bool installments = a.installment.has_value() == b.installment.has_value() &&
                              (!a.installment || same_real(*a.installment, *b.installment));
    return a.date == b.date && same_real(a.amount, b.amount) && a.term == b.term && a.period == b.period &&
           same_real(a.rate, b.rate) && a.interest_period == b.interest_period && a.grace == b.grace && installments;
}

std::string terms_line(const LoanTerms& terms) {
    return "date=" + format_date(terms.date) + " amount=" + real_text(terms.amount) +
           " term=" + std::to_string(terms.term) + " period=" + std::to_string(terms.period) +
           " rate=" + real_text(terms.rate) + " interest_period=" + std::to_string(terms.interest_period) +
           " grace=" + std::to_string(terms.grace) +
           " installment=" + (terms.installment ? real_text(*terms.installment) : std::string("none"));
}

LoanTerms read_terms_line(std::string_view line, const std::string& where) {
    static constexpr std::string_view names[] = {"date",   "amount",          "term",  "period",
                                                  "rate", "interest_period", "grace", "installment"};
    auto damaged = [&]() -> LoanTerms { throw DataError(where + ": the terms " + in_quotes(line) + " cannot be read"); };
    LoanTerms terms;
    std::string_view rest = line;
    for (std::size_t index = 0; index < std::size(names); ++index) {
        const std::string_view name = names[index];
        if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '=') return damaged();
        rest.remove_prefix(name.size() + 1);
        const std::size_t space = rest.find(' ');
        const std::string_view value = rest.substr(0, space);
        const bool last = index + 1 == std::size(names);
        if (last != (space == std::string_view::npos)) return damaged();
        rest = last ? std::string_view() : rest.substr(space + 1);
        auto whole = [&]() {
            const auto read = parse_whole(value, INT32_MIN, INT32_MAX);
            if (!read) damaged();
            return static_cast<std::int32_t>(*read);
        };
        auto real = [&]() {
            const auto read = read_real(value);
            if (!read) damaged();
            return *read;
        };
        switch (index) {
            case 0: {
                const auto date = parse_date(value);
                if (!date) return damaged();
                terms.date = *date;
                break;
            }
            case 1: terms.amount = real(); break;
            case 2: terms.term = whole(); break;
            case 3: terms.period = whole(); break;
            case 4: terms.rate = real(); break;
            case 5: terms.interest_period = whole(); break;
            case 6: terms.grace = whole(); break;
            default:
                if (value != "none") terms.installment = real();
        }
    }
    return terms;
}

TermsVersion read_terms_version(const std::vector<std::optional<std::string_view>>& columns, const std::string& label) {
    auto text = [&](std::size_t column) { return std::string(columns.at(column).value_or("")); };
    TermsVersion version;
    version.key_a = text(0);
    version.key_b = text(1);
    const std::string where = label + ": table KUVRA_TERMS, loan " + in_quotes(version.key_a) + " / " +
                              in_quotes(version.key_b) + ", version " + in_quotes(text(2));
    const auto version_number = parse_whole(text(2), 1, INT64_MAX);
    if (!version_number) throw DataError(where + ": VERSION is not a whole number from 1");
    version.version = *version_number;
    version.at = text(3);
    version.kind = text(4);
    version.on = text(5);
    version.value = text(6);
    version.keep = text(7);
    if (columns.at(8)) {
        const auto undoes = parse_whole(*columns[8], 1, INT64_MAX);
        if (!undoes) throw DataError(where + ": UNDOES is not a whole number from 1");
        version.undoes = *undoes;
    }
    version.before = read_terms_line(text(9), where);
    version.after = read_terms_line(text(10), where);
    version.marks = read_marks_text(text(11), where);
    return version;
}

std::string marks_text(const std::vector<MarkChange>& marks) {
    std::string bytes;
    auto put = [&](std::uint64_t value, int count) {
        for (int index = 0; index < count; ++index) bytes += static_cast<char>((value >> (8 * index)) & 0xff);
    };
    for (const MarkChange& mark : marks) {
        put(mark.place, 4);
        put(bits_of(mark.amount), 8);
        for (const std::string* text : {&mark.before, &mark.after}) {
            put(std::min<std::size_t>(text->size(), 255), 1);
            bytes += text->substr(0, 255);
        }
    }
    std::string text;
    for (const char c : bytes) {
        text += hex_digits[static_cast<unsigned char>(c) >> 4];
        text += hex_digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

std::vector<MarkChange> read_marks_text(std::string_view text, const std::string& where) {
    auto damaged = [&]() { throw DataError(where + ": the list of payments' marks cannot be read"); };
    if (text.size() % 2 != 0) damaged();
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        const auto high = std::string_view(hex_digits).find(text[at]);
        const auto low = std::string_view(hex_digits).find(text[at + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) damaged();
        bytes += static_cast<char>(high * 16 + low);
    }
    std::vector<MarkChange> marks;
    std::size_t at = 0;
    auto take = [&](int count) {
        if (bytes.size() - at < static_cast<std::size_t>(count)) damaged();
        std::uint64_t value = 0;
        for (int index = 0; index < count; ++index) {
            value |= std::uint64_t{static_cast<unsigned char>(bytes[at + index])} << (8 * index);
        }
        at += count;
        return value;
    };
    auto take_text = [&]() {
        const auto size = take(1);
        if (bytes.size() - at < size) damaged();
        std::string read = bytes.substr(at, size);
        at += size;
        return read;
    };
    while (at < bytes.size()) {
        MarkChange mark;
        mark.place = static_cast<std::uint32_t>(take(4));
        mark.amount = std::bit_cast<double>(take(8));
        mark.before = take_text();
        mark.after = take_text();
        marks.push_back(std::move(mark));
    }
    return marks;
}

const TermsVersion* undoable_version(const std::vector<TermsVersion>& versions) {
    std::set<std::int64_t> undone;
    for (const TermsVersion& version : versions) {
        if (version.undoes) {
            undone.insert(*version.undoes);
        } else if (!undone.contains(version.version)) {
            return &version;
        }
    }
    return nullptr;
}

void check_still_before(const std::optional<Loan>& loan, const std::vector<Payment>& payments,
                        const TermsVersion& version, const std::string& label) {
    const std::string who = label + ": loan " + in_quotes(version.key_a) + " / " + in_quotes(version.key_b);
    if (!loan) throw DataError(who + " is no longer there: nothing changed");
    if (!same_terms(terms_of(*loan), version.before)) {
        throw DataError(who + " changed while the change was made: nothing changed");
    }
    for (const MarkChange& mark : version.marks) {
        if (mark.place >= payments.size() || !same_real(payments[mark.place].amount, mark.amount) ||
            payments[mark.place].mark != mark.before) {
            throw DataError(who + ": its scheduled payments changed while the change was made: nothing changed");
        }
    }
}

std::string terms_version_line(const TermsVersion& version) {
    return in_quotes(version.key_a) + "|" + in_quotes(version.key_b) + "|" + std::to_string(version.version) + "|" +
           version.at + "|" + version.kind + "|" + version.on + "|" + in_quotes(version.value) + "|" + version.keep +
           "|" + (version.undoes ? std::to_string(*version.undoes) : std::string()) + "|" +
           terms_line(version.before) + "|" + terms_line(version.after) + "|" + marks_text(version.marks);
}

}  // namespace kuvra::host
