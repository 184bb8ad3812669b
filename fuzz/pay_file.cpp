// Fuzz target of the pay file a pay run is given (base/pay_file.hpp): the
// input is the file's bytes, as delivered. Every outcome is a UsageError of
// one line that names a line of the file, or the employees' pays; a pay
// read is finite, not below 0 and below 10^20, under a key that is not
// empty and holds no comma or line end; written out again, one line an
// employee, the pays read back the same, bit for bit. No crash and no
// sanitizer report.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/pay_file.hpp"
#include "base/text.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "pay file: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kuvra::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NetPays pays;
    try {
        pays = read_pay_text(text, "pay.csv");
    } catch (const UsageError& error) {
        const std::string message = error.what();
        if (message.find('\n') != std::string::npos) broken("a message of more than one line", message);
        if (message.rfind("pay.csv: line ", 0) != 0) broken("a message naming no line", message);
        return 0;
    }
    std::string again = "key_a,net_pay\n";
    for (const auto& [key, pay] : pays) {
        if (key.empty() || key.find_first_of(",\n") != std::string::npos) broken("a key read as it cannot be", key);
        if (!std::isfinite(pay) || pay < 0 || !(pay < 1e20)) broken("a pay out of bounds", format_real(pay));
        again += key + "," + format_real(pay) + "\n";
    }
    NetPays read_again;
    try {
        read_again = read_pay_text(again, "again.csv");
    } catch (const UsageError& error) {
        broken("what was read does not read again", error.what());
    }
    if (read_again != pays) broken("what was read reads again otherwise", again);
    return 0;
}
