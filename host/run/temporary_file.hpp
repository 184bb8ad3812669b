// An unnamed temporary file in the system's temporary folder, for what a
// run holds while it works (its computed installments, its list of
// changes): it lives no longer than its descriptor, whatever ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuvra::host {

// The descriptor of a new, empty file that no name leads to; `purpose`
// names it where the system has no unnamed files and a named one is made
// and unlinked at once. DataError when none can be made.
int unnamed_temporary_file(const char* purpose);

// Writes all of `size` bytes at `data` into `fd` at `offset`; reads all of
// them back. DataError "cannot write|read `what`: reason" when the system
// refuses or the file ends first.
void write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t size, const char* what);
void read_all_at(int fd, std::uint64_t offset, void* data, std::size_t size, const char* what);

}  // namespace kuvra::host
