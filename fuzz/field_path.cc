// The field-path text reader on arbitrary bytes: it must never read past the
// end, and what the writer prints must read back as the same path whenever
// the path can be written at all (no empty component, no single quote).
#include <VezMIME/field_path.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
  if(!condition)
    std::abort();
}

bool is_writable(field_path_t const& path)
{
  return std::none_of(path.begin(), path.end(), [](std::string const& component) {
    return component.empty() || component.find('\'') != std::string::npos;
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  field_path_t const path = string_to_field_path(input);

  size_t total = 0;
  for(auto const& component : path)
    total += component.size();
  check(total <= input.size());

  std::string const text = to_s(path);
  if(is_writable(path))
  {
    check(string_to_field_path(text) == path);
    check(to_s(string_to_field_path(text)) == text);
  }

  less_than_length_cmp const less;
  check(!less(path, path));
  field_path_t const reversed(path.rbegin(), path.rend());
  check(!(less(path, reversed) && less(reversed, path)));
  return 0;
}
