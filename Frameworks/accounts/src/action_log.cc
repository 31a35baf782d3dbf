#include "action_log.h"

#include <algorithm>

namespace ks {

void action_log_t::append(std::time_t time, std::string line, std::size_t limit)
{
  std::size_t const capacity = limit + 1;
  if(_entries.size() != capacity && (_count >= _entries.size() || _entries.size() > capacity))
    reshape(std::min(capacity, std::max<std::size_t>(16, _entries.size() * 2)));

  if(_count == _entries.size())
  {
    // Full: the newest line takes the place of the oldest.
    _entries[_first] = entry_t(time, std::move(line));
    _first = (_first + 1) % _entries.size();
    return;
  }
  _entries[(_first + _count) % _entries.size()] = entry_t(time, std::move(line));
  ++_count;
}

void action_log_t::clear()
{
  _entries.clear();
  _first = 0;
  _count = 0;
}

void action_log_t::reshape(std::size_t capacity)
{
  // Growing happens only while the log is short of its limit; shrinking (a
  // lower limit) keeps the newest lines.
  std::size_t const keep = std::min(_count, capacity);
  std::vector<entry_t> entries;
  entries.reserve(capacity);
  for(std::size_t i = _count - keep; i != _count; ++i)
    entries.push_back(std::move(_entries[(_first + i) % _entries.size()]));
  entries.resize(capacity);
  _entries = std::move(entries);
  _first = 0;
  _count = keep;
}

} // namespace ks
