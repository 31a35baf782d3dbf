#include "clock_set_watch.h"

#include "dispatch_queue.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace vez::clock {
namespace {

struct observers_t {
  std::uint64_t next_token = 1;
  std::map<std::uint64_t, set_observer_t> observers;
  // Read by other threads, so that a report with no one to hear it posts
  // nothing to the main queue.
  std::atomic<std::size_t> count{0};
};

// Main thread only, and never destroyed: a report may come during exit.
observers_t& the_observers()
{
  static observers_t* const observers = new observers_t;
  return *observers;
}

void tell_observers()
{
  observers_t& all = the_observers();
  std::vector<std::uint64_t> tokens;
  tokens.reserve(all.observers.size());
  for(auto const& entry : all.observers)
    tokens.push_back(entry.first);
  // An observer may remove itself or others: each is looked up before its call.
  for(std::uint64_t const token : tokens)
  {
    auto const found = all.observers.find(token);
    if(found == all.observers.end())
      continue;
    set_observer_t const observer = found->second;
    observer();
  }
}

} // namespace

std::uint64_t add_set_observer(set_observer_t observer)
{
  observers_t& all = the_observers();
  std::uint64_t const token = all.next_token++;
  all.observers.emplace(token, std::move(observer));
  all.count = all.observers.size();
  return token;
}

void remove_set_observer(std::uint64_t token)
{
  observers_t& all = the_observers();
  all.observers.erase(token);
  all.count = all.observers.size();
}

void was_set()
{
  if(dispatch::is_main_thread())
    tell_observers();
  else if(the_observers().count != 0)
    dispatch::main_queue().async([] { tell_observers(); });
}

} // namespace vez::clock
