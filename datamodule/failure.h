// What a failure the library reports is: its kind, which a host branches on
// (kuvra_error_kind()), and its text, which a person reads (kuvra_error()).
// Both are made at the one place that knows what went wrong, and travel
// together, so that the kind never has to be guessed from the wording.
#pragma once

#include <string>
#include <utility>

#include "include/kuvra.h"

namespace kuvra::datamodule {

struct Failure {
    kuvra_error_kinds kind = KUVRA_ERROR_NONE;
    std::string text;

    // The same kind, with `context` said before the text.
    Failure said_after(const std::string& context) const { return {kind, context + text}; }
    void clear() {
        kind = KUVRA_ERROR_NONE;
        text.clear();
    }
};

}  // namespace kuvra::datamodule
