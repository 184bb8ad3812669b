#include "datamodule/settings.h"

namespace kuvra::datamodule {

std::string VARCPTGEN(ThreadData& data, std::string_view key, std::string_view default_text,
                      std::string_view, std::string_view concept_code, std::uint8_t) {
    return data.setting(key, default_text, concept_code);
}

}  // namespace kuvra::datamodule
