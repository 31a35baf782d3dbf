#pragma once
// An account's action log: one time-stamped line per step of its connection
// pool and its synchronisation logic, kept in memory for the user to send in
// when something goes wrong.
//
// A ring buffer of at most `limit` + 1 lines: appending takes constant time
// and, once the log is full, overwrites the oldest line, so a long-running
// account never shifts or reallocates its lines.
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace ks {

class action_log_t {
public:
  using entry_t = std::pair<std::time_t, std::string>;

  // Before an append, the oldest lines beyond `limit` go.
  void append(std::time_t time, std::string line, std::size_t limit);
  void clear();

  std::size_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  // The i-th line, oldest first.
  entry_t const& operator[](std::size_t i) const { return _entries[(_first + i) % _entries.size()]; }

private:
  // Brings the lines into order at the front with room for `capacity`.
  void reshape(std::size_t capacity);

  std::vector<entry_t> _entries;
  std::size_t _first = 0;
  std::size_t _count = 0;
};

} // namespace ks
