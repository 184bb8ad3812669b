// The installment calculation: the working values of one call and the
// entry point that computes them. KUVRA() (declared in include/kuvra.h)
// runs calculate_installment() on the calling thread's data module; the
// run sequence itself is in calc/run_sequence.h.
#pragma once

#include <cstdint>
#include <string>

#include "calc/local_settings.h"
#include "include/kuvra.h"
#include "runtime/decimal.h"

namespace kuvra::calc {

using runtime::Rate8;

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
