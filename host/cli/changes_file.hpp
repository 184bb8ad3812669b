// The file of changes `kuvra change FILE --from CSV` makes in one
// transaction: a header line `key_a,key_b,on,kind,value,keep`, then one
// change a line, fields separated by commas, a field holding a comma, a
// quote or a line end written in double quotes with each quote doubled.
// `kind` is skip, prepay, rate, period or undo; `keep` may be empty (the
// term); an undo's `on`, `value` and `keep` are empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "explain/cost/reamortization.hpp"

namespace kuvra::host {

struct ChangeLine {
    std::string key_a;
    std::string key_b;
    std::optional<cost::TermsChange> change;  // none: an undo
    std::string value;                        // as written
    std::string where;                        // "changes.csv line 3", the file by its absolute path
};

// Every line of the file at `path`; UsageError naming the file and line of
// the first that is not a change (or a file that cannot be read).
std::vector<ChangeLine> read_changes_file(const std::string& path);

}  // namespace kuvra::host
