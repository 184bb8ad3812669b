// The library's calls on one bound thread, in views of a bounded number of
// loans, with every call's outcome checked. A call that could not read
// everything it needed (the view's connection ended by an idle timeout, a
// pooler or an administrator; a database that cannot be read) is never
// taken: its view is ended, a fresh one is opened and the loan is computed
// again there, and so are the loans that follow. Loans computed before the
// failure in the same view read that view's one consistent snapshot, and
// stand. Calls that go on failing for longer than the run's wait end the
// work with the library's reason.
//
// Header-only: each worker of the pool (worker_pool.hpp) makes one on its
// thread, for the run on a file and the run shared on a server alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/loan.hpp"
#include "base/text.hpp"
#include "kuvra.hpp"
#include "run/library_failure.hpp"
#include "run/loan_record.hpp"

namespace kuvra::host {

class ViewedCalls {
public:
    // `where`: what names the database at the start of a failure's message
    // (never with a password); `wait`: how long calls and views may go on
    // failing before the work gives up; `loans_per_view`: the most calls one
    // view holds. The calling thread must be bound.
    ViewedCalls(std::string where, std::chrono::milliseconds wait, std::size_t loans_per_view)
        : where_(std::move(where)), wait_(wait), loans_per_view_(std::max<std::size_t>(1, loans_per_view)) {}
    ~ViewedCalls() { end_view(); }
    ViewedCalls(const ViewedCalls&) = delete;
    ViewedCalls& operator=(const ViewedCalls&) = delete;

    // The installment of `loan`, from a call that read everything it
    // needed; opens a view when none is open or the open one is full.
    // LibraryFailure, with kuvra_error()'s text and kind, when no call or
    // view could read for the run's wait.
    double compute(const Loan& loan) {
        Trouble trouble(*this);
        for (;;) {
            if (view_ && calls_in_view_ >= loans_per_view_) end_view();
            if (!view_) {
                try {
                    view_.emplace();
                } catch (const kuvra::error& error) {
                    trouble.failed(error);
                    continue;
                }
                calls_in_view_ = 0;
            }
            fill_record(record_, loan);
            const bool read_everything = kuvra::calculate();
            ++calls_in_view_;
            if (read_everything) return record_.installment();
            // What it wrote read part of the database at most: the view
            // reads nothing more until it ends, and the next one connects
            // afresh where it has to.
            const kuvra::error reason = kuvra::error::last();
            ++views_lost_;
            end_view();
            trouble.failed(reason);
        }
    }

    // Ends the open view, if any; the next call opens one.
    void end_view() { view_.reset(); }

    // Views ended because a call in them could not read: each time that
    // loan and those after it were computed again in a fresh view.
    std::uint64_t views_lost() const { return views_lost_; }

private:
    // Failures since the last call that read everything, for one loan:
    // the first is tried again at once (a fresh view most often cures a
    // lost connection), the next after pauses that grow up to the wait.
    class Trouble {
    public:
        explicit Trouble(const ViewedCalls& calls) : calls_(calls) {}
        void failed(const kuvra::error& reason) {
            using Clock = std::chrono::steady_clock;
            const auto now = Clock::now();
            if (!since_) {
                since_ = now;
                return;
            }
            const auto waited = now - *since_;
            if (waited >= calls_.wait_) {
                throw LibraryFailure(calls_.where_ + ": the database could not be read for " + wait_text() +
                                         " (--wait): " + reason.what(),
                                     reason.kind());
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(pause_, calls_.wait_ - waited));
            pause_ = std::min(pause_ * 2, std::chrono::milliseconds(2000));
        }

    private:
        std::string wait_text() const {
            return format_real(std::chrono::duration<double>(calls_.wait_).count()) + " s";
        }
        const ViewedCalls& calls_;
        std::optional<std::chrono::steady_clock::time_point> since_;
        std::chrono::milliseconds pause_{100};
    };

    std::string where_;
    std::chrono::milliseconds wait_;
    std::size_t loans_per_view_;
    kuvra::loan record_;  // the calling thread's loan record
    std::optional<kuvra::view> view_;
    std::size_t calls_in_view_ = 0;
    std::uint64_t views_lost_ = 0;
};

}  // namespace kuvra::host
