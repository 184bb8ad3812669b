#include "calc/call_figures.h"

#include <string>
#include <string_view>
#include <utility>

#include "calc/setting_keys.h"
#include "runtime/text.h"

namespace kuvra::calc {

namespace {

int verdict_code(PaymentVerdict verdict) {
    switch (verdict) {
        case PaymentVerdict::Counted: return KUVRA_PAYMENT_COUNTED;
        case PaymentVerdict::Unmarked: return KUVRA_PAYMENT_UNMARKED;
        case PaymentVerdict::NotPositive: return KUVRA_PAYMENT_NOT_POSITIVE;
    }
    return 0;
}

void lay_out(const LastCall& call, CallFigures& figures) {
    figures.payments.clear();
    figures.view = kuvra_call{};
    if (!call.complete) return;
    for (const MetPayment& met : call.met) {
        figures.payments.push_back({met.due.year, met.due.month, met.due.day, met.amount, verdict_code(met.verdict),
                                    met.days, met.present_value});
    }
    kuvra_call& view = figures.view;
    view.complete = 1;
    view.concept_found = call.concept_found ? 1 : 0;
    view.payments_searched = call.payments_searched ? 1 : 0;
    view.face_value = call.face_value ? 1 : 0;
    view.equal_split = call.equal_split ? 1 : 0;
    view.effective_rate = call.effective_rate ? 1 : 0;
    view.periods_per_year = call.effective_rate ? runtime::digit_value(call.LOC.effective_NPER()) : 0;
    view.trace_setting = call.LOC.Debug;
    namespace keys = setting_keys;
    const std::pair<std::string_view, const std::string*> looked_up[] = {
        {keys::no_search, &call.answers.NoBusVlrFut}, {keys::debug, &call.answers.Debug},
        {keys::face_value, &call.answers.VlrFutNor},  {keys::equal_split, &call.answers.CuotaFija},
        {keys::rate_kind, &call.answers.TipInt},      {keys::periods_per_year, &call.answers.NPER}};
    for (std::size_t i = 0; i < 6; ++i) {
        // The installment settings under CPTO_K, the interest ones under CPTO_I.
        const std::string& concept_code = i < 4 ? call.installment_concept : call.interest_concept;
        view.settings[i] = {looked_up[i].first.data(), concept_code.c_str(), looked_up[i].second->c_str()};
    }
    view.days_per_year = call.divisor_i;
    view.installments = call.n_r_k;
    view.period_rate = call.wInt.to_real();
    view.factor = call.WFACT.to_real();
    view.present_value = call.Vlr_f;
    view.amount_to_amortise = call.VlrIni;
    view.installment = records::MSP::Cuota.get(call.MSP);
    view.payment_count = figures.payments.size();
    view.payments = figures.payments.empty() ? nullptr : figures.payments.data();
}

}  // namespace

const kuvra_call& figures_of(const LastCall& call, CallFigures& figures) {
    const std::uint64_t serial = call.complete ? call.serial : 0;
    if (figures.laid_out_for != serial) {
        lay_out(call, figures);
        figures.laid_out_for = serial;
    }
    return figures.view;
}

}  // namespace kuvra::calc
