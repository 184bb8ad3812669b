// Threads: each has its own binding, records and trace file; calls on
// different threads at the same time do not disturb each other; and no two
// threads may hold the same trace file.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;

// A thread that binds itself and then holds the binding until released or
// ended, so that the test thread can try the same trace path meanwhile.
class HoldingThread {
public:
    HoldingThread(const KuvraApi& api, const fs::path& database, const fs::path& trace, bool close_before_ending)
        : worker_([this, &api, database, trace, close_before_ending] {
              const int result = api.open(database.c_str(), trace.c_str());
              {
                  std::unique_lock lock(mutex_);
                  open_result_ = result;
                  bound_ = true;
                  changed_.notify_all();
                  changed_.wait(lock, [this] { return released_; });
              }
              if (close_before_ending) api.close();
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return bound_; });
    }
    ~HoldingThread() { finish(); }

    int open_result() const { return open_result_; }
    // Lets the thread go on (closing or just ending) and waits for its end.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool bound_ = false;
    bool released_ = false;
    int open_result_ = -1;
    std::thread worker_;
};

class SharedTracePath : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        database().add_standard_concept();
        database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
        fs::create_directory(folder() / "sub");
    }
};

struct PathSpelling {
    std::string name;
    // The trace path spelt differently from the plain one, which the other
    // thread holds; may create links or folders it needs.
    std::function<fs::path(const fs::path& folder)> spell;
};

class TracePathSpellings : public SharedTracePath, public ::testing::WithParamInterface<PathSpelling> {};

TEST_P(TracePathSpellings, PathHeldByAnotherThreadIsRefused) {
    write_file(trace_file(), "");  // so that a link to it resolves
    HoldingThread holder(api(), database().argument(), trace_file(), true);
    ASSERT_EQ(holder.open_result(), 0);

    const fs::path same_file = GetParam().spell(folder());
    EXPECT_NE(api().open(database().argument().c_str(), same_file.c_str()), 0) << same_file;
    EXPECT_STRNE(api().error(), "");
    // Refused means unbound: the concept_name's equal split is not found.
    EXPECT_EQ(compute(Loan{}), 113472.0);

    holder.finish();
    EXPECT_EQ(api().open(database().argument().c_str(), same_file.c_str()), 0) << api().error();
    EXPECT_EQ(compute(Loan{}), 100000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, TracePathSpellings,
    ::testing::Values(PathSpelling{"SamePath", [](const fs::path& folder) { return folder / "trace.txt"; }},
                      PathSpelling{"DotPart", [](const fs::path& folder) { return folder / "." / "trace.txt"; }},
                      PathSpelling{"ParentPart",
                                   [](const fs::path& folder) { return folder / "sub" / ".." / "trace.txt"; }},
                      PathSpelling{"DoubledSlash",
                                   [](const fs::path& folder) { return fs::path(folder.string() + "//trace.txt"); }},
                      PathSpelling{"LinkToTheFile",
                                   [](const fs::path& folder) {
                                       fs::create_symlink(folder / "trace.txt", folder / "link.txt");
                                       return folder / "link.txt";
                                   }},
                      PathSpelling{"LinkToTheFolder",
                                   [](const fs::path& folder) {
                                       fs::create_directory_symlink(folder, folder / "sub" / "back");
                                       return folder / "sub" / "back" / "trace.txt";
                                   }},
                      PathSpelling{"RelativeToWorkingFolder",
                                   [](const fs::path& folder) {
                                       return fs::relative(folder / "trace.txt", fs::current_path());
                                   }}),
    [](const ::testing::TestParamInfo<PathSpelling>& info) { return info.param.name; });

TEST_F(SharedTracePath, TraceFileNotYetCreatedIsStillHeld) {
    ASSERT_FALSE(fs::exists(trace_file()));
    HoldingThread holder(api(), database().argument(), trace_file(), true);
    ASSERT_EQ(holder.open_result(), 0);
    EXPECT_NE(api().open(database().argument().c_str(), (folder() / "sub" / ".." / "trace.txt").c_str()), 0);
}

TEST_F(SharedTracePath, EndedThreadReleasesItsPath) {
    HoldingThread holder(api(), database().argument(), trace_file(), false);  // ends without kuvra_close
    ASSERT_EQ(holder.open_result(), 0);
    holder.finish();
    EXPECT_EQ(api().open(database().argument().c_str(), trace_file().c_str()), 0) << api().error();
}

TEST_F(SharedTracePath, OtherPathsAreFree) {
    HoldingThread holder(api(), database().argument(), trace_file(), true);
    ASSERT_EQ(holder.open_result(), 0);
    EXPECT_EQ(api().open(database().argument().c_str(), (folder() / "trace-2.txt").c_str()), 0) << api().error();
}

// ---- Many threads at once ---------------------------------------------------------

// Each thread computes its own loan over and over while the others do the
// same, with the trace on, and checks every installment and, at the end, its
// own trace file. Amounts are multiples of 100000 so that each installment is
// worked out by hand: annuity factor 0.0945596 after the payment of 300000
// discounted to 266391.
class ConcurrentThreads : public LibraryTest {};

TEST_F(ConcurrentThreads, ThreadsComputeTheirOwnLoansAtTheSameTime) {
    database().add_standard_concept();
    enable_trace();
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");

    struct ThreadCase {
        double amount;
        double installment;
        std::string last_trace_line;
    };
    const std::vector<ThreadCase> cases = {
        {1200000.0, 88282.0, " VlrIni$ 933609 MSP:Cuota 88282 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000"},
        {1300000.0, 97738.0, " VlrIni$ 1033609 MSP:Cuota 97738 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1300000"},
        {1500000.0, 116650.0, " VlrIni$ 1233609 MSP:Cuota 116650 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1500000"},
        {2000000.0, 163929.0, " VlrIni$ 1733609 MSP:Cuota 163929 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 2000000"},
        {300000.0, 3178.0, " VlrIni$ 33609 MSP:Cuota 3178 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 300000"},
        {5000000.0, 447608.0, " VlrIni$ 4733609 MSP:Cuota 447608 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 5000000"},
    };
    constexpr int kCallsPerThread = 150;

    std::mutex start_mutex;
    std::condition_variable start_signal;
    bool start = false;
    std::vector<int> wrong_results(cases.size(), 0);
    std::vector<int> open_results(cases.size(), -1);
    std::vector<std::string> traces(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < cases.size(); ++t) {
        threads.emplace_back([&, t] {
            const fs::path own_trace = folder() / ("trace-" + std::to_string(t) + ".txt");
            open_results[t] = api().open(database().argument().c_str(), own_trace.c_str());
            {
                std::unique_lock lock(start_mutex);
                start_signal.wait(lock, [&] { return start; });
            }
            unsigned char* record = api().record(KUVRA_MSP);
            for (int call = 0; call < kCallsPerThread; ++call) {
                std::memset(record, 0, KUVRA_MSP_SIZE);
                Loan().with_amount(cases[t].amount).write_fields(record);
                api().calculate();
                if (get_real(record, KUVRA_MSP_Cuota) != cases[t].installment) ++wrong_results[t];
            }
            traces[t] = file_text(own_trace);
            api().close();
        });
    }
    {
        std::lock_guard lock(start_mutex);
        start = true;
    }
    start_signal.notify_all();
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < cases.size(); ++t) {
        EXPECT_EQ(open_results[t], 0) << "thread " << t;
        EXPECT_EQ(wrong_results[t], 0) << "thread " << t << " amount " << cases[t].amount;
        const std::string& trace = traces[t];
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 7) << trace;
        const std::string last_line = cases[t].last_trace_line + "\n";
        EXPECT_TRUE(trace.size() >= last_line.size() &&
                    trace.compare(trace.size() - last_line.size(), last_line.size(), last_line) == 0)
            << "thread " << t << " trace:\n" << trace;
    }
}

