/*
 * Gives each test a fresh folder, database and trace path, and runs loans through the library on
 * the calling thread. SetUp prepares the pieces, bind opens the library on them, and compute fills
 * the shared record, runs the calculation and reads the installment back.
 */
#include "library_test.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kuvra_test {

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string trace_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void LibraryTest::SetUp() {
    api_ = kuvra_api();
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
    // pointer before closing.
    ASSERT_NE(api_, nullptr) << load_failure();
    folder_ = std::make_unique<TemporaryFolder>();
    database_ = std::make_unique<FixtureDatabase>(backend_under_test(), folder() / "loans.db");
    trace_file_ = folder() / "trace.txt";
}

void LibraryTest::TearDown() {
    // The binding is per thread and the test thread is shared by every test:
    // release it so that the next test starts unbound.
    if (api_ != nullptr) api_->close();
    // The database goes before the folder, since it was given a path inside it.
    database_.reset();
    folder_.reset();
}

void LibraryTest::bind() {
    ASSERT_EQ(api().open(database().argument().c_str(), trace_file_.c_str()), 0) << api().error();
    EXPECT_STREQ(api().error(), "");
}

double LibraryTest::compute(const Loan& loan) {
    return compute(loan, [](unsigned char*) {});
}

double LibraryTest::compute(const Loan& loan, const std::function<void(unsigned char*)>& adjust) {
    unsigned char* record = loan_record();
    std::memset(record, 0, KUVRA_MSP_SIZE);
    loan.write_fields(record);
    adjust(record);
    // Written after adjust has run, so no adjustment can overwrite the sentinel.
    put_real(record, KUVRA_MSP_Cuota, kUnwrittenInstallment);
    api().calculate();
    return get_real(record, KUVRA_MSP_Cuota);
}

}  // namespace kuvra_test
