// `kuvra status FILE --format openmetrics`: what a metrics scraper reads of a
// run, checked by the OpenMetrics parser of python3-prometheus-client
// (tests/support/openmetrics.h). The figures are those of --json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "openmetrics.h"

namespace kuvra::test {
namespace {

using kuvra_test::openmetrics_value;

TEST(StatusMetrics, AreTheRunsFiguresInTheOpenMetricsFormat) {
    Scratch folder;
    // A name that a label must escape: a quote, a backslash.
    const fs::path db = folder / "loans \"a\\b\".db";
    typical_database(db);

    // Before any run: every family declared, no run's samples.
    const Outcome before = run_kuvra({"status", db.string(), "--format", "openmetrics"});
    ASSERT_EQ(before.status, 0) << before.err;
    auto families = kuvra_test::openmetrics_families(folder.path(), before.out);
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_recorded"), 0);
    for (const char* name : {"kuvra_run", "kuvra_run_state", "kuvra_run_loans_done", "kuvra_run_chunks",
                             "kuvra_run_process_heartbeat_age_seconds"}) {
        ASSERT_TRUE(families.count(name)) << name;
        EXPECT_TRUE(families[name]["samples"].empty()) << name;
    }

    const Outcome run = run_kuvra({"run", db.string(), "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Outcome metrics = run_kuvra({"status", db.string(), "--format", "openmetrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(metrics.err, "");
    const Outcome json = run_kuvra({"status", db.string(), "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto status = nlohmann::json::parse(json.out);
    // --json is --format json (but for the time since each process was heard).
    const auto without_heard = [](nlohmann::json document) {
        for (auto& process : document["processes"]) process.erase("seconds_since_heard");
        return document;
    };
    EXPECT_EQ(without_heard(nlohmann::json::parse(run_kuvra({"status", db.string(), "--json"}).out)),
              without_heard(status));
    families = kuvra_test::openmetrics_families(folder.path(), metrics.out);

    EXPECT_EQ(openmetrics_value(families, "kuvra_run_recorded"), 1);
    EXPECT_EQ(openmetrics_value(families, "kuvra_run", {{"database", db.string()}, {"run", std::to_string(status["run"].get<int>())}}), 1);
    for (const char* state : {"running", "done", "cancelled", "interrupted"}) {
        EXPECT_EQ(openmetrics_value(families, "kuvra_run_state", {{"kuvra_run_state", state}}), std::string(state) == "done")
            << state;
    }
    EXPECT_EQ(families["kuvra_run_state"]["type"], "stateset");
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_loans"), status["loans"].get<double>());
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_loans_done"), status["loans_done"].get<double>());
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_elapsed_seconds"), status["seconds"].get<double>());
    EXPECT_EQ(families["kuvra_run_elapsed_seconds"]["unit"], "seconds");
    EXPECT_EQ(families["kuvra_run_process_heartbeat_age_seconds"]["unit"], "seconds");
    // A run on one machine has no chunks to count by state.
    EXPECT_TRUE(families["kuvra_run_chunks"]["samples"].empty());
    ASSERT_EQ(status["processes"].size(), 1u);
    const auto& process = status["processes"][0];
    const nlohmann::json labels = {{"host", process["host"]}, {"pid", std::to_string(process["pid"].get<int>())}};
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_process_loans_done", labels), process["loans_done"].get<double>());
    EXPECT_EQ(openmetrics_value(families, "kuvra_run_process_finished", labels), 1);
    EXPECT_GE(openmetrics_value(families, "kuvra_run_process_heartbeat_age_seconds", labels), 0);
}

}  // namespace
}  // namespace kuvra::test
