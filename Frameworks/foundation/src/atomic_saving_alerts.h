#pragma once
// The question asked when a file that exists refuses new attributes or tags.
#include <string>

namespace atomic_saving::detail {

// False when the file does not exist (the caller repairs it). Otherwise
// asks the user on the main thread: "Retry" answers true, "Abort" (also the
// answer without a user) ends the process.
bool ask_retry_for_existing_file(std::string const& path);

} // namespace atomic_saving::detail
