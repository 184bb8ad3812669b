#include "run/pay_run.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/pay_file.hpp"
#include "base/text.hpp"
#include "db/database.hpp"
#include "kuvra.h"
#include "run/runs.hpp"
#include "run/temporary_file.hpp"
#include "run/trace_folder.hpp"
#include "run/worker_pool.hpp"

namespace kuvra::host {

namespace {

using Clock = std::chrono::steady_clock;

// Lines kept in an unnamed temporary file, in the order added, replayed
// as often as asked: what a pay run computed, until it is recorded and
// written out, and the arrears it starts from.
class LineSpool {
public:
    LineSpool() : fd_(unnamed_temporary_file("the pay run's lines")) {}
    ~LineSpool() { ::close(fd_); }
    LineSpool(const LineSpool&) = delete;
    LineSpool& operator=(const LineSpool&) = delete;

    void add(const PayLine& line) {
        put_text(line.key_a);
        put_text(line.key_b);
        for (const double value : {line.arrears, line.falling_due, line.due, line.taken, line.shortfall}) {
            buffer_.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        put_text(line.reason);
        ++count_;
        if (buffer_.size() >= (1u << 20)) flush();
    }
    std::int64_t count() const { return count_; }

    // Reads the lines back one at a time, in the order added.
    class Reader {
    public:
        explicit Reader(LineSpool& spool) : spool_(spool) { spool_.flush(); }
        bool next(PayLine& line) {
            if (at_ + pos_ >= spool_.size_) return false;
            line.key_a = take_text();
            line.key_b = take_text();
            for (double* value : {&line.arrears, &line.falling_due, &line.due, &line.taken, &line.shortfall}) {
                take(value, sizeof *value);
            }
            line.reason = take_text();
            return true;
        }

    private:
        void take(void* out, std::size_t size) {
            char* to = static_cast<char*>(out);
            while (size > 0) {
                if (pos_ == chunk_.size()) {
                    at_ += chunk_.size();
                    const std::size_t piece = static_cast<std::size_t>(
                        std::min<std::uint64_t>(1u << 20, spool_.size_ - at_));
                    if (piece == 0) throw DataError("cannot read the pay run's lines: the file ended");
                    chunk_.resize(piece);
                    read_all_at(spool_.fd_, at_, chunk_.data(), piece, "the pay run's lines");
                    pos_ = 0;
                }
                const std::size_t n = std::min(size, chunk_.size() - pos_);
                std::memcpy(to, chunk_.data() + pos_, n);
                pos_ += n;
                to += n;
                size -= n;
            }
        }
        std::string take_text() {
            std::uint32_t size = 0;
            take(&size, sizeof size);
            std::string text(size, '\0');
            take(text.data(), size);
            return text;
        }
        LineSpool& spool_;
        std::string chunk_;
        std::uint64_t at_ = 0;  // where chunk_ began in the file
        std::size_t pos_ = 0;
    };

    void replay(const std::function<void(const PayLine&)>& visit) {
        Reader reader(*this);
        PayLine line;
        while (reader.next(line)) visit(line);
    }

private:
    void put_text(const std::string& text) {
        const auto size = static_cast<std::uint32_t>(text.size());
        buffer_.append(reinterpret_cast<const char*>(&size), sizeof size);
        buffer_ += text;
    }
    void flush() {
        if (buffer_.empty()) return;
        write_all_at(fd_, size_, buffer_.data(), buffer_.size(), "the pay run's lines");
        size_ += buffer_.size();
        buffer_.clear();
    }
    int fd_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    std::int64_t count_ = 0;
};

bool key_less(const std::string& a1, const std::string& b1, const std::string& a2, const std::string& b2) {
    const int first = a1.compare(a2);
    return first < 0 || (first == 0 && b1.compare(b2) < 0);
}

// A loan of the batch, and what its schedule says falls due.
struct BatchLoan {
    Loan loan;
    double falling_due = 0;
    bool held = false;
    bool ended = false;  // no row of its schedule falls after the period's start
};

std::string random_token() {
    std::random_device device;
    std::ostringstream token;
    token << std::hex << device() << device() << '-' << ::getpid() << '-'
          << Clock::now().time_since_epoch().count();
    return token.str();
}

// A date as one number that orders as the dates do (YYYYMMDD): a schedule's
// rows are compared with the period's ends without a calendar's arithmetic.
std::int64_t day_number(int year, unsigned month, unsigned day) {
    return static_cast<std::int64_t>(year) * 10000 + month * 100 + day;
}
std::int64_t day_number(const kuvra_schedule_row& row) {
    return day_number(row.year, static_cast<unsigned>(row.month), static_cast<unsigned>(row.day));
}
std::int64_t day_number(std::chrono::year_month_day date) {
    return day_number(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()));
}

// Loans computed at a time: enough to keep the workers busy, few enough
// that memory stays flat.
constexpr std::size_t batch_loans = 16384;

// The batches read ahead of the one computed: at most two wait, so that
// memory stays flat however many loans there are.
class BatchQueue {
public:
    // Waits for room; throws, to end the reading, once abandoned.
    void push(std::vector<BatchLoan> batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_.size() < 2 || abandoned_; });
        if (abandoned_) throw Abandoned{};
        waiting_.push_back(std::move(batch));
        changed_.notify_all();
    }
    // The reading ended, with the exception that ended it or none.
    void finish(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        failure_ = failure;
        changed_.notify_all();
    }
    // The next batch; false once the reading has ended and every batch was
    // taken. Rethrows the reading's failure.
    bool pop(std::vector<BatchLoan>& batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_.empty() || finished_; });
        if (!waiting_.empty()) {
            batch = std::move(waiting_.front());
            waiting_.pop_front();
            changed_.notify_all();
            return true;
        }
        if (failure_) {
            try {
                std::rethrow_exception(failure_);
            } catch (const Abandoned&) {
                return false;
            }
        }
        return false;
    }
    // The computing failed: the reader stops at its next batch.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

