// The input is a header body with parameters. Besides crashes and runaway
// scans it checks that quoting can always be undone, that a body without
// "*" or ";" is left alone, and that the value functions stay inside the
// text and move on.
#include <VezMIME/header_parameters.h>
#include <VezMIME/header_quoting.h>
#include <VezMIME/public_suffix.h>
#include <VezMIME/url_components.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// An empty match passes whatever its pointers hold; otherwise both ends must lie in the range, and
// a match may end exactly at last.
void check_inside(header::match_t const& match, char const* first, char const* last)
{
  if(!match.empty() && (match.first < first || match.last > last || match.first > match.last))
    __builtin_trap();
}

void check_single_value(header::match_t (*function)(char const*&, char const*), std::string const& text)
{
  // The function moves this cursor through its reference parameter and must leave it at the end
  // even when nothing matched.
  char const* cursor = text.data();
  char const* const end = cursor + text.size();
  header::match_t const match = function(cursor, end);
  if(cursor != end)
    __builtin_trap();
  check_inside(match, text.data(), end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);

  if(header::dequote_string(header::quote_string(input, header::parameter_value_characters)) != input)
    __builtin_trap();
  (void)header::percent_encoded_string(input);

  char const* const end = input.data() + input.size();
  for(bool lenient : { false, true })
  {
    char const* cursor = input.data();
    for(std::size_t count = 0; cursor < end; ++count)
    {
      // Stops a reader that keeps returning matches without moving on: with 3 bytes of input, four
      // rounds pass and the fifth, at count 4, traps.
      if(count > input.size())
        __builtin_trap();
      char const* const before = cursor;
      bool continuation = false;
      header::match_t const match = header::split_parameter(cursor, end, &continuation, lenient);
      if(cursor < before || cursor > end)
        __builtin_trap();
      // An empty match ends the scan even short of the end, so the cursor is checked before this.
      if(match.empty())
        break;
      check_inside(match, before, end);

      // The value function advances a cursor of its own, leaving the outer scan in place, and is
      // held to this one parameter, not the whole input.
      char const* value_cursor = match.first;
      check_inside(header::create_parameter_value_function("name")(value_cursor, match.last), match.first, match.last);
    }
  }

  // Decoding rewrites its argument in place, so it gets a copy; input stays intact for the
  // comparison and the calls below.
  std::string body = input;
  header::decode_parameters(body);
  if((input.find('*') == std::string::npos || input.find(';') == std::string::npos) && body != input)
    __builtin_trap();

  for(auto function : { header::protocol_function, header::server_function, header::path_function, header::mailbox_function,
                        header::mailto_function, header::psl_top_level_function, header::psl_second_level_function,
                        header::psl_third_level_function })
    check_single_value(function, input);
  return 0;
}
