#include "database.h"

#include <store/database_header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using flag_set_t = std::set<std::string, less_than_strcasecmp>;

// The tokens of a flags value; of tokens equal but for case the first is kept.
flag_set_t tokenize(std::string_view value)
{
  flag_set_t flags;
  size_t position = 0;
  while(position < value.size())
  {
    size_t const first = value.find_first_not_of(' ', position);
    if(first == std::string_view::npos)
      break;
    size_t last = value.find(' ', first);
    if(last == std::string_view::npos)
      last = value.size();
    flags.emplace(value.substr(first, last - first));
    position = last;
  }
  return flags;
}

} // namespace

bool database_t::_set_flag_state(int32_t id, std::string const& flag, bool state)
{
  if(is_no_header_value(flag))
  {
    std::fprintf(stderr, "Fatal: Non-existing flag provided (%d): %d\n", id, state ? 1 : 0);
    std::abort();
  }
  database_header_oracle_t* const column = oracle_manager.oracle_for_persistent_header("#flags");
  std::string const current = column->get_value_for_msg_id(id);
  flag_set_t flags = is_no_header_value(current) ? flag_set_t() : tokenize(current);
  bool const present = flags.contains(flag);
  if(state == present)
    return false;
  if(state)
    flags.insert(flag);
  else
    flags.erase(flag);
  column->silent_set_header(id, text::join(flags, " "));
  column->did_change_header(id);
  return true;
}

bool database_t::set_flag_state(int32_t id, std::string const& flag, bool state)
{
  std::string old_flags = get_header_string(id, "#flags");
  if(!_set_flag_state(id, flag, state))
    return false;
  if(is_no_header_value(old_flags))
  {
    std::fprintf(stderr, "Warning: Old flags for message %d was empty\n", id);
    old_flags.clear();
  }
  auto const has = [&](char const* field) { return has_header_value(get_header_string(id, field)); };
  if(has("#uid") && !has("#server-flags"))
    set_column_value(id, "#server-flags", old_flags);
  if(has("#old-uid") && !has("#old-server-flags"))
    set_column_value(id, "#old-server-flags", old_flags);
  return true;
}
