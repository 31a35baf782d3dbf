// Typed dates on arbitrary text: reading must never crash, hang or read
// outside the text, whatever the phrase grammar or the locale's long format
// make of it.
#include <VezMIME/date_interpreter.h>

#include <platform/clock.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  static bool const pinned = [] {
    vez::clock::set_now_function([] { return vez::clock::time_point_t(std::chrono::seconds(1714573800)); });
    return true;
  }();
  (void)pinned;
  if(size > 512)
    return 0;
  std::string const text(reinterpret_cast<char const*>(data), size);
  date_interpreter::string_to_time(text);
  return 0;
}
