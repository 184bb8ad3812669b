#include "chunk_calculator.hpp"

#include <algorithm>

#include "errors.hpp"
#include "kuvra.h"
#include "record.hpp"
#include "runner.hpp"
#include "runtime/database_uri.h"
#include "trace_folder.hpp"

namespace kuvra::host::shared_run {

ChunkCalculator::ChunkCalculator(const std::string& database, unsigned threads,
                                 const std::filesystem::path& trace_folder, std::chrono::milliseconds wait)
    : wait_(wait) {
    const unsigned count = std::max(1u, threads);
    for (unsigned index = 1; index <= count; ++index) {
        threads_.emplace_back([this, index, database, trace = fresh_worker_trace(trace_folder, index)] {
            work(index, database, trace);
        });
    }
    std::optional<std::string> failure;
    {
        std::unique_lock lock(mutex_);
        job_done_.wait(lock, [&] { return bound_ == count; });
        failure = failure_;
    }
    if (failure) {
        stop();
        throw DataError(*failure);
    }
}

ChunkCalculator::~ChunkCalculator() { stop(); }

void ChunkCalculator::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_posted_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void ChunkCalculator::fail(std::string message) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(message);
}

bool ChunkCalculator::open_view() {
    // A server that restarts refuses views for a while; the library binds
    // again by itself once it answers.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause{100};
    for (;;) {
        if (kuvra_begin() == 0) return true;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= wait_) {
            fail(std::string("a worker cannot read the database (waited --wait): ") + kuvra_error());
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, wait_ - waited));
        pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
}

void ChunkCalculator::compute_page(std::size_t first, std::size_t end, unsigned char* msp) {
    for (std::size_t i = first; i < end; ++i) {
        record::fill_loan(msp, (*loans_)[i]);
        KUVRA();
        (*results_)[i] = record::installment(msp);
    }
}

void ChunkCalculator::work(unsigned index, const std::string& database, const std::filesystem::path& trace) {
    const bool bound = kuvra_open(database.c_str(), trace.c_str()) == 0;
    if (!bound) {
        fail(runtime::shown_database(database) + ": worker " + std::to_string(index) +
             " cannot bind to the database: " + kuvra_error());
    } else if (kuvra_record_size(KUVRA_MSP) < KUVRA_MSP_SIZE) {
        fail("the library's loan record is smaller than its header says");
    }
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        ++bound_;
    }
    job_done_.notify_all();
    unsigned char* msp = kuvra_record(KUVRA_MSP);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            job_posted_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) break;
            seen = generation_;
        }
        for (;;) {
            std::size_t first;
            {
                std::lock_guard lock(mutex_);
                first = next_page_ * loans_per_view;
                if (first >= loans_->size() || failure_) break;
                ++next_page_;
            }
            const std::size_t end = std::min(first + loans_per_view, loans_->size());
            if (!open_view()) break;
            compute_page(first, end, msp);
            kuvra_end();
        }
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        job_done_.notify_all();
    }
    kuvra_close();
}

std::vector<double> ChunkCalculator::compute(const std::vector<Loan>& loans) {
    std::lock_guard turn(turn_);
    std::vector<double> results(loans.size());
    std::unique_lock lock(mutex_);
    loans_ = &loans;
    results_ = &results;
    next_page_ = 0;
    busy_ = static_cast<unsigned>(threads_.size());
    ++generation_;
    job_posted_.notify_all();
    job_done_.wait(lock, [&] { return busy_ == 0; });
    loans_ = nullptr;
    results_ = nullptr;
    if (failure_) throw DataError(*failure_);
    return results;
}

}  // namespace kuvra::host::shared_run
