// A failure the library reported, as the program ends with it: the
// DataError's message says it in the program's words, and the library's
// kind (kuvra_error_kind(), one of KUVRA_ERROR_*) rides along, so that a run
// branches on what failed rather than on the library's wording.
#pragma once

#include <string>

#include "base/errors.hpp"
#include "kuvra.h"

namespace kuvra::host {

class LibraryFailure : public DataError {
public:
    LibraryFailure(const std::string& message, int kind) : DataError(message), kind_(kind) {}
    int kind() const noexcept { return kind_; }

private:
    int kind_;
};

// The kind of `failure` when the library reported it, else KUVRA_ERROR_NONE.
inline int library_failure_kind(const std::exception& failure) {
    const auto* reported = dynamic_cast<const LibraryFailure*>(&failure);
    return reported != nullptr ? reported->kind() : KUVRA_ERROR_NONE;
}

}  // namespace kuvra::host
