/*
 * Builds and edits the mailbox tree: it creates nodes, registers them under their UUIDs, inserts,
 * removes, moves, renames, deletes and sorts them. A structural change first edits the child list
 * and the weak parent links, then moves the generation counter on, and only then posts
 * notifications and redefines the parent's alias, so listeners meet a finished list. Renaming a
 * server mailbox takes two steps: setName asks the core for the move and keeps a pending name, and
 * setNewUUID later gives the node its new identity. All nodes share the generation counter and the
 * one installed smart mailbox remover. Several methods call shared_from_this, so a node must
 * already be owned by a shared pointer when they run.
 */
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"
#include "query_text.h"

#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <controller/controller.h>
#include <controller/identities_manager.h>

#include <foundation/user_defaults.h>

#include <QtCore/QUuid>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>

namespace {

KsMailbox::SmartMailboxRemover& smart_mailbox_remover()
{
  // Made on first call, so a remover can be installed whatever the order in which static objects
  // are initialised. It stays empty until then, which deleteMailbox checks before calling it.
  static KsMailbox::SmartMailboxRemover remover;
  return remover;
}

uint64_t& set_holders_generation()
{
  static uint64_t generation = 0;
  return generation;
}

void post(char const* name, KsMailboxRef const& mailbox, KsMailboxRef const& parent = nullptr, bool recurse = false)
{
  // Only removals pass a parent: by the time they are posted the child's own parent link is
  // already reset, so a listener could not ask the node where it was.
  KsMailboxNotifications::post({ name, mailbox, parent, recurse });
}

// The account URL of an account child's UUID ("<smart uuid>:<server name>").
std::optional<QString> account_url_of_child(QString const& uuid)
{
  QStringList const parts = uuid.split(':');
  if(parts.size() < 2)
    return std::nullopt;
  return QStringLiteral("imap://") + parts[1];
}

// Puts each set-aside child back right after the child it followed (first
// when it followed none, or one no longer in the list).
void put_back(KsMailboxes& list, std::vector<std::pair<KsMailboxRef, KsMailboxRef>> const& aside)
{
  // The pairs must come in the old list order, since a child may have followed another set-aside
  // child that has to be back first. With the old list a, p2, b, c, p1 and the list now p1, p2,
  // the pairs are (a, none), (b, p2), (c, b), and the result is a, p1, p2, b, c.
  for(auto const& [child, before] : aside) {
    auto position = list.begin();
    if(before) {
      auto const found = std::find(list.begin(), list.end(), before);
      if(found != list.end())
        position = found + 1;
    }
    list.insert(position, child);
  }
}

} // namespace

// --- creation ---------------------------------------------------------------------

KsMailbox::KsMailbox(Key) { }

// The node's own UUID is not cleared here: setUUID calls shared_from_this, which throws once the
// last owner is gone. The children are still owned by the list, so the call works for them.
KsMailbox::~KsMailbox()
{
  // Children whose UUID is cleared leave the registry and may go too.
  for(KsMailboxRef const& child : _children)
    if(child)
      child->setUUID(QString());
  if(countQuery)
    countQuery->setDelegate(nullptr);
}

