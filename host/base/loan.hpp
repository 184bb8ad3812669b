// A loan as the MSP table holds it, and a scheduled payment as LIB holds it.
#pragma once

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>

namespace kuvra::host {

struct Loan {
    // Its rowid in an SQLite file, by which a run on the file saves its
    // installment; 0 for a loan read from a server, which a shared run saves
    // by its keys, each loan known by its place in the chunk.
    std::int64_t rowid = 0;
    std::string key_a;
    std::string key_b;
    std::string concept_code;  // CMP_CODE
    std::chrono::year_month_day date{};
    double amount = 0;               // Valor
    std::int32_t term = 0;           // PLAZO, days
    std::int32_t period = 0;         // AMORTIZACION, days per installment
    double rate = 0;                 // I, percent a year
    std::int32_t interest_period = 0;  // Per_I, days
    std::int32_t grace = 0;          // PER_GR_K, days
    std::string calendar;            // "J": actual days, else 30/360
    std::optional<double> installment;  // Cuota; none before the first run
};

// True when `after`, a new installment, is the one `before` holds already,
// bit for bit. NaN is stored as a missing installment, so it matches none.
inline bool same_installment(const std::optional<double>& before, double after) {
    if (std::isnan(after)) return !before.has_value();
    return before.has_value() && std::memcmp(&*before, &after, sizeof after) == 0;
}

struct Payment {
    std::int64_t rowid = 0;
    std::string key_a;
    std::string key_b;
    std::chrono::year_month_day date{};
    double amount = 0;  // Valor
    std::string mark;   // a blank mark leaves the payment out
};

}  // namespace kuvra::host
