/*
 * Derives everything from the id itself: apply prints each id for the predicate, and
 * apply_for_msg_ids_for_value parses a text back into at most one id, so there is nothing to
 * prepare, forget or measure.
 */
#include "body_part_id_header_oracle.h"

#include <charconv>
#include <cstdio>

body_part_id_header_oracle_t::body_part_id_header_oracle_t(std::string const& database_path)
  : header_oracle_t(database_path, "#body-part-id")
{
}

body_part_id_header_oracle_t::~body_part_id_header_oracle_t() = default;

bool body_part_id_header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  // Main thread only: one buffer serves every call.
  static char buffer[32];
  for(int32_t id : ids)
  {
    int const length = std::snprintf(buffer, sizeof(buffer), "%d", id);
    // The predicate runs for every id; its result ends the loop only when the option asks for
    // that.
    if(predicate(body_header_string_t(buffer, uint32_t(length), id)) && (options & header::apply_stop_when_true))
      return true;
  }
  return false;
}

bool body_part_id_header_oracle_t::apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function,
  header::apply_options_t options)
{
  int32_t id = 0;
  auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
  // The error test must come first, because front() needs a non-empty text. "42" names 42, while
  // "042", "-5", "42x" and "0" name nothing.
  if(error != std::errc() || end != value.data() + value.size() || id < 1 || value.front() == '0')
    return false;
  return function(id) && (options & header::apply_stop_when_true);
}

void body_part_id_header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
}

void body_part_id_header_oracle_t::silent_forget_header(int32_t)
{
}

size_t body_part_id_header_oracle_t::dump_space_usage()
{
  return 0;
}

bool body_part_id_header_oracle_t::has_stable_values() const
{
  return false;
}
