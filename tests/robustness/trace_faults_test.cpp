// Faults of the trace file's surroundings between two calls: its folder
// removed or read-only, the file made read-only, removed, replaced or
// written by someone else, and a file-size limit that stops it growing.
// The installment stays right, the trace file holds only whole lines of
// the last call, and once the fault is gone the trace comes back.
//
// Each case runs in a child process: a file-size limit or dropped
// privileges must not reach the test process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support.h"

namespace kuvra_robustness {
namespace {

std::string check(bool holds, const std::string& what) { return holds ? std::string() : what + "\n"; }

std::string describe_trace(const TraceContent& content) {
    std::ostringstream text;
    text << (content.exists ? "" : "no file; ") << content.lines.size() << " lines, " << content.bytes << " bytes"
         << (content.whole ? "" : ", last line cut");
    return text.str();
}

struct TraceFault {
    std::string name;
    bool needs_permissions;  // only means something to an unprivileged user
    std::function<void(const fs::path& folder, const fs::path& trace)> apply;
    std::function<void(const fs::path& folder, const fs::path& trace)> restore;
    // What the trace path holds after the call under the fault.
    bool file_after;
    std::size_t lines_after;
};

void PrintTo(const TraceFault& fault, std::ostream* out) { *out << fault.name; }

void nothing(const fs::path&, const fs::path&) {}

std::vector<TraceFault> trace_faults() {
    using P = const fs::path&;
    return {
        {"FolderRemoved", false, [](P folder, P) { fs::remove_all(folder); },
         [](P folder, P) { fs::create_directory(folder); }, false, 0},
        {"FolderReplacedByFile", false,
         [](P folder, P) {
             fs::remove_all(folder);
             std::ofstream(folder) << "a file where the folder was\n";
         },
         [](P folder, P) {
             fs::remove(folder);
             fs::create_directory(folder);
         },
         false, 0},
        {"FolderReadOnlyFileThere", true, [](P folder, P) { fs::permissions(folder, fs::perms(0555)); },
         [](P folder, P) { fs::permissions(folder, fs::perms(0755)); }, true, 7},
        {"FolderReadOnlyFileGone", true,
         [](P folder, P trace) {
             fs::remove(trace);
             fs::permissions(folder, fs::perms(0555));
         },
         [](P folder, P) { fs::permissions(folder, fs::perms(0755)); }, false, 0},
        {"FileReadOnly", true, [](P, P trace) { fs::permissions(trace, fs::perms(0444)); },
         [](P, P trace) { fs::permissions(trace, fs::perms(0644)); }, true, 7},
        {"FileRemovedByOther", false, [](P, P trace) { fs::remove(trace); }, nothing, true, 7},
        {"FileReplacedByOther", false,
         [](P folder, P trace) {
             std::ofstream(folder / "other") << "someone else's line\nand another\n";
             fs::rename(folder / "other", trace);
         },
         nothing, true, 7},
        {"FileGrownByOther", false,
         [](P, P trace) { std::ofstream(trace, std::ios::app) << "appended by someone else\nand cut sh"; },
         nothing, true, 7},
        {"FileReplacedByFolder", false,
         [](P, P trace) {
             fs::remove(trace);
             fs::create_directory(trace);
         },
         [](P, P trace) { fs::remove(trace); }, false, 0},
    };
}

class TraceFaults : public ::testing::TestWithParam<TraceFault> {
protected:
    void SetUp() override {
        ASSERT_NE(api(), nullptr) << load_failure();
        Database database(folder_ / "loans.db");
        database.add_typical(true);
        fs::create_directory(folder_ / "traces");
    }
    TempFolder folder_;
};

TEST_P(TraceFaults, InstallmentStaysRightAndTraceComesBack) {
    const TraceFault& fault = GetParam();
    const fs::path database = folder_ / "loans.db";
    const fs::path traces = folder_ / "traces";
    const fs::path trace = traces / "trace.txt";
    const ChildOutcome outcome = run_in_child([&]() -> std::string {
        if (fault.needs_permissions) {
            if (std::string reason = drop_privileges(folder_.path()); !reason.empty()) return "SKIP: " + reason;
        }
        if (api()->open(database.c_str(), trace.c_str()) != 0) return std::string("bind: ") + api()->error();
        std::string failures;
        failures += check(calculate(Loan{}) == kWithPayment, "first call");
        failures += check(read_trace(trace).lines.size() == 7, "first trace: " + describe_trace(read_trace(trace)));

        fault.apply(traces, trace);
        const double under_fault = calculate(Loan{});
        failures += check(under_fault == kWithPayment, "call under the fault gave " + std::to_string(under_fault));
        const TraceContent after = read_trace(trace);
        const bool is_file = fs::is_regular_file(trace);
        failures += check(is_file == fault.file_after && after.whole &&
                              (!is_file || after.lines.size() == fault.lines_after),
                          "trace under the fault: " + describe_trace(after));

        fault.restore(traces, trace);
        failures += check(calculate(Loan{}) == kWithPayment, "call after the fault");
        const TraceContent restored = read_trace(trace);
        failures += check(restored.whole && restored.lines.size() == 7,
                          "trace after the fault: " + describe_trace(restored));
        api()->close();
        return failures;
    });
    if (outcome.message.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << outcome.message.substr(6);
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(BetweenTwoCalls, TraceFaults, ::testing::ValuesIn(trace_faults()),
                         [](const auto& info) { return info.param.name; });

// The trace file's folder moved away and a new folder put in its place,
// between a call and the next, each call with the trace on or off. The
// library may keep the old file open, but after the call the file at the
// path must hold this call's trace: all of it, or nothing when it is off.
struct FolderSwap {
    std::string name;
    bool first_traced;
    bool second_traced;
    bool stale_file;  // the new folder holds a trace file of someone else's
};

void PrintTo(const FolderSwap& swap, std::ostream* out) { *out << swap.name; }

class TraceFolderSwapped : public ::testing::TestWithParam<FolderSwap> {
protected:
    void SetUp() override {
        ASSERT_NE(api(), nullptr) << load_failure();
        Database database(folder_ / "loans.db");
        database.add_typical(true);
        database.add_concept("PR02", "QUIET", "TASAS");  // trace off
        fs::create_directory(folder_ / "traces");
    }
    void TearDown() override {
        if (api() != nullptr) api()->close();
    }
    TempFolder folder_;
};

TEST_P(TraceFolderSwapped, FileAtThePathHoldsThisCall) {
    const FolderSwap& swap = GetParam();
    const fs::path trace = folder_ / "traces" / "trace.txt";
    Loan traced, quiet;
    quiet.concept_code = "PR02";
    ASSERT_EQ(api()->open((folder_ / "loans.db").c_str(), trace.c_str()), 0) << api()->error();
    ASSERT_EQ(calculate(swap.first_traced ? traced : quiet), kWithPayment);
    // Twice, so that a file left empty by the first is known to be empty.
    ASSERT_EQ(calculate(swap.first_traced ? traced : quiet), kWithPayment);

    fs::rename(folder_ / "traces", folder_ / "traces-moved");
    fs::create_directory(folder_ / "traces");
    if (swap.stale_file) std::ofstream(trace) << "a line of another run\n";

    EXPECT_EQ(calculate(swap.second_traced ? traced : quiet), kWithPayment);
    const TraceContent content = read_trace(trace);
    EXPECT_TRUE(content.exists);
    EXPECT_TRUE(content.whole);
    EXPECT_EQ(content.lines.size(), swap.second_traced ? 7u : 0u) << describe_trace(content);
}

INSTANTIATE_TEST_SUITE_P(
    BetweenTwoCalls, TraceFolderSwapped,
    ::testing::Values(FolderSwap{"OffThenOn", false, true, false}, FolderSwap{"OffThenOff", false, false, false},
                      FolderSwap{"OffThenOnOverStaleFile", false, true, true},
                      FolderSwap{"OffThenOffOverStaleFile", false, false, true},
                      FolderSwap{"OnThenOn", true, true, false}, FolderSwap{"OnThenOffOverStaleFile", true, false, true}),
    [](const auto& info) { return info.param.name; });

// The trace file under a file-size limit: the process is not stopped by
// the limit's signal, the file holds as many whole lines of the call as fit
// and nothing else, and the installment is right.
class TraceSizeLimit : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_NE(api(), nullptr) << load_failure();
        {
            Database database(folder_ / "loans.db");
            database.add_typical(true);
        }
        ASSERT_EQ(api()->open((folder_ / "loans.db").c_str(), (folder_ / "reference.txt").c_str()), 0);
        ASSERT_EQ(calculate(Loan{}), kWithPayment);
        api()->close();
        reference_ = read_trace(folder_ / "reference.txt");
        ASSERT_EQ(reference_.lines.size(), 7u);
    }
    // The limit a case names, from the reference trace's line lengths.
    rlim_t limit(const std::string& name) const {
        const rlim_t first = reference_.lines[0].size() + 1;
        const rlim_t total = reference_.bytes;
        if (name == "Zero") return 0;
        if (name == "OneByte") return 1;
        if (name == "JustUnderOneLine") return first - 1;
        if (name == "ExactlyOneLine") return first;
        if (name == "OneLineAndAByte") return first + 1;
        if (name == "Half") return total / 2;
        if (name == "JustUnderAll") return total - 1;
        if (name == "ExactlyAll") return total;
        return total + 4096;  // "Roomy"
    }
    TempFolder folder_;
    TraceContent reference_;
};

TEST_P(TraceSizeLimit, WholeLinesWithinTheLimit) {
    const rlim_t bytes = limit(GetParam());
    // How many lines of the reference fit.
    std::size_t fitting = 0;
    for (rlim_t used = 0; fitting < reference_.lines.size(); ++fitting) {
        used += reference_.lines[fitting].size() + 1;
        if (used > bytes) break;
    }
    const fs::path trace = folder_ / "limited.txt";
    const ChildOutcome outcome = run_in_child([&]() -> std::string {
        if (api()->open((folder_ / "loans.db").c_str(), trace.c_str()) != 0) return api()->error();
        std::string failures;
        // A first call without the limit leaves a file larger than it.
        failures += check(calculate(Loan{}) == kWithPayment, "unlimited call");
        struct rlimit current;
        getrlimit(RLIMIT_FSIZE, &current);
        current.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &current) != 0) return "cannot set the file-size limit";
        for (int call = 0; call < 2; ++call) {
            failures += check(calculate(Loan{}) == kWithPayment, "limited call");
            const TraceContent content = read_trace(trace);
            bool prefix = content.lines.size() == fitting;
            for (std::size_t i = 0; prefix && i < content.lines.size(); ++i) {
                prefix = content.lines[i] == reference_.lines[i];
            }
            failures += check(content.whole && prefix && content.bytes <= bytes,
                              "limit " + std::to_string(bytes) + " bytes, " + std::to_string(fitting) +
                                  " lines fit: " + describe_trace(content));
        }
        api()->close();
        return failures;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Limits, TraceSizeLimit,
                         ::testing::Values("Zero", "OneByte", "JustUnderOneLine", "ExactlyOneLine", "OneLineAndAByte",
                                           "Half", "JustUnderAll", "ExactlyAll", "Roomy"));

}  // namespace
}  // namespace kuvra_robustness
