#include "datamodule/memory_source.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>

namespace kuvra::datamodule {

namespace {

// A text the host handed over; false for NULL.
bool take(const char* text, std::string& into) {
    if (text == nullptr) return false;
    into.assign(text);
    return true;
}

}  // namespace

std::unique_ptr<MemorySource> MemorySource::open(const kuvra_rows& rows, Failure& error) {
    auto source = std::unique_ptr<MemorySource>(new MemorySource());
    const auto refuse = [&](const std::string& why) {
        error = {KUVRA_ERROR_ARGUMENT, why};
        return nullptr;
    };
    if ((rows.concept_count > 0 && rows.concepts == nullptr) || (rows.setting_count > 0 && rows.settings == nullptr) ||
        (rows.payment_count > 0 && rows.payments == nullptr)) {
        return refuse("rows: a count above 0 with no rows");
    }
    for (std::size_t i = 0; i < rows.concept_count; ++i) {
        const kuvra_row_concept& row = rows.concepts[i];
        Concept concept_row;
        if (!take(row.code, concept_row.code) || !take(row.installment_concept, concept_row.installment_concept) ||
            !take(row.interest_concept, concept_row.interest_concept)) {
            return refuse("rows: concept " + std::to_string(i) + " has a NULL text");
        }
        source->concepts_.push_back(std::move(concept_row));
    }
    for (std::size_t i = 0; i < rows.setting_count; ++i) {
        const kuvra_row_setting& row = rows.settings[i];
        Setting setting;
        if (!take(row.concept_code, setting.concept_code) || !take(row.key, setting.key) ||
            !take(row.value, setting.value)) {
            return refuse("rows: setting " + std::to_string(i) + " has a NULL text");
        }
        source->settings_.push_back(std::move(setting));
    }
    for (std::size_t i = 0; i < rows.payment_count; ++i) {
        const kuvra_row_payment& row = rows.payments[i];
        Payment payment;
        if (!take(row.key_a, payment.key_a) || !take(row.key_b, payment.key_b) || !take(row.mark, payment.mark)) {
            return refuse("rows: payment " + std::to_string(i) + " has a NULL text");
        }
        const std::chrono::year_month_day date{std::chrono::year{row.year},
                                               std::chrono::month{static_cast<unsigned>(row.month)},
                                               std::chrono::day{static_cast<unsigned>(row.day)}};
        if (row.year < 1 || row.year > 9999 || row.month < 1 || row.day < 1 || !date.ok()) {
            return refuse("rows: payment " + std::to_string(i) + " has a date that is not a calendar date");
        }
        payment.date = records::format_date_text(
            {static_cast<std::uint8_t>(row.day), static_cast<std::uint8_t>(row.month), static_cast<std::uint16_t>(row.year)});
        payment.amount = row.amount;
        source->payments_.push_back(std::move(payment));
    }
    std::stable_sort(source->payments_.begin(), source->payments_.end(), [](const Payment& a, const Payment& b) {
        return std::tie(a.key_a, a.key_b, a.date) < std::tie(b.key_a, b.key_b, b.date);
    });
    source->next_ = source->payments_.size();
    return source;
}

Lookup MemorySource::concept_by_code(std::string_view code, records::CmpRecord& record) {
    for (const Concept& row : concepts_) {
        if (row.code != code) continue;
        records::CMP::CODE.set(record, row.code);
        records::CMP::CPTO_K.set(record, row.installment_concept);
        records::CMP::CPTO_I.set(record, row.interest_concept);
        return Lookup::Found;
    }
    return Lookup::Missing;
}

Lookup MemorySource::setting(std::string_view concept_code, std::string_view key, std::string& value) {
    for (const Setting& row : settings_) {
        if (row.concept_code != concept_code || row.key != key) continue;
        value = row.value;
        return Lookup::Found;
    }
    return Lookup::Missing;
}

void MemorySource::seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) {
    const auto at = std::lower_bound(payments_.begin(), payments_.end(), std::tuple{key_a, key_b, date},
                                     [](const Payment& p, const std::tuple<std::string_view, std::string_view,
                                                                           std::string_view>& key) {
                                         return std::tuple<std::string_view, std::string_view, std::string_view>{
                                                    p.key_a, p.key_b, p.date} < key;
                                     });
    next_ = static_cast<std::size_t>(at - payments_.begin());
}

Step MemorySource::next_payment() {
    if (next_ >= payments_.size()) return Step::End;
    const Payment& p = payments_[next_++];
    row_ = {p.key_a, p.key_b, p.date, p.amount, p.mark};
    return Step::Row;
}

}  // namespace kuvra::datamodule
