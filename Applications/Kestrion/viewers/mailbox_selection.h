#pragma once
// The mailbox selection of a window, as the viewers that follow it see it.
// The window's mailbox outline reports each change of its selection to the
// observers of that window (the mailboxes now selected, or nothing when the
// change does not say), and a saved state finds a mailbox again by its
// UUID. The outline and the model provide the shared source; until one is
// set nothing is reported and no UUID is found. Tests set a double.
//
// Ownership: the source is not owned here and must outlive its observers'
// subscriptions. Main thread only.
#include <model/subscription.h>

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KsMailbox;
class QWidget;

// One selected mailbox: what viewers show of it, and the model's node for
// the viewers that edit it.
struct KsSelectedMailbox {
  QString uuid;
  QString name;
  QString type_string;
  std::shared_ptr<KsMailbox> node;
};

class KsMailboxSelectionSource {
public:
  // The selection after a change; nothing when the change names none.
  using observer_t = std::function<void(std::optional<std::vector<KsSelectedMailbox>> const& mailboxes)>;

  virtual ~KsMailboxSelectionSource() = default;
  // Reports the selection changes of `window` until the subscription goes.
  [[nodiscard]] virtual KsSubscription observe(QWidget* window, observer_t observer) = 0;
  virtual std::optional<KsSelectedMailbox> mailbox_for_uuid(QString const& uuid) const = 0;

  static KsMailboxSelectionSource* shared();
  static void set_shared(KsMailboxSelectionSource* source);
};
