// The placeholder for a vanished message is built from whatever bytes the lost
// content held: it must never read outside them, and it may only carry
// header names (1 to 50 printable characters, never the content type).
#include <foundation/dummy_message.h>
#include <foundation/text.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  char const* first = reinterpret_cast<char const*>(data);
  std::string const message = atomic_saving::body_dummy_message(first, first + size, "\nreason\n");

  std::string_view const head = "X-Kestrion-Dummy-Message: body\n";
  std::string_view const tail = "Content-Type: text/plain; format=flowed; markup=markdown\n\n## Warning";
  check(message.starts_with(head));
  size_t const end = message.find(tail);
  check(end != std::string::npos);

  // Every line between is "<name>:".
  std::string_view names(message.data() + head.size(), end - head.size());
  while(!names.empty())
  {
    size_t const eol = names.find('\n');
    check(eol != std::string_view::npos);
    std::string_view const line = names.substr(0, eol);
    check(line.size() >= 2 && line.size() <= 51 && line.back() == ':');
    std::string lower;
    for(char c : line.substr(0, line.size() - 1))
    {
      check(c >= '!' && c <= '~' && c != ':');
      lower += text::ascii_lower(c);
    }
    check(lower != "content-type");
    names.remove_prefix(eol + 1);
  }
  check(message.find("\nreason\n") != std::string::npos);
  return 0;
}
