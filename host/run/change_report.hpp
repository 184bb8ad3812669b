// What a run changes, or would change: the figures of its summary (loans
// unchanged, rising, falling, newly computed; the sums of the installments
// before and after; the largest rises and falls), the list of the changed
// loans it keeps while it works, and the report it writes of them: a CSV
// file in key order, written beside its place and renamed into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/placed_file.hpp"
#include "db/change_history.hpp"
#include "db/loan_changes.hpp"
#include "run/held_for_review.hpp"

namespace kuvra::host {

// A sum of doubles kept exactly (as a few partial sums that do not
// overlap), so that it is the same whatever the order its terms come in,
// rounded once when it is read.
class ExactSum {
public:
    void add(double value);
    void add(const ExactSum& other);
    void subtract(const ExactSum& other);
    // The exact sum rounded to the nearest double (ties to even).
    double value() const;

private:
    std::vector<double> partials_;  // increasing magnitude, no two overlapping
    double non_finite_ = 0;         // infinities (and NaN) add up apart
    bool has_non_finite_ = false;
};

// One loan's change among the largest.
struct LargestChange {
    InstallmentChange change;
    double difference = 0;  // after - before
};

// The figures of what a run changes, gathered loan by loan on any thread
// and added together.
class ChangeTally {
public:
    static constexpr std::size_t largest_kept = 5;

    // A loan whose installment was `before` and is now `after` (NaN: none).
    void add(const std::string& key_a, const std::string& key_b, const std::optional<double>& before, double after);
    void add(const ChangeTally& other);
    // A loan held for review, which keeps its installment `stored`.
    void add_held(const std::optional<double>& stored);

    std::uint64_t loans = 0;
    std::uint64_t held = 0;            // held for review: they keep what they had
    std::uint64_t unchanged = 0;       // the same bit for bit
    std::uint64_t rises = 0;           // after > before
    std::uint64_t falls = 0;           // after < before (or the same value in other bits)
    std::uint64_t newly_computed = 0;  // no installment before
    std::uint64_t no_longer = 0;       // an installment before, none now
    ExactSum before, after;            // the installments there are
    // The largest rises, largest first, and the largest falls, deepest
    // first; ties in key order.
    std::vector<LargestChange> largest_rises, largest_falls;

    std::uint64_t changed() const { return rises + falls + newly_computed + no_longer; }
};

// The changes a run keeps for its report, one part (a range or a chunk of
// loans) at a time, in an unnamed temporary file, so that memory stays the
// same whatever the number of loans.
class ChangeList {
public:
    // Where one part went, and the keys of its first and last change.
    struct Part {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
        std::uint64_t changes = 0;
        std::string first_a, first_b, last_a, last_b;
    };

    ChangeList();  // DataError when no temporary file can be made
    ~ChangeList();
    ChangeList(const ChangeList&) = delete;
    ChangeList& operator=(const ChangeList&) = delete;

    // Keeps a part: the list of changes that `writer` holds; any thread,
    // at the same time as others.
    Part put(const ChangeListWriter& writer);
    // The same for the list of a part of the database's history.
    Part put(const HistoryPart& part);
    // The bytes of a part kept.
    std::string get(const Part& part) const;

    // Calls `visit` with every change of `parts`, in key order.
    void merge(std::vector<Part> parts, const std::function<void(const InstallmentChange&)>& visit);

private:
    void write_at(std::uint64_t offset, std::string_view bytes);
    // Merges `parts` into one part, written at the end of the file.
    Part merge_into_one(const std::vector<Part>& parts);

    int fd_ = -1;
    std::mutex mutex_;
    std::uint64_t end_ = 0;  // the file's size as put() leaves it
};

// The CSV report of changes: the header line
// `key_a,key_b,old,new,difference,held` and one line a changed loan or a
// loan held for review, in key order; keys and reasons quoted where they
// hold a comma, a quote or a line end; numbers in the shortest text that
// reads back bit for bit, empty where there is none. A held loan's line has
// the installment it keeps as old, the one computed as new, and why it was
// held; `held` is empty on the other lines. Written into a new file beside
// `path`, which replaces `path` only when the whole report is in.
class ReportFile {
public:
    // UsageError when `path` is no place to write a file (place_to_write) or
    // names the database `database` (a file, or none);
    // DataError when the file beside it cannot be made.
    ReportFile(const std::filesystem::path& path, const std::optional<std::filesystem::path>& database);
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    const std::filesystem::path& path() const { return file_.path(); }

    // Writes the lines of `parts` and `held_parts` (a loan in both, saved
    // though held, has one line, with its reason), and puts the file in
    // place of `path`.
    void write(ChangeList& list, const std::vector<ChangeList::Part>& parts, const HeldForReview& held,
               const std::vector<HeldForReview::Part>& held_parts);

private:
    PlacedFile file_;
};

// A line of the report for one change, with its line end; `held`: why the
// loan was held for review, empty when it was not.
std::string report_line(const InstallmentChange& change, std::string_view held = {});

}  // namespace kuvra::host
