#include "bench/memory_data_module.h"

#include <algorithm>

#include "runtime/text.h"

namespace kuvra_bench {

void MemoryData::set_concepts(std::vector<Concept> concepts) {
    concepts_.clear();
    for (const Concept& c : concepts) {
        records::CmpRecord record{};
        records::CMP::CODE.set(record, c.code);
        records::CMP::CPTO_K.set(record, c.installment_concept);
        records::CMP::CPTO_I.set(record, c.interest_concept);
        concepts_.push_back(record);
    }
}

void MemoryData::set_payments(std::vector<Payment> payments) {
    rows_.clear();
    for (const Payment& p : payments) {
        Row row{p.key_a, p.key_b, {p.due.year, p.due.month, p.due.day}, {}};
        records::LIB::KEY_A.set(row.record, p.key_a);
        records::LIB::KEY_B.set(row.record, p.key_b);
        records::LIB::DATE.set(row.record, p.due);
        records::LIB::Valor.set(row.record, p.amount);
        records::LIB::MARK.set(row.record, p.mark);
        rows_.push_back(std::move(row));
    }
    // Stable: payments of one key and date keep their order of insertion.
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        return std::tie(a.key_a, a.key_b, a.due) < std::tie(b.key_a, b.key_b, b.due);
    });
    positioned_ = false;
}

void MemoryData::rru_add() {
    if (!open_) return;
    std::string_view line(reinterpret_cast<const char*>(RRU.data()), RRU.size());
    trace_lines_.emplace_back(kuvra::runtime::trim_trailing_spaces(line));
}

int MemoryData::fetch_cmp() {
    const std::string_view code = records::CMP::CODE.get(CMP);
    for (const records::CmpRecord& record : concepts_) {
        if (records::CMP::CODE.get(record) == code) {
            CMP = record;
            return 0;
        }
    }
    return 1;
}

void MemoryData::position_lib() {
    const std::string_view key_a = kuvra::runtime::trim_trailing_spaces(records::LIB::KEY_A.get(LIB));
    const std::string_view key_b = kuvra::runtime::trim_trailing_spaces(records::LIB::KEY_B.get(LIB));
    const records::StoredDate date = records::LIB::DATE.get(LIB);
    const auto wanted = std::make_tuple(key_a, key_b, std::make_tuple(date.year, date.month, date.day));
    const auto first = std::lower_bound(rows_.begin(), rows_.end(), wanted, [](const Row& row, const auto& key) {
        return std::make_tuple(std::string_view(row.key_a), std::string_view(row.key_b), row.due) < key;
    });
    next_row_ = static_cast<std::size_t>(first - rows_.begin());
    positioned_ = true;
}

bool MemoryData::next_lib() {
    if (!positioned_ || next_row_ >= rows_.size()) {
        positioned_ = false;
        return false;
    }
    LIB = rows_[next_row_++].record;
    return true;
}

std::string MemoryData::setting(std::string_view key, std::string_view default_text,
                                std::string_view concept_code) const {
    for (const Setting& s : settings_) {
        if (s.concept_code == concept_code && s.key == key) return s.value;
    }
    return std::string(default_text);
}

std::string VARCPTGEN(MemoryData& data, std::string_view key, std::string_view default_text, std::string_view,
                      std::string_view concept_code, std::uint8_t) {
    return data.setting(key, default_text, concept_code);
}

}  // namespace kuvra_bench
