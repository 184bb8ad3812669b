// The run sequence of one installment calculation, step by step.
//
// It is written against the data module's services (record buffers, the
// trace file's operations, the concept fetch, the keyed scan of scheduled
// payments and the settings lookup), so that the same sequence runs on the
// per-thread data module behind KUVRA() and on an in-memory stand-in.
#pragma once

#include <string>
#include <string_view>

#include "calc/installment.h"
#include "calc/last_call.h"
#include "calc/period_rate.h"
#include "calc/scheduled_payments.h"
#include "calc/setting_keys.h"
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
    const bool found = zdat.fetch_cmp() == 0;
    if (!found) records::clear(zdat.CMP, records::Fill::Zero);
    zdat.last_call.fetched_concept(found);
}

// The six settings, in the order they are looked up, under the concept
// codes of the concept configuration.
// The six settings, in the order they are looked up, under the concept
// codes of the concept configuration. The codes and the answers are kept
// where the call keeps what a host may ask of it (last_call), so that
// keeping them costs no copy.
template <class DataModule>
void look_up_settings(DataModule& zdat, WorkingValues& w) {
    LastCall& kept = zdat.last_call;
    kept.installment_concept.assign(records::CMP::CPTO_K.get(zdat.CMP));
    kept.interest_concept.assign(records::CMP::CPTO_I.get(zdat.CMP));
    auto lookup = [&zdat](std::string_view key, const std::string& concept_code) {
        return VARCPTGEN(zdat, key, setting_keys::not_stored, setting_keys::not_stored, concept_code, 0);
    };
    SettingAnswers& answers = kept.answers;
    answers.NoBusVlrFut = lookup(setting_keys::no_search, kept.installment_concept);
    answers.Debug = lookup(setting_keys::debug, kept.installment_concept);
    answers.VlrFutNor = lookup(setting_keys::face_value, kept.installment_concept);
    answers.CuotaFija = lookup(setting_keys::equal_split, kept.installment_concept);
    answers.TipInt = lookup(setting_keys::rate_kind, kept.interest_concept);
    answers.NPER = lookup(setting_keys::periods_per_year, kept.interest_concept);
    w.LOC = copy_settings(answers);
}

// Whether a call writes its trace lines as its concept's "MSP:Debug" says,
// or whatever that says, because the host forced the trace on.
enum class Trace { AsSet, Forced };

template <class DataModule>
void calculate_installment(DataModule& zdat, Trace trace = Trace::AsSet) {
    // 1. The calling thread's instances, bound for the length of the call.
    typename DataModule::CallScope bound_for_this_call(zdat);
    // 2. Working values at their initial values; the last call's kept
    // values go, so that a call cut short leaves no schedule of another loan.
    WorkingValues w;
    zdat.last_call.start();
    // 3.
    reset_trace_file(zdat);
    // 4.
    fetch_concept(zdat);
    // 5.
    look_up_settings(zdat, w);
    w.LOC.trace_forced = trace == Trace::Forced;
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
    // 17. The working values go with the return; what the schedule needs of
    // them is kept until the thread's next call.
    zdat.last_call.keep(w, zdat.MSP);
    zdat.rru_close(0);
}

}  // namespace kuvra::calc
