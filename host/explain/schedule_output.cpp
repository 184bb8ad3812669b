#include "explain/schedule_output.hpp"

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/output_place.hpp"
#include "explain/loan_page.hpp"

namespace kuvra::host {

void check_schedule_flags(const ScheduleOutput& output, bool json) {
    if (output.csv && json) throw UsageError("--csv and --json: choose one of them");
    if (output.html) place_to_write("--html", *output.html, PlaceKind::file, "a file for the page");
}

bool write_schedule_outputs(const ScheduleOutput& output, const Explanation& explanation, bool more_asked) {
    if (output.html) tell("wrote the page " + write_loan_page(*output.html, explanation));
    if (!output.csv) return output.html && !output.rows && !more_asked;
    print(schedule_csv(explanation.schedule));
    if (!explanation.schedule.available) tell("no schedule: " + explanation.schedule.note);
    return true;
}

void add_schedule_json(nlohmann::ordered_json& document, const Schedule& schedule) {
    document["schedule"] = schedule_rows_json(schedule);
    document["schedule_summary"] = schedule_summary_json(schedule);
}

}  // namespace kuvra::host
