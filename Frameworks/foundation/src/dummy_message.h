#pragma once
// Placeholder ("dummy") messages: a message file that should exist but does
// not is replaced by a small message that explains what happened, so that the
// store always finds a readable message where it expects one.
#include <string>

namespace atomic_saving {

// Why a file had to be replaced.
namespace reason {
extern char const* const vanished_after_saving;
extern char const* const move_source_missing;
extern char const* const attributes_of_written_file;
extern char const* const attributes_of_file;
extern char const* const tags_of_file;
} // namespace reason

// Appends the explanation, with `why` in its middle.
void add_dummy_message_body(std::string& out, std::string const& why);

// The placeholder for a lost file: header lines of its own and the
// explanation.
std::string atomic_dummy_message(std::string const& why);

// The placeholder for a message file that vanished right after it was
// written: it keeps the names (not the values) of the header fields of the
// lost content, apart from its content type.
std::string body_dummy_message(char const* first, char const* last, std::string const& why);

// Writes the placeholder for a lost file to `path` (failed writes ask the
// user on the main thread) and answers whether the file exists afterwards.
bool recreate_file(std::string const& path, std::string const& why);

} // namespace atomic_saving
