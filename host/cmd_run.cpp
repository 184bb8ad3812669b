#include <unistd.h>

#include <cmath>

#include "arguments.hpp"
#include "backend/pg_run.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "runtime/database_uri.h"
#include "text.hpp"

namespace kuvra::host {

int run_command(const RunArguments& arguments) {
    RunOptions options;
    options.threads = threads_value(arguments.threads);
    options.wait = wait_value(arguments.wait);
    if (arguments.trace_dir) {
        if (arguments.trace_dir->empty()) throw UsageError("--trace-dir: an empty folder name");
        options.trace_dir = *arguments.trace_dir;
    }
    options.progress = ::isatty(STDERR_FILENO) == 1;

    auto backend = open_run(arguments.file, options.wait);
    const RunSummary summary = recalculate(*backend, options);
    const double rate = summary.seconds > 0 ? static_cast<double>(summary.loans) / summary.seconds : 0;

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = runtime::shown_database(arguments.file);
        document["loans"] = summary.loans;
        document["changed"] = summary.changed;
        document["threads"] = summary.threads;
        document["seconds"] = summary.seconds;
        document["loans_per_second"] = rate;
        print_json(document);
    } else {
        const auto rounded = [](double value, double per_unit) { return std::round(value * per_unit) / per_unit; };
        print(std::to_string(summary.loans) + " loans in " + format_real(rounded(summary.seconds, 1000)) + " s (" +
              format_real(std::round(rate)) + " loans/s, " + std::to_string(summary.threads) + " threads), " +
              std::to_string(summary.changed) + " installments changed\n");
    }
    return exit_ok;
}

}  // namespace kuvra::host
