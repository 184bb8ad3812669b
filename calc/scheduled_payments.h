// The present value of a loan's scheduled payments: each payment is
// discounted to the loan's reference date at the period rate, and the sum
// is deducted from the loan amount before the installment is formed.
#pragma once

#include "calc/installment.h"
#include "calc/last_call.h"
#include "calc/trace_lines.h"
#include "records/records.h"

namespace kuvra::calc {

// Days from MSP:DATE to LIB:DATE: actual days by day number with the
// calendar "J", else the 30/360 count of the stored parts as they are.
double days_to_payment(records::ConstBytes msp, records::ConstBytes lib);

// Texts of a key compare exactly, trailing spaces aside.
bool same_key_text(std::string_view a, std::string_view b);

// A payment counts when its mark is not blank and its amount is above 0.
bool payment_counts(records::ConstBytes lib);
// Why a payment does not count (payment_counts() false): its blank mark, or
// else its amount.
PaymentVerdict why_not_counted(records::ConstBytes lib);

// dias$, Plazo$, FctCmp and Cuota$ of the payment in `lib`, added to Vlr_f$.
void discount_payment(WorkingValues& w, records::ConstBytes msp, records::ConstBytes lib);

// Scans the loan's payments through the data module's keyed file: from the
// loan's key on, until a payment of another loan or the end.
template <class DataModule>
void scan_scheduled_payments(DataModule& zdat, WorkingValues& w) {
    namespace LIB = records::LIB;
    namespace MSP = records::MSP;
    records::clear(zdat.LIB, records::Fill::Lowest);
    LIB::KEY_A.set(zdat.LIB, MSP::KEY_A.get(zdat.MSP));
    LIB::KEY_B.set(zdat.LIB, MSP::KEY_B.get(zdat.MSP));
    zdat.position_lib();
    while (zdat.next_lib()) {
        if (!same_key_text(LIB::KEY_A.get(zdat.LIB), MSP::KEY_A.get(zdat.MSP))) break;
        if (!same_key_text(LIB::KEY_B.get(zdat.LIB), MSP::KEY_B.get(zdat.MSP))) break;
        if (!payment_counts(zdat.LIB)) {
            zdat.last_call.pass_over(zdat.LIB, why_not_counted(zdat.LIB));
            continue;
        }
        discount_payment(w, zdat.MSP, zdat.LIB);
        zdat.last_call.count(w, zdat.LIB);
        if (w.LOC.traces()) write_trace_line(zdat, trace_line_T6(w, zdat.MSP, zdat.LIB));
    }
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T7(w));
}

}  // namespace kuvra::calc
