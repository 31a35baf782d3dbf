#include <controller/loop_guard.h>
#include <controller/message_values.h>

#include <store/database.h>

#include <foundation/no_header_value.h>
#include <platform/clock.h>

#include <chrono>

namespace ks {

namespace {

int64_t now_in_seconds()
{
  return std::chrono::duration_cast<std::chrono::seconds>(vez::clock::now().time_since_epoch()).count();
}

// A message without the value counts on its own: keyed by its Message-ID
// when it has one, else by its id, never by the missing-value marker that
// every such message shares.
std::string message_key(database_t& store, int32_t message_id, std::string& shown)
{
  std::string const message_id_value = store.get_header_string(message_id, "message-id");
  if(is_present(message_id_value))
  {
    shown = message_id_value;
    return "message-id " + message_id_value;
  }
  shown = std::to_string(message_id);
  return "id " + shown;
}

} // namespace

bool loop_guard_t::admit(std::string const& key, bool enforce)
{
  int64_t const now = now_in_seconds();
  // A last event "in the future" means the clock was set back: count the
  // window from now, or the counts would stand until the clock caught up.
  if(_last > now)
    _last = now;
  if(_last + window_seconds < now)
    _counts.clear();
  unsigned& counted = _counts[key];
  if(enforce && counted >= limit)
    return false;
  ++counted;
  _last = now;
  return true;
}

unsigned loop_guard_t::count(std::string const& key) const
{
  auto const found = _counts.find(key);
  return found == _counts.end() ? 0 : found->second;
}

std::string forwarding_loop_key(database_t& store, int32_t message_id, std::string& shown)
{
  std::string const thread = store.get_header_string(message_id, "##thread-id");
  if(is_present(thread))
  {
    shown = thread;
    return "thread " + thread;
  }
  return message_key(store, message_id, shown);
}

std::string redirection_loop_key(database_t& store, int32_t message_id, std::string& shown)
{
  return message_key(store, message_id, shown);
}

} // namespace ks
