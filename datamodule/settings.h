// The settings service: per-concept settings stored in SETTINGS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datamodule/data_module.h"

namespace kuvra::datamodule {

// Looks up setting `key` of `concept` for the calculation on `data`'s
// thread: the VALUE stored for (concept_code, key), or `default_text` when none
// is stored, so that an unconfigured setting reads as its default. The
// second default text and the flag are part of the call's form and select
// nothing here.
std::string VARCPTGEN(ThreadData& data, std::string_view key, std::string_view default_text,
                      std::string_view second_default_text, std::string_view concept_code,
                      std::uint8_t flag);

}  // namespace kuvra::datamodule
