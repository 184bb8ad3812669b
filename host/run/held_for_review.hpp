// The loans a run holds for review: those whose terms break the rule of what
// a loan is, or whose installment a payroll cannot deduct
// (base/loan_rule.hpp). A run leaves their stored installment as it was
// (unless it is told to save them all the same) and names each, with why.
//
// A run keeps them part by part (a range or a chunk of loans) in an unnamed
// temporary file, as it keeps its changes, so that memory stays the same
// however many there are; they come back in key order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kuvra::host {

struct HeldLoan {
    std::string key_a;
    std::string key_b;
    std::optional<double> stored;  // the installment the loan keeps; none before its first
    double computed = 0;           // what the library gave (NaN: none)
    std::string reason;            // hold_reason()'s
};

class HeldForReview {
public:
    struct Part {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
        std::uint64_t loans = 0;
    };

    HeldForReview();  // DataError when no temporary file can be made
    ~HeldForReview();
    HeldForReview(const HeldForReview&) = delete;
    HeldForReview& operator=(const HeldForReview&) = delete;

    // Keeps the held loans of one part, putting them in key order first;
    // any thread, at the same time as others.
    Part put(std::vector<HeldLoan>& loans);

    // The loans of some parts, one after another in key order; each part
    // is read through a small buffer of its own.
    class InOrder {
    public:
        ~InOrder();
        InOrder(InOrder&&) noexcept;
        // The next loan into `loan`; false after the last.
        bool next(HeldLoan& loan);

    private:
        friend class HeldForReview;
        struct Parts;
        explicit InOrder(std::unique_ptr<Parts> parts);
        std::unique_ptr<Parts> parts_;
    };
    InOrder in_order(const std::vector<Part>& parts) const;

    // Calls `visit` with every loan of `parts`, in key order.
    void merge(const std::vector<Part>& parts, const std::function<void(const HeldLoan&)>& visit) const;

private:
    int fd_ = -1;
    std::mutex mutex_;
    std::uint64_t end_ = 0;  // the file's size as put() leaves it
};

}  // namespace kuvra::host
