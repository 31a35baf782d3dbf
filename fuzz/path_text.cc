// Path text functions on arbitrary bytes: none may crash, and normalisation
// must give a canonical form.
#include <foundation/path.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

namespace {

// No empty or "." component, and every ".." before every name (after the root).
bool is_canonical(std::string const& normalized)
{
  // These whole-path forms are accepted up front because the loop would reject them: "/" and the
  // empty string yield an empty component, "." a dot component.
  if(normalized.empty() || normalized == "/" || normalized == ".")
    return true;
  size_t pos = normalized[0] == '/' ? 1 : 0;
  bool seen_name = false;
  // The bound includes size() so that a trailing slash is caught: for "a/" pos reaches 2, the
  // component there is empty and the path is refused. For "a" pos also ends at 2, past size 1, and
  // the loop stops.
  while(pos <= normalized.size())
  {
    size_t end = normalized.find('/', pos);
    if(end == std::string::npos)
      end = normalized.size();
    std::string const component = normalized.substr(pos, end - pos);
    if(component.empty() || component == ".")
      return false;
    if(component == "..")
    {
      // "../a" passes, "a/.." does not.
      if(seen_name)
        return false;
    }
    else
      seen_name = true;
    pos = end + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  auto const [first_text, second_text] = fuzz::split_at_line_feed(input);
  std::string const first(first_text), second(second_text);

  std::string const normalized = path::normalize(first);
  check(path::normalize(normalized) == normalized);
  // Only empty input may grow.
  check(normalized.size() <= first.size() || first.empty());
  check(is_canonical(normalized));

  path::name(first);
  path::parent(first);
  path::join(first, second);
  path::extension(first);
  path::extensions(first);
  // The two parts must add up to the normalized path, not the raw input, with the dot counted in
  // one of them.
  check(path::strip_extension(first).size() + path::extension(first).size() == normalized.size());
  check(path::strip_extensions(first).size() + path::extensions(first).size() == normalized.size());
  path::is_absolute(first);
  path::relative_to(first, second);
  path::split(first);
  return 0;
}
