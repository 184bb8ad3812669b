// The loans, concepts, settings and scheduled payments the benchmarks run
// on, written both into a real database file (for calls through the C API)
// and into the in-memory data module (for the calculation alone), so that
// the two see the same inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/memory_data_module.h"

namespace kuvra_bench {

struct LoanInputs {
    std::string key_a, key_b, concept_code;
    records::StoredDate date{15, 1, 2024};
    double amount = 1200000.0;
    std::int32_t term_days = 360;
    std::int32_t installment_days = 30;
    double rate_percent = 24.0;
    std::int32_t interest_period_days = 30;
    std::int32_t grace_days = 0;
    std::string calendar;

    // Writes every field the calculation reads into a loan record.
    void write(records::Bytes loan_record) const;
};

struct Scenario {
    std::vector<MemoryData::Concept> concepts;
    std::vector<MemoryData::Setting> settings;
    std::vector<MemoryData::Payment> payments;

    // Writes the tables into a new database file made from the schema.
    // `wal` switches it to write-ahead logging, as the host program does.
    void write_database(const std::filesystem::path& file, bool wal) const;
    // Writes the tables into the PostgreSQL database at `uri`, made from
    // the server schema; the database must hold no kuvra tables yet.
    void write_server_database(const std::string& uri) const;
    void load_into(MemoryData& data) const;
};

// Concept "PR01" (settings under "CUOTAS" and "TASAS", none stored: trace
// off) and "PRT1" (settings under "CUOTAST", whose "MSP:Debug" is 1: trace on).
inline constexpr const char* kTraceOffConcept = "PR01";
inline constexpr const char* kTraceOnConcept = "PRT1";

// The typical loan: 1200000 at 24 percent nominal, 360-day term, 30-day
// installment and interest periods, dated 15 January 2024, with one payment
// of 300000 due on 15 July 2024. Its installment is 88282.
LoanInputs typical_loan();
inline constexpr double kTypicalInstallment = 88282.0;

// A group of `loans` loans in key order, each a copy of the typical loan
// under concept `concept_code` with `payments` scheduled payments of 30000
// two months apart; the group's keys start with `prefix`.
struct LoanGroup {
    std::vector<LoanInputs> loans;
};
LoanGroup make_group(Scenario& scenario, const std::string& prefix, const std::string& concept_code,
                     int loans, int payments);

// The two concepts, their settings and the typical loan's payment.
Scenario base_scenario();

}  // namespace kuvra_bench
