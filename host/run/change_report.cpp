#include "run/change_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <queue>
#include <system_error>
#include <tuple>

#include "base/errors.hpp"
#include "base/loan.hpp"
#include "base/output_place.hpp"
#include "base/text.hpp"
#include "run/temporary_file.hpp"

namespace kuvra::host {

namespace fs = std::filesystem;

// ---- ExactSum -----------------------------------------------------------

void ExactSum::add(double value) {
    if (!std::isfinite(value)) {
        non_finite_ += value;
        has_non_finite_ = true;
        return;
    }
    // Each partial takes what it can of the value exactly; the rounding
    // error of each addition goes on as a smaller partial.
    std::size_t kept = 0;
    for (double partial : partials_) {
        double big = value, small = partial;
        if (std::fabs(big) < std::fabs(small)) std::swap(big, small);
        const double high = big + small;
        const double low = small - (high - big);
        if (low != 0) partials_[kept++] = low;
        value = high;
    }
    partials_.resize(kept);
    partials_.push_back(value);
}

void ExactSum::add(const ExactSum& other) {
    for (double partial : other.partials_) add(partial);
    if (other.has_non_finite_) {
        non_finite_ += other.non_finite_;
        has_non_finite_ = true;
    }
}

void ExactSum::subtract(const ExactSum& other) {
    for (double partial : other.partials_) add(-partial);
    if (other.has_non_finite_) {
        non_finite_ -= other.non_finite_;
        has_non_finite_ = true;
    }
}

double ExactSum::value() const {
    if (has_non_finite_) return non_finite_;
    if (partials_.empty()) return 0;
    // From the largest partial down, until an addition is inexact; then
    // the rest decides a tie between the two nearest doubles.
    std::size_t n = partials_.size() - 1;
    double high = partials_[n];
    double low = 0;
    while (n > 0) {
        const double x = high;
        const double y = partials_[--n];
        high = x + y;
        low = y - (high - x);
        if (low != 0) break;
    }
    if (n > 0 && ((low < 0 && partials_[n - 1] < 0) || (low > 0 && partials_[n - 1] > 0))) {
        const double y = low * 2;
        const double x = high + y;
        if (y == x - high) high = x;
    }
    return high;
}

// ---- ChangeTally --------------------------------------------------------

namespace {

bool keys_before(const InstallmentChange& a, const std::string& key_a, const std::string& key_b) {
    const int first = a.key_a.compare(key_a);
    return first < 0 || (first == 0 && a.key_b.compare(key_b) < 0);
}

// True when a change of `difference` at these keys comes before `kept` in
// its list: a larger rise (or a deeper fall), or the same and in key order.
bool comes_first(bool rises, double difference, const std::string& key_a, const std::string& key_b,
                 const LargestChange& kept) {
    if (difference != kept.difference) return rises ? difference > kept.difference : difference < kept.difference;
    return !keys_before(kept.change, key_a, key_b);
}

void keep_largest(std::vector<LargestChange>& list, bool rises, double difference, const std::string& key_a,
                  const std::string& key_b, double before, double after) {
    // Most changes are not among the largest: they cost one comparison.
    if (list.size() == ChangeTally::largest_kept &&
        !comes_first(rises, difference, key_a, key_b, list.back())) {
        return;
    }
    auto at = std::find_if(list.begin(), list.end(), [&](const LargestChange& kept) {
        return comes_first(rises, difference, key_a, key_b, kept);
    });
    list.insert(at, LargestChange{{key_a, key_b, before, after}, difference});
    if (list.size() > ChangeTally::largest_kept) list.pop_back();
}

}  // namespace

void ChangeTally::add(const std::string& key_a, const std::string& key_b, const std::optional<double>& was,
                      double now) {
    ++loans;
    if (was) before.add(*was);
    if (!std::isnan(now)) after.add(now);
    if (same_installment(was, now)) {
        ++unchanged;
    } else if (!was) {
        ++newly_computed;
    } else if (std::isnan(now)) {
        ++no_longer;
    } else if (now > *was) {
        ++rises;
        keep_largest(largest_rises, true, now - *was, key_a, key_b, *was, now);
    } else {
        ++falls;
        keep_largest(largest_falls, false, now - *was, key_a, key_b, *was, now);
    }
}

void ChangeTally::add_held(const std::optional<double>& stored) {
    ++loans;
    ++held;
    if (stored) {
        before.add(*stored);
        after.add(*stored);
    }
}

void ChangeTally::add(const ChangeTally& other) {
    loans += other.loans;
    held += other.held;
    unchanged += other.unchanged;
    rises += other.rises;
    falls += other.falls;
    newly_computed += other.newly_computed;
    no_longer += other.no_longer;
    before.add(other.before);
    after.add(other.after);
    for (const auto& [list, theirs, rising] :
         {std::tuple{&largest_rises, &other.largest_rises, true}, std::tuple{&largest_falls, &other.largest_falls, false}}) {
        for (const LargestChange& change : *theirs) {
            keep_largest(*list, rising, change.difference, change.change.key_a, change.change.key_b,
                         *change.change.before, *change.change.after);
        }
    }
}

// ---- ChangeList ---------------------------------------------------------

namespace {

// Parts merged at once: each reads through a buffer of its own.
constexpr std::size_t parts_merged_at_once = 64;
constexpr std::size_t read_piece = 1 << 16;
constexpr std::size_t written_piece = 1 << 20;

void read_at(int fd, std::uint64_t offset, char* data, std::size_t bytes) {
    read_all_at(fd, offset, data, bytes, "the run's list of changes");
}

// One part read piece by piece.
class PartStream {
public:
    PartStream(int fd, const ChangeList::Part& part) : fd_(fd), at_(part.offset), left_(part.bytes) {}
    std::string_view more() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, read_piece));
        buffer_.resize(n);
        if (n > 0) read_at(fd_, at_, buffer_.data(), n);
        at_ += n;
        left_ -= n;
        return buffer_;
    }

