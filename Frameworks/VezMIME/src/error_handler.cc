/*
 * Completes each diagnostic with the contexts open at the moment it is pushed, so popping a
 * context later leaves stored entries as they are.
 */
#include "error_handler.h"

#include <cstdio>

namespace vez::error {

void handler_t::push_back(map_t const& entry)
{
  map_t completed = entry;
  for(auto const& context : _contexts)
  {
    // insert and emplace never overwrite
    completed.insert(context.map.begin(), context.map.end());
    for(int i = 0; i != context.pair_count; ++i)
      completed.emplace(std::string(context.pairs[i].first), std::string(context.pairs[i].second));
  }
  _entries.push_back(std::move(completed));
}

void handler_t::get_errors(map_t const& extra, std::vector<map_t>& out) const
{
  out.insert(out.end(), _entries.begin(), _entries.end());
  // `out` is tested, not `_entries`: a handler without entries still adds `extra` to the last map
  // the caller brought, and an empty list stays empty.
  if(!out.empty())
    out.back().insert(extra.begin(), extra.end());
}

void handler_t::dump() const
{
  for(auto const& entry : _entries)
    std::fprintf(stderr, "%s\n", to_s(entry).c_str());
}

std::string to_s(map_t const& map)
{
  std::string result;
  for(auto const& [key, value] : map)
  {
    result += result.empty() ? "{ " : ", { ";
    result += key + " : " + value + " }";
  }
  return result;
}

} // namespace vez::error
