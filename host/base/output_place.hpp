// A place the command line asks the program to write to: a file (a page, a
// report, a new database) or a folder it may make (trace files), checked
// before any work, so that a mistyped name is told at once and alike by
// every command. Each is the command line's own fault (UsageError, exit
// status 2); what the system refuses later is a DataError.
#pragma once

#include <filesystem>
#include <string_view>

namespace kuvra::host {

enum class PlaceKind { file, folder };

// The absolute path of `given`, the value of `argument` ("--html", or a
// command's "FILE"). UsageError, each line naming the path as absolute after
// "--flag: " for a flag's value (a command's FILE names itself):
//   an empty name      "<argument>: the file name is empty" (folder name)
//   a file's place is  "<path>: is a folder, not <what>"
//   a folder, not one  "<path>: is not a folder"
//   no parent folder   "<path>: no such folder <parent>"
// `what` says what the file is to be ("a database file", "a file for the
// page"). A folder given with a trailing slash names the folder itself.
std::filesystem::path place_to_write(std::string_view argument, std::string_view given, PlaceKind kind,
                                     std::string_view what = {});

}  // namespace kuvra::host