KsMailboxRef KsMailbox::mailbox()
{
  // The UUID is set after construction, not in the constructor, because setUUID needs a shared
  // pointer that already owns the node.
  KsMailboxRef const node = std::make_shared<KsMailbox>(Key());
  node->setUUID(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
  return node;
}

KsMailboxRef KsMailbox::mailboxWithName(std::optional<QString> const& name)
{
  KsMailboxRef const node = mailbox();
  node->_name = name ? *name : QStringLiteral("<unnamed>");
  return node;
}

void KsMailbox::setSmartMailboxRemover(SmartMailboxRemover remover)
{
  smart_mailbox_remover() = std::move(remover);
}

// --- identity -----------------------------------------------------------------------

void KsMailbox::setUUID(QString const& uuid)
{
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  // The registry may hold the last reference, so unregistering could destroy the node in the
  // middle of this method without this one.
  KsMailboxRef const keep = shared_from_this();
  // The entry is dropped only while it still leads to this node; if another node has since been
  // registered under the same UUID, that one keeps its place. This has to come before the
  // assignment below, as the registry is handed the node and not the old UUID.
  if(!_uuid.isEmpty() && registry.mailboxForUUID(_uuid).get() == this)
    registry.unregisterMailbox(*this);
  _uuid = uuid;
  if(!_uuid.isEmpty()) {
    registry.registerMailbox(keep);
    updateAlias();
  }
}

// --- tree -------------------------------------------------------------------------------

uint64_t KsMailbox::setHoldersGeneration()
{
  return set_holders_generation();
}

void KsMailbox::setHoldersMayHaveChanged()
{
  ++set_holders_generation();
}

KsMailboxRef KsMailbox::submailboxAtIndex(size_t index) const
{
  return index < _children.size() ? _children[index] : nullptr;
}

KsMailboxRef KsMailbox::submailboxWithName(QString const& name) const
{
  // Compares name(), so a node with an outstanding server rename is found under its pending name,
  // not its stored one.
  for(KsMailboxRef const& child : _children)
    if(child->name() == name)
      return child;
  return nullptr;
}

std::optional<size_t> KsMailbox::indexOfSubmailbox(KsMailbox const& child) const
{
  for(size_t i = 0; i < _children.size(); ++i)
    if(_children[i].get() == &child)
      return i;
  return std::nullopt;
}

void KsMailbox::insertMailbox(KsMailboxRef const& child, size_t index)
{
  if(!child)
    return;
  // An index past the end appends: with three children, 10 becomes 3. The child is not taken out
  // of an earlier parent's list, so a caller moving it must remove it there first.
  _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(std::min(index, _children.size())), child);
  child->_parent = weak_from_this();
  // Counted before the check for disabled notifications: a cached list of set holders would
  // otherwise stay in use although the tree has changed. The flag silences the notification and
  // also the alias update below.
  setHoldersMayHaveChanged();
  if(disabledNotifications)
    return;
  post(KsMailboxNotifications::didChangeSubmailboxes, shared_from_this());
  if(includeSubmailboxMessages)
    updateAlias();
}

void KsMailbox::removeMailbox(KsMailboxRef const& child)
{
  auto const found = std::find(_children.begin(), _children.end(), child);
  if(!child || found == _children.end())
    return;
  // The argument may refer to an element of the very list that is changed, and erasing would then
  // leave it naming a neighbour or nothing. This copy also keeps the node alive for the
  // notification.
  KsMailboxRef const keep = child;
  child->_parent.reset();
  _children.erase(found);
  setHoldersMayHaveChanged();
  if(disabledNotifications)
    return;
  post(KsMailboxNotifications::didRemoveMailbox, keep, shared_from_this());
  if(includeSubmailboxMessages)
    updateAlias();
}

