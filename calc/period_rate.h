// The financial core: number of installments, period rate, installment
// factor and installment, in the order the run sequence takes them.
#pragma once

#include "calc/installment.h"
#include "records/records.h"

namespace kuvra::calc {

using records::Bytes;
using records::ConstBytes;

// MSP:CALENDAR "J" (trailing spaces aside, case exact) counts actual days
// in a 365-day year; anything else 30-day months in a 360-day year.
bool counts_actual_days(ConstBytes msp);

// divisor_i$: 365 or 360 days a year.
void set_days_per_year(WorkingValues& w, ConstBytes msp);
// n_r_k$ = (term - grace) / days per installment, with its fraction.
void count_installments(WorkingValues& w, ConstBytes msp);
// A count of 0 becomes 1.
void replace_zero_count(WorkingValues& w);
// wInt from an effective annual rate or a nominal rate prorated by days.
void derive_period_rate(WorkingValues& w, ConstBytes msp);
// WFACT: the annuity factor, or 1 / n for an equal split.
void form_installment_factor(WorkingValues& w);
// VlrIni$ and MSP:Cuota, rounded to a whole unit.
void form_installment(WorkingValues& w, Bytes msp);

}  // namespace kuvra::calc
