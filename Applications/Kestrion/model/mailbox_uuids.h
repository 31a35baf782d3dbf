#pragma once
// The process-wide registry of mailbox nodes by UUID: any part of the
// interface turns a UUID (a saved setting, a window state, a mailbox set, a
// query alias) back into its node. Nodes register themselves when they get
// a UUID and unregister when it changes or is cleared; unregistering also
// drops the node's query alias, so query strings compiled afterwards no
// longer reach the node's query under its "$'<uuid>'" reference. It also
// tells the common mailbox type of a set, caches each node's account
// mailbox and finds the inbox a window starts on. The registry holds its
// nodes strongly. Main thread only.
#include <model/mailbox.h>
#include <model/mailbox_set.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>
#include <optional>

class KsMailboxUUIDs {
public:
  static KsMailboxUUIDs& sharedInstance();

  // Replaces any node registered under the same UUID.
  void registerMailbox(KsMailboxRef const& mailbox);
  void unregisterMailbox(KsMailbox const& mailbox);
  KsMailboxes allMailboxes() const;
  // The inbox of the account first in UUID order, once the account has made
  // it (a mailbox named INBOX inside another is no account's inbox); null
  // before.
  KsMailboxRef firstInbox() const;
  bool mailboxExistsForUUID(QString const& uuid) const;
  KsMailboxRef mailboxForUUID(QString const& uuid) const;
  // Unknown UUIDs are skipped.
  KsMailboxes mailboxesForUUIDs(QStringList const& uuids) const;
  // Nodes without UUID are skipped with a warning.
  QStringList UUIDsForMailboxes(KsMailboxes const& mailboxes) const;

  QString createStringForObject(KsMailboxSet const& set) const { return KsMailboxSetString(set); }
  QString createStringForSet(KsMailboxSet const* set, QString const& filter) const
  {
    return KsMailboxSetStringWithFilter(set, filter);
  }
  // The common type of the set's mailboxes; "" for a UUID without node;
  // nothing for a mixed set or a mailbox without type.
  std::optional<QString> mailboxTypeOfSet(KsMailboxSet const& set) const;

  void cacheAccountMailbox(KsMailboxRef const& account, KsMailbox const& mailbox);
  // An entry whose account is no longer registered is removed (NO).
  bool hasCachedAccountMailbox(KsMailbox const& mailbox);
  KsMailboxRef cachedAccountMailbox(KsMailbox const& mailbox) const;
  void clearCachedAccountMailboxes() { _cachedAccountMailboxes.clear(); }

private:
  KsMailboxUUIDs() = default;
  std::map<QString, KsMailboxRef> _uuidToMailbox;
  std::map<QString, QString> _cachedAccountMailboxes;
};
