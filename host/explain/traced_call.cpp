#include "explain/traced_call.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/tempdir.hpp"
#include "kuvra.hpp"
#include "run/loan_record.hpp"

namespace kuvra::host {

namespace {

std::vector<std::string> trace_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DataError(file.string() + ": cannot read the trace file");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The loan's one call on a thread that `bind` binds, for the call, to the
// trace file `trace_file`; with its trace forced on when `forced`.
TracedCall computed(const std::function<std::unique_ptr<kuvra::binding>(const std::string&)>& bind,
                    const std::string& label, const Loan& loan, const std::filesystem::path& trace_file, bool forced) {
    std::unique_ptr<kuvra::binding> bound;
    try {
        bound = bind(trace_file.string());
    } catch (const kuvra::error& error) {
        throw DataError(label + ": cannot bind to the database: " + error.what());
    }
    return call_on_bound_thread(label, loan, forced);
}

}  // namespace

TracedCall call_on_bound_thread(const std::string& label, const Loan& loan, bool forced) {
    if (kuvra_record_size(KUVRA_MSP) < KUVRA_MSP_SIZE) {
        throw DataError("the library's loan record is smaller than its header says");
    }
    std::optional<kuvra::forced_trace> traced;
    if (forced) {
        try {
            traced.emplace();
        } catch (const kuvra::error& error) {
            throw DataError(label + ": cannot turn the trace on: " + error.what());
        }
    }
    TracedCall result;
    const kuvra::loan record;  // this thread's loan record
    fill_record(record, loan);
    if (!kuvra::calculate()) {
        // It computed from part of the database at most: neither its
        // installment, nor its trace, nor its schedule is the loan's.
        throw DataError(label + ": the loan's call could not read the database: " + kuvra_error());
    }
    result.installment = record.installment();
    const kuvra_call& call = *kuvra_last_call();
    result.held = hold_reason(loan, call);
    result.figures = call;
    result.payments_met.assign(call.payments, call.payments + call.payment_count);
    result.figures.payments = nullptr;
    for (const kuvra_call_setting& setting : call.settings) {
        result.settings.push_back({setting.key, setting.concept_code, setting.answer});
    }
    for (auto& setting : result.figures.settings) setting = {};
    result.schedule = copy_schedule(*kuvra_last_schedule());
    return result;
}

namespace {

// The loan's one traced call, its trace file in a temporary folder of its
// own, read once the binding is released and the file closed and whole.
TracedCall traced(const std::function<std::unique_ptr<kuvra::binding>(const std::string&)>& bind,
                  const std::string& label, const Loan& loan) {
    const TempDir folder{"trace.txt"};
    const auto trace_file = folder.path() / "trace.txt";
    TracedCall result = computed(bind, label, loan, trace_file, true);
    result.trace = trace_lines(trace_file);
    return result;
}

}  // namespace

TracedCall call_traced(const std::string& database, const std::string& label, const Loan& loan) {
    return traced([&](const std::string& trace) { return std::make_unique<kuvra::binding>(database, trace); }, label,
                  loan);
}

TracedCall call_traced(const kuvra_rows& rows, const Loan& loan) {
    return traced([&](const std::string& trace) { return std::make_unique<kuvra::binding>(rows, trace); },
                  "the loan's rows", loan);
}


}  // namespace kuvra::host
