#include "db/pg/server_messages.hpp"

#include <utility>

#include "base/text.hpp"
#include "runtime/database_uri.h"
#include "runtime/text.h"

namespace kuvra::host::pg {

std::string one_line(std::string_view message) {
    std::string line;
    for (char c : runtime::one_line(message)) {
        if (c == ' ' && !line.empty() && line.back() == ' ') continue;
        line += c;
    }
    return line;
}

std::string scrubbed(std::string message, const std::string& uri) {
    return one_line(runtime::without_password(std::move(message), uri));
}

std::string scrubbed_quoting_the_uri(std::string message, const std::string& uri, const std::string& shown) {
    for (std::size_t at = message.find(uri); !uri.empty() && at != std::string::npos;
         at = message.find(uri, at + shown.size())) {
        message.replace(at, uri.size(), shown);
    }
    message = runtime::without_password(std::move(message), uri);
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('"', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : message.find('"', open + 1);
        if (close == std::string::npos) {
            out += message.substr(at);
            break;
        }
        const std::string_view piece(message.data() + open + 1, close - open - 1);
        out += message.substr(at, open - at);
        if (shown.find(piece) != std::string::npos || uri.find(piece) == std::string::npos) {
            out += message.substr(open, close - open + 1);
        } else {
            out += "\"***\"";
        }
        at = close + 1;
    }
    return one_line(out);
}

std::string seconds_text(std::chrono::milliseconds wait) {
    return format_real(static_cast<double>(wait.count()) / 1000.0);
}

bool connection_state(std::string_view state) {
    return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace kuvra::host::pg
