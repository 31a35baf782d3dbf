#pragma once
// Address headers taken apart: the elements of an address list, the tokens
// of one address, and the choice of its display name and e-mail address.
// All of it works on UTF-8 bytes with ASCII character classes, never fails
// and never copies: the matches point into the parsed text.
#include <VezMIME/header_match.h>

#include <functional>

namespace header {

// The display name and the e-mail address of one address; either may be empty.
struct name_and_email_t {
  match_t name;
  match_t email;
};

// One element of an address list; the cursor moves past the "," that ends it.
// A comma splits only after an address (an "@" or a closed angle address) or
// inside a group, so a display name with a comma before the address stays
// whole; commas in quoted strings and comments never split. A group ("Team:
// a@x, b@y;") gives its members without the label and the ";"; an empty group
// ("Undisclosed recipients:;") is one element. Empty elements are skipped.
// Linear in the length of the text, whatever it holds.
match_t address_split_function(char const*& cursor, char const* end);

// The display name and address of one element. The name may be returned
// with its enclosing double quotes, for the caller to unquote. The cursor
// moves to the end.
name_and_email_t address_name_and_email_function(char const*& cursor, char const* end);

// Scans one token from the cursor up to a byte of `stop_characters` (a
// NUL-terminated set) that is not nested inside further `opening_character`
// bytes (NUL: no nesting). With `closing_required` the token must end at a
// stop character, and the cursor is left past it; otherwise at it. Returns
// false, leaving the cursor alone, when no token was found.
bool parse_token_until(char const*& cursor, char const* end, char opening_character, char const* stop_characters,
                       bool closing_required, bool backslash_escapes, match_t& match);

// Every element of the address list in [first, last) with its display name
// and address, in order, as the field parsers read them.
void for_each_address(char const* first, char const* last,
                      std::function<void(match_t const& element, name_and_email_t const& parts)> const& visit);

// The display name or the address of the next element that has one; the
// cursor moves past that element, so a field meant for one address that
// holds several yields each in turn.
match_t address_name_function(char const*& cursor, char const* end);
match_t address_email_function(char const*& cursor, char const* end);

} // namespace header
