#include "calc/scheduled_payments.h"

#include <cmath>

#include "calc/arithmetic.h"
#include "calc/period_rate.h"
#include "runtime/text.h"

namespace kuvra::calc {

namespace LIB = records::LIB;
namespace MSP = records::MSP;
using runtime::trim_trailing_spaces;

double days_to_payment(records::ConstBytes msp, records::ConstBytes lib) {
    const records::StoredDate from = MSP::DATE.get(msp);
    const records::StoredDate to = LIB::DATE.get(lib);
    if (counts_actual_days(msp)) {
        return static_cast<double>(to.DayNumber() - from.DayNumber());
    }
    // 30-day months of a 360-day year, with no adjustment for the 31st or
    // for February.
    const std::int32_t years = std::int32_t{to.year} - std::int32_t{from.year};
    const std::int32_t months = std::int32_t{to.month} - std::int32_t{from.month};
    const std::int32_t days = std::int32_t{to.day} - std::int32_t{from.day};
    return years * 360 + months * 30 + days;
}

bool same_key_text(std::string_view a, std::string_view b) {
    return trim_trailing_spaces(a) == trim_trailing_spaces(b);
}

namespace {
bool unmarked(records::ConstBytes lib) { return trim_trailing_spaces(LIB::MARK.get(lib)).empty(); }
}  // namespace

bool payment_counts(records::ConstBytes lib) {
    if (unmarked(lib)) return false;
    return LIB::Valor.get(lib) > 0;
}

PaymentVerdict why_not_counted(records::ConstBytes lib) {
    return unmarked(lib) ? PaymentVerdict::Unmarked : PaymentVerdict::NotPositive;
}

void discount_payment(WorkingValues& w, records::ConstBytes msp, records::ConstBytes lib) {
    w.dias = days_to_payment(msp, lib);
    w.Plazo = divide_or_zero(w.dias, MSP::AMORTIZACION.get(msp));
    w.FctCmp = Rate8::from_real(std::pow(w.wInt.one_plus_as_real(), w.Plazo));
    if (w.LOC.counts_face_value()) {
        w.FctCmp = Rate8::from_units(Rate8::kUnitsPerOne);  // at face value
    }
    w.Cuota = runtime::round_to_unit(divide_or_zero(LIB::Valor.get(lib), w.FctCmp.to_real()));
    w.Vlr_f = w.Vlr_f + w.Cuota;
}

}  // namespace kuvra::calc
