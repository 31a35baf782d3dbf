/*
 * Presents the threading's answer as a column whose value is the thread's number in decimal text.
 * Nothing is stored here: each call asks the owner again, which is why preparing and forgetting do
 * nothing, the space used is zero and the values are declared unstable. With a null owner,
 * messages simply have no value.
 */
#include "thread_id_header_oracle.h"

#include "complete_threading.h"
#include "reference_threading.h"

#include <charconv>
#include <cstdio>
#include <set>

thread_id_header_oracle_t::thread_id_header_oracle_t(std::string const& database_path, complete_threading_t* owner)
  : header_oracle_t(database_path, "##thread-id")
  , _owner(owner)
{
}

ks::reference_threading_t* thread_id_header_oracle_t::threading() const
{
  return _owner ? _owner->threading() : nullptr;
}

thread_id_header_oracle_t::~thread_id_header_oracle_t() = default;

// There is no stored value to refresh, so this only announces the change.
bool thread_id_header_oracle_t::update_header(int32_t id)
{
  did_change_header(id);
  return true;
}

bool thread_id_header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  if(ids.empty())
    return false;
  for(int32_t id : ids)
  {
    int32_t const thread = _owner ? _owner->thread_id(id) : ks::reference_threading_t::unassigned;
    bool answer = false;
    if(thread != ks::reference_threading_t::unassigned)
    {
      // Formatted once per id of the walk: the plain decimal conversion, not
      // the formatted-output machinery (8% of a cold thread question).
      char* const end = std::to_chars(_buffer, _buffer + sizeof _buffer, thread).ptr;
      // The text lives in a member buffer that the next id overwrites, so a predicate must copy
      // what it wants to keep. The length is passed along because to_chars writes no terminator.
      answer = predicate(body_header_string_t(_buffer, uint32_t(end - _buffer), id));
    }
    else if(options & header::apply_missing)
    {
      answer = predicate(body_header_string_t(nullptr, 0, id));
    }
    else
    {
      continue;
    }
    // True is answered only when stopping early; without apply_stop_when_true the result is false
    // even if the predicate accepted values.
    if(answer && (options & header::apply_stop_when_true))
      return true;
  }
  return false;
}

bool thread_id_header_oracle_t::exists_header(int32_t id)
{
  return _owner && _owner->contains(id);
}

bool thread_id_header_oracle_t::apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function, header::apply_options_t options)
{
  int32_t id = 0;
  std::from_chars(value.data(), value.data() + value.size(), id);
  if(!_owner || id <= 0)
    return false;
  // The number may be any member's id, not just the one naming the thread, unlike in
  // ids_with_value.
  id_set_t const thread = _owner->thread_of(id);
  for(int32_t member : thread)
  {
    if(function(member) && (options & header::apply_stop_when_true))
      return true;
  }
  return false;
}

id_set_t thread_id_header_oracle_t::ids_with_value(std::string_view value)
{
  // Only the text to_chars makes: no sign, no leading zero, no blank.
  int32_t id = 0;
  auto const parsed = std::from_chars(value.data(), value.data() + value.size(), id);
  // The order matters: an empty value already fails the parse, so value[0] is read only when a
  // character exists. "17" passes, while "017", "17 " and "-17" give no messages.
  if(!_owner || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || id <= 0 || value[0] == '0')
    return {};
  return _owner->thread_with_first(id);
}

void thread_id_header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
}

void thread_id_header_oracle_t::silent_forget_header(int32_t)
{
}

void thread_id_header_oracle_t::get_unique_values(std::vector<std::string>& out)
{
  ks::reference_threading_t* const _threading = threading();
  if(!_threading)
    return;
  // The set merges the members of a thread into one value and orders numerically, so 9 comes
  // before 10.
  std::set<int32_t> threads;
  _threading->foreach_message_node([&](ks::threading_node_t* node) { threads.insert(_threading->thread_id(node->msg_id)); });
  for(int32_t thread : threads)
    out.push_back(std::to_string(thread));
}

size_t thread_id_header_oracle_t::dump_space_usage()
{
  return 0;
}

bool thread_id_header_oracle_t::has_stable_values() const
{
  return false;
}
