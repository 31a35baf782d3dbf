#pragma once
// KsSourcesManager: the SOURCES subtree of the mailbox tree, in step with
// the accounts of the core. At start it turns the account layer's
// description of every account and its server mailboxes into nodes; then
// the account layer reports each change of a server mailbox hierarchy
// through a source callback (kinds 0 to 5 of source_change) and the
// manager adds, removes, renames or refreshes nodes and tells the
// interface; the sets of saved searches follow a renamed mailbox to its new
// URL. A server mailbox's UUID is its URL; it is only ever a UUID and
// an alias name, never query text of its own nor part of a file name.
//
// Owned by the mailbox manager. The callback holds the manager weakly: a
// report after the manager went changes nothing. Main thread only (the
// account layer reports on the main queue).
#include <model/mailbox.h>

#include <foundation/plist.h>

#include <memory>
#include <unordered_set>
#include <vector>

namespace ks {
class source_callback_base_t;
}
class KsMailboxManager;

class KsSourcesManager {
public:
  explicit KsSourcesManager(KsMailboxManager& manager);
  ~KsSourcesManager();

  KsMailboxRef const& rootMailbox() const { return _root; }
  KsMailboxDeltas const& deltaDictsCache() const { return _deltas; }

  // The account layer's accounts, each with its mailboxes nested.
  std::vector<plist::dictionary_t> sourceMailboxes() const;
  // Builds the subtree and starts listening to the account layer.
  void setSourceMailboxes(std::vector<plist::dictionary_t> const& accounts, KsMailboxDeltas deltas);
  // One report of the account layer (public for scripted feeds in tests).
  void didChange(plist::dictionary_t const& mailbox, int kind);

  void didAddMailboxWithDictionary(plist::dictionary_t const& mailbox);
  void didRemoveMailboxWithDictionary(plist::dictionary_t const& mailbox);
  void didRenameMailboxWithDictionary(plist::dictionary_t const& mailbox);
  void didChangeStandardMailboxWithDictionary(plist::dictionary_t const& mailbox);
  void didUpdateMailboxWithDictionary(plist::dictionary_t const& mailbox);

  // The "import", else "archive", else "inbox" mailbox of the account.
  KsMailboxRef defaultImportMailboxForAccount(QString const& account) const;
  // KsDefaultAccount's, else the first account's that has one.
  KsMailboxRef defaultImportMailbox() const;

  void stopListening();

private:
  KsMailboxManager& _manager;
  KsMailboxRef _root;
  KsMailboxDeltas _deltas;
  std::shared_ptr<ks::source_callback_base_t> _callback;
  std::shared_ptr<KsSourcesManager*> _self;
  // Updates reported before the main loop turns reach observers once, in
  // the order of their first report; the set tells a node already waiting
  // without a look through all that wait.
  std::vector<KsMailboxRef> _pendingUpdates;
  std::unordered_set<KsMailbox const*> _pendingUpdateNodes;
};
