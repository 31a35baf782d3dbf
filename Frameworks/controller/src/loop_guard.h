#pragma once
// Guards against mail loops made by rules: a rule that forwards or
// redirects every message it sees to an address that sends mail back would
// otherwise build messages without end. Each guard counts what was passed
// on per key; a key that reached the limit is refused while the counting
// goes on. All counts are forgotten once the last counted event is older
// than the window, so a quiet half hour starts afresh; a clock set back
// before the last counted event counts the window from the new time.
//
// The key names one message or conversation of its own: a forward is keyed
// by its thread, a redirection by its Message-ID, and a message without
// either by its own id, so messages that lack the value never share a count
// (loop_key_for_* below).
//
// Time comes from vez::clock, in whole seconds. Main thread only; the
// tables live as long as their owner and are never saved.
#include <cstdint>
#include <map>
#include <string>

class database_t;

namespace ks {

class loop_guard_t {
public:
  static constexpr unsigned limit = 6;
  static constexpr int64_t window_seconds = 1800;

  // Forgets every count when the last counted event lies more than the
  // window back. Then, with `enforce`, refuses (false, nothing counted) a
  // key already counted `limit` times; otherwise counts the key, makes now
  // the time of the last counted event and returns true.
  bool admit(std::string const& key, bool enforce);
  unsigned count(std::string const& key) const;

private:
  std::map<std::string, unsigned> _counts;
  int64_t _last = 0;
};

// The key of a forward of the stored message: its thread id, else its
// Message-ID, else its id. `shown` gets the value the warning names.
std::string forwarding_loop_key(database_t& store, int32_t message_id, std::string& shown);
// The key of a redirection: the message's Message-ID, else its id.
std::string redirection_loop_key(database_t& store, int32_t message_id, std::string& shown);

} // namespace ks
