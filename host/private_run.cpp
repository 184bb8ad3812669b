#include "private_run.hpp"

#include <fstream>
#include <limits>

#include "errors.hpp"
#include "runner.hpp"
#include "store.hpp"
#include "tempdir.hpp"

namespace kuvra::host {

std::vector<std::string> read_trace(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DataError(file + ": cannot read the trace file");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

PrivateResult compute_privately(const std::function<void(Connection&)>& fill, std::string_view key_a,
                                std::string_view key_b) {
    TempDir folder;
    const auto database = folder.path() / "loan.db";
    store::create_file(database, fill);

    RunOptions options;
    options.threads = 1;
    options.trace_dir = folder.path() / "trace";
    recalculate(database, options);

    PrivateResult result;
    {
        Connection db(database, Connection::Access::read_only, store::default_wait);
        const auto loan = store::find_loan(db, key_a, key_b);
        if (!loan || !loan->installment) {
            result.installment = std::numeric_limits<double>::quiet_NaN();
        } else {
            result.installment = *loan->installment;
        }
    }
    result.trace = read_trace((*options.trace_dir / trace_file_name(1)).string());
    return result;
}

}  // namespace kuvra::host
