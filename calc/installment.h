// The installment calculation: the working values of one call and the
// entry point that computes them. KUVRA() (declared in include/kuvra.h)
// runs calculate_installment() on the calling thread's data module; the
// run sequence itself is in calc/run_sequence.h.
#pragma once

#include <cstdint>
#include <string>

#include "include/kuvra.h"
#include "runtime/decimal.h"

namespace kuvra::calc {

using runtime::Rate8;

// Working copies of the six per-concept settings.
struct LocalSettings {
    std::string NoBusVlrFut;  // at most 4 bytes: scheduled payments not searched when "S"
    std::uint8_t Debug = 0;   // nonzero: trace lines are written
    char VlrFutNor = ' ';     // "S": scheduled payments count at face value
    char CuotaFija = ' ';     // "S": the installment is an equal split
    char TipInt = ' ';        // "A": the rate is an effective annual rate
    char NPER = ' ';          // periods per year of an effective annual rate
};

// Every value of one call, created at entry and discarded at return.
struct WorkingValues {
    LocalSettings LOC;
    double divisor_i = 0;  // days per year
    double n_r_k = 0;      // number of installments
    Rate8 wInt;            // period interest rate
    Rate8 WFACT;           // installment factor
    double Vlr_f = 0;      // present value of the scheduled payments
    double VlrIni = 0;     // amount to amortise
    Rate8 FctCmp;          // compounding factor of one scheduled payment
    double dias = 0;       // days to one scheduled payment
    double Plazo = 0;      // periods to one scheduled payment
    double Cuota = 0;      // present value of one scheduled payment
};

}  // namespace kuvra::calc
