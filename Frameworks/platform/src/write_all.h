#pragma once
// Writing a whole buffer to a descriptor: write(2) may take less than it is
// given, and a signal may interrupt it before it takes anything.
#include <cstddef>

namespace vez::file {

// False on the first failing write, with its errno (EIO for a write that
// takes nothing without saying why).
bool write_all(int fd, char const* bytes, std::size_t length);

} // namespace vez::file
