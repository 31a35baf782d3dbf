/*
 * Turns the account layer's dictionaries into mailbox nodes below one root and applies later
 * reports to that tree. Reports enter through a listener into didChange, which picks a handler by
 * kind; the handlers find their node by UUID in the shared registry, change it and post
 * notifications. The saved user changes in _deltas are handed to nodes as they are built, so they
 * must be in place before the first node. Plain updates are gathered and posted on a later turn of
 * the main queue.
 */
#include "sources_manager.h"
#include "plist_text.h"

#include "core_facade.h"
#include "mailbox_manager.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <controller/controller.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The listener the account layer holds; it reaches the manager only while
// the manager lives.
class callback_t : public ks::source_callback_base_t {
public:
  explicit callback_t(std::weak_ptr<KsSourcesManager*> manager) : _manager(std::move(manager)) { }
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    // The lock fails once the manager has dropped its _self, so a late report is ignored.
    if(std::shared_ptr<KsSourcesManager*> const manager = _manager.lock())
      (*manager)->didChange(mailbox, kind);
  }

private:
  std::weak_ptr<KsSourcesManager*> _manager;
};

// Null while there is no core controller, so every caller tests the result.
ks::imap_account_manager_t* accounts()
{
  ks::controller_t* const core = KsController::controller();
  return core ? core->imap_manager() : nullptr;
}

// Accepts a boolean or a 32-bit integer, where nonzero means true. A missing key or any other
// type, such as the string "1", reads as false.
bool bool_for(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  if(found == dictionary.end())
    return false;
  if(auto const* flag = std::get_if<bool>(&found->second))
    return *flag;
  if(auto const* number = std::get_if<int32_t>(&found->second))
    return *number != 0;
  return false;
}

// Null for an absent UUID as well as for one without a node, so handlers need a single test.
KsMailboxRef registered(std::optional<QString> const& uuid)
{
  return uuid ? KsMailboxUUIDs::sharedInstance().mailboxForUUID(*uuid) : nullptr;
}

