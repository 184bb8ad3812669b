#include <unistd.h>

#include <chrono>
#include <optional>

#include "backend/database.hpp"
#include "backend/table_summary.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "store.hpp"
#include "text.hpp"

namespace kuvra::host {

namespace {

// Redraws the bar every so many rows, not on each one.
constexpr std::uint64_t rows_per_redraw = 4096;

class CopyProgress {
public:
    CopyProgress(std::uint64_t total, bool shown) : start_(std::chrono::steady_clock::now()) {
        if (shown) bar_.emplace(total, "rows");
    }
    void row() {
        if (++done_ % rows_per_redraw == 0 && bar_) bar_->draw(done_, std::chrono::steady_clock::now() - start_);
    }
    void finish() {
        if (bar_) bar_->finish();
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::optional<ProgressBar> bar_;
    std::uint64_t done_ = 0;
};

// A source row as a message names it: its table and keys.
std::string row_named(const store::Concept& cmp) { return "table CMP (CODE " + in_quotes(cmp.code) + ")"; }
std::string row_named(const store::Setting& setting) {
    return "table SETTINGS (CONCEPT " + in_quotes(setting.concept_code) + ", KEY " + in_quotes(setting.key) + ")";
}
std::string row_named(const Payment& payment) {
    return "table LIB (KEY_A " + in_quotes(payment.key_a) + ", KEY_B " + in_quotes(payment.key_b) + ")";
}
std::string row_named(const Loan& loan) {
    return "table MSP (KEY_A " + in_quotes(loan.key_a) + ", KEY_B " + in_quotes(loan.key_b) + ")";
}

// The source's check refuses every row that breaks a rule both schemas
// keep; a row the target refuses all the same is named with its source,
// and the target's reason follows without the target's name twice.
template <class Row>
void carry(RowWriter& writer, const Row& row, const std::string& source, const std::string& target) {
    try {
        writer.add(row);
    } catch (const DataError& refused) {
        std::string_view reason = refused.what();
        if (reason.starts_with(target + ": ")) reason.remove_prefix(target.size() + 2);
        throw DataError(source + ": " + row_named(row) + ": cannot be copied to " + target + ": " +
                        std::string(reason));
    }
}

}  // namespace

int copy_command(const CopyArguments& arguments) {
    auto source = open_database(arguments.source, store::default_wait);
    // Every row is checked before anything is written.
    source->validate();
    // One snapshot of the source for its summary and the rows copied.
    View snapshot(*source);
    const auto expected = summarize(*source);
    std::uint64_t total = 0;
    for (const auto& table : expected) total += table.rows;

    CopyProgress progress(total, ::isatty(STDERR_FILENO) == 1);
    std::vector<TableSummary> copied;
    fill_database(
        arguments.target, store::default_wait, arguments.replace,
        [&](Database& target) {
            if (target.holds_kuvra_rows() && !arguments.replace) {
                throw DataError(target.label() +
                                ": holds kuvra rows already and is left as it is; --replace replaces them");
            }
            return true;
        },
        [&](Database& target, RowWriter& writer) {
            const std::string& from = source->label();
            const std::string& to = target.label();
            source->scan({[&](const store::Concept& cmp) { carry(writer, cmp, from, to), progress.row(); },
                          [&](const store::Setting& setting) { carry(writer, setting, from, to), progress.row(); },
                          [&](const Payment& payment) { carry(writer, payment, from, to), progress.row(); },
                          [&](const Loan& loan) { carry(writer, loan, from, to), progress.row(); }});
            progress.finish();
            // The target read back inside its transaction: a copy that
            // differs is never committed.
            writer.flush();
            copied = summarize(target);
            if (copied != expected) {
                throw DataError(target.label() + ": the rows written differ from " + source->label() +
                                "'s; nothing was written");
            }
        });

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["source"] = source->label();
        document["target"] = database_label(arguments.target);
        document["tables"] = nlohmann::ordered_json::array();
        for (const auto& table : copied) {
            document["tables"].push_back(
                {{"table", table_name(table.table)}, {"rows", table.rows}, {"sha256", table.sha256}});
        }
        print_json(document);
        return exit_ok;
    }
    Table table({{"TABLE"}, {"ROWS", Table::Align::right}, {"SHA-256"}});
    for (const auto& summary : copied) {
        table.add({table_name(summary.table), std::to_string(summary.rows), summary.sha256});
    }
    print("Copied " + source->label() + " to " + database_label(arguments.target) + "\n" + table.render());
    return exit_ok;
}

}  // namespace kuvra::host
