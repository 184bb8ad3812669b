// The worker threads that compute loans through the library, for the run on
// a file and the run shared on a server alike. Each thread is bound
// (kuvra::binding) to the database and a trace file of its own for the
// pool's whole life, and makes its calls in views (viewed_calls.hpp): a
// call that could not read is made again in a fresh view, and calls that go
// on failing for longer than the wait end the work.
//
// A run hands the pool jobs: on_each() runs one function on every worker at
// once (the run on a file, whose workers stream ranges of loans from the
// file), compute() shares a list of loans out among the workers in views of
// a given size (the shared run's chunks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/loan.hpp"
#include "base/loan_rule.hpp"
#include "kuvra.h"
#include "run/viewed_calls.hpp"

namespace kuvra::host {

struct WorkerPoolSettings {
    std::string database;  // what each worker hands kuvra_open()
    std::string shown;     // the database as messages name it, never with a password
    unsigned threads = 1;  // 0 counts as 1
    // Worker i (counting from 1) traces into trace_file_name(i) here, made
    // empty when the pool starts.
    std::filesystem::path trace_folder;
    std::chrono::milliseconds wait{10000};  // how long calls and views may go on failing
    std::size_t loans_per_view = 256;       // the most calls one view holds
    // A call's failure names the worker that met it after the database
    // ("DB: worker 2: the database could not be read ..."), for a run
    // whose processes and workers are many.
    bool failures_name_worker = false;
};

// The installment the library gave a loan, and why a run would hold it for
// review instead of saving it (base/loan_rule.hpp); none: it may be saved.
struct ComputedLoan {
    double installment = 0;
    std::optional<std::string> held;
};

class WorkerPool {
public:
    // One worker, as a job sees it on the worker's own thread.
    class Worker {
    public:
        Worker(unsigned index, std::string where, const WorkerPoolSettings& settings)
            : index_(index), calls_(std::move(where), settings.wait, settings.loans_per_view) {}

        unsigned index() const { return index_; }  // counting from 1

        // The installment of `loan`, from a call that read everything it
        // needed (ViewedCalls::compute), with what the call's figures say
        // of it. DataError when no call or view could read for the wait.
        ComputedLoan compute(const Loan& loan) {
            const double installment = calls_.compute(loan);
            return {installment, hold_reason(loan, *kuvra_last_call())};
        }

        // Ends the open view: the loans computed after it read a snapshot
        // of their own.
        void end_view() { calls_.end_view(); }

        std::uint64_t views_lost() const { return calls_.views_lost(); }

    private:
        unsigned index_;
        ViewedCalls calls_;
    };

    // Starts the workers and waits until each has bound; DataError when one
    // cannot bind, and then none is left running.
    explicit WorkerPool(WorkerPoolSettings settings);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // Runs `job` once on each worker, all at once, and returns when every
    // one has returned, with each worker's view ended. The first exception
    // a job threw is rethrown then. Callers on several threads take turns.
    void on_each(const std::function<void(Worker&)>& job);

    // The installment of each of `loans`, in their order: the loans are cut
    // into views of `loans_per_view` consecutive loans (at most the
    // settings' loans_per_view), which the workers take one after another.
    // Once a worker's calls failed for the wait, the workers take no more
    // views and the DataError is rethrown: then no installment is to be
    // saved. Callers on several threads take turns.
    std::vector<ComputedLoan> compute(const std::vector<Loan>& loans, std::size_t loans_per_view);

    // Views in which a call could not read since the pool started: each
    // time that loan and those after it in the view were computed again in
    // a fresh one.
    std::uint64_t views_recomputed() const { return views_recomputed_.load(std::memory_order_relaxed); }

private:
    void work(unsigned index, std::filesystem::path trace);
    void stop();

    WorkerPoolSettings settings_;
    std::vector<std::thread> threads_;
    std::mutex turn_;  // one job at a time

    std::mutex mutex_;
    std::condition_variable job_posted_, job_done_;
    std::uint64_t generation_ = 0;  // jobs posted so far
    bool stopping_ = false;
    unsigned bound_ = 0;  // workers that have bound, or failed to
    unsigned busy_ = 0;   // workers still on the current job
    const std::function<void(Worker&)>* job_ = nullptr;
    std::exception_ptr bind_failure_;
    std::exception_ptr job_failure_;  // the current job's first
    std::atomic<std::uint64_t> views_recomputed_{0};
};

}  // namespace kuvra::host
