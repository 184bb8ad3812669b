#include "calc/trace_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace kuvra::calc {
namespace {

TEST(TraceText, JoinsPiecesWithNothingBetween) {
    EXPECT_EQ(TraceText().text(" wInt ").rate(Rate8::from_units(2'000'000)).text(" MSP:PLAZO ").whole(-360).character(' ').str(),
              " wInt 0.02 MSP:PLAZO -360 ");
}

TEST(TraceText, IsCutAtTheTraceRecordSize) {
    const std::string long_label(1495, 'x');
    EXPECT_EQ(TraceText().text(long_label).real(123456789.25).str(), long_label + "12345");
    EXPECT_EQ(TraceText().text(long_label).text(" label ").text("more").str(), long_label + " labe");
    EXPECT_EQ(TraceText().text(std::string(1500, 'y')).whole(7).character('S').str(), std::string(1500, 'y'));
    EXPECT_EQ(TraceText().text(std::string(1600, 'z')).str().size(), 1500u);
}

}  // namespace
}  // namespace kuvra::calc
