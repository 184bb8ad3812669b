#include "run/held_for_review.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>
#include <string_view>

#include "base/errors.hpp"
#include "run/temporary_file.hpp"

namespace kuvra::host {

// A held loan's bytes: four texts and two numbers, each text as its length
// (4 bytes) and its bytes, each number as a presence byte and 8 bytes,
// least significant first. The file is the run's own and lives as long as
// the run: no one else reads it.
namespace {

constexpr std::size_t read_piece = 4096;

// Key order, byte by byte: KEY_A first, then KEY_B.
bool key_before(const HeldLoan& a, const HeldLoan& b) {
    const int first = a.key_a.compare(b.key_a);
    return first < 0 || (first == 0 && a.key_b.compare(b.key_b) < 0);
}

void put_bytes(std::string& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_text(std::string& out, const std::string& text) {
    put_bytes(out, text.size(), 4);
    out += text;
}

void put_number(std::string& out, const std::optional<double>& value) {
    out += value ? '\1' : '\0';
    put_bytes(out, value ? std::bit_cast<std::uint64_t>(*value) : 0, 8);
}

// One part read through a buffer, loan by loan.
class PartReader {
public:
    PartReader(int fd, const HeldForReview::Part& part) : fd_(fd), at_(part.offset), left_(part.bytes) {}

    bool next(HeldLoan& loan) {
        if (left_ == 0 && buffer_.size() == used_) return false;
        loan.key_a = text();
        loan.key_b = text();
        loan.stored = number();
        loan.computed = number().value_or(0);
        loan.reason = text();
        return true;
    }

private:
    // `n` bytes, read on from the file as needed.
    std::string_view take(std::size_t n) {
        while (buffer_.size() - used_ < n) {
            buffer_.erase(0, used_);
            used_ = 0;
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::max(n, read_piece)));
            if (piece == 0) throw DataError("the run's list of loans held for review ends part way");
            const std::size_t had = buffer_.size();
            buffer_.resize(had + piece);
            read_all_at(fd_, at_, buffer_.data() + had, piece, "the run's list of loans held for review");
            at_ += piece;
            left_ -= piece;
        }
        const std::string_view bytes(buffer_.data() + used_, n);
        used_ += n;
        return bytes;
    }
    std::uint64_t whole(int count) {
        const std::string_view bytes = take(static_cast<std::size_t>(count));
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        return value;
    }
    std::string text() { return std::string(take(static_cast<std::size_t>(whole(4)))); }
    std::optional<double> number() {
        const bool there = take(1)[0] != '\0';
        const double value = std::bit_cast<double>(whole(8));
        if (!there) return std::nullopt;
        return value;
    }

    int fd_;
    std::uint64_t at_, left_;
    std::string buffer_;
    std::size_t used_ = 0;
};

}  // namespace

HeldForReview::HeldForReview() : fd_(unnamed_temporary_file("held")) {}

HeldForReview::~HeldForReview() { ::close(fd_); }

HeldForReview::Part HeldForReview::put(std::vector<HeldLoan>& loans) {
    std::sort(loans.begin(), loans.end(), [](const HeldLoan& a, const HeldLoan& b) { return key_before(a, b); });
    std::string bytes;
    for (const HeldLoan& loan : loans) {
        put_text(bytes, loan.key_a);
        put_text(bytes, loan.key_b);
        put_number(bytes, loan.stored);
        put_number(bytes, loan.computed);
        put_text(bytes, loan.reason);
    }
    Part part;
    {
        std::lock_guard lock(mutex_);
        part.offset = end_;
        end_ += bytes.size();
    }
    part.bytes = bytes.size();
    part.loans = loans.size();
    write_all_at(fd_, part.offset, bytes.data(), bytes.size(), "the run's list of loans held for review");
    return part;
}

struct HeldForReview::InOrder::Parts {
    std::vector<std::unique_ptr<PartReader>> readers;
    std::vector<HeldLoan> heads;
    // Indexes of the parts whose head is the next, the lowest key on top.
    struct Later {
        const Parts* parts;
        bool operator()(std::size_t a, std::size_t b) const {
            const auto& heads = parts->heads;
            if (key_before(heads[b], heads[a])) return true;
            if (key_before(heads[a], heads[b])) return false;
            return a > b;
        }
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, Later> queue{Later{this}};
};

HeldForReview::InOrder::InOrder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
HeldForReview::InOrder::~InOrder() = default;
HeldForReview::InOrder::InOrder(InOrder&&) noexcept = default;

bool HeldForReview::InOrder::next(HeldLoan& loan) {
    auto& queue = parts_->queue;
    if (queue.empty()) return false;
    const std::size_t i = queue.top();
    queue.pop();
    loan = parts_->heads[i];
    if (parts_->readers[i]->next(parts_->heads[i])) queue.push(i);
    return true;
}

HeldForReview::InOrder HeldForReview::in_order(const std::vector<Part>& parts) const {
    auto merged = std::make_unique<InOrder::Parts>();
    merged->heads.resize(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        merged->readers.push_back(std::make_unique<PartReader>(fd_, parts[i]));
        if (merged->readers.back()->next(merged->heads[i])) merged->queue.push(i);
    }
    return InOrder(std::move(merged));
}

void HeldForReview::merge(const std::vector<Part>& parts, const std::function<void(const HeldLoan&)>& visit) const {
    InOrder loans = in_order(parts);
    HeldLoan loan;
    while (loans.next(loan)) visit(loan);
}

}  // namespace kuvra::host
