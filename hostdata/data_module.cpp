/*
 * Serves one thread's reads: a ThreadData ties a SQLite database to a trace path claimed
 * process-wide, and its reads fill the records CMP and LIB. bind comes first; without a database,
 * reads answer as if nothing were stored. Reads share one state of the data either in a view, a
 * transaction over many calls that remembers concepts and settings, or in a CallScope, whose
 * transaction covers one call. position_lib must precede next_lib, and ending the view or the
 * scope drops the position.
 */
#include "hostdata/data_module.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "runtime/text.h"

namespace kuvra::hostdata {
namespace {

// The trace paths that threads of this process hold bound: two threads
// never share a trace file, since each call empties its own.
class BoundTracePaths {
public:
    // False when the path is taken already. Looking and inserting are one step under the lock, so
    // of two threads racing for a path only one gets it.
    bool claim(const std::string& path) {
        std::lock_guard lock(mutex_);
        return paths_.insert(path).second;
    }
    void give_back(const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.erase(path);
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

BoundTracePaths& bound_trace_paths() {
    static BoundTracePaths paths;
    return paths;
}

std::string canonical_trace_path(const char* trace_file, std::string& error) {
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(trace_file, failure);
    if (failure) {
        error = std::string("cannot resolve trace file \"") + trace_file + "\": " + failure.message();
        return {};
    }
    // The file itself need not exist yet; its folder is resolved as far as
    // it exists, so that links and relative parts name one file one way.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, failure);
    // When resolving fails, the path is tidied as text only: /t/a/../x becomes /t/x, and links
    // stay unresolved.
    if (failure) canonical = absolute.lexically_normal();
    return canonical.string();
}

}  // namespace

ThreadData::~ThreadData() { release(); }

bool ThreadData::bind(const char* database, const char* trace_file) {
    // The old binding goes first, or a thread binding its own trace file again would be refused by
    // its own claim. A bind that fails therefore leaves the thread unbound.
    release();
    error_text.clear();
    if (database == nullptr || *database == '\0') {
        error_text = "no database file given";
        return false;
    }
    if (trace_file == nullptr || *trace_file == '\0') {
        error_text = "no trace file given";
        return false;
    }
    std::string trace_path = canonical_trace_path(trace_file, error_text);
    if (trace_path.empty()) return false;
    if (!bound_trace_paths().claim(trace_path)) {
        error_text = "trace file \"" + trace_path + "\" is bound by another thread";
        return false;
    }
    database_ = Database::open(database, error_text);
    if (!database_) {
        // trace_ has not been given the path yet, so release would not give this claim back.
        bound_trace_paths().give_back(trace_path);
        return false;
    }
    trace_.bind(std::move(trace_path));
    return true;
}

void ThreadData::release() {
    // The view ends while the connection still exists, since end_read needs it.
    end_view();
    if (!trace_.path().empty()) {
        const std::string path = trace_.path();
        trace_.release();
        bound_trace_paths().give_back(path);
    }
    database_.reset();
    scan_positioned_ = false;
}

bool ThreadData::begin_view() {
    if (!database_) {
        error_text = "the thread is not bound to a database";
        return false;
    }
    if (in_view_) {
        error_text = "the thread is in a view already";
        return false;
    }
    if (!database_->begin_read()) {
        error_text = "cannot start a read transaction on the database";
        return false;
    }
    in_view_ = true;
    return true;
}

void ThreadData::end_view() {
    if (!in_view_) return;
    in_view_ = false;
    // What was remembered holds only for this transaction's state of the data; the next view may
    // see other rows.
    view_concepts_.clear();
    view_settings_.clear();
    scan_positioned_ = false;
    if (database_) database_->end_read();
}

ThreadData::CallScope::CallScope(ThreadData& data) : data_(data) {
    if (data_.database_ && !data_.in_view_) own_transaction_ = data_.database_->begin_read();
}

// Inside a view the transaction stays open for the calls that follow, but the scan position is
// dropped all the same, so each call positions its own scan.
ThreadData::CallScope::~CallScope() {
    data_.scan_positioned_ = false;
    if (data_.database_ && !data_.in_view_) data_.database_->end_read();
    (void)own_transaction_;
}

// Gives 0 with the concept copied into CMP, otherwise 1 with CMP left as it was.
int ThreadData::fetch_cmp() {
    if (!database_) return 1;
    const std::string code(records::CMP::CODE.get(CMP));
    if (in_view_) {
        if (auto cached = view_concepts_.find(code); cached != view_concepts_.end()) {
            // An empty entry records that the view has no such concept, which saves asking again.
            if (!cached->second) return 1;
            CMP = *cached->second;
            return 0;
        }
    }
    sqlite3_stmt* query = database_->concept_by_code();
    sqlite3_reset(query);
    bind_text(query, 1, code);
    std::optional<records::CmpRecord> loaded;
    const int stepped = sqlite3_step(query);
    if (stepped == SQLITE_ROW) {
        records::CmpRecord record{};
        records::CMP::CODE.set(record, column_text(query, 0));
        records::CMP::CPTO_K.set(record, column_text(query, 1));
        records::CMP::CPTO_I.set(record, column_text(query, 2));
        loaded = record;
    }
    sqlite3_reset(query);
    // A failed read (a lock held too long, say) is not what the view holds.
    const bool answered = stepped == SQLITE_ROW || stepped == SQLITE_DONE;
    if (in_view_ && answered) view_concepts_.emplace(code, loaded);
    if (!loaded) return 1;
    CMP = *loaded;
    return 0;
}

void ThreadData::position_lib() {
    scan_positioned_ = false;
    if (!database_) return;
    // Kept in members because bind_text does not copy: the texts must last through every next_lib
    // step that follows.
    scan_key_a_ = runtime::trim_trailing_spaces(records::LIB::KEY_A.get(LIB));
    scan_key_b_ = runtime::trim_trailing_spaces(records::LIB::KEY_B.get(LIB));
    scan_date_ = records::format_date_text(records::LIB::DATE.get(LIB));
    sqlite3_stmt* scan = database_->payments_from_key();
    sqlite3_reset(scan);
    bind_text(scan, 1, scan_key_a_);
    bind_text(scan, 2, scan_key_b_);
    bind_text(scan, 3, scan_date_);
    scan_positioned_ = true;
}

// Does not stop at the loan's last payment: positioned at keys A and 5, it can go on to A and 6,
// so the caller has to compare keys. The end of the rows and a failed step both give false until
// position_lib runs again.
bool ThreadData::next_lib() {
    if (!database_ || !scan_positioned_) return false;
    sqlite3_stmt* scan = database_->payments_from_key();
    if (sqlite3_step(scan) != SQLITE_ROW) {
        sqlite3_reset(scan);
        scan_positioned_ = false;
        return false;
    }
    records::LIB::KEY_A.set(LIB, column_text(scan, 0));
    records::LIB::KEY_B.set(LIB, column_text(scan, 1));
    records::LIB::DATE.set(LIB, records::parse_date_text(column_text(scan, 2)));
    records::LIB::Valor.set(LIB, sqlite3_column_double(scan, 3));
    records::LIB::MARK.set(LIB, column_text(scan, 4));
    return true;
}

std::string ThreadData::setting(std::string_view key, std::string_view default_text,
                                std::string_view concept_code) {
    if (!database_) return std::string(default_text);
    // With a zero byte between them, concept AB with key C and concept A with key BC stay apart;
    // joined plainly, both would be ABC.
    std::string cache_key;
    if (in_view_) {
        // A concept text holds no zero byte, so this joins without ambiguity.
        cache_key.append(concept_code).append(1, '\0').append(key);
        if (auto cached = view_settings_.find(cache_key); cached != view_settings_.end()) {
            return cached->second;
        }
    }
    sqlite3_stmt* query = database_->setting_by_concept_and_key();
    sqlite3_reset(query);
    bind_text(query, 1, concept_code);
    bind_text(query, 2, key);
    std::string value(default_text);
    const int stepped = sqlite3_step(query);
    if (stepped == SQLITE_ROW) value = column_text(query, 0);
    sqlite3_reset(query);
    const bool answered = stepped == SQLITE_ROW || stepped == SQLITE_DONE;
    if (in_view_ && answered) view_settings_.emplace(std::move(cache_key), value);
    return value;
}

ThreadData& this_thread() {
    // Destroyed when its thread ends, which gives back the trace path and closes the database. The
    // connection is opened without a mutex, so the reference must stay on its thread.
    thread_local ThreadData instance;
    return instance;
}

}  // namespace kuvra::hostdata
