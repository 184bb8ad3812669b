// What `kuvra run` says of the installments a run changes: the dry run
// (--dry-run), which computes every loan and saves nothing, with its
// summary in text or JSON, and the report of the changed loans (--report).
#pragma once

#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "run/change_report.hpp"
#include "run/held_for_review.hpp"
#include "run/runs.hpp"

namespace kuvra::host {

// The report that --report asks for, its file made beside its place; none
// without --report. UsageError for a place that cannot take it.
std::optional<ReportFile> report_for(const RunArguments& arguments);

// `kuvra run FILE|URI --dry-run`, with the options every run takes.
int dry_run(const RunArguments& arguments, const RunRequest& request);

// The summary's line on the report written, when there is one.
std::string report_text(const std::optional<ReportFile>& report, std::uint64_t changes);

// The loans a run held for review: named on standard error in key order,
// each with its keys and why (the first `held_named_at_most` of them, then
// how many more); none when the run saved them all the same (`saved`,
// --save-held), which its summary counts.
inline constexpr std::uint64_t held_named_at_most = 100;
void name_held(const HeldForReview& held, const std::vector<HeldForReview::Part>& parts, bool saved);

// The summary's line on the loans held, when there were any.
std::string held_text(std::uint64_t held, bool saved);

// The exit status of a run (or dry run) that held `held` loans for review.
int held_status(std::uint64_t held, bool saved);

}  // namespace kuvra::host
