// The pay file: what a well-formed one gives, and each fault's one line,
// naming the line number and the field.
#include <string>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/pay_file.hpp"

namespace kuvra::host {
namespace {

TEST(PayFile, ReadsEachEmployeesPay) {
    const NetPays pays = read_pay_text("key_a,net_pay\r\nEMP1,3150000\r\nEMP2,0\nEMP3,1e3\nEMP4,2500.5", "pay.csv");
    EXPECT_EQ(pays, (NetPays{{"EMP1", 3150000}, {"EMP2", 0}, {"EMP3", 1000}, {"EMP4", 2500.5}}));
    EXPECT_TRUE(read_pay_text("key_a,net_pay\n", "pay.csv").empty());
}

TEST(PayFile, EachFaultNamesItsLineAndField) {
    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {"", "pay.csv: line 1: no header 'key_a,net_pay': the file is empty"},
        {"key_a;net_pay\nEMP1,1\n", "pay.csv: line 1: the header is 'key_a;net_pay', not 'key_a,net_pay'"},
        {"key_a,net_pay,bonus\n", "pay.csv: line 1: the header is 'key_a,net_pay,bonus', not 'key_a,net_pay'"},
        {"key_a,net_pay\nEMP1\n", "pay.csv: line 2: 'EMP1' is not two fields key_a,net_pay"},
        {"key_a,net_pay\nEMP1,1,2\n", "pay.csv: line 2: 'EMP1,1,2' is not two fields key_a,net_pay"},
        {"key_a,net_pay\nEMP1,1\n\n", "pay.csv: line 3: '' is not two fields key_a,net_pay"},
        {"key_a,net_pay\n,100\n", "pay.csv: line 2: key_a: is empty"},
        {"key_a,net_pay\nEMP1,abc\n", "pay.csv: line 2: net_pay: 'abc' is not a number"},
        {"key_a,net_pay\nEMP1,\n", "pay.csv: line 2: net_pay: '' is not a number"},
        {"key_a,net_pay\nEMP1, 100\n", "pay.csv: line 2: net_pay: ' 100' is not a number"},
        {"key_a,net_pay\nEMP1,nan\n", "pay.csv: line 2: net_pay: 'nan' is not a number"},
        {"key_a,net_pay\nEMP1,-5\n", "pay.csv: line 2: net_pay: '-5' is below 0"},
        {"key_a,net_pay\nEMP1,1e20\n", "pay.csv: line 2: net_pay: '1e20' is not below 10^20"},
        {"key_a,net_pay\nEMP1,5\nEMP2,6\nEMP1,7\n", "pay.csv: line 4: key_a: 'EMP1' is paid on line 2 already"},
        {"key_a,net_pay\nEMP\x01,5\nEMP\x01,6\n", "pay.csv: line 3: key_a: 'EMP\\x01' is paid on line 2 already"},
    };
    for (const Bad& b : bad) {
        try {
            read_pay_text(b.text, "pay.csv");
            ADD_FAILURE() << "read: " << b.text;
        } catch (const UsageError& error) {
            EXPECT_EQ(std::string(error.what()), b.message);
        }
    }
}

}  // namespace
}  // namespace kuvra::host
