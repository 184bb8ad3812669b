#include "cli/changes_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/loan_terms.hpp"

namespace kuvra::host {

namespace {

constexpr const char* header = "key_a,key_b,on,kind,value,keep";
constexpr std::size_t columns = 6;

// The records of the text, each its fields and the line it begins on.
struct Record {
    std::vector<std::string> fields;
    std::size_t line = 0;
};

std::vector<Record> records_of(const std::string& text, const std::string& name) {
    std::vector<Record> records;
    std::size_t at = 0;
    std::size_t line = 1;
    while (at < text.size()) {
        Record record;
        record.line = line;
        std::string field;
        for (;;) {
            if (at < text.size() && text[at] == '"') {
                ++at;
                for (;;) {
                    if (at >= text.size()) {
                        throw UsageError("--from: " + name + " line " + std::to_string(record.line) +
                                         ": a quoted field is not closed");
                    }
                    if (text[at] == '"') {
                        if (at + 1 < text.size() && text[at + 1] == '"') {
                            field += '"';
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    if (text[at] == '\n') ++line;
                    field += text[at++];
                }
            }
            while (at < text.size() && text[at] != ',' && text[at] != '\n') {
                if (text[at] == '"') {
                    throw UsageError("--from: " + name + " line " + std::to_string(line) +
                                     ": a quote inside a field that is not quoted");
                }
                field += text[at++];
            }
            if (at < text.size() && text[at] == ',') {
                record.fields.push_back(std::move(field));
                field.clear();
                ++at;
                continue;
            }
            // A line's end, with its carriage return.
            if (!field.empty() && field.back() == '\r') field.pop_back();
            record.fields.push_back(std::move(field));
            if (at < text.size()) ++at;
            ++line;
            break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

std::vector<ChangeLine> read_changes_file(const std::string& path) {
    const std::string name = std::filesystem::absolute(path).lexically_normal().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("--from: " + in_quotes(name) + " cannot be read");
    std::ostringstream read;
    read << in.rdbuf();
    if (in.bad()) throw UsageError("--from: " + in_quotes(name) + " cannot be read");
    const std::vector<Record> records = records_of(read.str(), name);
    if (records.empty() || records.front().fields.size() != columns ||
        [&] {
            std::string first;
            for (const auto& field : records.front().fields) first += (first.empty() ? "" : ",") + field;
            return first != header;
        }()) {
        throw UsageError("--from: " + name + " line 1: the header is not " + std::string(header));
    }
    std::vector<ChangeLine> lines;
    for (std::size_t index = 1; index < records.size(); ++index) {
        const Record& record = records[index];
        const std::string where = name + " line " + std::to_string(record.line);
        if (record.fields.size() == 1 && record.fields.front().empty()) continue;  // an empty line
        if (record.fields.size() != columns) {
            throw UsageError("--from: " + where + ": " + std::to_string(record.fields.size()) + " fields, not " +
                             std::to_string(columns));
        }
        const auto& field = record.fields;
        ChangeLine line{field[0], field[1], std::nullopt, field[4], where};
        if (field[3] == "undo") {
            if (!field[2].empty() || !field[4].empty() || !field[5].empty()) {
                throw UsageError("--from: " + where + ": an undo takes no on, value or keep");
            }
        } else {
            const auto kind = cost::kind_named(field[3]);
            if (!kind) {
                throw UsageError("--from: " + where + ": the kind " + in_quotes(field[3]) +
                                 " is none of skip, prepay, rate, period, undo");
            }
            const auto on = parse_date(field[2]);
            if (!on) {
                throw UsageError("--from: " + where + ": on " + quoted_value(field[2]) +
                                 " is not a valid calendar date (YYYY-MM-DD)");
            }
            line.change = terms_change("--from: " + where + ": " + field[3], *kind, field[4], *on,
                                       field[5].empty() ? std::nullopt : std::optional<std::string>(field[5]));
        }
        lines.push_back(std::move(line));
    }
    if (lines.empty()) throw UsageError("--from: " + name + " holds no change");
    return lines;
}

}  // namespace kuvra::host
