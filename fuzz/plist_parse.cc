// The readers of the platform forms (XML and binary through libplist, JSON,
// old-style text) on arbitrary bytes; what they accept is written out as
// binary and must read back unchanged.
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <platform/log.h>
#include "support/fuzz_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  vez::log::set_sink([](vez::log::level_t, std::string const&) {});
  return 0;
}

namespace {

// Values the platform forms can hold exactly: text in UTF-8 without NUL bytes
// and dates that are numbers.
bool is_writable(plist::any_t const& value)
{
  using namespace plist;
  auto text_ok = [](std::string const& text) { return fuzz::is_strict_utf8(text) && text.find('\0') == std::string::npos; };
  if(auto text = std::get_if<std::string>(&value))
    return text_ok(*text);
  if(auto date = std::get_if<vez::date_t>(&value))
    return !std::isnan(date->value());
  if(auto array = std::get_if<array_t>(&value))
  {
    for(auto const& element : *array)
      if(!is_writable(element))
        return false;
  }
  if(auto dictionary = std::get_if<dictionary_t>(&value))
  {
    for(auto const& [key, element] : *dictionary)
      if(!text_ok(key) || !is_writable(element))
        return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  plist::parse_also_if_json(text);

  plist::any_t const value = plist::parse(text);
  plist::to_s(value);
  if(!is_writable(value))
    return 0;
  std::vector<char> const bytes = plist::create_vector(value, plist::plist_format_binary);
  plist::any_t const back = plist::parse(std::string_view(bytes.data(), bytes.size()));
  if(!(back == value))
  {
    std::fprintf(stderr, "Binary form does not read back:\n%s\n", plist::to_s(value).c_str());
    std::abort();
  }
  return 0;
}
