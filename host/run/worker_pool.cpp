#include "run/worker_pool.hpp"

#include <algorithm>
#include <utility>

#include "base/errors.hpp"
#include "kuvra.hpp"
#include "run/library_failure.hpp"
#include "run/trace_folder.hpp"

namespace kuvra::host {

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_(std::move(settings)) {
    const unsigned count = std::max(1u, settings_.threads);
    for (unsigned index = 1; index <= count; ++index) {
        threads_.emplace_back([this, index, trace = fresh_worker_trace(settings_.trace_folder, index)] {
            work(index, trace);
        });
    }
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        job_done_.wait(lock, [&] { return bound_ == count; });
        failure = bind_failure_;
    }
    if (failure) {
        stop();
        std::rethrow_exception(failure);
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_posted_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void WorkerPool::work(unsigned index, std::filesystem::path trace) {
    // Declared in this order so that the calls' open view, if any, ends
    // before the binding does.
    std::optional<kuvra::binding> binding;
    std::optional<Worker> worker;
    std::exception_ptr failure;
    try {
        binding.emplace(settings_.database, trace.string());
        if (kuvra_record_size(KUVRA_MSP) < KUVRA_MSP_SIZE) {
            throw DataError("the library's loan record is smaller than its header says");
        }
        worker.emplace(index,
                       settings_.failures_name_worker ? settings_.shown + ": worker " + std::to_string(index)
                                                      : settings_.shown,
                       settings_);
    } catch (const kuvra::error& error) {
        failure = std::make_exception_ptr(LibraryFailure(
            settings_.shown + ": worker " + std::to_string(index) + " cannot bind to the database: " + error.what(),
            error.kind()));
    } catch (const std::exception& error) {
        failure = std::make_exception_ptr(DataError(error.what()));
    }
    {
        std::lock_guard lock(mutex_);
        ++bound_;
        if (failure && !bind_failure_) bind_failure_ = failure;
    }
    job_done_.notify_all();
    if (!worker) return;

    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(Worker&)>* job;
        {
            std::unique_lock lock(mutex_);
            job_posted_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) break;
            seen = generation_;
            job = job_;
        }
        const std::uint64_t lost_before = worker->views_lost();
        std::exception_ptr thrown;
        try {
            (*job)(*worker);
        } catch (...) {
            thrown = std::current_exception();
        }
        worker->end_view();
        views_recomputed_.fetch_add(worker->views_lost() - lost_before, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            if (thrown && !job_failure_) job_failure_ = thrown;
            --busy_;
        }
        job_done_.notify_all();
    }
}

void WorkerPool::on_each(const std::function<void(Worker&)>& job) {
    std::lock_guard turn(turn_);
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        job_ = &job;
        job_failure_ = nullptr;
        busy_ = size();
        ++generation_;
        job_posted_.notify_all();
        job_done_.wait(lock, [&] { return busy_ == 0; });
        job_ = nullptr;
        failure = std::exchange(job_failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

std::vector<ComputedLoan> WorkerPool::compute(const std::vector<Loan>& loans, std::size_t loans_per_view) {
    const std::size_t per_view = std::clamp<std::size_t>(loans_per_view, 1, std::max<std::size_t>(1, settings_.loans_per_view));
    std::vector<ComputedLoan> installments(loans.size());
    std::atomic<std::size_t> next_view{0};
    std::atomic<bool> failed{false};
    on_each([&](Worker& worker) {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t first = next_view.fetch_add(1, std::memory_order_relaxed) * per_view;
            if (first >= loans.size()) return;
            const std::size_t end = std::min(first + per_view, loans.size());
            try {
                for (std::size_t i = first; i < end; ++i) installments[i] = worker.compute(loans[i]);
            } catch (...) {
                failed = true;
                throw;
            }
            worker.end_view();
        }
    });
    return installments;
}

}  // namespace kuvra::host