// Where a mailbox named `name` goes among the parent's children: before the
// first one that sorts at or after it. Children sorted by name (an account's
// folders, unless arranged otherwise) are searched by halving, since a first
// list of tens of thousands of folders reports each as added and comparing
// each with every one before it took minutes; others one by one.
size_t place_among_children(KsMailbox const& parent, QString const& name)
{
  QString const folded = name.toCaseFolded();
  // True while the new name sorts strictly after child i. With equal names it is false, so the new
  // mailbox lands in front of its equal.
  auto const before = [&](size_t i) {
    return QString::localeAwareCompare(folded, parent.submailboxAtIndex(i)->name().toCaseFolded()) > 0;
  };
  size_t const count = parent.numberOfSubmailboxes();
  // Halving is only right on a list sorted by name, so any other order, or a parent with a
  // partitioning header, is walked from the front.
  if(parent.sortOrder() != "alpha" || parent.partitioningHeader) {
    size_t i = 0;
    while(i < count && before(i))
      ++i;
    return i;
  }
  size_t low = 0, high = count;
  // Children below low sort before the name, those from high on do not. Placing "d" among a, c, e:
  // middle 1 (c) moves low to 2, middle 2 (e) moves high to 2, and the result is 2.
  while(low < high) {
    size_t const middle = low + (high - low) / 2;
    if(before(middle))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

void post(char const* name, KsMailboxRef const& mailbox, bool recurse = false)
{
  KsMailboxNotifications::post({ name, mailbox, nullptr, recurse });
}

} // namespace

// _self is a shared box holding the plain pointer to this manager. Listeners and queued blocks
// keep only weak references to it, so they can tell when the manager has gone without prolonging
// its life.
KsSourcesManager::KsSourcesManager(KsMailboxManager& manager)
  : _manager(manager), _self(std::make_shared<KsSourcesManager*>(this))
{
  _root = KsMailbox::mailboxWithName(QStringLiteral("SOURCES"));
  _root->setUUID(QStringLiteral("SOURCES"));
}

KsSourcesManager::~KsSourcesManager()
{
  stopListening();
}

// Can be called again, as the destructor does: after the first call _callback is null and nothing
// is erased. The listener is dropped even when the core is already gone.
void KsSourcesManager::stopListening()
{
  if(_callback)
    if(ks::imap_account_manager_t* const manager = accounts())
      manager->source_callbacks.erase(_callback);
  _callback.reset();
}

std::vector<plist::dictionary_t> KsSourcesManager::sourceMailboxes() const
{
  ks::controller_t* const core = KsController::controller();
  return core ? core->get_all_sources() : std::vector<plist::dictionary_t>();
}

void KsSourcesManager::setSourceMailboxes(std::vector<plist::dictionary_t> const& accountDictionaries, KsMailboxDeltas deltas)
{
  // Stored first because the nodes built below read their saved changes from _deltas.
  _deltas = std::move(deltas);
  for(plist::dictionary_t const& account : accountDictionaries)
    KsMailbox::mailboxWithDictionary(account, _root, std::nullopt, &_deltas);
  _root->sortChildrenRecursively(true);
  // Listening begins only after the tree is built and sorted, so a report finds its parent or node
  // registered.
  if(ks::imap_account_manager_t* const manager = accounts()) {
    _callback = std::make_shared<callback_t>(_self);
    manager->source_callbacks.insert(_callback);
  }
}

// An unknown kind is ignored.
void KsSourcesManager::didChange(plist::dictionary_t const& mailbox, int kind)
{
  switch(kind) {
  case ks::source_change::updated: didUpdateMailboxWithDictionary(mailbox); break;
  case ks::source_change::added: didAddMailboxWithDictionary(mailbox); break;
  case ks::source_change::removed: didRemoveMailboxWithDictionary(mailbox); break;
  case ks::source_change::renamed: didRenameMailboxWithDictionary(mailbox); break;
  case ks::source_change::standard_mailbox: didChangeStandardMailboxWithDictionary(mailbox); break;
  default: break;
  }
}

void KsSourcesManager::didAddMailboxWithDictionary(plist::dictionary_t const& mailbox)
{
  // Without a registered parent there is nowhere to attach the mailbox, and the report is dropped.
  KsMailboxRef const parent = registered(text_for(mailbox, "parent_uuid"));
  if(!parent)
    return;
  // The place is worked out before the node exists, so the node is not compared with itself.
  size_t const index = place_among_children(*parent, text_for(mailbox, "name").value_or(QString()));
  // The parent is kept quiet while the node is attached, since the notices are posted below once
  // the node is ready. The former value is put back rather than false, so a parent that was
  // already silenced stays so.
  bool const was = parent->disabledNotifications;
  parent->disabledNotifications = true;
  KsMailboxRef const node = KsMailbox::mailboxWithDictionary(mailbox, parent, index, &_deltas);
  parent->disabledNotifications = was;
  if(!node)
    return;
  // Runs before the notices, so observers meet a node whose count query is already updated.
  node->updateCountFilterQueryRecursively(false);
  post(KsMailboxNotifications::didAddMailbox, node);
  if(node->isIMAPAccount())
    post(KsMailboxNotifications::didAddAccount, node);
}

void KsSourcesManager::didRemoveMailboxWithDictionary(plist::dictionary_t const& mailbox)
{
  KsMailboxRef const node = registered(text_for(mailbox, "uuid"));
  if(!node)
    return;
  // Posted while the account is still in the tree, so observers can still look at it.
  if(node->isIMAPAccount())
    post(KsMailboxNotifications::willRemoveAccount, node);
  // The account layer reports a removal only when the mailbox is gone for
  // good (a deletion waiting for the server, or undone before it got there,
  // is an update), so this is where what was kept for it goes too.
  _manager.forgetDeletedMailbox(*node);
  // Removal hands back the parent, which is the node whose list of children changed.
  KsMailboxRef const parent = _manager.removeMailboxes(KsMailboxes{ node }, true);
  post(KsMailboxNotifications::didChangeSubmailboxes, parent);
}

void KsSourcesManager::didRenameMailboxWithDictionary(plist::dictionary_t const& mailbox)
{
  std::optional<QString> const uuid = text_for(mailbox, "uuid");
  // Three cases share this report: a cancelled rename, a mailbox that moved to a new UUID (it has
  // "oldUUID"), and otherwise an account whose name alone changed.
  if(bool_for(mailbox, "renameCancelled")) {
    KsMailboxRef const node = registered(uuid);
    if(!node)
      return;
    node->pendingName.reset();
    KsMailboxRef const parent = node->parent();
    // With the pending name gone the siblings are sorted again, except where the order is manual
    // and must stay as arranged.
    if(parent && parent->sortOrder() != "manual") {
      parent->sortChildrenRecursively(false);
      post(KsMailboxNotifications::didUpdateMailbox, parent, true);
    }
    return;
  }
  QString const name = text_for(mailbox, "name").value_or(QString());
  if(std::optional<QString> const old = text_for(mailbox, "oldUUID")) {
    // The node is still registered under its old UUID here, so the lookup has to come before
    // setNewUUID. What refers to the old UUID follows next, and the rename is completed last.
    if(KsMailboxRef const node = registered(old)) {
      node->setNewUUID(uuid.value_or(QString()), name, text_for(mailbox, "query"));
      _manager.followRenamedMailbox(*old, uuid.value_or(QString()));
      node->renameCompleted();
    }
    return;
  }
  if(KsMailboxRef const account = registered(uuid))
    if(KsMailboxRef const top = _manager.superRootMailbox())
      top->updateAccountNameForMailbox(*account, name);
}

void KsSourcesManager::didChangeStandardMailboxWithDictionary(plist::dictionary_t const&)
{
  KsMailboxNotifications::post({ KsMailboxNotifications::didChangeStandardMailbox, nullptr, nullptr, false });
}

void KsSourcesManager::didUpdateMailboxWithDictionary(plist::dictionary_t const& mailbox)
{
  std::optional<QString> const uuid = text_for(mailbox, "uuid");
  KsMailboxRef const node = registered(uuid);
  // An update for an unknown mailbox is dropped silently, unless it reports changed name spaces,
  // which is worth a warning.
  if(!node) {
    if(mailbox.contains("changedNamespaceSettings"))
      std::fprintf(stderr, "Warning: Unexpectedly unable to find mailbox (%s) after changing name spaces\n",
        uuid.value_or(QString()).toStdString().c_str());
    return;
  }
  if(mailbox.contains("changedNamespaceSettings")) {
    // The hierarchy is made again; the user's changes to its nodes survive.
    plist::array_t saved;
    // Must run before the children are removed, since their current changes are read from the
    // nodes themselves.
    for(KsMailboxRef const& child : node->submailboxes())
      child->writeDeltaToArray(saved);
    KsMailboxDeltas deltas = DeltaDictsFromArray(&saved);
    // try_emplace never overwrites, so a change just read from a live node wins over the cached
    // one for the same key, and the cache only fills gaps.
    for(auto const& [key, value] : _deltas)
      deltas.try_emplace(key, value);
    // The children are passed as a list of their own, because removal alters the node's list.
    _manager.removeMailboxes(KsMailboxes(node->submailboxes()), true);
    if(ks::imap_account_manager_t* const manager = accounts()) {
      plist::dictionary_t const hierarchy = manager->hierarchy_for_url(node->UUID().toStdString());
      auto const found = hierarchy.find("mailboxes");
      if(found != hierarchy.end())
        if(auto const* children = std::get_if<plist::array_t>(&found->second))
          for(plist::any_t const& child : *children)
            if(auto const* dictionary = std::get_if<plist::dictionary_t>(&child))
              KsMailbox::mailboxWithDictionary(*dictionary, node, std::nullopt, &deltas);
    }
    node->sortChildrenRecursively(true);
    node->updateCountFilterQueryRecursively(true);
    return;
  }
  // Several updates of one node before the main loop turns: one notice.
  bool const queued = !_pendingUpdates.empty();
  // The set admits a node once: reports for A, B, A leave A, B waiting.
  if(_pendingUpdateNodes.insert(node.get()).second)
    _pendingUpdates.push_back(node);
  // Something was already waiting, so a block is on its way and will deliver this node too.
  if(queued)
    return;
  std::weak_ptr<KsSourcesManager*> const self = _self;
  vez::dispatch::main_queue().async([self] {
    std::shared_ptr<KsSourcesManager*> const alive = self.lock();
    if(!alive)
      return;
    std::vector<KsMailboxRef> pending;
    // Emptied before posting, so an update reported by an observer during the loop starts a new
    // batch instead of changing the list being walked.
    pending.swap((*alive)->_pendingUpdates);
    (*alive)->_pendingUpdateNodes.clear();
    for(KsMailboxRef const& updated : pending)
      post(KsMailboxNotifications::didUpdateMailbox, updated);
  });
}

KsMailboxRef KsSourcesManager::defaultImportMailboxForAccount(QString const& account) const
{
  ks::imap_account_manager_t* const manager = accounts();
  if(!manager)
    return nullptr;
  // Tried in order of preference. A kind the account has not set, or whose URL has no node in the
  // tree, passes on to the next.
  for(char const* kind : { "import", "archive", "inbox" }) {
    std::string const url = manager->get_standard_mailbox(account.toStdString(), kind);
    if(is_no_header_value(url))
      continue;
    if(KsMailboxRef const node = registered(QString::fromStdString(url)))
      return node;
  }
  return nullptr;
}

KsMailboxRef KsSourcesManager::defaultImportMailbox() const
{
  // A default account that yields no mailbox is not final: the search goes on through the accounts
  // in tree order.
  if(std::optional<std::string> const account = vez::defaults::get_string("KsDefaultAccount"))
    if(KsMailboxRef const found = defaultImportMailboxForAccount(QString::fromStdString(*account)))
      return found;
  for(KsMailboxRef const& account : _root->submailboxes())
    if(KsMailboxRef const found = defaultImportMailboxForAccount(account->UUID()))
      return found;
  return nullptr;
}
