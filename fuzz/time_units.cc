// Arbitrary bytes as the store's date text, as a relative time, as a date
// with a strptime format and as a strftime format: nothing may crash, read
// outside the text or run away, and the documented bounds must hold.
#include <foundation/time_units.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size < 9)
    return 0;
  int64_t zone;
  std::memcpy(&zone, data, sizeof(zone));
  epoch_floor_t const floor = epoch_floor_t(data[8] % 8); // includes a value out of range
  std::string_view const text(reinterpret_cast<char const*>(data) + 9, size - 9);

  if(floored_optimized_seconds_since_epoch(text, zone, floor) < 0)
    std::abort();
  if(floored_optimized_seconds_since_epoch(text, zone % 86400, floor) < 0)
    std::abort();
  parse_relative_time(text);

  // C strings stop at the first NUL byte; the rest is the format.
  std::string const owned(text);
  size_t const split = owned.find('\n');
  std::string const date = owned.substr(0, split);
  std::string const format = split == std::string::npos ? std::string("%Y-%m-%d %H:%M:%S") : owned.substr(split + 1);
  if(seconds_since_epoch(date, format) < 0)
    std::abort();
  date_in_local_zone(zone, format);
  return 0;
}
