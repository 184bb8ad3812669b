// What show and calc print of the schedule besides the rest, and the page:
// the flags as the command hands them to the explanation, and the outputs
// they ask for.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "explain/explanation.hpp"
#include "explain/schedule.hpp"

namespace kuvra::host {

struct ScheduleOutput {
    bool rows = false;                // --schedule: the schedule after the rest (or in the JSON)
    bool csv = false;                 // --csv: only the schedule, as CSV
    std::optional<std::string> html;  // --html FILE: the printable page
};

// --csv and --json together: UsageError.
void check_schedule_flags(const ScheduleOutput& output, bool json);
// Writes the page if --html asks for it, saying on standard error where;
// with --csv prints the schedule's CSV. True when the command prints
// nothing else: after the CSV, or after the page unless --schedule or what
// `more_asked` stands for (the command's --json, --cost, --trace) asks for
// more.
bool write_schedule_outputs(const ScheduleOutput& output, const Explanation& explanation, bool more_asked);
// "schedule" (the rows) and "schedule_summary" (heading, note, last row).
void add_schedule_json(nlohmann::ordered_json& document, const Schedule& schedule);

}  // namespace kuvra::host
