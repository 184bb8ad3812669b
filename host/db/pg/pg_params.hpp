// What a statement sends to the server besides its text: its parameters as
// text, a whole column as one array in the server's binary form, and the
// lines of a COPY in its text format.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::host::pg {

// The values of a statement's parameters, as text (libpq's text format).
class Params {
public:
    Params& add(std::string_view text);
    Params& add(double value);
    Params& add(std::int64_t value);
    Params& add(int value) { return add(static_cast<std::int64_t>(value)); }
    Params& add(const std::optional<double>& value);
    Params& add_null();

    int size() const { return static_cast<int>(values_.size()); }
    // Pointers into this object, valid while it lives and is not changed.
    std::vector<const char*> pointers() const;

private:
    std::vector<std::optional<std::string>> values_;
};

// A one-dimensional array in the server's binary form, built element by
// element: a statement's parameter that carries a whole column, which the
// server reads without parsing text (an array's text form takes it three
// times as long as COPY's).
class BinaryArray {
public:
    enum class Element : std::uint32_t { integer = 23, text = 25, float8 = 701, date = 1082 };
    explicit BinaryArray(Element element) : element_(element) {}
    // Each fails (std::logic_error) on an array of another element type.
    BinaryArray& add(std::int32_t value);
    BinaryArray& add(std::string_view text);
    BinaryArray& add(double value);
    BinaryArray& add(std::chrono::year_month_day date);
    BinaryArray& add_null();
    // The array as the server receives it.
    std::string bytes() const;

private:
    void expect(Element element) const;
    void put_length(std::int32_t length);

    Element element_;
    std::int32_t count_ = 0;
    bool nulls_ = false;
    std::string elements_;
};

// Text for COPY's text format: backslash, tab, line ends escaped.
void append_copy_text(std::string& line, std::string_view text);

}  // namespace kuvra::host::pg
