#include "explain/settings.hpp"

#include <string>
#include <utility>

namespace kuvra::host::settings {

std::vector<Applied> explain(const TracedCall& result, const StoredSetting& stored, bool trace_forced) {
    const kuvra_call& call = result.figures;
    std::vector<Applied> settings;
    for (const auto& looked_up : result.settings) {
        settings.push_back({looked_up.key, looked_up.concept_code,
                            stored(looked_up.concept_code, looked_up.key), std::string()});
    }
    if (settings.size() != 6) return settings;
    // What each did, in the order the call looked them up.
    settings[0].meaning = call.payments_searched ? "scheduled payments searched" : "scheduled payments not searched";
    if (trace_forced) {
        settings[1].meaning = "trace on (turned on for this explanation)";
    } else {
        settings[1].meaning = call.trace_setting != 0 ? "trace on" : "trace off";
    }
    settings[2].meaning = call.face_value ? "payments count at face value" : "payments discounted to the loan date";
    settings[3].meaning = call.equal_split ? "equal split: amount divided by the installments" : "annuity";
    settings[4].meaning = call.effective_rate ? "effective annual rate" : "nominal annual rate, prorated by days";
    settings[5].meaning = call.effective_rate ? std::to_string(call.periods_per_year) + " periods a year"
                                              : "not used with a nominal rate";
    return settings;
}

}  // namespace kuvra::host::settings
