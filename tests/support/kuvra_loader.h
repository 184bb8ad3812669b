// The library's C API as a host sees it: libkuvra.so opened with dlopen and
// every entry point looked up with dlsym. The tests never link the library,
// so what they exercise is exactly what the shared object exports.
#pragma once

#include <string>

#include "kuvra.h"

namespace kuvra_test {

struct KuvraApi {
    decltype(&::KUVRA) calculate = nullptr;
    decltype(&::kuvra_open) open = nullptr;
    decltype(&::kuvra_close) close = nullptr;
    decltype(&::kuvra_error) error = nullptr;
    decltype(&::kuvra_error_kind) error_kind = nullptr;
    decltype(&::kuvra_record) record = nullptr;
    decltype(&::kuvra_record_size) record_size = nullptr;
    decltype(&::kuvra_begin) begin = nullptr;
    decltype(&::kuvra_end) end = nullptr;
    decltype(&::kuvra_last_schedule) last_schedule = nullptr;
    decltype(&::kuvra_last_call) last_call = nullptr;
    decltype(&::kuvra_open_rows) open_rows = nullptr;
    decltype(&::kuvra_force_trace) force_trace = nullptr;
};

// Loads the library on first use and keeps it loaded for the whole process
// (its per-thread state must outlive every test). Returns nullptr when the
// library or one of its symbols cannot be found; load_failure() then says why.
const KuvraApi* kuvra_api();
const std::string& load_failure();

}  // namespace kuvra_test
