// `kuvra cancel FILE` stops the run under way on an SQLite file: the run
// saves no range but whole ones, ends with status 0 and a line that says it
// was cancelled, each loan keeps its old installment or has its new one,
// the history holds exactly the changes saved, the run is recorded
// cancelled with them (also when it saved nothing), and a later run
// completes the work. With no run under way, or one killed before, the cancel is
// refused in one line and nothing changes. The moments come from the run's
// own progress: the file it holds, its first commit.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "host_support.hpp"

namespace kuvra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int loans = 100000;

// The run's loans and a single thread's run of the same as the reference,
// made once; saving is slowed down so that it outlasts the computing.
class FileCancel {
protected:
    static void SetUpTestSuite() {
        source_ = new Scratch;
        generate_database(*source_ / "loans.db", loans);
        fs::copy_file(*source_ / "loans.db", *source_ / "reference.db");
        const Outcome reference = run_kuvra({"run", (*source_ / "reference.db").string(), "--save-held", "--threads", "1"});
        ASSERT_EQ(reference.status, 0) << reference.err;
        reference_ = new std::map<std::string, double>(installments(*source_ / "reference.db"));
        slow_down_saving(*source_ / "loans.db");
    }
    static void TearDownTestSuite() {
        delete reference_;
        delete source_;
        reference_ = nullptr;
        source_ = nullptr;
    }
    fs::path fresh(const std::string& name) {
        const fs::path file = scratch_ / name;
        fs::copy_file(*source_ / "loans.db", file);
        return file;
    }

    static Scratch* source_;
    static std::map<std::string, double>* reference_;
    Scratch scratch_;
};

Scratch* FileCancel::source_ = nullptr;
std::map<std::string, double>* FileCancel::reference_ = nullptr;

struct CancelMoment {
    const char* name;
    bool after_first_commit;  // else: as soon as the run holds its file
};

void PrintTo(const CancelMoment& moment, std::ostream* out) { *out << moment.name; }

class CancelOfAFileRun : public FileCancel, public ::testing::TestWithParam<CancelMoment> {
protected:
    using FileCancel::SetUpTestSuite;
    using FileCancel::TearDownTestSuite;
};

TEST_P(CancelOfAFileRun, SavesWholeRangesOnlyAndALaterRunCompletes) {
    const fs::path db = fresh("loans.db");
    const fs::path signal = db.string() + "-kuvra-run";
    kuvra_test::BackgroundChild run({KUVRA_PROGRAM, "run", db.string(), "--save-held"}, scratch_ / "run.out");
    ASSERT_TRUE(wait_for_the_run(run, db, GetParam().after_first_commit));
    const Outcome cancel = run_kuvra({"cancel", db.string()});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_EQ(cancel.out.rfind("cancelled the run under way on " + db.string() + " (kuvra run, process " +
                                   std::to_string(run.pid()) + " on ",
                               0),
              0u)
        << cancel.out;
    EXPECT_NE(cancel.out.find("): it has stopped\n"), std::string::npos) << cancel.out;
    EXPECT_EQ(run.wait(), 0) << run.output();
    EXPECT_NE(run.output().find("the run was cancelled"), std::string::npos) << run.output();
    EXPECT_FALSE(fs::exists(signal)) << "the run removes its file";

    Sqlite check(db);
    EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
    const auto after = installments(db);
    std::int64_t saved = 0, wrong = 0;
    for (const auto& [key, value] : after) {
        if (std::isnan(value)) continue;
        ++saved;
        const double want = reference_->at(key);
        if (std::memcmp(&value, &want, sizeof value) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(saved, loans + 3) << "cancelled after the end: the test shows nothing";
    if (GetParam().after_first_commit) {
        EXPECT_GT(saved, 0);
    }
    const std::int64_t recorded =
        saved == 0 ? 0 : check.number("SELECT coalesce(sum(CHANGES), 0) FROM KUVRA_HISTORY");
    EXPECT_EQ(recorded, saved) << "the history holds what was saved, no more";
    // Recorded cancelled, also when it saved nothing, with the loans it saved.
    const Outcome status = run_kuvra({"status", db.string(), "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto recorded_run = nlohmann::json::parse(status.out);
    EXPECT_EQ(recorded_run["state"], "cancelled") << status.out;
    EXPECT_EQ(recorded_run["run"], 1) << status.out;
    EXPECT_EQ(recorded_run["loans_done"], saved) << status.out;
    EXPECT_EQ(recorded_run["loans"], loans + 3) << status.out;

    const Outcome rerun = run_kuvra({"run", db.string(), "--save-held"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(installments(db), *reference_);
    EXPECT_EQ(check.number("SELECT sum(CHANGES) FROM KUVRA_HISTORY"), loans + 3) << "each loan changed once";
    const auto completed = nlohmann::json::parse(run_kuvra({"status", db.string(), "--json"}).out);
    EXPECT_EQ(completed["state"], "done");
    EXPECT_EQ(completed["run"], 2) << "past the cancelled run";
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelOfAFileRun,
                         ::testing::Values(CancelMoment{"AsSoonAsTheRunHoldsItsFile", false},
                                           CancelMoment{"AfterItsFirstCommit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// No run under way on the file: one line, status 1, the file as it was.
TEST(CancelOfNoRun, IsRefusedAndChangesNothing) {
    Scratch folder;
    const fs::path db = folder / "loans.db";
    generate_database(db, 3000);
    const std::string before = file_bytes(db);
    const Outcome none = run_kuvra({"cancel", db.string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kuvra: " + db.string() + ": no run under way\n");
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(file_bytes(db), before);

    // A run killed leaves its file behind, without the lock of a run.
    const pid_t killed = start_kuvra({"run", db.string(), "--save-held", "--threads", "1"});
    const auto until = Clock::now() + 60s;
    while (!fs::exists(db.string() + "-kuvra-run") && Clock::now() < until) std::this_thread::sleep_for(100us);
    kill(killed, SIGKILL);
    wait_for(killed);
    if (fs::exists(db.string() + "-kuvra-run")) {
        const Outcome stale = run_kuvra({"cancel", db.string()});
        EXPECT_EQ(stale.status, 1);
        EXPECT_EQ(stale.err, "kuvra: " + db.string() + ": no run under way\n");
    }

    const Outcome missing = run_kuvra({"cancel", (folder / "missing.db").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "kuvra: " + (folder / "missing.db").string() + ": no such file\n");
    const Outcome empty = run_kuvra({"cancel", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "kuvra: FILE: the file name is empty\n");
    const Outcome wait = run_kuvra({"cancel", db.string(), "--wait", "-1"});
    EXPECT_EQ(wait.status, 2);
    EXPECT_EQ(wait.err, "kuvra: --wait: '-1' is not a number of seconds from 0 to 86400\n");
}

}  // namespace
}  // namespace kuvra::test
