// The pay file a pay run is given (--pay FILE): CSV with the header line
// `key_a,net_pay`, then one line per employee paid in the run: the loans'
// KEY_A and the pay before loan deductions, a number >= 0 written as the
// program's other amounts are (digits, an optional sign, fraction and
// exponent). Line ends may be LF or CRLF; the last line may lack one; a
// field is taken as it stands between the commas (no quoting).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kuvra::host {

// Each employee's net pay by KEY_A.
using NetPays = std::unordered_map<std::string, double>;

// The pay file's lines, read from `text`; `shown` names the file in
// messages. UsageError, in one line naming the line number and field, for
// the first fault: a header other than `key_a,net_pay`, a line without two
// fields, an empty key_a, a net_pay that is no number, below 0 or not below
// 10^20, an employee on a second line.
NetPays read_pay_text(std::string_view text, const std::string& shown);

// A pay file as read: its bytes (what a pay run's fingerprint covers) and
// its lines.
struct PayFile {
    std::string bytes;
    NetPays pays;
};

// The same from the file `path`, as --pay names it; UsageError when it
// cannot be read.
PayFile read_pay_file(const std::filesystem::path& path);

}  // namespace kuvra::host
