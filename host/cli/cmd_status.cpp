#include "cli/commands.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "cli/arguments.hpp"
#include "db/database.hpp"
#include "run/runs.hpp"

namespace kuvra::host {

namespace {

// --format, or --json, which is --format json.
std::string status_format(const StatusArguments& arguments) {
    const std::string format = arguments.format.value_or(arguments.json ? "json" : "text");
    if (format != "text" && format != "json" && format != "openmetrics") {
        throw UsageError("--format: " + quoted_value(format) + " is none of text, json and openmetrics");
    }
    if (arguments.json && format != "json") throw UsageError("--json and --format " + format + ": choose one");
    return format;
}

}  // namespace

int status_command(const StatusArguments& arguments) {
    database_argument("FILE", arguments.database);
    const auto wait = wait_value(arguments.wait);
    const std::string format = status_format(arguments);
    const auto status = last_run(arguments.database, wait);
    if (format == "json") {
        print_json(status_json(database_label(arguments.database), status));
    } else if (format == "openmetrics") {
        print(status_openmetrics(database_label(arguments.database), status));
    } else {
        print(status_text(database_label(arguments.database), status));
    }
    return exit_ok;
}

}  // namespace kuvra::host
