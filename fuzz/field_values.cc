// Every field path of the shipped specifiers file applied to arbitrary header
// values: no parser may crash, hang or read outside the value, and every
// value a path yields must come from the parsers, never from beyond them.
#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>

#include <foundation/no_header_value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct fixture_t {
  field_parsers_init registry;
  std::vector<field_path_t> paths;

  fixture_t()
  {
    registry.init(field_parsers_init::default_file(), "/nonexistent/specifiers.plist");
    for(field_path_t path : registry.get_field_paths())
    {
      registry.expand_implicit_field_path(path);
      paths.push_back(path);
    }
    // The application's functions, so that their steps run too.
    for(auto const& name : { "#correspondent", "#name", "#md5", "#nospoof" })
    {
      for(field_parser_t* parser : registry.get_field_parsers_for_function(name))
        parser->set_value_function([](std::string const& value) { return value.size() % 2 ? value : std::string(no_header_value); });
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  static fixture_t fixture;
  if(size > 1024)
    return 0;
  std::string const body(reinterpret_cast<char const*>(data), size);
  for(auto const& path : fixture.paths)
  {
    // Only the prefixes with parsers matter; a path of one header just
    // passes the value on.
    if(path.size() < 2)
      continue;
    std::vector<std::string> values{ body };
    fixture.registry.parse_bodies_with_field_path(path, values);
    if(values.size() > body.size() + 1 && path.back() != "split")
      std::abort(); // one value per match: never more than one per byte (plus an empty one)
  }
  return 0;
}
