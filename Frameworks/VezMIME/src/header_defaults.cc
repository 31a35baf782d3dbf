/*
 * Each query goes through one atomic function pointer and answers false while that pointer is
 * null.
 */
#include "header_defaults.h"

#include <atomic>

namespace header_defaults {

namespace {

std::atomic<bool_reader_t> current_reader{ nullptr };

bool read(char const* key)
{
  bool_reader_t const reader = current_reader.load();
  return reader && reader(key);
}

} // namespace

bool_reader_t set_bool_reader(bool_reader_t reader)
{
  return current_reader.exchange(reader);
}

bool disable_return_path_check()
{
  // The first call fixes the answer, so a reader installed later no longer changes it.
  static bool const value = read("KsDisableReturnPathCheck");
  return value;
}

bool encode_full_subject_lines()
{
  return read("KsEncodeFullSubjectLines");
}

} // namespace header_defaults
