// Faults of the database between two calls of a bound thread: the file
// removed, replaced by something that is not a database, or held by
// another process's write transaction. The installment stays right
// wherever the data can still be read, and nothing crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "support.h"

namespace kuvra_robustness {
namespace {

using Clock = std::chrono::steady_clock;

struct DatabaseFault {
    std::string name;
    std::string journal_mode;  // "DELETE" or "WAL"
    // Done between the two calls; may hold a lock holder open meanwhile.
    std::function<void(const fs::path& database, std::unique_ptr<LockHolder>& holder)> apply;
    // The installment and trace of the second call; `changed_sql`, when
    // given, is what the second call must see: its expected installment is
    // then that of a reference database with this change.
    double installment = kWithPayment;
    std::size_t trace_lines = 7;
    std::string changed_sql;
    int at_least_ms = 0;    // the second call must wait this long for a lock
    int at_most_ms = 5000;  // and not much longer than the lock is held
    // After the fault, a new binding to the same path: fails (with this
    // text in the error), or succeeds when empty.
    std::string rebind_error;
};

void PrintTo(const DatabaseFault& fault, std::ostream* out) { *out << fault.name; }

void write_file(const fs::path& file, const std::string& content, bool in_place) {
    if (in_place) {
        std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        out << content;
        return;
    }
    const fs::path fresh = file.string() + ".new";
    std::ofstream(fresh, std::ios::binary) << content;
    fs::rename(fresh, file);
}

void remove_with_companions(const fs::path& database) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(database.string() + suffix);
}

const std::string kPaymentHalved = "UPDATE LIB SET Valor = 150000";
const std::string kText = "these bytes are not a database, whatever their name says\n";

std::vector<DatabaseFault> database_faults() {
    std::vector<DatabaseFault> faults;
    for (const std::string mode : {"DELETE", "WAL"}) {
        // An open connection keeps the file it opened: what it read stays
        // readable, so the installment is the same. A new binding fails.
        faults.push_back({"Removed" + mode, mode,
                          [](const fs::path& db, auto&) { remove_with_companions(db); },
                          kWithPayment, 7, "", 0, 5000, "unable to open"});
        faults.push_back({"ReplacedByTextFile" + mode, mode,
                          [](const fs::path& db, auto&) { write_file(db, kText, false); },
                          kWithPayment, 7, "", 0, 5000, "not a database"});
        // The same file's bytes overwritten: nothing can be read any more,
        // so the loan is calculated as with no concept (trace off, every
        // setting "No", no payment).
        faults.push_back({"OverwrittenInPlace" + mode, mode,
                          [](const fs::path& db, auto&) {
                              std::string garbage(8192, '\xA5');
                              write_file(db, garbage, true);
                          },
                          kWithoutPayment, 0, "", 0, 5000, "not a database"});
        faults.push_back({"TruncatedInPlace" + mode, mode,
                          [](const fs::path& db, auto&) { fs::resize_file(db, 0); },
                          kWithoutPayment, 0, "", 0, 5000, "no such table"});
    }
    // Rollback journal: a writer's exclusive lock keeps readers out until it
    // ends; the call waits for it and then reads the state it left.
    faults.push_back({"LockedThenReleasedDELETE", "DELETE",
                      [](const fs::path& db, auto& holder) {
                          holder = std::make_unique<LockHolder>(db, "", 1500);
                      },
                      kWithPayment, 7, "", 1000, 8000, ""});
    faults.push_back({"LockedChangedAndCommittedDELETE", "DELETE",
                      [](const fs::path& db, auto& holder) {
                          holder = std::make_unique<LockHolder>(db, kPaymentHalved, 1500);
                      },
                      0, 7, kPaymentHalved, 1000, 8000, ""});
    faults.push_back({"LockedChangedAndRolledBackDELETE", "DELETE",
                      [](const fs::path& db, auto& holder) {
                          holder = std::make_unique<LockHolder>(db, kPaymentHalved, 1500, false);
                      },
                      kWithPayment, 7, "", 1000, 8000, ""});
    // WAL: readers are not kept out; the call sees the last committed state
    // at once, never the writer's uncommitted change.
    faults.push_back({"LockedWithUncommittedChangeWAL", "WAL",
                      [](const fs::path& db, auto& holder) {
                          holder = std::make_unique<LockHolder>(db, kPaymentHalved, 3000, false);
                      },
                      kWithPayment, 7, "", 0, 1500, ""});
    faults.push_back({"ChangedAndCommittedWAL", "WAL",
                      [](const fs::path& db, auto& holder) {
                          holder = std::make_unique<LockHolder>(db, kPaymentHalved, 0);
                          holder->finish();
                      },
                      0, 7, kPaymentHalved, 0, 1500, ""});
    return faults;
}

class DatabaseFaults : public ::testing::TestWithParam<DatabaseFault> {
protected:
    void SetUp() override {
        ASSERT_NE(api(), nullptr) << load_failure();
    }
    void TearDown() override {
        if (api() != nullptr) api()->close();
    }
    TempFolder folder_;
};

double reference_installment(const fs::path& file, const std::string& change) {
    {
        Database reference(file);
        reference.add_typical(true);
        reference.execute(change);
    }
    const fs::path trace = file.string() + ".trace";
    if (api()->open(file.c_str(), trace.c_str()) != 0) return -1;
    const double installment = calculate(Loan{});
    api()->close();
    return installment;
}

TEST_P(DatabaseFaults, SecondCallCompletesWithWhatCanStillBeRead) {
    const DatabaseFault& fault = GetParam();
    double expected = fault.installment;
    if (!fault.changed_sql.empty()) expected = reference_installment(folder_ / "reference.db", fault.changed_sql);

    const fs::path file = folder_ / "loans.db";
    const fs::path trace = folder_ / "trace.txt";
    {
        Database database(file);
        database.add_typical(true);
        database.execute("PRAGMA journal_mode = " + fault.journal_mode);
    }
    ASSERT_EQ(api()->open(file.c_str(), trace.c_str()), 0) << api()->error();
    ASSERT_EQ(calculate(Loan{}), kWithPayment);
    ASSERT_EQ(read_trace(trace).lines.size(), 7u);

    std::unique_ptr<LockHolder> holder;
    fault.apply(file, holder);
    if (holder) {
        ASSERT_TRUE(holder->locked()) << holder->failure();
    }

    const auto start = Clock::now();
    const double installment = calculate(Loan{});
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (holder) {
        EXPECT_TRUE(holder->finish()) << "the lock holder did not end cleanly";
    }

    EXPECT_EQ(installment, expected);
    const TraceContent content = read_trace(trace);
    EXPECT_TRUE(content.exists);
    EXPECT_TRUE(content.whole);
    EXPECT_EQ(content.lines.size(), fault.trace_lines);
    EXPECT_GE(waited, fault.at_least_ms);
    EXPECT_LE(waited, fault.at_most_ms);

    // A third call, after the fault has ended, gives the same.
    EXPECT_EQ(calculate(Loan{}), expected);

    // A new binding to the same path.
    const fs::path other_trace = folder_ / "other-trace.txt";
    const int reopened = api()->open(file.c_str(), other_trace.c_str());
    if (fault.rebind_error.empty()) {
        EXPECT_EQ(reopened, 0) << api()->error();
        EXPECT_EQ(calculate(Loan{}), expected);
    } else {
        EXPECT_NE(reopened, 0);
        EXPECT_NE(std::string(api()->error()).find(fault.rebind_error), std::string::npos)
            << "error text: " << api()->error();
        // Unbound: no concept, no payment, and no trace file written.
        EXPECT_EQ(calculate(Loan{}), kWithoutPayment);
        EXPECT_FALSE(fs::exists(other_trace));
    }
}

INSTANTIATE_TEST_SUITE_P(BetweenTwoCalls, DatabaseFaults, ::testing::ValuesIn(database_faults()),
                         [](const auto& info) { return info.param.name; });

// A lock held a little longer than the library waits for a statement. The
// call must see one state of the database: either it waits and reads it
// all (the right installment, with the concept's trace and equal split),
// or it reads nothing (no concept, no payment). What it must not do is
// miss the concept at the first statement and then read the payments at a
// later one, which gives an installment that no state of the data gives.
TEST(DatabaseLockedLongerThanTheWait, CallSeesOneStateOfTheData) {
    ASSERT_NE(api(), nullptr) << load_failure();
    TempFolder folder;
    const fs::path file = folder / "loans.db";
    {
        Database database(file);
        database.add_typical(true);
        database.add_setting("CUOTAS", "MSP:CuotaFija", "S");
    }
    ASSERT_EQ(api()->open(file.c_str(), (folder / "trace.txt").c_str()), 0) << api()->error();
    const double right = calculate(Loan{});
    ASSERT_EQ(read_trace(folder / "trace.txt").lines.size(), 7u);
    ASSERT_NE(right, kWithPayment);  // the equal split counts

    LockHolder holder(file, "", 12'000);
    ASSERT_TRUE(holder.locked()) << holder.failure();
    const auto start = Clock::now();
    const double installment = calculate(Loan{});
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(holder.finish());
    const std::size_t lines = read_trace(folder / "trace.txt").lines.size();
    api()->close();

    RecordProperty("waited_ms", std::to_string(waited));
    if (installment == right) {
        EXPECT_EQ(lines, 7u);
    } else {
        EXPECT_EQ(installment, kWithoutPayment)
            << "neither the right installment " << right << " nor that of an unreadable database "
            << kWithoutPayment << " (came back after " << waited << " ms)";
        EXPECT_EQ(lines, 0u);
    }
}

}  // namespace
}  // namespace kuvra_robustness
