// The run sequence of one installment calculation, step by step.
//
// It is written against the data module's services (record buffers, the
// trace file's operations, the concept fetch, the keyed scan of scheduled
// payments and the settings lookup), so that the same sequence runs on the
// per-thread data module behind KUVRA() and on an in-memory stand-in.
#pragma once

#include <string>

#include "calc/installment.h"
#include "calc/period_rate.h"
#include "calc/scheduled_payments.h"
#include "calc/trace_lines.h"
#include "records/records.h"
#include "runtime/text.h"

namespace kuvra::calc {

// The trace file holds only the lines of the last call: it is emptied
// whether or not this call will trace.
template <class DataModule>
void reset_trace_file(DataModule& zdat) {
    zdat.rru_close(0);
    zdat.rru_remove();
    zdat.rru_create();
    zdat.rru_close(0);
    zdat.rru_open(0);
}

// Loads the loan's concept configuration; a concept that cannot be fetched
// leaves the record cleared.
template <class DataModule>
void fetch_concept(DataModule& zdat) {
    records::clear(zdat.CMP, records::Fill::Zero);
    records::CMP::CODE.set(zdat.CMP, records::MSP::CMP_CODE.get(zdat.MSP));
    if (zdat.fetch_cmp() != 0) records::clear(zdat.CMP, records::Fill::Zero);
}

// The six settings, in the order they are looked up, under the concept
// codes of the concept configuration.
template <class DataModule>
void look_up_settings(DataModule& zdat, WorkingValues& w) {
    const std::string installment_concept(records::CMP::CPTO_K.get(zdat.CMP));
    const std::string interest_concept(records::CMP::CPTO_I.get(zdat.CMP));
    auto lookup = [&zdat](const char* key, const std::string& concept_code) {
        return VARCPTGEN(zdat, key, "No", "No", concept_code, 0);
    };
    SettingAnswers answers;
    answers.NoBusVlrFut = lookup("MSP:NoBusVlrFut", installment_concept);
    answers.Debug = lookup("MSP:Debug", installment_concept);
    answers.VlrFutNor = lookup("MSP:VlrFutNor", installment_concept);
    answers.CuotaFija = lookup("MSP:CuotaFija", installment_concept);
    answers.TipInt = lookup("MSP:TipInt", interest_concept);
    answers.NPER = lookup("MSP:NPer", interest_concept);
    w.LOC = copy_settings(answers);
}

template <class DataModule>
void calculate_installment(DataModule& zdat) {
    // 1. The calling thread's instances, bound for the length of the call.
    typename DataModule::CallScope bound_for_this_call(zdat);
    // 2. Working values at their initial values.
    WorkingValues w;
    // 3.
    reset_trace_file(zdat);
    // 4.
    fetch_concept(zdat);
    // 5.
    look_up_settings(zdat, w);
    // 6.
    set_days_per_year(w, zdat.MSP);
    count_installments(w, zdat.MSP);
    // 7.
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T1(w, zdat.MSP, zdat.CMP));
    // 8.
    replace_zero_count(w);
    // 9.
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T2(w, zdat.MSP));
    // 10.
    derive_period_rate(w, zdat.MSP);
    // 11.
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T3(w, zdat.MSP));
    // 12.
    w.Vlr_f = 0;
    if (w.LOC.searches_payments()) scan_scheduled_payments(zdat, w);
    // 13.
    form_installment_factor(w);
    // 14.
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T4(w, zdat.MSP));
    // 15.
    form_installment(w, zdat.MSP);
    // 16.
    if (w.LOC.traces()) write_trace_line(zdat, trace_line_T5(w, zdat.MSP));
    // 17. The working values go with the return.
    zdat.rru_close(0);
}

}  // namespace kuvra::calc