private:
    int fd_;
    std::uint64_t at_, left_;
    std::string buffer_;
};

// Several parts merged into key order, change by change.
class Merge {
public:
    Merge(int fd, const std::vector<ChangeList::Part>& parts) {
        streams_.reserve(parts.size());
        readers_.reserve(parts.size());
        for (const auto& part : parts) {
            auto& stream = streams_.emplace_back(std::make_unique<PartStream>(fd, part));
            readers_.push_back(std::make_unique<ChangeListReader>([s = stream.get()] { return s->more(); },
                                                                  "the run's list of changes"));
        }
        heads_.resize(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) advance(i);
    }

    // The next change in key order; false when every part is done.
    bool next(InstallmentChange& change) {
        if (queue_.empty()) return false;
        const std::size_t i = queue_.top();
        queue_.pop();
        change = std::move(heads_[i]);
        advance(i);
        return true;
    }

private:
    void advance(std::size_t i) {
        if (readers_[i]->next(heads_[i])) queue_.push(i);
    }
    // The part whose head comes last in key order sits lowest; equal keys
    // (which parts of one run never hold) come in the parts' order.
    struct Later {
        const Merge* merge;
        bool operator()(std::size_t a, std::size_t b) const {
            const auto& x = merge->heads_[a];
            const auto& y = merge->heads_[b];
            if (key_before(y, x)) return true;
            if (key_before(x, y)) return false;
            return a > b;
        }
    };

    std::vector<std::unique_ptr<PartStream>> streams_;
    std::vector<std::unique_ptr<ChangeListReader>> readers_;  // each reads into a buffer of its own
    std::vector<InstallmentChange> heads_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, Later> queue_{Later{this}};
};

}  // namespace

ChangeList::ChangeList() : fd_(unnamed_temporary_file("changes")) {}

ChangeList::~ChangeList() { ::close(fd_); }

void ChangeList::write_at(std::uint64_t offset, std::string_view bytes) {
    write_all_at(fd_, offset, bytes.data(), bytes.size(), "the run's list of changes");
}

ChangeList::Part ChangeList::put(const ChangeListWriter& writer) {
    const std::string& list = writer.bytes();
    Part part;
    {
        std::lock_guard lock(mutex_);
        part.offset = end_;
        end_ += list.size();
    }
    part.bytes = list.size();
    part.changes = writer.count();
    part.first_a = writer.first_key_a();
    part.first_b = writer.first_key_b();
    part.last_a = writer.last_key_a();
    part.last_b = writer.last_key_b();
    write_at(part.offset, list);
    return part;
}

ChangeList::Part ChangeList::put(const HistoryPart& history) {
    Part part;
    {
        std::lock_guard lock(mutex_);
        part.offset = end_;
        end_ += history.list.size();
    }
    part.bytes = history.list.size();
    part.changes = static_cast<std::uint64_t>(history.changes);
    part.first_a = history.first_a;
    part.first_b = history.first_b;
    part.last_a = history.last_a;
    part.last_b = history.last_b;
    write_at(part.offset, history.list);
    return part;
}