void KsMailbox::removeMailboxes(KsMailboxes const& children)
{
  // One (each of a server's list reported gone on its own) is found where
  // it is, not looked for by a pass over all.
  if(children.size() == 1) {
    if(children.front() && children.front()->_parent.lock().get() == this)
      removeMailbox(children.front());
    return;
  }
  // A set of pointers makes the test in the pass below cheap and folds duplicates. Null entries
  // and nodes with another parent never get in.
  std::unordered_set<KsMailbox const*> going;
  for(KsMailboxRef const& child : children)
    if(child && child->_parent.lock().get() == this)
      going.insert(child.get());
  if(going.empty())
    return;
  // One pass: removed one by one from the front, each moved up all after
  // it, and a level of tens of thousands took time with their square.
  KsMailboxes gone;
  // The stable form keeps the remaining children in their order, which matters for a manually
  // ordered level.
  auto const kept = std::stable_partition(_children.begin(), _children.end(),
    [&](KsMailboxRef const& child) { return !going.contains(child.get()); });
  gone.assign(std::make_move_iterator(kept), std::make_move_iterator(_children.end()));
  _children.erase(kept, _children.end());
  for(KsMailboxRef const& child : gone)
    child->_parent.reset();
  setHoldersMayHaveChanged();
  if(disabledNotifications)
    return;
  KsMailboxRef const self = shared_from_this();
  // Erasing from the set succeeds once per node, so a list a, x, a, b, where x is no child,
  // reports a and then b. The list is complete by now, and the alias is redefined once after the
  // loop instead of once per child.
  for(KsMailboxRef const& child : children)
    if(child && going.erase(child.get()))
      post(KsMailboxNotifications::didRemoveMailbox, child, self);
  if(includeSubmailboxMessages)
    updateAlias();
}

void KsMailbox::moveMailboxToIndex(KsMailboxRef const& child, size_t index)
{
  std::optional<size_t> const current = child ? indexOfSubmailbox(*child) : std::nullopt;
  // The index is the place the child has afterwards, so it must be below the present size. Moving
  // a to 2 in a, b, c, d leaves b, c, d after the erase and gives b, c, a, d. The same nodes
  // remain, so the generation does not move on, and nothing is posted.
  if(!current || *current == index || index >= _children.size())
    return;
  KsMailboxRef const keep = child;
  _children.erase(_children.begin() + static_cast<std::ptrdiff_t>(*current));
  _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(index), keep);
}

KsMailboxRef KsMailbox::mailboxBeforeMailbox(KsMailbox const& child) const
{
  std::optional<size_t> const index = indexOfSubmailbox(child);
  if(!index || *index == 0)
    return nullptr;
  return _children[*index - 1];
}

void KsMailbox::moveMailboxAfterMailbox(KsMailboxRef const& child, KsMailboxRef const& after)
{
  std::optional<size_t> const current = child ? indexOfSubmailbox(*child) : std::nullopt;
  if(!current)
    return;
  bool const after_is_child = after && after != child && indexOfSubmailbox(*after);
  // Leaves the list alone when the child already stands where it is wanted.
  if(after_is_child ? mailboxBeforeMailbox(*child) == after : *current == 0)
    return;
  KsMailboxRef const keep = child;
  _children.erase(_children.begin() + static_cast<std::ptrdiff_t>(*current));
  size_t target = 0;
  // Looked up again after the erase, which shifts later siblings down by one. Moving a after c in
  // a, b, c leaves b, c, so c is at 1, the target is 2 and the result is b, c, a.
  if(after_is_child)
    target = *indexOfSubmailbox(*after) + 1;
  _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(target), keep);
}

void KsMailbox::collectSmartMailboxes(KsMailboxes& out) const
{
  for(KsMailboxRef const& child : _children) {
    child->collectSmartMailboxes(out);
    if(child->isSmartMailbox())
      out.push_back(child);
  }
}

void KsMailbox::collectSelectableMailboxes(KsMailboxes& out) const
{
  for(KsMailboxRef const& child : _children) {
    // A node counts only if it has a grandparent. The roots sit directly below the super-root,
    // which has no parent, so they are left out while their children are taken.
    if(KsMailboxRef const up = child->parent(); up && up->parent())
      out.push_back(child);
    child->collectSelectableMailboxes(out);
  }
}

void KsMailbox::collectTargetMailboxes(KsMailboxes& out, bool includingAccounts) const
{
  for(KsMailboxRef const& child : _children) {
    bool const wanted = includingAccounts
      ? child->isIMAPMailbox()
      : ((child->standardMailbox && child->shouldShowAccounts()) || child->isAutoShownAccount
          || (child->isIMAPMailbox() && !child->isIMAPAccount()));
    if(wanted)
      out.push_back(child);
    // Goes down whether or not the child was taken, since an account that is left out can still
    // hold wanted server mailboxes.
    child->collectTargetMailboxes(out, includingAccounts);
  }
}

