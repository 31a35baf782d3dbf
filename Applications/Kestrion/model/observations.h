#pragma once
// The interface's observations of the core, each a KsSubscription that ends
// when its holder goes: a header column's changes, the accounts' changes of
// their mailbox trees, and notifications of the core's centre. (Live query
// results come through KsQuery.) An observation ended after the store or the
// account manager went is simply over. Main thread only.
#include <model/subscription.h>

#include <foundation/flat_set.h>
#include <foundation/plist.h>

#include <QtCore/QString>

#include <functional>

namespace KsObserve {

// The ids whose values of the field path changed, once per committed
// coalescing scope; `reset` when the column forgot all its values (no ids).
using ColumnObserver = std::function<void(id_set_t const& ids, bool reset)>;
[[nodiscard]] KsSubscription column(QString const& fieldPath, ColumnObserver observer);

// A change of an account's mailbox tree: the mailbox's (or account's)
// description and the kind (updated 0, added 1, removed 2, synchronized 3,
// renamed 4, standard mailbox 5, stopped 6).
using SourcesObserver = std::function<void(plist::dictionary_t const& mailbox, int kind)>;
[[nodiscard]] KsSubscription sources(SourcesObserver observer);

// A notification of the core's centre ("KsDidChangeDetails", ...).
using NotificationObserver = std::function<void(plist::dictionary_t const& userInfo)>;
[[nodiscard]] KsSubscription notification(QString const& name, NotificationObserver observer);

} // namespace KsObserve
