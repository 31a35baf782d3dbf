#pragma once
// One person's display name and address in the three text forms the program
// uses: the header form, a plain form for showing, and the form held by the
// recipient token fields.
#include <string>
#include <string_view>
#include <utility>

enum name_format_t {
  // "John \"JJ\" Smith" <j@example.com>: the name quoted where needed.
  rfc822_format = 0,
  // John "JJ" Smith <j@example.com>: for showing only, never taken apart.
  display_format = 1,
  // The name in double quotes, with each double quote doubled, when it holds
  // "<", ">" or "@"; bare otherwise.
  token_format = 2,
};

// Name and address joined in `format`; the address alone when the name is
// empty. Blanks and line breaks around both are dropped.
std::string format_name_and_address(std::string_view name, std::string_view address, name_format_t format);

// A text of the header or token form taken apart into (name, address). Text
// without address syntax is an address with an empty name. Asking to take
// the display form apart is a programming error and aborts.
std::pair<std::string, std::string> split_name_and_address(std::string_view text, name_format_t format);

// The text of one form in another.
std::string reformat_name_and_address(std::string_view text, name_format_t from, name_format_t to);
