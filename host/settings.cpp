#include "settings.hpp"

#include <string>

namespace kuvra::host::settings {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first character, upper-cased; a space when the answer is empty.
char first_upper(std::string_view answer) { return answer.empty() ? ' ' : upper(answer.front()); }

bool reads_yes_in_four(std::string_view answer) {
    std::string held(answer.substr(0, 4));
    while (!held.empty() && held.back() == ' ') held.pop_back();
    for (char& c : held) c = upper(c);
    return held == "S";
}

// The answer's numeric value as a whole number, low 8 bits: an optional
// sign, digits and an optional fraction, with spaces around; else 0.
unsigned low_byte_of_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digits_only = [](std::string_view part) {
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (whole.empty() || !digits_only(whole) || !digits_only(fraction)) return 0;
    if (point != std::string_view::npos && fraction.empty()) return 0;
    unsigned value = 0;
    for (char c : whole) value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xff;
    return negative ? (256 - value) & 0xff : value;
}

struct Lookup {
    Connection& db;
    std::string installment_concept;
    std::string interest_concept;

    Applied get(std::string_view key, bool interest) const {
        Applied applied;
        applied.key = std::string(key);
        applied.concept_code = interest ? interest_concept : installment_concept;
        applied.stored = store::find_setting(db, applied.concept_code, key);
        return applied;
    }
};

std::string answer_of(const Applied& setting) { return setting.stored ? *setting.stored : std::string(not_stored); }

}  // namespace

std::vector<Applied> applied(Connection& db, const std::optional<store::Concept>& cmp, bool trace_forced) {
    const Lookup lookup{db, cmp ? cmp->installment_concept : std::string(),
                        cmp ? cmp->interest_concept : std::string()};
    std::vector<Applied> result;

    auto search = lookup.get(no_search, false);
    search.meaning = reads_yes_in_four(answer_of(search)) ? "scheduled payments not searched"
                                                          : "scheduled payments searched";
    result.push_back(search);

    auto trace = lookup.get(debug, false);
    if (trace_forced) {
        trace.meaning = "trace on (turned on for this explanation)";
    } else {
        trace.meaning = low_byte_of_number(answer_of(trace)) != 0 ? "trace on" : "trace off";
    }
    result.push_back(trace);

    auto face = lookup.get(face_value, false);
    face.meaning = first_upper(answer_of(face)) == 'S' ? "payments count at face value"
                                                       : "payments discounted to the loan date";
    result.push_back(face);

    auto split = lookup.get(equal_split, false);
    split.meaning = first_upper(answer_of(split)) == 'S' ? "equal split: amount divided by the installments"
                                                         : "annuity";
    result.push_back(split);

    auto kind = lookup.get(rate_kind, true);
    const bool effective = first_upper(answer_of(kind)) == 'A';
    kind.meaning = effective ? "effective annual rate" : "nominal annual rate, prorated by days";
    result.push_back(kind);

    auto periods = lookup.get(periods_per_year, true);
    if (!effective) {
        periods.meaning = "not used with a nominal rate";
    } else {
        const char first = answer_of(periods).empty() ? ' ' : answer_of(periods).front();
        const int count = (first >= '1' && first <= '9') ? first - '0' : 2;
        periods.meaning = std::to_string(count) + " periods a year";
    }
    result.push_back(periods);
    return result;
}

bool search_off(Connection& db, const std::optional<store::Concept>& cmp) {
    const auto answer = store::find_setting(db, cmp ? cmp->installment_concept : std::string(), no_search);
    return reads_yes_in_four(answer ? *answer : std::string(not_stored));
}

}  // namespace kuvra::host::settings
