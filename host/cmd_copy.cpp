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
            source->scan({[&](const store::Concept& cmp) { writer.add(cmp), progress.row(); },
                          [&](const store::Setting& setting) { writer.add(setting), progress.row(); },
                          [&](const Payment& payment) { writer.add(payment), progress.row(); },
                          [&](const Loan& loan) { writer.add(loan), progress.row(); }});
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
