#pragma once
// The size check of store files: the store and the account state files
// compare a file's size with the size they recorded. A file that is too short
// or missing is store corruption (corruption::handle); a file that is too
// long is cut back, the normal state after a crash while appending.
#include <cstdint>
#include <cstdio>
#include <string>

namespace vez::strict_io {

// `file` is open for writing; `real_size` is its present size.
void validate_file_size(std::string const& path, FILE* file, int64_t real_size, int64_t expected_size);
// Opens the file itself; a missing file is fine when nothing was recorded.
void validate_file_size(std::string const& path, int64_t expected_size);

} // namespace vez::strict_io
