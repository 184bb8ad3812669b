#include "calc/trace_lines.h"

#include "runtime/text.h"

namespace kuvra::calc {

namespace CMP = records::CMP;
namespace LIB = records::LIB;
namespace MSP = records::MSP;

TraceText& TraceText::text(std::string_view piece) {
    text_.append(piece.substr(0, kMaxSize - std::min(kMaxSize, text_.size())));
    return *this;
}

TraceText& TraceText::character(char value) { return text(std::string_view(&value, 1)); }

TraceText& TraceText::real(double value) {
    runtime::append_real(text_, value);
    cut();
    return *this;
}

TraceText& TraceText::rate(Rate8 value) { return real(value.to_real()); }

TraceText& TraceText::whole(std::int32_t value) {
    runtime::append_long(text_, value);
    cut();
    return *this;
}

void TraceText::cut() {
    if (text_.size() > kMaxSize) text_.resize(kMaxSize);
}

std::string trace_line_T1(const WorkingValues& w, records::ConstBytes msp, records::ConstBytes cmp) {
    return TraceText()
        .text(" n_r_k$ ").real(w.n_r_k)
        .text(" MSP:PLAZO ").whole(MSP::PLAZO.get(msp))
        .text(" MSP:PER_GR_K ").whole(MSP::PER_GR_K.get(msp))
        .text(" MSP:AMORTIZACION ").whole(MSP::AMORTIZACION.get(msp))
        .text(" divisor_i$ ").real(w.divisor_i)
        .text(" MSP:CALENDAR ").text(MSP::CALENDAR.get(msp))
        .text(" CMP:CPTO_K ").text(CMP::CPTO_K.get(cmp))
        .text(" MSP:VlrFutNor ").character(w.LOC.VlrFutNor)
        .text(" MSP:CuotaFija ").character(w.LOC.CuotaFija)
        .str();
}

std::string trace_line_T2(const WorkingValues& w, records::ConstBytes msp) {
    return TraceText()
        .text(" MSP:TipInt ").character(w.LOC.TipInt)
        .text(" LOC:NPER ").character(w.LOC.NPER)
        .text(" MSP:I ").real(MSP::I.get(msp))
        .text(" MSP:PLAZO ").whole(MSP::PLAZO.get(msp))
        .text(" MSP:PER_GR_K ").whole(MSP::PER_GR_K.get(msp))
        .str();
}

std::string trace_line_T3(const WorkingValues& w, records::ConstBytes msp) {
    return TraceText()
        .text(" wInt ").rate(w.wInt)
        .text(" MSP:I ").real(MSP::I.get(msp))
        .text(" MSP:Per_I ").whole(MSP::Per_I.get(msp))
        .text(" divisor_i$ ").real(w.divisor_i)
        .text(" LOC:NoBusVlrFut ").text(w.LOC.NoBusVlrFut)
        .str();
}

std::string trace_line_T6(const WorkingValues& w, records::ConstBytes msp, records::ConstBytes lib) {
    return TraceText()
        .text(" Plazo$ ").real(w.Plazo)
        .text(" dias$ ").real(w.dias)
        .text(" MSP:Amortizacion ").whole(MSP::AMORTIZACION.get(msp))
        .text(" FctCmp ").rate(w.FctCmp)
        .text(" wInt ").rate(w.wInt)
        .text(" plazo$ ").real(w.Plazo)
        .text(" Cuota$ ").real(w.Cuota)
        .text(" LIB:Valor ").real(LIB::Valor.get(lib))
        .text(" Vlr_F$ ").real(w.Vlr_f)
        .str();
}

std::string trace_line_T7(const WorkingValues& w) {
    return TraceText().text(" Vlr_F$ ").real(w.Vlr_f).str();
}

std::string trace_line_T4(const WorkingValues& w, records::ConstBytes msp) {
    return TraceText()
        .text(" WINT ").rate(w.wInt)
        .text(" n_r_k$ ").real(w.n_r_k)
        .text(" WFACT ").rate(w.WFACT)
        .text(" Vlr_f$ ").real(w.Vlr_f)
        .text(" MSP:Valor ").real(MSP::Valor.get(msp))
        .text(" MSP:CuotaFija ").character(w.LOC.CuotaFija)
        .str();
}

std::string trace_line_T5(const WorkingValues& w, records::ConstBytes msp) {
    return TraceText()
        .text(" VlrIni$ ").real(w.VlrIni)
        .text(" MSP:Cuota ").real(MSP::Cuota.get(msp))
        .text(" WFACT ").rate(w.WFACT)
        .text(" Vlr_f$ ").real(w.Vlr_f)
        .text(" MSP:Valor ").real(MSP::Valor.get(msp))
        .str();
}

}  // namespace kuvra::calc
