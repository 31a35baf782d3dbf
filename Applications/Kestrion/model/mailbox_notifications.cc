#include "mailbox_notifications.h"

#include <cstdint>
#include <map>
#include <vector>

namespace KsMailboxNotifications {
namespace {

struct entry_t {
  QString name;
  Observer observer;
};

std::map<uint64_t, entry_t>& observers()
{
  static std::map<uint64_t, entry_t> table;
  return table;
}

} // namespace

KsSubscription observe(QString const& name, Observer observer)
{
  static uint64_t next = 0;
  uint64_t const token = ++next;
  observers()[token] = { name, std::move(observer) };
  return KsSubscription([token] { observers().erase(token); });
}

void post(KsMailboxNotification const& notification)
{
  // An observer may add or remove observers: walk the tokens of this moment
  // and call those still there.
  std::vector<uint64_t> tokens;
  for(auto const& [token, entry] : observers())
    if(entry.name == notification.name)
      tokens.push_back(token);
  for(uint64_t const token : tokens)
    if(auto const found = observers().find(token); found != observers().end()) {
      Observer const observer = found->second.observer;
      observer(notification);
    }
}

} // namespace KsMailboxNotifications
