// An in-memory data module: the same record buffers and services as the
// per-thread data module behind KUVRA(), served from tables held in memory,
// with no database and no file. The run sequence runs on it unchanged, so
// that the calculation alone can be timed and its installment compared with
// the library's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/records.h"

namespace kuvra_bench {

namespace records = kuvra::records;

class MemoryData {
public:
    // ---- Tables ------------------------------------------------------------
    struct Concept {
        std::string code, installment_concept, interest_concept;
    };
    struct Setting {
        std::string concept_code, key, value;
    };
    struct Payment {
        std::string key_a, key_b;
        records::StoredDate due;
        double amount = 0;
        std::string mark;
    };
    // Each replaces the table; payments are put in key order.
    void set_concepts(std::vector<Concept> concepts);
    void set_settings(std::vector<Setting> settings) { settings_ = std::move(settings); }
    void set_payments(std::vector<Payment> payments);

    // The lines written since the trace was last emptied.
    const std::vector<std::string>& trace_lines() const { return trace_lines_; }

    // ---- Record buffers ------------------------------------------------
    records::MspRecord MSP{};
    records::CmpRecord CMP{};
    records::LibRecord LIB{};
    records::RruRecord RRU{};

    // ---- One call --------------------------------------------------------
    class CallScope {
    public:
        explicit CallScope(MemoryData&) {}
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
    };

    // ---- The trace: lines kept in memory -------------------------------
    void rru_close(std::uint8_t) { open_ = false; }
    void rru_open(std::uint8_t) { open_ = exists_; }
    void rru_remove() {
        open_ = false;
        exists_ = false;
        trace_lines_.clear();
    }
    void rru_create() {
        open_ = false;
        exists_ = true;
        trace_lines_.clear();
    }
    void rru_add();

    // ---- Concept, payments, settings -------------------------------------
    int fetch_cmp();
    void position_lib();
    bool next_lib();
    std::string setting(std::string_view key, std::string_view default_text,
                        std::string_view concept_code) const;

private:
    // Payments in key order, each with its record ready to copy.
    struct Row {
        std::string key_a, key_b;
        std::tuple<std::uint16_t, std::uint8_t, std::uint8_t> due;  // year, month, day
        records::LibRecord record;
    };
    std::vector<records::CmpRecord> concepts_;
    std::vector<Setting> settings_;
    std::vector<Row> rows_;
    std::size_t next_row_ = 0;
    bool positioned_ = false;

    std::vector<std::string> trace_lines_;
    bool exists_ = false;
    bool open_ = false;
};

// The settings service for the run sequence, found by argument lookup.
std::string VARCPTGEN(MemoryData& data, std::string_view key, std::string_view default_text,
                      std::string_view second_default_text, std::string_view concept_code,
                      std::uint8_t flag);

}  // namespace kuvra_bench
