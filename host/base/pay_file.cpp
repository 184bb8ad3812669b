#include "base/pay_file.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

[[noreturn]] void fault(const std::string& shown, std::size_t line, const std::string& what) {
    throw UsageError(shown + ": line " + std::to_string(line) + ": " + what);
}

}  // namespace

NetPays read_pay_text(std::string_view text, const std::string& shown) {
    NetPays pays;
    std::unordered_map<std::string, std::size_t> line_of;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (number == 1) {
            if (line != "key_a,net_pay") {
                fault(shown, number, "the header is " + in_quotes(line) + ", not 'key_a,net_pay'");
            }
            continue;
        }
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
            fault(shown, number, in_quotes(line) + " is not two fields key_a,net_pay");
        }
        const std::string key(line.substr(0, comma));
        const std::string_view pay = line.substr(comma + 1);
        if (key.empty()) fault(shown, number, "key_a: is empty");
        const auto value = parse_real(pay);
        if (!value) fault(shown, number, "net_pay: " + in_quotes(pay) + " is not a number");
        if (*value < 0) fault(shown, number, "net_pay: " + in_quotes(pay) + " is below 0");
        if (!(*value < amount_limit)) {
            fault(shown, number, "net_pay: " + in_quotes(pay) + " is not below " + amount_limit_text);
        }
        if (const auto seen = line_of.find(key); seen != line_of.end()) {
            fault(shown, number, "key_a: " + in_quotes(key) + " is paid on line " + std::to_string(seen->second) +
                                     " already");
        }
        line_of.emplace(key, number);
        pays.emplace(key, *value == 0 ? 0.0 : *value);
    }
    if (number == 0) fault(shown, 1, "no header 'key_a,net_pay': the file is empty");
    return pays;
}

PayFile read_pay_file(const std::filesystem::path& path) {
    const std::string shown = "--pay: " + path.string();
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw UsageError(shown + ": is a folder, not a pay file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(shown + ": cannot be read");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw UsageError(shown + ": cannot be read");
    PayFile file{bytes.str(), {}};
    file.pays = read_pay_text(file.bytes, shown);
    return file;
}

}  // namespace kuvra::host