private:
    struct Abandoned {};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<BatchLoan>> waiting_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::string pay_run_inputs(const std::string& pay_bytes, bool pay_file_given, std::chrono::year_month_day since,
                           const DeductionBounds& bounds) {
    // FNV-1a, 64 bits: a change of any byte changes it; nothing secret
    // depends on it.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::string_view bytes) {
        for (const unsigned char c : bytes) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
    };
    mix(pay_file_given ? pay_bytes : std::string("(no pay file)"));
    const std::string rest = "|" + format_date(since) + "|" + format_real(bounds.cap_percent) + "|" +
                             format_real(bounds.floor) + "|" +
                             (bounds.policy == DeductionPolicy::whole ? "whole" : "partial");
    mix(rest);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

PayRunOutcome pay_run(const PayRunRequest& request, const std::function<void(const PayLine&)>& line_out) {
    const auto start = Clock::now();
    // The pay file is read whole first: a bad one records nothing.
    PayFile pay;
    if (request.pay_file) pay = read_pay_file(*request.pay_file);
    const NetPays& pays = pay.pays;

    if (database_kind(request.database) == DatabaseKind::server) {
        refuse_lent_sessions(request.database, "kuvra payrun");
        if (!request.dry_run) upgrade_server_database(request.database, request.wait);
    }
    auto db = request.dry_run ? open_database(request.database, request.wait)
                              : open_database_to_write(request.database, request.wait, "kuvra payrun");
    db->take_pay_run_turn(request.wait);

    const std::optional<PayRunRecord> latest = db->latest_pay_run();
    const std::string date_text = format_date(request.pay_date);
    PayRunOutcome outcome;
    if (latest && request.pay_date < latest->pay_date) {
        throw UsageError("--date " + date_text + ": is before the latest pay run, of " +
                         format_date(latest->pay_date) + " (a pay run is never made before it)");
    }
    if (request.redo && (!latest || latest->pay_date != request.pay_date)) {
        throw UsageError(latest ? "--redo: replaces the latest pay run alone, of " + format_date(latest->pay_date) +
                                      ", not one of " + date_text
                                : std::string("--redo: no pay run is recorded"));
    }
    const bool same_date = latest && latest->pay_date == request.pay_date;
    // The same command again, --since and all, is the same pay run.
    if (latest && request.since && !(same_date && *request.since == latest->since)) {
        throw UsageError("--since: the period starts at the latest pay run, of " + format_date(latest->pay_date) +
                         "; --since names the start of the first pay run alone");
    }
    if (!latest && !request.since) {
        throw UsageError("--since: required for the first pay run of " + db->label() +
                         ": the day before its period starts");
    }
    const std::chrono::year_month_day since =
        same_date ? latest->since : (latest ? latest->pay_date : *request.since);
    const std::string inputs = pay_run_inputs(pay.bytes, request.pay_file.has_value(), since, request.bounds);
    std::string().swap(pay.bytes);  // the fingerprint holds what the run needs of them

    if (same_date && !request.redo) {
        outcome.repeated = true;
        outcome.inputs_differ = latest->inputs != inputs;
        outcome.run = *latest;
        if (line_out) db->each_pay_line(request.pay_date, line_out);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return outcome;
    }

    if (!(since < request.pay_date)) {
        throw UsageError("--since " + format_date(since) + ": is not before --date " + date_text);
    }

    // The arrears brought forward, in key order: the shortfall of each line
    // of the latest pay run, or for a redo what the replaced one brought.
    LineSpool arrears;
    if (latest) {
        db->each_pay_line(latest->pay_date, [&](const PayLine& line) {
            const double owed = request.redo ? line.arrears : line.shortfall;
            if (owed != 0) arrears.add({line.key_a, line.key_b, owed, 0, 0, 0, 0, {}});
        });
    }
    std::set<std::pair<std::string, std::string>> settled;
    db->each_settlement([&](const Settlement& s) { settled.emplace(s.key_a, s.key_b); });

    TraceFolder traces(std::nullopt);
    WorkerPool pool(WorkerPoolSettings{.database = request.database,
                                       .shown = db->label(),
                                       .threads = request.threads,
                                       .trace_folder = traces.path(),
                                       .wait = request.wait});

    const std::int64_t period_start = day_number(since);
    const std::int64_t period_end = day_number(request.pay_date);
    LineSpool lines;
    PayRunRecord& run = outcome.run;
    run.pay_date = request.pay_date;
    run.since = since;
    run.inputs = inputs;
    run.token = random_token();

    LineSpool::Reader arrears_reader(arrears);
    PayLine next_arrears;
    bool arrears_left = arrears_reader.next(next_arrears);
    // The arrears of the loan `key_a`/`key_b`, loans coming in key order;
    // arrears of a loan that is no more are passed over.
    const auto arrears_of = [&](const Loan& loan) {
        while (arrears_left && key_less(next_arrears.key_a, next_arrears.key_b, loan.key_a, loan.key_b)) {
            arrears_left = arrears_reader.next(next_arrears);
        }
        if (arrears_left && next_arrears.key_a == loan.key_a && next_arrears.key_b == loan.key_b) {
            return next_arrears.arrears;
        }
        return 0.0;
    };

    std::vector<BatchLoan> batch;
    const auto compute_batch = [&] {
        std::atomic<std::size_t> next{0};
        pool.on_each([&](WorkerPool::Worker& worker) {
            for (std::size_t i = next++; i < batch.size(); i = next++) {
                BatchLoan& item = batch[i];
                const ComputedLoan computed = worker.compute(item.loan);
                const kuvra_schedule* schedule = kuvra_last_schedule();
                item.held = computed.held.has_value() || schedule == nullptr || schedule->available == 0;
                item.ended = true;
                if (item.held) continue;
                for (std::size_t r = 0; r < schedule->row_count; ++r) {
                    const std::int64_t day = day_number(schedule->rows[r]);
                    if (day <= period_start) continue;
                    item.ended = false;
                    if (day <= period_end) item.falling_due += schedule->rows[r].paid;
                }
            }
        });
    };
    // Deducts the employees of the batch, each whole, in key order.
    const auto deduct_batch = [&] {
        std::size_t first = 0;
        while (first < batch.size()) {
            std::size_t end = first;
            while (end < batch.size() && batch[end].loan.key_a == batch[first].loan.key_a) ++end;
            const std::string& key_a = batch[first].loan.key_a;
            std::vector<LoanDue> dues;
            for (std::size_t i = first; i < end; ++i) {
                const BatchLoan& item = batch[i];
                const double owed = arrears_of(item.loan);
                if (settled.count({key_a, item.loan.key_b})) continue;
                if (!item.held && item.ended && owed == 0) continue;
                dues.push_back({item.loan.key_b, item.loan.date, owed, item.falling_due, item.held});
            }
            if (!dues.empty()) {
                const auto paid = pays.find(key_a);
                const std::optional<double> net_pay =
                    paid == pays.end() ? std::nullopt : std::optional<double>(paid->second);
                if (!request.pay_file || net_pay) ++run.employees;
                std::vector<DeductionLine> deducted =
                    deduct(std::move(dues), net_pay, request.pay_file.has_value(), request.bounds);
                // Recorded and written in key order.
                std::sort(deducted.begin(), deducted.end(),
                          [](const DeductionLine& a, const DeductionLine& b) { return a.key_b < b.key_b; });
                for (const DeductionLine& d : deducted) {
                    lines.add({key_a, d.key_b, d.arrears, d.falling_due, d.due, d.taken, d.shortfall,
                               std::string(reason_name(d.reason))});
                    run.due += d.due;
                    run.taken += d.taken;
                    run.shortfall += d.shortfall;
                }
            }
            first = end;
        }
        batch.clear();
    };
    // One thread reads the loans, batch by batch, while the workers compute
    // the batch before and this thread deducts it.
    BatchQueue queue;
    std::thread reader([&] {
        try {
            View view(*db);
            std::vector<BatchLoan> reading;
            db->each_loan([&](const Loan& loan) {
                if (reading.size() >= batch_loans && reading.back().loan.key_a != loan.key_a) {
                    queue.push(std::move(reading));
                    reading.clear();
                }
                reading.push_back({loan});
            });
            if (!reading.empty()) queue.push(std::move(reading));
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    });
    try {
        while (queue.pop(batch)) {
            compute_batch();
            deduct_batch();
        }
    } catch (...) {
        queue.abandon();
        reader.join();
        throw;
    }
    reader.join();
    run.loans = lines.count();

    if (line_out) lines.replay(line_out);
    if (!request.dry_run) {
        tell("recording the pay run of " + date_text + ": " + counted(run.loans, "line", "lines"));
        db->record_pay_run(run, [&](const std::function<void(const PayLine&)>& visit) { lines.replay(visit); },
                           latest ? std::optional(latest->pay_date) : std::nullopt, request.redo);
        outcome.recorded = true;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

}  // namespace kuvra::host
