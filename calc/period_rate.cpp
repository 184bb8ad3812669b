#include "calc/period_rate.h"

#include <cmath>

#include "calc/arithmetic.h"
#include "runtime/text.h"

namespace kuvra::calc {

namespace MSP = records::MSP;
using runtime::digit_value;

bool counts_actual_days(ConstBytes msp) {
    return runtime::trim_trailing_spaces(MSP::CALENDAR.get(msp)) == "J";
}

void set_days_per_year(WorkingValues& w, ConstBytes msp) {
    w.divisor_i = counts_actual_days(msp) ? 365 : 360;
}

void count_installments(WorkingValues& w, ConstBytes msp) {
    // Taken in 64 bits: the difference of two 32-bit days counts can need 33.
    const std::int64_t days_to_amortise =
        static_cast<std::int64_t>(MSP::PLAZO.get(msp)) - MSP::PER_GR_K.get(msp);
    w.n_r_k = runtime::decimal_quotient(days_to_amortise, MSP::AMORTIZACION.get(msp));
}

void replace_zero_count(WorkingValues& w) {
    if (w.n_r_k == 0) w.n_r_k = 1;
}

void derive_period_rate(WorkingValues& w, ConstBytes msp) {
    const double rate_in_percent = MSP::I.get(msp);
    if (w.LOC.rate_is_effective_annual()) {
        // An effective annual rate, converted to one of NPER periods a year.
        w.LOC.NPER = w.LOC.effective_NPER();
        w.wInt = Rate8::from_real(rate_in_percent / 100);
        const double base = w.wInt.one_plus_as_real();
        const double exponent = runtime::decimal_quotient(1, digit_value(w.LOC.NPER));
        w.wInt = Rate8::from_real(std::pow(base, exponent) - 1);
    } else {
        // A nominal annual rate, prorated over the days of an interest period.
        const double interest_days = MSP::Per_I.get(msp);
        w.wInt = Rate8::from_real((rate_in_percent * interest_days) / (w.divisor_i * 100));
    }
}

void form_installment_factor(WorkingValues& w) {
    const double rate = w.wInt.to_real();
    const double growth = std::pow(w.wInt.one_plus_as_real(), w.n_r_k);
    const double growth_less_one = growth - 1;
    // Without interest, or with too little for n periods to show it, the
    // annuity is its limit: equal parts of the amount.
    const double annuity =
        growth_less_one == 0 ? divide_or_zero(1, w.n_r_k) : rate * growth / growth_less_one;
    w.WFACT = Rate8::from_real(annuity);
    if (w.LOC.splits_equally()) {
        w.WFACT = Rate8::from_real(divide_or_zero(1, w.n_r_k));
    }
}

void form_installment(WorkingValues& w, Bytes msp) {
    w.VlrIni = MSP::Valor.get(msp) - w.Vlr_f;
    MSP::Cuota.set(msp, runtime::round_to_unit(w.VlrIni * w.WFACT.to_real()));
}

}  // namespace kuvra::calc
