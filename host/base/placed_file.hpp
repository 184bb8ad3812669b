// A file the command line asks for (a report, a pay run's lines) written
// into a new file beside it and renamed into its place only once whole: a
// reader never finds half of one, and a failure leaves what was there. The
// CSV fields such files hold are written here too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuvra::host {

class PlacedFile {
public:
    // `flag` names the file in messages ("--report", "--out"); `what` says
    // what it is to be ("a file for the report"). UsageError when `given`
    // is no place to write a file (place_to_write), or names the database
    // `database` (a file, or none) or its log, which a rename over it would
    // destroy; DataError when the file beside it cannot be made.
    PlacedFile(std::string_view flag, const std::filesystem::path& given,
               const std::optional<std::filesystem::path>& database, std::string_view what);
    ~PlacedFile();  // removes the new file unless it was put in place
    PlacedFile(const PlacedFile&) = delete;
    PlacedFile& operator=(const PlacedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Appends `text`, written out a piece at a time.
    void write(std::string_view text);
    // Writes what is left, syncs it and renames it into place.
    void place();

private:
    void flush();
    [[noreturn]] void failed(const char* what);

    std::string flag_;
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::string buffer_;
    bool placed_ = false;
};

// `text` as one CSV field: as it is, or in double quotes (each " doubled)
// when it holds a comma, a quote or a line end.
void append_csv_field(std::string& line, std::string_view text);

}  // namespace kuvra::host
