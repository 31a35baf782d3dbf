#pragma once
// Notifications about mailbox nodes, posted synchronously on the main
// thread to the observers of their name, in the order they were added.
// An observation is a KsSubscription: it ends when its holder goes.
#include <model/subscription.h>

#include <QtCore/QString>

#include <functional>
#include <memory>

class KsMailbox;

struct KsMailboxNotification {
  QString name;                    // KsDidChangeSubmailboxes, KsDidRemoveMailbox, ...
  std::shared_ptr<KsMailbox> mailbox;
  std::shared_ptr<KsMailbox> parent; // removals
  bool recurse = false;            // reload the node with its whole subtree
};

namespace KsMailboxNotifications {

inline constexpr char const* didChangeSubmailboxes = "KsDidChangeSubmailboxes";
inline constexpr char const* didRemoveMailbox = "KsDidRemoveMailbox";
inline constexpr char const* didUpdateMailbox = "KsDidUpdateMailbox";
inline constexpr char const* willRenameMailbox = "KsWillRenameMailbox";
inline constexpr char const* didRenameMailbox = "KsDidRenameMailbox";
inline constexpr char const* didChangeMailboxQuery = "KsDidChangeMailboxQuery";
inline constexpr char const* didChangeFilterKey = "KsDidChangeFilterKey";
inline constexpr char const* didChangeMailboxSet = "KsDidChangeMailboxSet";
inline constexpr char const* willUpdateMailboxStyle = "KsWillUpdateMailboxStyle";
inline constexpr char const* didUpdateMailboxStyle = "KsDidUpdateMailboxStyle";
inline constexpr char const* didChangeMailbox = "KsDidChangeMailbox";
inline constexpr char const* didAddMailbox = "KsDidAddMailbox";
inline constexpr char const* didAddAccount = "KsDidAddAccount";
inline constexpr char const* willRemoveAccount = "KsWillRemoveAccount";
inline constexpr char const* didChangeStandardMailbox = "KsDidChangeStandardMailbox";
inline constexpr char const* didChangeRules = "KsDidChangeRules";

using Observer = std::function<void(KsMailboxNotification const&)>;
[[nodiscard]] KsSubscription observe(QString const& name, Observer observer);
void post(KsMailboxNotification const& notification);

} // namespace KsMailboxNotifications
