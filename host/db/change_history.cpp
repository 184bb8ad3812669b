#include "db/change_history.hpp"

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "db/loan_changes.hpp"

namespace kuvra::host {

std::vector<LoanChange> changes_of_loan(const std::vector<HistoryPart>& parts, std::string_view key_a,
                                        std::string_view key_b, const std::string& where) {
    std::vector<const HistoryPart*> newest_first;
    for (const auto& part : parts) newest_first.push_back(&part);
    std::sort(newest_first.begin(), newest_first.end(), [](const HistoryPart* a, const HistoryPart* b) {
        return a->run != b->run ? a->run > b->run : a->part > b->part;
    });
    std::vector<LoanChange> changes;
    InstallmentChange change;
    for (const HistoryPart* part : newest_first) {
        ChangeListReader reader(part->list, where + ": table KUVRA_HISTORY, run " + std::to_string(part->run) +
                                                ", part " + std::to_string(part->part));
        // The list is in key order: it holds the loan once at most, before
        // any key after it.
        while (reader.next(change)) {
            const int first = change.key_a.compare(key_a);
            if (first > 0 || (first == 0 && change.key_b.compare(key_b) > 0)) break;
            if (first == 0 && change.key_b == key_b) {
                changes.push_back({part->run, part->at, change.before, change.after});
                break;
            }
        }
    }
    return changes;
}

std::string history_line(const HistoryPart& part) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = std::to_string(part.run) + "|" + std::to_string(part.part) + "|" + in_quotes(part.at) + "|" +
                       in_quotes(part.first_a) + "|" + in_quotes(part.first_b) + "|" + in_quotes(part.last_a) + "|" +
                       in_quotes(part.last_b) + "|" + std::to_string(part.changes) + "|";
    for (const char c : part.list) {
        const auto byte = static_cast<unsigned char>(c);
        line += digits[byte >> 4];
        line += digits[byte & 15];
    }
    return line;
}

std::string utc_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto second = floor<seconds>(at);
    const auto day = floor<days>(second);
    const hh_mm_ss time{second - day};
    const auto two_digits = [](long long value) {
        return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
    };
    return format_date(year_month_day{day}) + "T" + two_digits(time.hours().count()) + ":" +
           two_digits(time.minutes().count()) + ":" + two_digits(time.seconds().count()) + "Z";
}

std::string utc_now() { return utc_text(std::chrono::system_clock::now()); }

}  // namespace kuvra::host
