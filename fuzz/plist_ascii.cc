// Both old-style text readers on arbitrary bytes. Whatever either of them
// accepts is printed again, and the printed text must read back through the
// text-form reader to the same value (scalars other than strings as text).
#include <foundation/plist.h>
#include <foundation/plist_text_reader.h>
#include <foundation/plist_writer.h>
#include <platform/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

// Builds the value the reader should give back: booleans and integers turn into their printed
// string, arrays and dictionaries are rebuilt element by element with keys untouched, and other
// kinds pass through as they are.
plist::any_t as_read_back(plist::any_t const& value)
{
  using namespace plist;
  switch(value.index())
  {
    case kind_boolean:
    case kind_integer:
    case kind_large_integer:
      return to_s(value);
    case kind_array:
    {
      array_t array;
      for(auto const& element : std::get<array_t>(value))
        array.push_back(as_read_back(element));
      return array;
    }
    case kind_dictionary:
    {
      dictionary_t dictionary;
      for(auto const& [key, element] : std::get<dictionary_t>(value))
        dictionary.emplace(key, as_read_back(element));
      return dictionary;
    }
  }
  return value;
}

void expect_read_back(plist::any_t const& value, int options)
{
  std::string const text = plist::to_s(value, options);
  std::optional<plist::any_t> const back = plist::read_text_form(text);
  // The empty result is tested first, because an empty optional must not be dereferenced.
  if(!back || !(*back == as_read_back(value)))
  {
    std::fprintf(stderr, "Printed text does not read back:\n%s\n", text.c_str());
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  vez::log::set_sink([](vez::log::level_t, std::string const&) {});
  // A fixed zone with daylight saving keeps local time conversions independent of the machine's
  // own setting.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  bool ok = false;
  plist::any_t const typed = plist::parse_ascii(text, &ok);
  // The input's length picks the layout, so a saved input repeats the same run: 7 bytes print on
  // one line, 8 with no options. A refused text must leave a default value.
  if(ok)
    expect_read_back(typed, size % 2 ? plist::print_one_line : 0);
  else if(!(typed == plist::any_t()))
    std::abort();

  // Runs whether or not the first reader accepted the text.
  if(std::optional<plist::any_t> const read = plist::read_text_form(text))
    expect_read_back(*read, size % 3 == 0 ? plist::print_single_quotes : 0);
  return 0;
}
