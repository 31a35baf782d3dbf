#pragma once
// The bytes of a word of the text form that needs no quotes: the parser
// reads such words, and the writer leaves keys and strings made of them
// unquoted, so both must agree on them.
namespace plist::bare_words {

inline bool is_alpha_or_underscore(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

} // namespace plist::bare_words
