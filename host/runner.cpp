#include "runner.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.hpp"
#include "errors.hpp"
#include "kuvra.h"
#include "loan.hpp"
#include "progress.hpp"
#include "record.hpp"
#include "store.hpp"
#include "tempdir.hpp"

namespace kuvra::host {

namespace fs = std::filesystem;

fs::path trace_file_name(unsigned index) { return "trace-" + std::to_string(index) + ".txt"; }

namespace {

struct Result {
    std::int64_t rowid;
    double installment;
    bool changed;
};

// NaN is stored as NULL, so a NaN result matches a NULL installment.
bool same_installment(const std::optional<double>& before, double after) {
    if (std::isnan(after)) return !before.has_value();
    return before.has_value() && std::memcmp(&*before, &after, sizeof after) == 0;
}

// The first failure of any thread, which stops them all.
class Failure {
public:
    void set(std::string message) {
        std::lock_guard lock(mutex_);
        if (!message_) message_ = std::move(message);
        failed_ = true;
    }
    bool failed() const { return failed_; }
    std::optional<std::string> message() {
        std::lock_guard lock(mutex_);
        return message_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> message_;
    std::atomic<bool> failed_{false};
};

// The folder for the trace files: the one given, made if need be, or a
// temporary one.
class TraceFolder {
public:
    explicit TraceFolder(const std::optional<fs::path>& given) {
        if (!given) {
            temporary_.emplace();
            path_ = temporary_->path();
            return;
        }
        path_ = fs::absolute(*given);
        std::error_code error;
        const auto status = fs::status(path_, error);
        if (fs::exists(status) && !fs::is_directory(status)) {
            throw UsageError("--trace-dir: " + path_.string() + " is not a folder");
        }
        fs::create_directories(path_, error);
        if (error) throw DataError("--trace-dir: cannot make the folder " + path_.string() + ": " + error.message());
    }
    const fs::path& path() const { return path_; }

private:
    std::optional<TempDir> temporary_;
    fs::path path_;
};

}  // namespace

RunSummary recalculate(const fs::path& database, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const unsigned threads = options.threads ? options.threads : 1;
    const fs::path database_path = fs::absolute(database);

    auto writer_db = store::open_existing(database_path, Connection::Access::read_write, options.wait);
    // Everything is checked before anything is written.
    const std::uint64_t total = store::validate(*writer_db);
    TraceFolder traces(options.trace_dir);
    store::use_wal(*writer_db);
    // In write-ahead logging a commit then waits for no disk flush; the log
    // is flushed at its checkpoints. A crash can lose the last commits, never
    // the file's consistency: each loan keeps its old or its new installment.
    writer_db->exec("PRAGMA synchronous = NORMAL");
    // The write lock first: a database that another process holds is waited
    // for (a bounded time) before any work starts.
    auto transaction = std::make_unique<Transaction>(*writer_db);

    BoundedQueue<std::vector<Loan>> work(2 * static_cast<std::size_t>(threads));
    BoundedQueue<std::vector<Result>> results(2 * static_cast<std::size_t>(threads));
    Failure failure;
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> changed{0};
    std::atomic<unsigned> workers_left{threads};

    auto stop = [&](std::string message) {
        failure.set(std::move(message));
        work.cancel();
        results.cancel();
    };

    const auto work_start = std::chrono::steady_clock::now();
    auto reader = std::thread([&] {
        try {
            Connection db(database_path, Connection::Access::read_only, options.wait);
            store::LoanPages pages(db);
            std::vector<Loan> page;
            while (!failure.failed() && pages.next(page, options.loans_per_chunk)) {
                if (!work.push(std::move(page))) break;
                page = {};
            }
            work.close();
        } catch (const std::exception& error) {
            stop(error.what());
        }
    });

    std::vector<std::thread> workers;
    for (unsigned index = 1; index <= threads; ++index) {
        workers.emplace_back([&, index] {
            const fs::path trace = traces.path() / trace_file_name(index);
            if (kuvra_open(database_path.c_str(), trace.c_str()) != 0) {
                stop(database_path.string() + ": worker " + std::to_string(index) +
                     " cannot bind to the database: " + kuvra_error());
            } else if (kuvra_record_size(KUVRA_MSP) < KUVRA_MSP_SIZE) {
                stop("the library's loan record is smaller than its header says");
            } else {
                unsigned char* msp = kuvra_record(KUVRA_MSP);
                while (auto chunk = work.pop()) {
                    if (kuvra_begin() != 0) {
                        stop(database_path.string() + ": cannot read the database: " + kuvra_error());
                        break;
                    }
                    std::vector<Result> computed;
                    computed.reserve(chunk->size());
                    for (const Loan& loan : *chunk) {
                        record::fill_loan(msp, loan);
                        KUVRA();
                        const double installment = record::installment(msp);
                        computed.push_back({loan.rowid, installment, !same_installment(loan.installment, installment)});
                    }
                    kuvra_end();
                    if (!results.push(std::move(computed))) break;
                }
            }
            kuvra_close();
            if (workers_left.fetch_sub(1) == 1) results.close();
        });
    }

    auto writer = std::async(std::launch::async, [&] {
        try {
            auto update = writer_db->prepare("UPDATE MSP SET Cuota = ?1 WHERE rowid = ?2");
            std::size_t in_transaction = 0;
            while (auto chunk = results.pop()) {
                if (!transaction) transaction = std::make_unique<Transaction>(*writer_db);
                for (const Result& result : *chunk) {
                    if (!result.changed) continue;
                    update.bind(1, result.installment).bind(2, result.rowid).run();
                    changed.fetch_add(1, std::memory_order_relaxed);
                }
                in_transaction += chunk->size();
                if (in_transaction >= options.rows_per_transaction) {
                    transaction->commit();
                    transaction.reset();
                    in_transaction = 0;
                }
                done.fetch_add(chunk->size(), std::memory_order_relaxed);
            }
            if (!failure.failed() && transaction) {
                transaction->commit();
            }
            transaction.reset();  // rolls back what a failed run had not committed
        } catch (const std::exception& error) {
            transaction.reset();
            stop(error.what());
        }
    });

    std::optional<ProgressBar> bar;
    if (options.progress) bar.emplace(total);
    while (writer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (bar) bar->draw(done.load(), std::chrono::steady_clock::now() - work_start);
    }
    if (bar) bar->finish();

    writer.get();
    reader.join();
    for (auto& worker : workers) worker.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    if (auto message = failure.message()) throw DataError(*message);
    RunSummary summary;
    summary.loans = done.load();
    summary.changed = changed.load();
    summary.seconds = std::chrono::duration<double>(elapsed).count();
    summary.threads = threads;
    return summary;
}

}  // namespace kuvra::host
