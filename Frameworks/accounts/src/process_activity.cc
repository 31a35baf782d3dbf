/*
 * Keeps one process-wide table of tokens that begin fills, end empties and is_active queries.
 */
#include "process_activity.h"

#include <cstdio>
#include <map>
#include <string>

namespace ks::process_activity {

namespace {

// Main thread only, as the accounts that call it.
std::map<void const*, std::string>& activities()
{
  static std::map<void const*, std::string> table;
  return table;
}

} // namespace

void begin(void const* token)
{
  // A repeated begin overwrites the entry, so tokens are not counted and a single end clears them.
  activities()[token] = "Server connection";
}

void end(void const* token)
{
  if(activities().erase(token) == 0)
    std::fprintf(stderr, "Warning: Unexpectedly did not find activity in process activity cache\n");
}

bool is_active(void const* token)
{
  return activities().count(token) != 0;
}

} // namespace ks::process_activity
