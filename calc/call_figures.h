// The figures of a thread's last call as the C API hands them out
// (kuvra_last_call()): laid out from what the call kept, when a host asks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "calc/last_call.h"
#include "include/kuvra.h"

namespace kuvra::calc {

// The figures of a thread's last call, and the payments `view` points into.
struct CallFigures {
    std::optional<std::uint64_t> laid_out_for;  // LastCall::serial of the call they are of
    std::vector<kuvra_call_payment> payments;
    kuvra_call view{};
};

// The figures, laid out for the call's latest state if they are not yet.
const kuvra_call& figures_of(const LastCall& call, CallFigures& figures);

}  // namespace kuvra::calc
