#include "notification_center.h"

#include <map>
#include <utility>
#include <vector>

namespace notification_center {

namespace {

struct entry_t {
  std::string name;
  observer_t observer;
};

std::map<uint64_t, entry_t>& observers()
{
  static std::map<uint64_t, entry_t> observers;
  return observers;
}

uint64_t next_token = 1;

} // namespace

uint64_t add_observer(std::string const& name, observer_t observer)
{
  uint64_t const token = next_token++;
  observers().emplace(token, entry_t{ name, std::move(observer) });
  return token;
}

void remove_observer(uint64_t token)
{
  observers().erase(token);
}

void post(std::string const& name, plist::dictionary_t const& user_info)
{
  // Tokens first, so that an observer may add or remove observers while we
  // walk; one removed meanwhile is not called (its owner may be gone).
  std::vector<uint64_t> targets;
  for(auto const& [token, entry] : observers())
  {
    if(entry.name == name)
      targets.push_back(token);
  }
  for(uint64_t token : targets)
  {
    auto it = observers().find(token);
    if(it == observers().end())
      continue;
    observer_t const observer = it->second.observer;
    observer(name, user_info);
  }
}

} // namespace notification_center