// Threads that come and go, as a worker pool's do: all bind at once (most of
// them opening a view too), then each makes its calls after the one before
// has ended, with nothing between them that orders the two (they are joined
// only at the end), so each one's per-thread resources are set up afresh,
// often where the ended thread's were.
TEST_F(ConcurrentThreads, ThreadsThatComeAndGoEachSetUpAfresh) {
    database().add_standard_concept();
    enable_trace();
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");

    constexpr int kThreads = 16;
    constexpr auto kStagger = std::chrono::milliseconds(40);
    std::vector<int> open_results(kThreads, -1);
    std::vector<double> installments(kThreads, 0.0);
    std::vector<std::string> traces(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const fs::path own_trace = folder() / ("trace-" + std::to_string(t) + ".txt");
            open_results[t] = api().open(database().argument().c_str(), own_trace.c_str());
            const bool in_view = t % 3 != 0 && api().begin() == 0;
            std::this_thread::sleep_for(t * kStagger);
            unsigned char* record = api().record(KUVRA_MSP);
            for (int call = 0; call < 3; ++call) {
                std::memset(record, 0, KUVRA_MSP_SIZE);
                Loan().write_fields(record);
                api().calculate();
            }
            if (in_view) api().end();
            installments[t] = get_real(record, KUVRA_MSP_Cuota);
            traces[t] = file_text(own_trace);
            if (t % 2 == 0) api().close();  // the others end bound
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(open_results[t], 0) << "thread " << t;
        EXPECT_EQ(installments[t], 88282.0) << "thread " << t;
        EXPECT_EQ(std::count(traces[t].begin(), traces[t].end(), '\n'), 7) << "thread " << t << " trace:\n" << traces[t];
    }
}

}  // namespace
}  // namespace kuvra_test
