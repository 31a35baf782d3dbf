#pragma once
// The boolean user defaults that header reading and writing consult. The
// program has no user-defaults store at this level: the application installs
// a reader for its defaults at start-up, before the first header is parsed.
// Until then, and for a key the reader does not know, every default is false
// (absent).
namespace header_defaults {

using bool_reader_t = bool (*)(char const* key);

// Returns the previous reader; null restores "always false".
bool_reader_t set_bool_reader(bool_reader_t reader);

// "KsDisableReturnPathCheck", read once per process on first use.
bool disable_return_path_check();

// "KsEncodeFullSubjectLines", read on every call so that a change applies to
// the next message written.
bool encode_full_subject_lines();

} // namespace header_defaults
