// The data module: one instance per thread of every record buffer, key and
// file object that the calculation uses, and the services it calls on them.
// The calculation binds the calling thread's instance with this_thread()
// and touches nothing else, so calls on different threads share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calc/call_figures.h"
#include "calc/schedule.h"
#include "datamodule/data_source.h"
#include "include/kuvra.h"
#include "datamodule/trace_file.h"
#include "records/records.h"

namespace kuvra::datamodule {

class ThreadData {
public:
    ThreadData() = default;
    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;
    ~ThreadData();

    // ---- Record buffers ------------------------------------------------
    records::MspRecord MSP{};
    records::CmpRecord CMP{};
    records::LibRecord LIB{};
    records::RruRecord RRU{};

    // ---- The last call's schedule and figures ----------------------------
    // What the calculation kept of this thread's last call, and the
    // schedule built from it when a host asks (kuvra_last_schedule()).
    calc::LastCall last_call;
    calc::ScheduleBook schedule;
    calc::CallFigures figures;  // kuvra_last_call()

    // ---- Binding (the C API) -------------------------------------------
    bool bind(const char* database, const char* trace_file);
    // The same over rows held in memory (kuvra_open_rows()), copied.
    bool bind_rows(const kuvra_rows* rows, const char* trace_file);
    void release();
    bool begin_view();
    void end_view();
    // Forces the trace of this thread's calls on, or lets their concept
    // decide again. Forcing it on needs a binding, which keeps it until
    // released; false, with the reason in error, on an unbound thread.
    bool force_trace(bool on);
    bool trace_forced() const { return trace_forced_; }
    // The last failure: kuvra_error() and kuvra_error_kind().
    Failure error;

    // ---- One call --------------------------------------------------------
    // Lasts one calculation: outside a view it holds that call's read
    // transaction, so that the call sees one consistent CMP, SETTINGS, LIB.
    class CallScope {
    public:
        explicit CallScope(ThreadData& data);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        ThreadData& data_;
    };

    // ---- RELATE:RRU and the file RRU -----------------------------------
    // The byte argument of close and open is part of the call's form; it
    // selects nothing here.
    void rru_close(std::uint8_t) { trace_.close(); }
    void rru_open(std::uint8_t) { trace_.open(); }
    void rru_remove() { trace_.remove(); }
    void rru_create() { trace_.create(); }
    void rru_add() { trace_.add(RRU); }

    // ---- ACCESS:CMP by CMP:CMPLLAVE ----------------------------------------
    // Loads the concept whose CODE equals CMP:CODE into CMP. 0 on success,
    // nonzero when no record was loaded (the buffer is then unchanged).
    int fetch_cmp();

    // ---- LIB by LIB:LIBLLAVE -----------------------------------------------
    // Positions before the first payment whose key is not below the key
    // fields now in LIB (trailing spaces of the key texts do not count).
    void position_lib();
    // Reads the next payment in key order into LIB. False when an error is
    // posted: past the last payment, an unbound thread, or a read failure.
    bool next_lib();

    // ---- Settings ----------------------------------------------------------
    // The VALUE stored for (concept_code, key), or `default_text` when none is.
    std::string setting(std::string_view key, std::string_view default_text,
                        std::string_view concept_code);

private:
    // Binds to what `open` gives (nullptr, with error set, when it
    // cannot), with the trace file claimed for this thread.
    bool bind_to(const char* trace_file, const std::function<std::unique_ptr<DataSource>()>& open);
    // A key of LIB's order; texts compare as the database orders them.
    struct LibKey {
        std::string KEY_A, KEY_B, DATE;
    };
    // The payment scan is a forward cursor over LIB in key order. A loan
    // whose first payment (or the end) is where the cursor stands already
    // is served from there instead of seeking again: a batch in key order
    // then reads every payment once and seeks only after a jump.
    enum class Cursor { Idle, OnRow, AtEnd };
    using KeyView = std::tuple<std::string_view, std::string_view, std::string_view>;
    static KeyView view_of(const LibKey& key);
    KeyView cursor_key() const;  // valid until the cursor moves
    bool step_cursor();
    void seek_cursor();  // at wanted_
    void load_lib_from_cursor();
    void reset_cursor();

    // What a view has read, kept until it ends: a view cannot change.
    using SettingAnswers = std::vector<std::pair<std::string, std::string>>;
    const std::optional<records::CmpRecord>* viewed_concept(const std::string& code);
    SettingAnswers& viewed_settings(std::string_view concept_code);

    // The database, when it can be read in this call: a call whose read
    // transaction cannot start reads nothing, rather than some tables.
    DataSource* readable() const { return unreadable_in_call_ ? nullptr : database_.get(); }
    // Keeps the reason of a failed read for kuvra_error().
    void note_failed_read() { error = database_->failure(); }

    std::unique_ptr<DataSource> database_;
    TraceFile trace_;
    bool in_view_ = false;
    bool unreadable_in_call_ = false;
    bool trace_forced_ = false;

    Cursor cursor_ = Cursor::Idle;
    bool scan_positioned_ = false;
    bool replay_cursor_row_ = false;  // the next read hands out the cursor's row
    LibKey wanted_;                   // the key the scan is positioned at
    // Every row before the cursor's row is below `passed_` (or, when
    // `passed_is_row_`, at most `passed_`, the key of the row before it).
    KeyView cursor_row_key_;  // of the row the cursor is on
    LibKey passed_;
    bool passed_is_row_ = false;

    std::unordered_map<std::string, std::optional<records::CmpRecord>> view_concepts_;
    std::unordered_map<std::string, SettingAnswers> view_settings_;
    std::string last_settings_concept_;
    SettingAnswers* last_settings_ = nullptr;
};

// The calling thread's instance. Created on first use, released when the
// thread ends.
ThreadData& this_thread();

}  // namespace kuvra::datamodule