void KsMailbox::deleteMailbox()
{
  ks::controller_t* const core = KsController::controller();
  if(isSmartMailbox()) {
    if(smart_mailbox_remover())
      smart_mailbox_remover()(shared_from_this());
    return;
  }
  ks::imap_account_manager_t* const accounts = core->imap_manager();
  if(!accounts)
    return;
  std::string const url = _uuid.toStdString();
  if(isAccount()) {
    // The servers still in use: the account goes only once its connections
    // are closed, so its own server is left out here unless another account
    // names it too; a server an identity of another account sends through
    // is in use as well.
    std::set<std::string> in_use = accounts->get_smtp_server_urls();
    if(std::string own; plist::get_key_path(accounts->settings_for_server_url(url), "smtp", own)
       && accounts->accounts_with_smtp_server_url(own).size() <= 1)
      in_use.erase(own);
    if(identities_manager_t* const identities = core->get_identities_manager()) {
      // Every identity of the account: one left behind would still send new
      // messages and replies from the account that is gone.
      size_t left = identities->identities() ? identities->identities()->size() : 0;
      // The count taken beforehand bounds the loop: it ends after as many rounds as there were
      // identities, even if a removal leaves the account's settings in place.
      while(left-- > 0 && !identities->settings_for_server_url(url).empty())
        identities->remove_identities_for_server_url(url);
      // Asked after the account's identities are gone, so that only the servers of the remaining
      // ones are added. This also puts the account's own server back when another identity sends
      // through it.
      identities->get_smtp_server_urls(in_use);
    }
    accounts->remove_account(url);
    if(auto* const smtp = dynamic_cast<ks::smtp_account_manager_t*>(core->smtp_account_manager.get()))
      smtp->cleanup_accounts(in_use);
  }
  else if(isServerMailbox()) {
    accounts->delete_mailbox(url);
  }
}

void KsMailbox::exitCleanup()
{
  KsMailboxRef const keep = shared_from_this();
  // Partitioning and rules stop before the UUID is cleared, because they watch the alias that goes
  // with it.
  stopPartitioning();
  _rulesState.reset();
  setUUID(QString());
  partitioningHeader.reset();
  // Walks a copy, which keeps each child alive and the loop valid should a child's cleanup change
  // the list.
  for(KsMailboxRef const& child : KsMailboxes(_children))
    child->exitCleanup();
  if(hiddenChild)
    hiddenChild->exitCleanup();
}

// --- renaming -------------------------------------------------------------------------------

void KsMailbox::setName(QString const& name)
{
  if(name == _name)
    return;
  KsMailboxRef const keep = shared_from_this();
  if(isServerMailbox()) {
    ks::controller_t* const core = KsController::controller();
    if(isAccount()) {
      // The name follows when the account layer reports the change.
      if(ks::imap_account_manager_t* const accounts = core->imap_manager())
        accounts->set_name(_uuid.toStdString(), name.toStdString());
    }
    else {
      QStringList components = _uuid.split('/');
      components.removeLast();
      QString const parentUrl = components.join('/');
      components.append(name);
      QString const moved = components.join('/');
      // The account layer tells the user why a name cannot be used.
      ks::imap_account_manager_t* const accounts = core->imap_manager();
      if(accounts && accounts->refuses_mailbox_name(parentUrl.toStdString(), name.toStdString())) {
        postTreeUpdateAfterRename();
        return;
      }
      if(core->move_mailbox(_uuid.toStdString(), moved.toStdString(), false)) {
        // Only the pending name is set; the stored name and the UUID stay as they are until
        // setNewUUID brings the confirmed values.
        pendingName = name;
      }
      else {
        std::fprintf(stderr, "Warning: Mailbox cannot be moved (%s, %s)\n", _name.toStdString().c_str(),
          name.toStdString().c_str());
        std::fputc('\a', stderr);
      }
    }
  }
  else {
    _name = name;
  }
  postTreeUpdateAfterRename();
}

