// The seven trace lines of a calculation. Each line joins labels (the
// system's own texts, with their exact spaces and case, which differ from
// line to line) and values; the run sequence writes a line only when the
// concept's trace is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "calc/installment.h"
#include "records/records.h"

namespace kuvra::calc {

// Builds one trace text, cut at the trace record's size.
class TraceText {
public:
    static constexpr std::size_t kMaxSize = records::RRU::SIZE;

    TraceText& text(std::string_view piece);  // a label or a text value
    TraceText& character(char value);         // a one-character setting
    TraceText& real(double value);
    TraceText& rate(Rate8 value);  // shown as the REAL it converts to
    TraceText& whole(std::int32_t value);

    const std::string& str() const { return text_; }

private:
    void cut();
    std::string text_;
};

std::string trace_line_T1(const WorkingValues& w, records::ConstBytes msp, records::ConstBytes cmp);
std::string trace_line_T2(const WorkingValues& w, records::ConstBytes msp);
std::string trace_line_T3(const WorkingValues& w, records::ConstBytes msp);
std::string trace_line_T6(const WorkingValues& w, records::ConstBytes msp, records::ConstBytes lib);
std::string trace_line_T7(const WorkingValues& w);
std::string trace_line_T4(const WorkingValues& w, records::ConstBytes msp);
std::string trace_line_T5(const WorkingValues& w, records::ConstBytes msp);

// Assigns the text to the trace record and adds the record to the file.
template <class DataModule>
void write_trace_line(DataModule& zdat, const std::string& text) {
    records::assign(zdat.RRU, text);
    zdat.rru_add();
}

}  // namespace kuvra::calc
