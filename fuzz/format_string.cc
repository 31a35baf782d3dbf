// Parses arbitrary bytes as a format string and expands the tree with a fixed set
// of variables: nothing may crash, read out of bounds or run away, and the parse
// must take every byte.
#include <foundation/format_string.h>
#include <foundation/format_string_expand.h>
#include <foundation/format_string_parser.h>
#include <platform/clock.h>
#include <platform/log.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::optional<std::string> variable(std::string const& name)
{
  static std::map<std::string, std::string> const values = {
    { "a", "Hello World 42" },
    { "d", "2023-11-14 22:13:20" },
    { "n", "1234567.891" },
    { "p", "/usr/lib/" },
    { "e", "" },
    { "s", "it's \"$HOME\" {x}\n" },
    { "x", "e\xCC\x81 \xC3\x9F \xF0\x9F\x98\x80 \xFF" },
    { "t", "3725" },
  };
  auto const it = values.find(name);
  return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool setup()
{
  // Patterns that do not compile are logged; that is expected here.
  vez::log::set_sink([](vez::log::level_t, std::string const&) { });
  vez::clock::set_now_function([] { return vez::clock::time_point_t(std::chrono::seconds(1700000000)); });
  format_string::set_expansion_limit(1 << 18);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  static bool const ready = setup();
  (void)ready;

  std::string const text(reinterpret_cast<char const*>(data), size);
  format_string::format_string_t const format(text);
  if(format.length() != size)
    abort();

  format_string::get_variables(format);
  format.expand(variable);

  size_t consumed = 0;
  parser::parse_format_string(text, "}", &consumed);
  if(consumed > size)
    abort();
  return 0;
}
