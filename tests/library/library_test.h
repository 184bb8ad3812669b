// The fixture every library test starts from: the loaded library, a
// temporary folder holding a fresh database built from the schema (no rows
// yet) and the path of a trace file, and helpers to bind the calling thread,
// run one loan through KUVRA and read the trace file back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture_database.h"
#include "kuvra_loader.h"
#include "loan_record.h"
#include "temp_folder.h"

namespace kuvra_test {

// One row of the SETTINGS table: the answer `value` to `key` under `concept_name`.
struct SettingRow {
    std::string concept_name;
    std::string key;
    std::string value;
};

// The file's whole content; empty when it does not exist.
std::string file_text(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// Trace lines as the trace file holds them: each ended by a newline.
std::string trace_of(const std::vector<std::string>& lines);

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const KuvraApi& api() const { return *api_; }
    FixtureDatabase& database() { return *database_; }
    const std::filesystem::path& folder() const { return folder_->path(); }
    const std::filesystem::path& trace_file() const { return trace_file_; }

    // Binds the calling thread to database() and trace_file(); fails the
    // test when the library refuses.
    void bind();
    void add_settings(const std::vector<SettingRow>& rows) {
        for (const SettingRow& row : rows) database().add_setting(row.concept_name, row.key, row.value);
    }
    // Switches the trace on for the standard concept_name.
    void enable_trace() { database().add_setting(kInstallmentConcept, "MSP:Debug", "1"); }

    // Places `loan` in a zero-filled loan record, with a sentinel in the
    // installment so that a call that writes nothing shows, runs KUVRA and
    // returns the installment it wrote.
    double compute(const Loan& loan);
    // The same, with `adjust` changing the filled record before the call
    // (for what a Loan cannot express, such as a text without terminator).
    double compute(const Loan& loan, const std::function<void(unsigned char*)>& adjust);
    unsigned char* loan_record() const { return api().record(KUVRA_MSP); }
    std::string trace_text() const { return file_text(trace_file_); }

    static constexpr double kUnwrittenInstallment = -7777.25;

private:
    const KuvraApi* api_ = nullptr;
    std::unique_ptr<TemporaryFolder> folder_;
    std::unique_ptr<FixtureDatabase> database_;
    std::filesystem::path trace_file_;
};

}  // namespace kuvra_test