void KsMailbox::setNewUUID(QString const& uuid, QString const& name, std::optional<QString> const& query)
{
  KsMailboxRef const self = shared_from_this();
  pendingName.reset();
  // Posted while the UUID, the query string and the stored name are still the old ones, so
  // listeners can look up what they keep under them.
  post(KsMailboxNotifications::willRenameMailbox, self);
  // Must be set before setUUID below, which redefines the alias from the node's query; set later,
  // the new alias would stand for the old query.
  queryString = query;
  _name = name;
  if(countQuery) {
    countQuery->setDelegate(nullptr);
    countQuery.reset(); // made again for the new identity on next use
  }
  // Rules and partitions watch the node's alias, which is named by its UUID.
  std::optional<QString> const header = partitioningHeader;
  if(header)
    setPartitioningHeader(std::nullopt);
  setUUID(uuid);
  // Storing the same array again is what makes the rules query anew, now over the alias of the new
  // UUID.
  if(_hasRulesArray)
    setRules(rules);
  if(header)
    setPartitioningHeader(header);
  post(KsMailboxNotifications::didRenameMailbox, self);
}

void KsMailbox::renameCompleted()
{
  post(KsMailboxNotifications::didUpdateMailbox, shared_from_this());
}

void KsMailbox::updateAccountNameForMailbox(KsMailbox const& account, QString const& name)
{
  if(this == &account) {
    _name = name;
    post(KsMailboxNotifications::didUpdateMailbox, shared_from_this());
    return;
  }
  // A node without one child per account, or one that shows its submailboxes' messages, only
  // passes the name on to its children.
  if(!showAccounts || includeSubmailboxMessages) {
    for(KsMailboxRef const& child : KsMailboxes(_children))
      child->updateAccountNameForMailbox(account, name);
    return;
  }
  // The copy is needed: setName on a child can sort this node's children while the loop runs.
  for(KsMailboxRef const& child : KsMailboxes(_children)) {
    if(account_url_of_child(child->UUID()) == account.UUID()) {
      child->setName(name);
      return;
    }
  }
}

void KsMailbox::postTreeUpdateAfterRename()
{
  KsMailboxRef const self = shared_from_this();
  if(KsMailboxRef const up = parent()) {
    // In a manual order a new name cannot change the node's place, so the node alone is reported.
    // In other orders the siblings are sorted again and the parent is reported with everything
    // below it.
    if(up->sortOrder() == "manual") {
      post(KsMailboxNotifications::didUpdateMailbox, self);
    }
    else {
      up->sortChildrenRecursively(false);
      post(KsMailboxNotifications::didUpdateMailbox, up, nullptr, true);
    }
  }
  else {
    post(KsMailboxNotifications::didUpdateMailbox, self);
  }
  post(KsMailboxNotifications::didChangeSubmailboxes, self);
}

// --- ordering ----------------------------------------------------------------------------------

QString KsMailbox::sortOrder() const
{
  if(storedSortOrder)
    return *storedSortOrder;
  if(isServerMailbox() || shouldShowAccounts() || partitioningHeader)
    return QStringLiteral("alpha");
  return QStringLiteral("manual");
}

int KsMailbox::compare(KsMailbox const& a, KsMailbox const& b)
{
  return QString::localeAwareCompare(a.name().toCaseFolded(), b.name().toCaseFolded());
}

int KsMailbox::compareCount(KsMailbox const& a, KsMailbox const& b)
{
  size_t const left = a.count();
  size_t const right = b.count();
  // Compared rather than subtracted, as the counts are unsigned and 2 - 5 would wrap to a huge
  // number.
  return left == right ? 0 : left > right ? -1 : 1;
}

