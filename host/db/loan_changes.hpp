// A change of one loan's installment, and the compact form in which a list
// of them is kept: in the history a kuvra database keeps of every run that
// changed installments (db/change_history.hpp), and in the list a run keeps
// for its report while it works.
//
// A list holds changes in key order (KEY_A, then KEY_B, byte by byte, as
// both backends order the loans). Its bytes are the program's own format,
// the same on both backends:
//
//   list    := 0x01 entry*
//   entry   := key(KEY_A) key(KEY_B) flags [value(before)] [value(after)]
//   key     := varint(bytes shared with the entry before's key)
//              varint(length of the rest) rest
//   flags   := a byte: 1 before there, 2 after there, 4 before whole, 8 after whole
//   value   := zigzag varint of a whole number (|x| <= 2^53, not -0), or
//              else the 8 bytes of the double, least significant first
//
// so that a list of a million changes whose keys share their beginnings
// takes a few bytes a change, and every value reads back bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kuvra::host {

struct InstallmentChange {
    std::string key_a;
    std::string key_b;
    std::optional<double> before;  // none: the loan had no installment
    std::optional<double> after;   // none: the calculation gave none
};

// Key order, byte by byte: KEY_A first, then KEY_B.
inline bool key_before(const InstallmentChange& a, const InstallmentChange& b) {
    const int first = a.key_a.compare(b.key_a);
    return first < 0 || (first == 0 && a.key_b.compare(b.key_b) < 0);
}

// Builds a list from changes given in key order.
class ChangeListWriter {
public:
    ChangeListWriter() { clear(); }
    // Appends `change`, which comes after the last one in key order.
    void add(const InstallmentChange& change);
    const std::string& bytes() const { return bytes_; }
    // The bytes so far, handed over: the list goes on with the next add(),
    // so that a long list can be written out piece by piece.
    std::string take_bytes();
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear();

    // The keys of the first change and of the last one added.
    const std::string& first_key_a() const { return first_a_; }
    const std::string& first_key_b() const { return first_b_; }
    const std::string& last_key_a() const { return last_a_; }
    const std::string& last_key_b() const { return last_b_; }

private:
    std::string bytes_;
    std::string first_a_, first_b_;
    std::string last_a_, last_b_;
    std::size_t count_ = 0;
};

// Reads a list's changes one after another. DataError, naming `where`,
// when the bytes are not such a list: a list damaged in the database is
// reported, never read past its end. A list is read only as the writer
// writes it (each number in its fewest bytes, each key sharing every byte
// it shares with the key before, each value in the form the writer chooses
// for it, the keys in order), so that a damaged byte reads as damage far
// more often than as another list; what reads is the list that writes
// these very bytes.
class ChangeListReader {
public:
    // The whole list in `bytes`, which must stay there.
    ChangeListReader(std::string_view bytes, std::string where);
    // A list read piece by piece: `more` gives the next piece (which must
    // stay there until the next call), none at the end.
    ChangeListReader(std::function<std::string_view()> more, std::string where);
    // The next change into `change`; false at the end of the list.
    bool next(InstallmentChange& change);

private:
    // True when `n` bytes are there from at_ on, fetching more pieces as
    // needed.
    bool have(std::size_t n);
    [[noreturn]] void damaged() const;
    std::uint64_t varint();
    // The next key, which begins as `last` (the entry before's) does; how
    // it compares with that one, byte by byte (below 0: before it).
    int key(std::string& last);
    std::optional<double> value(bool there, bool whole);

    std::string_view bytes_;  // the piece being read
    std::size_t at_ = 0;
    std::function<std::string_view()> more_;
    std::string joined_;         // the rest of a piece with the next, for an entry across both
    std::uint64_t read_before_ = 0;  // bytes of the pieces before `bytes_`, for messages
    std::string where_;
    std::string last_a_, last_b_;
};

}  // namespace kuvra::host
