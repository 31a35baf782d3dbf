#pragma once
// Reading a whole buffer from a descriptor: read(2) may give less than it is
// asked, and a signal may interrupt it before it gives anything.
#include <cstddef>

namespace vez::file {

// The bytes read into `into`, up to `length`: fewer at the end of the file or
// at the first failing read (errno tells which).
std::size_t read_all(int fd, char* into, std::size_t length);

} // namespace vez::file
