#include "db/change_history.hpp"

#include <algorithm>
#include <chrono>

#include "base/errors.hpp"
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
        const std::string row = where + ": table KUVRA_HISTORY, run " + std::to_string(part->run) + ", part " +
                                std::to_string(part->part);
        const auto unlike_its_row = [&](const std::string& what) {
            throw DataError(row + ": the list of changes does not match its row: " + what);
        };
        ChangeListReader reader(part->list, row);
        // Read to its end, so that all of it is checked: the list is in key
        // order, and it must be the one its row describes (a list cut short
        // between two changes reads, but holds fewer than its row counts).
        std::int64_t read = 0;
        bool found = false;
        while (reader.next(change)) {
            if (++read == 1 && (change.key_a != part->first_a || change.key_b != part->first_b)) {
                unlike_its_row("its first loan is not the row's FIRST_A and FIRST_B");
            }
            if (!found && change.key_a == key_a && change.key_b == key_b) {
                changes.push_back({part->run, part->at, change.before, change.after});
                found = true;
            }
        }
        if (read != part->changes) {
            unlike_its_row("CHANGES says " + std::to_string(part->changes) + ", the list holds " + std::to_string(read));
        }
        if (read > 0 && (change.key_a != part->last_a || change.key_b != part->last_b)) {
            unlike_its_row("its last loan is not the row's LAST_A and LAST_B");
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
