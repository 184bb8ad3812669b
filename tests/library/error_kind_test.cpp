// The kind of a failure beside its text: each way the library fails on a
// thread, on an SQLite file and on the server alike, gives the kind a host
// branches on, and the kind is emptied with the text, by the next open that
// binds and by every call that reads all it needs.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "library_test.h"
#include "pg_cluster.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;

class ErrorKinds;

struct KindCase {
    const char* name;
    // Makes the library fail on the calling thread; false when the failing
    // function answered success.
    std::function<bool(ErrorKinds&)> fail;
    int kind;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class ErrorKinds : public LibraryTest, public ::testing::WithParamInterface<KindCase> {
public:
    const KuvraApi& library() const { return api(); }
    const char* trace() const { return trace_file().c_str(); }
    const std::string& database_argument() { return database().argument(); }
    void bind_thread() { bind(); }
    // A database of the same backend with the concepts and settings but no
    // table of scheduled payments; kept until the test ends.
    const std::string& database_without_payments() {
        if (unfit_) return unfit_->argument();
        unfit_ = std::make_unique<FixtureDatabase>(
            database().backend(), folder() / "unfit.db",
            "CREATE TABLE CMP (CODE text PRIMARY KEY, CPTO_K text, CPTO_I text);"
            "CREATE TABLE SETTINGS (CONCEPT text, KEY text, VALUE text);");
        return unfit_->argument();
    }

    // A database that is not there: a file never made, or a database the
    // server does not hold.
    std::string absent_database() {
        if (database().backend() == Backend::Sqlite) return (folder() / "absent.db").string();
        const PgCluster& cluster = database().server_database().cluster();
        return cluster.tcp_uri("kuvra_no_such_database", "kuvra_admin", cluster.admin_password());
    }

private:
    std::unique_ptr<FixtureDatabase> unfit_;
};

// Binds another thread to this test's trace file and holds it bound while
// `then` runs on the calling thread.
bool with_trace_held_by_another_thread(ErrorKinds& test, const std::function<bool()>& then) {
    std::promise<bool> bound;
    std::promise<void> done;
    std::thread holder([&] {
        bound.set_value(test.library().open(test.database_argument().c_str(), test.trace()) == 0);
        done.get_future().wait();
        test.library().close();
    });
    const bool held = bound.get_future().get();
    const bool failed = held && then();
    done.set_value();
    holder.join();
    return failed;
}

TEST_P(ErrorKinds, FailureGivesItsKindBesideItsText) {
    const KindCase& c = GetParam();
    ASSERT_TRUE(c.fail(*this)) << "the function did not fail";
    EXPECT_EQ(library().error_kind(), c.kind) << library().error();
    EXPECT_STRNE(library().error(), "");

    // Both are emptied together: by an open that binds, and by a call.
    bind_thread();
    EXPECT_EQ(library().error_kind(), KUVRA_ERROR_NONE);
    c.fail(*this);
    bind_thread();
    compute(Loan{});
    EXPECT_STREQ(library().error(), "");
    EXPECT_EQ(library().error_kind(), KUVRA_ERROR_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorKinds,
    ::testing::Values(
        KindCase{"NoDatabaseGiven", [](ErrorKinds& t) { return t.library().open("", t.trace()) != 0; },
                 KUVRA_ERROR_ARGUMENT},
        KindCase{"NoTraceFileGiven",
                 [](ErrorKinds& t) { return t.library().open(t.database_argument().c_str(), "") != 0; },
                 KUVRA_ERROR_ARGUMENT},
        KindCase{"RowsWithANullText",
                 [](ErrorKinds& t) {
                     const kuvra_row_concept concept_row{"PR01", nullptr, "TASAS"};
                     const kuvra_rows rows{1, &concept_row, 0, nullptr, 0, nullptr};
                     return t.library().open_rows(&rows, t.trace()) != 0;
                 },
                 KUVRA_ERROR_ARGUMENT},
        KindCase{"ViewOnAnUnboundThread",
                 [](ErrorKinds& t) {
                     t.library().close();
                     return t.library().begin() != 0;
                 },
                 KUVRA_ERROR_STATE},
        KindCase{"ViewInsideAView",
                 [](ErrorKinds& t) {
                     t.bind_thread();
                     if (t.library().begin() != 0) return false;
                     const bool refused = t.library().begin() != 0;
                     t.library().end();
                     return refused;
                 },
                 KUVRA_ERROR_STATE},
        KindCase{"TraceForcedOnAnUnboundThread",
                 [](ErrorKinds& t) {
                     t.library().close();
                     return t.library().force_trace(1) != 0;
                 },
                 KUVRA_ERROR_STATE},
        KindCase{"TraceFileBoundByAnotherThread",
                 [](ErrorKinds& t) {
                     t.library().close();
                     return with_trace_held_by_another_thread(
                         t, [&] { return t.library().open(t.database_argument().c_str(), t.trace()) != 0; });
                 },
                 KUVRA_ERROR_TRACE_FILE},
        KindCase{"DatabaseThatIsNotThere",
                 [](ErrorKinds& t) { return t.library().open(t.absent_database().c_str(), t.trace()) != 0; },
                 KUVRA_ERROR_UNREACHABLE},
        KindCase{"DatabaseWithoutThePaymentsTable",
                 [](ErrorKinds& t) {
                     return t.library().open(t.database_without_payments().c_str(), t.trace()) != 0;
                 },
                 KUVRA_ERROR_UNFIT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra_test
