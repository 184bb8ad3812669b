#include "db/loan_changes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/errors.hpp"

namespace kuvra::host {

namespace {

constexpr char list_format = 0x01;
constexpr unsigned char before_there = 1, after_there = 2, before_whole = 4, after_whole = 8;
constexpr double largest_whole = 9007199254740992.0;  // 2^53: every whole number up to it is a double

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

std::size_t shared_length(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

void put_key(std::string& out, std::string& last, const std::string& key) {
    const std::size_t shared = shared_length(last, key);
    put_varint(out, shared);
    put_varint(out, key.size() - shared);
    out.append(key, shared);
    last = key;
}

// A value that is a whole number a varint holds exactly; -0 keeps its sign
// only as the double's bytes.
bool is_small_whole(double value) {
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= largest_whole &&
           !(value == 0 && std::signbit(value));
}

void put_value(std::string& out, double value, bool whole) {
    if (whole) {
        const auto n = static_cast<std::int64_t>(value);
        put_varint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
        return;
    }
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xff);
}

}  // namespace

void ChangeListWriter::add(const InstallmentChange& change) {
    if (count_ == 0) {
        first_a_ = change.key_a;
        first_b_ = change.key_b;
    }
    put_key(bytes_, last_a_, change.key_a);
    put_key(bytes_, last_b_, change.key_b);
    const bool before_small = change.before && is_small_whole(*change.before);
    const bool after_small = change.after && is_small_whole(*change.after);
    unsigned char flags = 0;
    if (change.before) flags |= before_there;
    if (change.after) flags |= after_there;
    if (before_small) flags |= before_whole;
    if (after_small) flags |= after_whole;
    bytes_ += static_cast<char>(flags);
    if (change.before) put_value(bytes_, *change.before, before_small);
    if (change.after) put_value(bytes_, *change.after, after_small);
    ++count_;
}

std::string ChangeListWriter::take_bytes() {
    std::string taken;
    taken.swap(bytes_);
    return taken;
}

void ChangeListWriter::clear() {
    bytes_.assign(1, list_format);
    first_a_.clear();
    first_b_.clear();
    last_a_.clear();
    last_b_.clear();
    count_ = 0;
}

ChangeListReader::ChangeListReader(std::string_view bytes, std::string where)
    : bytes_(bytes), where_(std::move(where)) {
    if (!have(1) || bytes_[0] != list_format) damaged();
    at_ = 1;
}

ChangeListReader::ChangeListReader(std::function<std::string_view()> more, std::string where)
    : more_(std::move(more)), where_(std::move(where)) {
    if (!have(1) || bytes_[0] != list_format) damaged();
    at_ = 1;
}

bool ChangeListReader::have(std::size_t n) {
    while (bytes_.size() - at_ < n) {
        if (!more_) return false;
        const std::string_view piece = more_();
        if (piece.empty()) return false;
        std::string joined(bytes_.substr(at_));
        joined.append(piece);
        read_before_ += at_;
        joined_.swap(joined);
        bytes_ = joined_;
        at_ = 0;
    }
    return true;
}

void ChangeListReader::damaged() const {
    throw DataError(where_ + ": the list of changes is damaged at byte " + std::to_string(read_before_ + at_));
}

std::uint64_t ChangeListReader::varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (!have(1)) damaged();
        const auto byte = static_cast<unsigned char>(bytes_[at_++]);
        if (shift == 63 && byte > 1) damaged();  // more than 64 bits
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            if (byte == 0 && shift > 0) damaged();  // longer than the writer writes it
            return value;
        }
    }
    damaged();
}

int ChangeListReader::key(std::string& last) {
    const std::uint64_t shared = varint();
    const std::uint64_t rest = varint();
    if (shared > last.size() || !have(static_cast<std::size_t>(std::min<std::uint64_t>(rest, SIZE_MAX)))) damaged();
    const std::string_view tail = bytes_.substr(at_, static_cast<std::size_t>(rest));
    int order = 0;
    if (shared == last.size()) {
        order = tail.empty() ? 0 : 1;
    } else if (tail.empty()) {
        order = -1;  // the key before, cut short
    } else if (tail[0] == last[static_cast<std::size_t>(shared)]) {
        damaged();  // the writer shares every byte the keys share
    } else {
        order = static_cast<unsigned char>(tail[0]) < static_cast<unsigned char>(last[static_cast<std::size_t>(shared)]) ? -1 : 1;
    }
    last.resize(static_cast<std::size_t>(shared));
    last.append(tail);
    at_ += static_cast<std::size_t>(rest);
    return order;
}

std::optional<double> ChangeListReader::value(bool there, bool whole) {
    if (!there) return std::nullopt;
    if (whole) {
        const std::uint64_t zigzag = varint();
        const auto n = static_cast<std::int64_t>(zigzag >> 1) ^ -static_cast<std::int64_t>(zigzag & 1);
        // A larger number is written as its double.
        if (n > static_cast<std::int64_t>(largest_whole) || n < -static_cast<std::int64_t>(largest_whole)) damaged();
        return static_cast<double>(n);
    }
    if (!have(8)) damaged();
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += 8;
    const double read = std::bit_cast<double>(bits);
    if (is_small_whole(read)) damaged();  // written as a whole number
    return read;
}

bool ChangeListReader::next(InstallmentChange& change) {
    if (!have(1)) return false;
    const int order_a = key(last_a_);
    const int order_b = key(last_b_);
    if (order_a < 0 || (order_a == 0 && order_b < 0)) damaged();  // not in key order
    change.key_a = last_a_;
    change.key_b = last_b_;
    if (!have(1)) damaged();
    const auto flags = static_cast<unsigned char>(bytes_[at_++]);
    if ((flags & ~0x0f) != 0 || ((flags & before_whole) && !(flags & before_there)) ||
        ((flags & after_whole) && !(flags & after_there))) {
        damaged();
    }
    change.before = value(flags & before_there, flags & before_whole);
    change.after = value(flags & after_there, flags & after_whole);
    return true;
}

}  // namespace kuvra::host