std::string ChangeList::get(const Part& part) const {
    std::string bytes(static_cast<std::size_t>(part.bytes), '\0');
    if (!bytes.empty()) read_at(fd_, part.offset, bytes.data(), bytes.size());
    return bytes;
}

ChangeList::Part ChangeList::merge_into_one(const std::vector<Part>& parts) {
    Merge merge(fd_, parts);
    ChangeListWriter writer;
    Part merged;
    {
        std::lock_guard lock(mutex_);
        merged.offset = end_;
    }
    InstallmentChange change;
    while (merge.next(change)) {
        writer.add(change);
        if (writer.bytes().size() >= written_piece) {
            const std::string piece = writer.take_bytes();
            write_at(merged.offset + merged.bytes, piece);
            merged.bytes += piece.size();
        }
    }
    const std::string piece = writer.take_bytes();
    write_at(merged.offset + merged.bytes, piece);
    merged.bytes += piece.size();
    merged.changes = writer.count();
    merged.first_a = writer.first_key_a();
    merged.first_b = writer.first_key_b();
    merged.last_a = writer.last_key_a();
    merged.last_b = writer.last_key_b();
    std::lock_guard lock(mutex_);
    end_ = merged.offset + merged.bytes;
    return merged;
}

void ChangeList::merge(std::vector<Part> parts, const std::function<void(const InstallmentChange&)>& visit) {
    // Many parts are merged in rounds, so that the buffers read at once
    // stay few.
    while (parts.size() > parts_merged_at_once) {
        std::vector<Part> merged;
        for (std::size_t from = 0; from < parts.size(); from += parts_merged_at_once) {
            const auto last = std::min(parts.size(), from + parts_merged_at_once);
            merged.push_back(merge_into_one(std::vector<Part>(parts.begin() + static_cast<std::ptrdiff_t>(from),
                                                              parts.begin() + static_cast<std::ptrdiff_t>(last))));
        }
        parts = std::move(merged);
    }
    Merge merge(fd_, parts);
    InstallmentChange change;
    while (merge.next(change)) visit(change);
}

// ---- The report ---------------------------------------------------------

namespace {

void append_number(std::string& line, const std::optional<double>& value) {
    if (value) line += format_real(*value);
}

}  // namespace

std::string report_line(const InstallmentChange& change, std::string_view held) {
    std::string line;
    append_csv_field(line, change.key_a);
    line += ',';
    append_csv_field(line, change.key_b);
    line += ',';
    append_number(line, change.before);
    line += ',';
    append_number(line, change.after);
    line += ',';
    if (change.before && change.after) append_number(line, *change.after - *change.before);
    line += ',';
    append_csv_field(line, held);
    line += '\n';
    return line;
}

ReportFile::ReportFile(const fs::path& path, const std::optional<fs::path>& database)
    : file_("--report", path, database, "a file for the report") {}

void ReportFile::write(ChangeList& list, const std::vector<ChangeList::Part>& parts, const HeldForReview& held,
                       const std::vector<HeldForReview::Part>& held_parts) {
    file_.write("key_a,key_b,old,new,difference,held\n");
    // The held loans merged in as the changes go by.
    HeldForReview::InOrder held_loans = held.in_order(held_parts);
    std::optional<InstallmentChange> held_change;  // the next held loan, as a change
    std::string held_reason;
    const auto next_held = [&] {
        HeldLoan loan;
        if (!held_loans.next(loan)) {
            held_change.reset();
            return;
        }
        held_change = InstallmentChange{std::move(loan.key_a), std::move(loan.key_b), loan.stored,
                                        std::isnan(loan.computed) ? std::nullopt : std::optional(loan.computed)};
        held_reason = std::move(loan.reason);
    };
    const auto write_line = [&](const InstallmentChange& change, std::string_view reason) {
        file_.write(report_line(change, reason));
    };
    next_held();
    // A loan saved though held is in both lists: its one line says why it
    // was held.
    list.merge(parts, [&](const InstallmentChange& change) {
        while (held_change && key_before(*held_change, change)) {
            write_line(*held_change, held_reason);
            next_held();
        }
        if (held_change && !key_before(change, *held_change)) {
            write_line(change, held_reason);
            next_held();
            return;
        }
        write_line(change, {});
    });
    while (held_change) {
        write_line(*held_change, held_reason);
        next_held();
    }
    file_.place();
}

}  // namespace kuvra::host
