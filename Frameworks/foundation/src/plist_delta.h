#pragma once
// Deltas: a user's changes to a shipped dictionary, kept as the key paths that
// changed or were deleted, so that a newer shipped version can take their place
// underneath while the changes survive.
//
// A delta holds "isDelta" (true), "changed" (encoded key path to new value),
// "deleted" (array of encoded key paths) and a copy of the base's "uuid".
// Encoded key paths join their components with "."; a "." or backslash inside
// a component is preceded by a backslash.
#include <foundation/plist.h>

#include <string>
#include <string_view>
#include <vector>

namespace plist {

dictionary_t create_delta(dictionary_t const& base, dictionary_t const& modified);

// `plists` lists the most specific first and the full base last. Empty when
// the list holds no full property list (one without "isDelta").
dictionary_t merge_delta(std::vector<dictionary_t> const& plists);

std::string encode_key(std::string_view key);

// The components of an encoded key path; at least one.
std::vector<std::string> parse_key_path(std::string_view path);

} // namespace plist
