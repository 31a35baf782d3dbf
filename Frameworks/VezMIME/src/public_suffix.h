#pragma once
// Levels of a domain name measured from its public suffix ("co.uk", "com"),
// as the public-suffix list built into the system's library knows them.
//
// libpsl's built-in list (psl_builtin, taken once); names are lower-cased
// (ASCII) before each question.
#include <VezMIME/header_match.h>

namespace header {

// Where the longest public suffix of the domain [first, last) begins (after
// its "."), or `last` when not even the last label is one.
char const* get_public_suffix(char const* first, char const* last);

// The public suffix itself ("example.co.uk" gives "co.uk").
match_t psl_top_level_function(char const*& cursor, char const* end);
// The label before it ("example").
match_t psl_second_level_function(char const*& cursor, char const* end);
// The label before that one ("www" of "www.example.co.uk").
match_t psl_third_level_function(char const*& cursor, char const* end);

} // namespace header
