#include "datamodule/data_module.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "datamodule/memory_source.h"
#include "runtime/text.h"

namespace kuvra::datamodule {
namespace {

constexpr const char* kNotBound = "the thread is not bound to a database";

// The trace paths that threads of this process hold bound: two threads
// never share a trace file, since each call empties its own.
class BoundTracePaths {
public:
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

std::string canonical_trace_path(const char* trace_file, Failure& error) {
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(trace_file, failure);
    if (failure) {
        error = {KUVRA_ERROR_TRACE_FILE, std::string("cannot resolve trace file \"") + trace_file + "\": " + failure.message()};
        return {};
    }
    // The file itself need not exist yet; its folder is resolved as far as
    // it exists, so that links and relative parts name one file one way.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, failure);
    if (failure) canonical = absolute.lexically_normal();
    return canonical.string();
}

}  // namespace

ThreadData::~ThreadData() { release(); }

bool ThreadData::bind(const char* database, const char* trace_file) {
    release();
    error.clear();
    if (database == nullptr || *database == '\0') {
        error = {KUVRA_ERROR_ARGUMENT, "no database file given"};
        return false;
    }
    return bind_to(trace_file, [&] { return DataSource::open(database, error); });
}

bool ThreadData::bind_rows(const kuvra_rows* rows, const char* trace_file) {
    release();
    error.clear();
    if (rows == nullptr) {
        error = {KUVRA_ERROR_ARGUMENT, "no rows given"};
        return false;
    }
    return bind_to(trace_file, [&]() -> std::unique_ptr<DataSource> { return MemorySource::open(*rows, error); });
}

bool ThreadData::bind_to(const char* trace_file, const std::function<std::unique_ptr<DataSource>()>& open) {
    if (trace_file == nullptr || *trace_file == '\0') {
        error = {KUVRA_ERROR_ARGUMENT, "no trace file given"};
        return false;
    }
    std::string trace_path = canonical_trace_path(trace_file, error);
    if (trace_path.empty()) return false;
    if (!bound_trace_paths().claim(trace_path)) {
        error = {KUVRA_ERROR_TRACE_FILE, "trace file \"" + trace_path + "\" is bound by another thread"};
        return false;
    }
    database_ = open();
    if (!database_) {
        bound_trace_paths().give_back(trace_path);
        return false;
    }
    trace_.bind(std::move(trace_path));
    return true;
}

void ThreadData::release() {
    end_view();
    if (!trace_.path().empty()) {
        const std::string path = trace_.path();
        trace_.release();
        bound_trace_paths().give_back(path);
    }
    reset_cursor();
    database_.reset();
    trace_forced_ = false;
}

bool ThreadData::force_trace(bool on) {
    if (on && !database_) {
        error = {KUVRA_ERROR_STATE, kNotBound};
        return false;
    }
    trace_forced_ = on;
    return true;
}

bool ThreadData::begin_view() {
    if (!database_) {
        error = {KUVRA_ERROR_STATE, kNotBound};
        return false;
    }
    if (in_view_) {
        error = {KUVRA_ERROR_STATE, "the thread is in a view already"};
        return false;
    }
    // The loan record as the view finds it often holds the loan before the
    // view's first one: a good guess at what the first call reads.
    if (!database_->begin_read(MSP, DataSource::Span::View, error)) return false;
    in_view_ = true;
    return true;
}

void ThreadData::end_view() {
    if (!in_view_) return;
    in_view_ = false;
    view_concepts_.clear();
    view_settings_.clear();
    last_settings_ = nullptr;
    reset_cursor();
    if (database_) database_->end_read();
}

ThreadData::CallScope::CallScope(ThreadData& data) : data_(data) {
    // Each call's outcome stands alone: a host tells a call that could not
    // read from one that could by the error text right after it.
    data_.error.clear();
    if (!data_.database_) return;
    data_.unreadable_in_call_ =
        data_.in_view_ ? !data_.database_->begin_view_call(data_.MSP, data_.error)
                       : !data_.database_->begin_read(data_.MSP, DataSource::Span::Call, data_.error);
}

ThreadData::CallScope::~CallScope() {
    data_.scan_positioned_ = false;
    if (data_.database_ && !data_.in_view_) {
        // Outside a view the next call may see other data: start afresh.
        data_.reset_cursor();
        data_.database_->end_read();
    }
    data_.unreadable_in_call_ = false;
}

int ThreadData::fetch_cmp() {
    if (!readable()) return 1;
    const std::string code(records::CMP::CODE.get(CMP));
    if (in_view_) {
        if (const auto* cached = viewed_concept(code)) {
            if (!*cached) return 1;
            CMP = **cached;
            return 0;
        }
    }
    records::CmpRecord record{};
    const Lookup found = database_->concept_by_code(code, record);
    if (found == Lookup::Failed) note_failed_read();
    // A failed read (a lock held too long, say) is not what the view holds.
    if (in_view_ && found != Lookup::Failed) {
        view_concepts_.emplace(code, found == Lookup::Found ? std::optional(record) : std::nullopt);
    }
    if (found != Lookup::Found) return 1;
    CMP = record;
    return 0;
}

void ThreadData::position_lib() {
    scan_positioned_ = false;
    replay_cursor_row_ = false;
    if (!readable()) return;
    // Assigned, not built: the buffers are reused from call to call.
    wanted_.KEY_A.assign(runtime::trim_trailing_spaces(records::LIB::KEY_A.get(LIB)));
    wanted_.KEY_B.assign(runtime::trim_trailing_spaces(records::LIB::KEY_B.get(LIB)));
    wanted_.DATE = records::format_date_text(records::LIB::DATE.get(LIB));
    // A few rows forward are cheaper than a seek; a long way is not.
    const int rows_to_walk = database_->rows_cheaper_than_a_seek();
    const KeyView wanted = view_of(wanted_);
    if (cursor_ != Cursor::Idle && (passed_is_row_ ? view_of(passed_) < wanted : view_of(passed_) <= wanted)) {
        for (int walked = 0;; ++walked) {
            if (cursor_ == Cursor::Idle) break;  // a read error: seek afresh
            scan_positioned_ = true;
            if (cursor_ == Cursor::AtEnd) return;  // no payment from `key` on
            if (wanted <= cursor_key()) {
                replay_cursor_row_ = true;
                return;
            }
            if (walked >= rows_to_walk) break;
            step_cursor();
        }
    }
    seek_cursor();
}

bool ThreadData::next_lib() {
    if (!readable() || !scan_positioned_) return false;
    if (std::exchange(replay_cursor_row_, false)) {
        load_lib_from_cursor();
        return true;
    }
    if (cursor_ != Cursor::OnRow || !step_cursor()) {
        scan_positioned_ = false;
        return false;
    }
    load_lib_from_cursor();
    return true;
}

ThreadData::KeyView ThreadData::view_of(const LibKey& key) {
    return {key.KEY_A, key.KEY_B, key.DATE};
}

ThreadData::KeyView ThreadData::cursor_key() const { return cursor_row_key_; }

bool ThreadData::step_cursor() {
    if (cursor_ == Cursor::OnRow) {
        const auto [key_a, key_b, date] = cursor_key();
        passed_.KEY_A.assign(key_a);
        passed_.KEY_B.assign(key_b);
        passed_.DATE.assign(date);
        passed_is_row_ = true;
    }
    switch (database_->next_payment()) {
        case Step::Row: {
            cursor_ = Cursor::OnRow;
            const PaymentRow& row = database_->payment();
            cursor_row_key_ = {row.KEY_A, row.KEY_B, row.DATE};
            return true;
        }
        case Step::End:
            cursor_ = Cursor::AtEnd;
            return false;
        case Step::Failed:
            note_failed_read();
            reset_cursor();  // a read error ends the scan; the next one seeks afresh
            return false;
    }
    return false;
}

void ThreadData::seek_cursor() {
    database_->seek_payments(wanted_.KEY_A, wanted_.KEY_B, wanted_.DATE);
    cursor_ = Cursor::Idle;
    scan_positioned_ = true;
    if (step_cursor()) replay_cursor_row_ = true;  // the first row from the key on
    std::swap(passed_, wanted_);
    passed_is_row_ = false;
}

void ThreadData::load_lib_from_cursor() {
    const PaymentRow& row = database_->payment();
    records::LIB::KEY_A.set(LIB, row.KEY_A);
    records::LIB::KEY_B.set(LIB, row.KEY_B);
    records::LIB::DATE.set(LIB, records::parse_date_text(row.DATE));
    records::LIB::Valor.set(LIB, row.Valor);
    records::LIB::MARK.set(LIB, row.MARK);
}

void ThreadData::reset_cursor() {
    if (database_) database_->reset_payments();
    cursor_ = Cursor::Idle;
    scan_positioned_ = false;
    replay_cursor_row_ = false;
}

const std::optional<records::CmpRecord>* ThreadData::viewed_concept(const std::string& code) {
    const auto cached = view_concepts_.find(code);
    return cached == view_concepts_.end() ? nullptr : &cached->second;
}

ThreadData::SettingAnswers& ThreadData::viewed_settings(std::string_view concept_code) {
    // Calls look up several settings of one concept in a row.
    if (last_settings_ == nullptr || last_settings_concept_ != concept_code) {
        last_settings_concept_.assign(concept_code);
        last_settings_ = &view_settings_[last_settings_concept_];
    }
    return *last_settings_;
}

std::string ThreadData::setting(std::string_view key, std::string_view default_text,
                                std::string_view concept_code) {
    if (!readable()) return std::string(default_text);
    SettingAnswers* answers = nullptr;
    if (in_view_) {
        answers = &viewed_settings(concept_code);
        for (const auto& [answered_key, value] : *answers) {
            if (answered_key == key) return value;
        }
    }
    std::string value;
    const Lookup found = database_->setting(concept_code, key, value);
    if (found == Lookup::Failed) note_failed_read();
    if (found != Lookup::Found) value.assign(default_text);
    // A failed read (a lock held too long, say) is not what the view holds.
    if (answers && found != Lookup::Failed) answers->emplace_back(key, value);
    return value;
}

ThreadData& this_thread() {
    thread_local ThreadData instance;
    return instance;
}

}  // namespace kuvra::datamodule
