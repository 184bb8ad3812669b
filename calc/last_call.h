// What a call keeps for the schedule of its loan: the loan record as the
// call saw it, the working values the installment came from, and the
// scheduled payments it counted. Keeping them is a copy of a few values per
// call; the schedule's rows are computed only when a host asks for them.
#pragma once

#include <cstdint>
#include <vector>

#include "calc/installment.h"
#include "calc/local_settings.h"
#include "records/records.h"

namespace kuvra::calc {

// One scheduled payment the call counted.
struct CountedPayment {
    records::StoredDate due;
    double amount = 0;      // LIB:Valor
    std::int64_t days = 0;  // dias$: days from the loan's date, in the call's day count
};

// What the scan made of one payment of the loan it met.
enum class PaymentVerdict { Counted, Unmarked, NotPositive };

struct MetPayment {
    records::StoredDate due;
    double amount = 0;  // LIB:Valor
    PaymentVerdict verdict = PaymentVerdict::Counted;
    double days = 0;           // dias$, for a counted payment
    double present_value = 0;  // Cuota$, for a counted payment
};

struct LastCall {
    bool complete = false;           // a call has run to its end since this was cleared
    bool concept_found = false;      // CMP held the loan's concept code
    std::uint64_t serial = 0;        // counts calls, so that rows built for an earlier one are rebuilt
    records::MspRecord MSP{};        // the loan record at the end of the call, Cuota included
    Rate8 wInt;                      // period rate
    double n_r_k = 0;                // number of installments, after a zero became 1
    double Vlr_f = 0;                // present value of the counted payments
    double VlrIni = 0;               // amount the installments amortise
    double divisor_i = 0;            // days per year
    Rate8 WFACT;                     // installment factor
    bool actual_days = false;        // calendar "J": actual days, else 30/360
    bool equal_split = false;        // the installment is the amount in equal parts
    bool face_value = false;         // payments counted at face value
    bool payments_searched = false;  // the concept lets the call search payments
    bool effective_rate = false;     // MSP:I is an effective annual rate
    std::vector<CountedPayment> payments;
    // Every payment of the loan the scan met, in the order it met them, with
    // what it made of each: what a host shows or checks of the payments
    // comes from here, never from a rule of its own.
    std::vector<MetPayment> met;
    // The six settings as the call looked them up (look_up_settings()
    // writes them here): the two concept codes and each answer, in the
    // order of the lookups; and the working copies it made of them.
    std::string installment_concept, interest_concept;
    SettingAnswers answers;
    LocalSettings LOC;

    // At the start of a call: nothing of the call before remains.
    void start() {
        complete = false;
        ++serial;
        payments.clear();
        met.clear();
        concept_found = false;
    }
    // After the concept fetch: whether the loan's code named a concept.
    void fetched_concept(bool found) { concept_found = found; }
    // A payment of the loan that the scan passed over.
    void pass_over(records::ConstBytes lib, PaymentVerdict verdict) {
        met.push_back({records::LIB::DATE.get(lib), records::LIB::Valor.get(lib), verdict, 0, 0});
    }
    // After one payment's discount (dias$ is set, a whole number of days).
    void count(const WorkingValues& w, records::ConstBytes lib) {
        payments.push_back({records::LIB::DATE.get(lib), records::LIB::Valor.get(lib), static_cast<std::int64_t>(w.dias)});
        met.push_back({records::LIB::DATE.get(lib), records::LIB::Valor.get(lib), PaymentVerdict::Counted, w.dias, w.Cuota});
    }
    // At the end of a call, once MSP:Cuota is written.
    void keep(const WorkingValues& w, const records::MspRecord& msp) {
        MSP = msp;
        wInt = w.wInt;
        n_r_k = w.n_r_k;
        Vlr_f = w.Vlr_f;
        VlrIni = w.VlrIni;
        divisor_i = w.divisor_i;
        WFACT = w.WFACT;
        actual_days = w.divisor_i == 365;
        equal_split = w.LOC.splits_equally();
        face_value = w.LOC.counts_face_value();
        payments_searched = w.LOC.searches_payments();
        effective_rate = w.LOC.rate_is_effective_annual();
        LOC = w.LOC;
        complete = true;
    }
};

}  // namespace kuvra::calc