void KsMailbox::sortSources()
{
  if(shouldShowAccounts())
    sortChildrenRecursively(false);
  for(KsMailboxRef const& child : KsMailboxes(_children))
    child->sortSources();
}

void KsMailbox::sortChildrenRecursively(bool recursive)
{
  if(_uuid == "SOURCES") {
    // The accounts keep the order the sources manager gives them.
  }
  else if(shouldShowAccounts()) {
    KsMailboxRef const sources = KsMailboxUUIDs::sharedInstance().mailboxForUUID("SOURCES");
    // Without accounts to go by the order stays as it is; going on would leave out every account
    // child.
    if(sources && !sources->_children.empty()) {
      std::map<QString, KsMailboxRef> by_account;
      std::vector<std::pair<KsMailboxRef, KsMailboxRef>> aside;
      KsMailboxRef before;
      // Each set-aside child is remembered with the sibling before it, whatever its kind. With
      // accounts B, A and children a, u, b, where u is no account child, the accounts give b, a,
      // and u returns after a: b, a, u.
      for(KsMailboxRef const& child : _children) {
        std::optional<QString> const account = child->isAutoShownAccount ? account_url_of_child(child->UUID()) : std::nullopt;
        if(account)
          by_account[*account] = child;
        else
          aside.emplace_back(child, before);
        before = child;
      }
      KsMailboxes ordered;
      for(KsMailboxRef const& account : sources->_children) {
        auto const found = by_account.find(account->UUID());
        if(found == by_account.end()) {
          std::fprintf(stderr, "Warning: Unable to find: %s\n", account->UUID().toStdString().c_str());
          continue;
        }
        ordered.push_back(found->second);
      }
      put_back(ordered, aside);
      // Account children left out lose their parent link with their place.
      for(KsMailboxRef const& child : _children)
        if(std::find(ordered.begin(), ordered.end(), child) == ordered.end())
          child->_parent.reset();
      _children = std::move(ordered);
      // A child without a matching account has just left the tree, so cached lists of set holders
      // may be stale.
      setHoldersMayHaveChanged();
    }
  }
  else {
    QString const order = sortOrder();
    if(order == "alpha" || order == "reverseAlpha" || order == "count") {
      // Sorting by count needs both a partitioned node and the preference. It then overrides the
      // name orders, the reversed one included, and puts the largest count first.
      bool const by_count = partitioningHeader && vez::defaults::get_bool("KsSortSubmailboxesByCount");
      bool const reverse = !by_count && order == "reverseAlpha";
      auto const less = [by_count, reverse](KsMailboxRef const& a, KsMailboxRef const& b) {
        int const result = by_count ? compareCount(*a, *b) : compare(*a, *b);
        // Reversal tests for a greater result instead of negating "less": equal elements must
        // compare false both ways, or the sort's ordering requirement is broken.
        return reverse ? result > 0 : result < 0;
      };
      bool const mixed = partitioningHeader
        && std::any_of(_children.begin(), _children.end(), [](KsMailboxRef const& c) { return !c->isPartitioningMailbox; });
      // Only the partitions are sorted among themselves; other submailboxes keep following the
      // sibling they stood after.
      if(mixed) {
        KsMailboxes partitions;
        std::vector<std::pair<KsMailboxRef, KsMailboxRef>> aside;
        KsMailboxRef before;
        for(KsMailboxRef const& child : _children) {
          if(child->isPartitioningMailbox)
            partitions.push_back(child);
          else
            aside.emplace_back(child, before);
          before = child;
        }
        std::stable_sort(partitions.begin(), partitions.end(), less);
        put_back(partitions, aside);
        _children = std::move(partitions);
      }
      else {
        std::stable_sort(_children.begin(), _children.end(), less);
      }
    }
  }
  if(recursive)
    for(KsMailboxRef const& child : KsMailboxes(_children))
      child->sortChildrenRecursively(true);
}
