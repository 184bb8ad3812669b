// What a call keeps for the schedule of its loan: the loan record as the
// call saw it, the working values the installment came from, and the
// scheduled payments it counted. Keeping them is a copy of a few values per
// call; the schedule's rows are computed only when a host asks for them.
#pragma once

#include <cstdint>
#include <vector>

#include "calc/installment.h"
#include "records/records.h"

namespace kuvra::calc {

// One scheduled payment the call counted.
struct CountedPayment {
    records::StoredDate due;
    double amount = 0;      // LIB:Valor
    std::int64_t days = 0;  // dias$: days from the loan's date, in the call's day count
};

struct LastCall {
    bool complete = false;           // a call has run to its end since this was cleared
    std::uint64_t serial = 0;        // counts calls, so that rows built for an earlier one are rebuilt
    records::MspRecord MSP{};        // the loan record at the end of the call, Cuota included
    Rate8 wInt;                      // period rate
    double n_r_k = 0;                // number of installments, after a zero became 1
    double Vlr_f = 0;                // present value of the counted payments
    double VlrIni = 0;               // amount the installments amortise
    bool actual_days = false;        // calendar "J": actual days, else 30/360
    bool equal_split = false;        // the installment is the amount in equal parts
    bool face_value = false;         // payments counted at face value
    bool payments_searched = false;  // the concept lets the call search payments
    std::vector<CountedPayment> payments;

    // At the start of a call: nothing of the call before remains.
    void start() {
        complete = false;
        ++serial;
        payments.clear();
    }
    // After one payment's discount (dias$ is set, a whole number of days).
    void count(const WorkingValues& w, records::ConstBytes lib) {
        payments.push_back({records::LIB::DATE.get(lib), records::LIB::Valor.get(lib), static_cast<std::int64_t>(w.dias)});
    }
    // At the end of a call, once MSP:Cuota is written.
    void keep(const WorkingValues& w, const records::MspRecord& msp) {
        MSP = msp;
        wInt = w.wInt;
        n_r_k = w.n_r_k;
        Vlr_f = w.Vlr_f;
        VlrIni = w.VlrIni;
        actual_days = w.divisor_i == 365;
        equal_split = w.LOC.splits_equally();
        face_value = w.LOC.counts_face_value();
        payments_searched = w.LOC.searches_payments();
        complete = true;
    }
};

}  // namespace kuvra::calc
