// The kinds of a mailbox node, what the user may do with it, the server
// node behind it and that node's state. Server facts live in the IMAP
// account manager under the mailbox's URL (the node's UUID) and are read
// afresh on every call; the node keeps no copy. Account children: a node
// that shows accounts holds one child per account, restricted to it.
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"
#include "query_text.h"

#include <accounts/account.h>
#include <accounts/imap_account_manager.h>
#include <controller/controller.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace {

// Null until the controller and its account manager exist, so callers test the pointer and fall
// back to a neutral answer.
ks::imap_account_manager_t* accounts()
{
  ks::controller_t* const core = KsController::controller();
  return core ? core->imap_manager() : nullptr;
}

bool rebuilding()
{
  ks::controller_t* const core = KsController::controller();
  return core && core->is_rebuilding();
}

std::string utf8(QString const& value)
{
  return value.toStdString();
}

// Turns the account manager's "no value" marker into an empty optional. marker_for is the inverse,
// so a setter can hand the marker back to the manager to say that nothing is set.
std::optional<QString> or_nothing(std::string const& value)
{
  if(is_no_header_value(value))
    return std::nullopt;
  return QString::fromStdString(value);
}

std::string marker_for(std::optional<QString> const& value)
{
  return value ? utf8(*value) : std::string(no_header_value);
}

plist::dictionary_t const* dictionary_in(plist::any_t const* value)
{
  return value ? std::get_if<plist::dictionary_t>(value) : nullptr;
}

// The result points into the dictionary, so it must not outlive it or be kept across a change to
// that entry.
plist::any_t const* value_for(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// Integers of either width; nothing for a value of another kind.
std::optional<uint64_t> unsigned_for(plist::dictionary_t const& dictionary, char const* key)
{
  plist::any_t const* const value = value_for(dictionary, key);
  if(!value)
    return std::nullopt;
  if(auto const* large = std::get_if<uint64_t>(value))
    return *large;
  // A negative value is refused rather than cast, since -1 would wrap to the largest uint64_t and
  // pass for a huge usage or limit.
  if(auto const* small = std::get_if<int32_t>(value); small && *small >= 0)
    return static_cast<uint64_t>(*small);
  return std::nullopt;
}

std::string kind_text_for(plist::dictionary_t const& dictionary, char const* key)
{
  plist::any_t const* const value = value_for(dictionary, key);
  auto const* found = value ? std::get_if<std::string>(value) : nullptr;
  return found ? *found : std::string();
}

double warning_level()
{
  std::optional<std::string> const stored = vez::defaults::get_string("KsQuotaWarningLevel");
  if(!stored)
    return 80.0;
  char* end = nullptr;
  double const level = std::strtod(stored->c_str(), &end);
  // strtod leaves end at the start when it finds no number, so text such as "abc" or an empty
  // string gives 80, while "75 percent" gives 75.
  return end && end != stored->c_str() ? level : 80.0;
}

// May return null for a UUID nobody has registered; callers test for that before following the
// reference.
KsMailboxRef registered_kind(QString const& uuid)
{
  return KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
}

} // namespace

// --- kinds ---------------------------------------------------------------------------

bool KsMailbox::isIMAPMailbox() const
{
  // An account node passes this test too. Code that means a folder on the server must also rule
  // out isIMAPAccount().
  return !isPartitioningMailbox && _uuid.startsWith(QStringLiteral("imap://"));
}

bool KsMailbox::isIMAPAccount() const
{
  if(!_uuid.startsWith(QStringLiteral("imap://")))
    return false;
  KsMailboxRef const up = parent();
  KsMailboxRef const top = up ? up->parent() : nullptr;
  // The account level is known by depth: the node has a parent and a grandparent, and the
  // grandparent is a root. A folder below an account has one more ancestor, so it fails here.
  return top && !top->parent();
}

// Defined by exclusion: whatever is no other kind counts as smart, provided it sits at least two
// levels below a root. Roots and their direct children are therefore not smart mailboxes. A new
// kind of node has to be added to the list of exclusions.
bool KsMailbox::isSmartMailbox() const
{
  if(standardMailbox || isPartitioningMailbox || isAutoShownAccount || isIMAPMailbox() || isLocalMailbox())
    return false;
  KsMailboxRef const up = parent();
  return up && up->parent();
}

bool KsMailbox::isUniversalMailbox() const
{
  KsMailboxRef const up = parent();
  // The parent test picks the topmost standard node: one that lies under another standard node is
  // not universal.
  return standardMailbox && !(up && up->standardMailbox) && !isAllMessagesOrAllJunkDeleted();
}

bool KsMailbox::isAccountChildOfUniversalMailbox() const
{
  KsMailboxRef const up = parent();
  return isAutoShownAccount && up && up->isUniversalMailbox();
}

bool KsMailbox::isInbox() const
{
  KsMailboxRef const up = parent();
  // The name alone is not enough: a folder called "Inbox" deeper in the hierarchy is an ordinary
  // folder, because its parent is not the account.
  return name().compare(QStringLiteral("inbox"), Qt::CaseInsensitive) == 0 && up && up->isIMAPAccount();
}

bool KsMailbox::isVirtualIMAPMailbox() const
{
  if(!isIMAPMailbox() || isIMAPAccount())
    return false;
  ks::imap_account_manager_t* const manager = accounts();
  // The whole flags string is compared, so a mailbox is either virtual or noselect, not both.
  return manager && manager->get_mailbox_flags(utf8(_uuid)) == "virtual";
}

bool KsMailbox::isNoSelectMailbox() const
{
  if(!isIMAPMailbox() || isIMAPAccount())
    return false;
  ks::imap_account_manager_t* const manager = accounts();
  return manager && manager->get_mailbox_flags(utf8(_uuid)) == "noselect";
}

bool KsMailbox::isDeleted() const
{
  // Accounts and virtual mailboxes are answered here without asking the manager about deletion;
  // isCreated() applies the same exclusions.
  if(!isIMAPMailbox() || isIMAPAccount() || isVirtualIMAPMailbox())
    return false;
  ks::imap_account_manager_t* const manager = accounts();
  return manager && manager->is_deleted(utf8(_uuid));
}

bool KsMailbox::isCreated() const
{
  if(!isIMAPMailbox() || isIMAPAccount() || isVirtualIMAPMailbox())
    return false;
  ks::imap_account_manager_t* const manager = accounts();
  return manager && manager->is_created(utf8(_uuid));
}

size_t KsMailbox::numberOfAccounts()
{
  ks::imap_account_manager_t* const manager = accounts();
  return manager ? manager->accounts.size() : 0;
}

bool KsMailbox::shouldShowAccounts() const
{
  // The minimum of two matches accountChildDictionaries(), which yields no rows below it. Change
  // both together, or a node could claim to show accounts while having no children for them.
  return showAccounts && !includeSubmailboxMessages && numberOfAccounts() >= 2;
}

// --- what the user may do ---------------------------------------------------------

bool KsMailbox::isRenamable() const
{
  KsMailboxRef const up = parent();
  // A standard mailbox is settled here and does not reach the tests below; it can be renamed only
  // directly under the smart root.
  if(standardMailbox)
    return up && up->isRootSmartMailbox();
  if(isSmartMailbox() || isPartitioningMailbox)
    return true;
  return isIMAPMailbox() && !isVirtualIMAPMailbox() && !isNoSelectMailbox() && !isInbox();
}

bool KsMailbox::isDeletable() const
{
  // Wider than isRenamable() for server folders: the inbox and noselect mailboxes can be deleted
  // though they cannot be renamed.
  return isIMAPAccount() || (isIMAPMailbox() && !isVirtualIMAPMailbox()) || isSmartMailbox();
}

bool KsMailbox::isEditable() const
{
  if(isPartitioningMailbox)
    return false;
  if(!isAutoShownAccount)
    return true;
  KsMailboxRef const up = parent();
  return up && up->standardMailbox && !up->isAllMessagesOrAllJunkDeleted();
}

bool KsMailbox::isDragTarget() const
{
  if(isLocalMailbox())
    return true;
  // The decision is made on the account mailbox, so a smart mailbox that names one server folder
  // accepts a drop exactly when that folder does.
  KsMailboxRef const account = accountMailbox();
  return account && !account->isIMAPAccount() && !account->isNoSelectMailbox() && !account->isDeleted();
}

bool KsMailbox::hasAccountMailbox() const
{
  if(isUniversalMailbox() || isAutoShownAccount || isIMAPAccount() || (isIMAPMailbox() && !isVirtualIMAPMailbox()))
    return true;
  // A set that is not a dictionary names a single mailbox by UUID, so the question passes on to
  // that mailbox. The comparison with this stops a mailbox that names itself from recursing
  // without end.
  if(isSmartMailbox() && set && !set->isDictionary)
    if(KsMailboxRef const named = registered_kind(set->uuid))
      return named.get() != this && named->hasAccountMailbox();
  return false;
}

bool KsMailbox::canToggleOnlineState() const
{
  // A universal mailbox is its own account mailbox, with no single server node behind it whose
  // state could be switched.
  return !isUniversalMailbox() && hasAccountMailbox();
}

// --- the account mailbox and its state ---------------------------------------------

KsMailboxRef KsMailbox::accountMailbox() const
{
  if(isVirtualIMAPMailbox())
    return nullptr;
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  // Presence is asked separately because null is a valid cached answer and must not be mistaken
  // for a missing entry.
  if(registry.hasCachedAccountMailbox(*this))
    return registry.cachedAccountMailbox(*this);
  KsMailboxRef result;
  KsMailboxRef const self = std::const_pointer_cast<KsMailbox>(shared_from_this());
  if(isUniversalMailbox()) {
    result = self;
  }
  else if(isAutoShownAccount) {
    QStringList const parts = _uuid.split(':');
    QString const account = QStringLiteral("imap://") + (parts.size() > 1 ? parts[1] : QString());
    KsMailboxRef const up = parent();
    // Under any other parent there is no folder kind to look up, so the result stays null.
    if(up && up->standardMailbox && !up->isAllMessagesOrAllJunkDeleted()) {
      QString const kind = up->UUID().toLower();
      ks::imap_account_manager_t* const manager = accounts();
      // Without a manager the marker stands in for the URL, so that case takes the same failure
      // path as an account with no folder of this kind.
      std::string const url = manager ? manager->get_standard_mailbox(utf8(account), utf8(kind)) : std::string(no_header_value);
      if(is_no_header_value(url)) {
        std::fprintf(stderr, "parent is a standard mailbox: %s (%s)\nfailed for %s\n", utf8(up->name()).c_str(),
          utf8(kind).c_str(), utf8(account).c_str());
      }
      else {
        result = registered_kind(QString::fromStdString(url));
      }
    }
  }
  else if(isIMAPMailbox() || isIMAPAccount()) {
    result = self;
  }
  else if(isSmartMailbox() && set && !set->isDictionary) {
    if(KsMailboxRef const named = registered_kind(set->uuid); named && named.get() != this)
      result = named->accountMailbox();
  }
  // Null is stored as well, so a failed lookup is not repeated while the entry stands. Whatever
  // alters the mapping from kind to folder has to clear this cache, as setMailboxType() does.
  registry.cacheAccountMailbox(result, *this);
  return result;
}

QString KsMailbox::mailboxState() const
{
  // Nodes that are not on the server report a settled state, which keeps isActive() and isFailed()
  // false for them when they fall back to their own state.
  if(!isIMAPMailbox())
    return QStringLiteral("synchronized");
  ks::imap_account_manager_t* const manager = accounts();
  return manager ? QString::fromStdString(manager->get_state(utf8(_uuid))) : QStringLiteral("deleted");
}

bool KsMailbox::isActive() const
{
  // With accounts shown, the node stands for its children: one busy child makes it active, and its
  // own state is not consulted.
  if(shouldShowAccounts()) {
    for(KsMailboxRef const& child : _children)
      if(child->isActive())
        return true;
    return false;
  }
  if(showAccounts || isAutoShownAccount) {
    KsMailboxRef const account = accountMailbox();
    // A universal mailbox gets itself back from accountMailbox(); without the comparison this call
    // would repeat forever.
    if(account && account.get() != this)
      return account->isActive();
  }
  return mailboxState() == "active";
}

bool KsMailbox::isFailed() const
{
  if(isAutoShownAccount)
    if(KsMailboxRef const account = accountMailbox(); account && account.get() != this)
      return account->isFailed();
  return mailboxState() == "failed";
}

bool KsMailbox::isOffline() const
{
  KsMailboxRef const account = accountMailbox();
  // Reads the state of the account mailbox, not of this node, so a node without one is never
  // reported offline.
  return account && account->mailboxState() == "offline";
}

bool KsMailbox::isUnavailable() const
{
  KsMailboxRef const account = accountMailbox();
  return account && account->mailboxState() == "unavailable";
}

std::optional<QString> KsMailbox::quotaPercentageString() const
{
  ks::imap_account_manager_t* const manager = accounts();
  return quotaPercentageStringForQuotas(manager ? manager->get_quotas(utf8(_uuid)) : nullptr, warning_level());
}

// Gives text only once usage reaches the level. With level 80, a usage of 450 against a limit of
// 500 gives "90.0%", while 399 of 500 is 79.8 and gives nothing. A percentage equal to the level
// is shown.
std::optional<QString> KsMailbox::quotaPercentageStringForQuotas(plist::dictionary_t const* quotas, double level)
{
  if(!quotas || quotas->empty())
    return std::nullopt;
  // Only the first quota entry is examined; any further ones do not affect the result.
  plist::dictionary_t const* const root = dictionary_in(&quotas->begin()->second);
  plist::dictionary_t const* const storage = root ? dictionary_in(value_for(*root, "storage")) : nullptr;
  if(!storage)
    return std::nullopt;
  std::optional<uint64_t> const usage = unsigned_for(*storage, "usage");
  std::optional<uint64_t> const limit = unsigned_for(*storage, "limit");
  // A limit of zero has to stop here, before it becomes the divisor.
  if(!usage || !limit || *limit == 0)
    return std::nullopt;
  // Converting to double before multiplying by 100 avoids integer overflow with very large byte or
  // block counts.
  double const percentage = static_cast<double>(*usage) * 100.0 / static_cast<double>(*limit);
  if(percentage < level)
    return std::nullopt;
  return QString::asprintf("%.1f%%", percentage);
}

size_t KsMailbox::numberOfMessages() const
{
  if(_uuid.isEmpty())
    return 0;
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("countQuery", KsQueryText::setReference(_uuid));
  return query ? query->numberOfBodyParts() : 0;
}

std::optional<QString> KsMailbox::mailboxType() const
{
  KsMailboxRef const account = accountMailbox();
  if(!account)
    return std::nullopt;
  // For a universal mailbox the lower-cased UUID is itself the type, the same key accountMailbox()
  // passes to get_standard_mailbox().
  if(account->standardMailbox)
    return account->UUID().toLower();
  if(account->isIMAPMailbox() && !account->isIMAPAccount() && !account->isNoSelectMailbox() && !account->isDeleted()) {
    ks::imap_account_manager_t* const manager = accounts();
    return manager ? or_nothing(manager->get_mailbox_type(utf8(account->UUID()))) : std::nullopt;
  }
  return std::nullopt;
}

void KsMailbox::setMailboxType(std::optional<QString> const& type)
{
  // Account children resolve to a folder through its type, so cached answers may name the wrong
  // folder once a type changes.
  KsMailboxUUIDs::sharedInstance().clearCachedAccountMailboxes();
  if(ks::imap_account_manager_t* const manager = accounts())
    manager->set_mailbox_type(utf8(_uuid), marker_for(type));
}

void KsMailbox::updateMailboxType()
{
  // Images are dropped before the notification, so an observer that redraws does not pick up those
  // chosen for the old type.
  dropImages();
  KsMailboxNotifications::post({ KsMailboxNotifications::didUpdateMailbox, shared_from_this(), nullptr, false });
}

std::optional<QString> KsMailbox::mailboxSchedule() const
{
  if(!isIMAPMailbox())
    return std::nullopt;
  ks::imap_account_manager_t* const manager = accounts();
  return manager ? or_nothing(manager->get_mailbox_schedule(utf8(_uuid))) : std::nullopt;
}

void KsMailbox::setMailboxSchedule(std::optional<QString> const& schedule)
{
  if(ks::imap_account_manager_t* const manager = accounts())
    manager->set_mailbox_schedule(utf8(_uuid), marker_for(schedule));
}

void KsMailbox::setStandardMailbox(bool value)
{
  standardMailbox = value;
  for(KsMailboxRef const& child : _children)
    child->setStandardMailbox(true);
}

// --- synchronisation and online state ---------------------------------------------------

bool KsMailbox::canSynchronize() const
{
  if(rebuilding())
    return false;
  if(isRootSourceMailbox())
    return true;
  if(KsMailboxRef const account = accountMailbox()) {
    // Noselect and virtual mailboxes fall through to the last test, which accepts only standard
    // mailboxes.
    if((account->isIMAPMailbox() || account->isIMAPAccount()) && !account->isNoSelectMailbox()
      && !account->isVirtualIMAPMailbox())
      return true;
    return account->standardMailbox;
  }
  // Reached when no single account mailbox stands behind the node, for example with a set that
  // names several mailboxes. One of them being able to synchronise is enough.
  if(isSmartMailbox() && set) {
    for(QString const& uuid : mailboxUUIDsInSet(*set))
      if(KsMailboxRef const named = registered_kind(uuid); named && named.get() != this && named->canSynchronize())
        return true;
  }
  return false;
}

void KsMailbox::synchronize()
{
  if(!canSynchronize())
    return;
  if(isRootSourceMailbox()) {
    // Walks a copy of the child list, so a change to _children during a synchronise cannot
    // invalidate the loop.
    for(KsMailboxRef const& child : KsMailboxes(_children))
      if(child->isOnline())
        child->synchronize();
    return;
  }
  if(KsMailboxRef const account = accountMailbox()) {
    // For an offline mailbox the request means going online; no synchronise is issued in the same
    // call.
    if(account->isOffline()) {
      account->takeOnline();
      return;
    }
    ks::imap_account_manager_t* const manager = accounts();
    if(!manager)
      return;
    if(account->isIMAPAccount())
      manager->synchronize(utf8(account->UUID()), false, true);
    else
      manager->synchronize(utf8(account->UUID()), false, false);
    return;
  }
  if(isSmartMailbox() && set)
    for(QString const& uuid : mailboxUUIDsInSet(*set))
      if(KsMailboxRef const named = registered_kind(uuid); named && named.get() != this)
        named->synchronize();
}

// Unlike synchronize(), this leaves an offline mailbox offline and does nothing for an account
// node.
void KsMailbox::fastSynchronize()
{
  if(!canSynchronize() || isIMAPAccount())
    return;
  if(KsMailboxRef const account = accountMailbox()) {
    if(account->isOffline() || !account->canSynchronize())
      return;
    ks::imap_account_manager_t* const manager = accounts();
    if(!manager)
      return;
    // A universal mailbox is not one server folder, so it is not marked as in use, though it is
    // still handed to synchronize() below.
    if(!account->isUniversalMailbox())
      manager->set_mailbox_in_use(utf8(account->UUID()), true);
    manager->synchronize(utf8(account->UUID()), true, true);
    return;
  }
  if(isSmartMailbox() && set)
    for(QString const& uuid : mailboxUUIDsInSet(*set))
      if(KsMailboxRef const named = registered_kind(uuid); named && named.get() != this)
        named->fastSynchronize();
}

void KsMailbox::takeOffline()
{
  if(KsMailboxRef const account = accountMailbox())
    if(ks::imap_account_manager_t* const manager = accounts())
      manager->set_state(utf8(account->UUID()), "offline");
}

void KsMailbox::takeOnline()
{
  if(rebuilding())
    return;
  KsMailboxRef const account = accountMailbox();
  ks::imap_account_manager_t* const manager = accounts();
  // Only the "offline" state is acted on, so repeated calls for a mailbox in another state do
  // nothing. A non-null manager was obtained through the controller, which is why the controller
  // is used here without its own test.
  if(account && manager && manager->get_state(utf8(account->UUID())) == "offline")
    KsController::controller()->take_online(utf8(account->UUID()));
}

// --- account children ---------------------------------------------------------------

bool KsMailbox::effectiveShowSingleChild() const
{
  KsMailboxRef const up = parent();
  // Account children follow the parent's setting while the parent shows accounts, so their own
  // flag does not count then.
  if(up && up->shouldShowAccounts())
    return up->showSingleChild;
  return showSingleChild;
}

std::vector<plist::dictionary_t> KsMailbox::accountChildDictionaries()
{
  std::vector<plist::dictionary_t> result;
  ks::imap_account_manager_t* const manager = accounts();
  if(!manager || manager->accounts.size() < 2)
    return result;
  for(auto const& [key, account] : manager->accounts) {
    std::string const server = account->get_server_name();
    // The filter limits the child to one server and also serves as its identity:
    // updateAccountChildren() compares this text to decide which children to keep.
    result.push_back(plist::dictionary_t{ { "isAutoShownAccount", true }, { "name", account->get_name() },
      { "uuid", server }, { "filter", "#source.server = " + KsQueryText::quoted(server) } });
  }
  return result;
}

// Brings the account children in line with the current accounts and flags: first outdated ones go,
// then missing ones are added. Calling it again with nothing changed keeps the existing children.
void KsMailbox::updateAccountChildren()
{
  KsMailboxRef const self = shared_from_this();
  std::vector<plist::dictionary_t> const wanted = accountChildDictionaries();
  KsMailboxes going;
  for(KsMailboxRef const& child : KsMailboxes(_children)) {
    if(!child->isAutoShownAccount)
      continue;
    bool keep = false;
    // When accounts are not to be shown, no child is kept, so switching the option off removes all
    // account children.
    if(!includeSubmailboxMessages && showAccounts)
      for(plist::dictionary_t const& row : wanted)
        if(kind_text_for(row, "filter") == utf8(child->filter))
          keep = true;
    if(!keep)
      going.push_back(child);
  }
  // Removal waits until the scan is finished. Each child is detached from the tree before its own
  // cleanup runs.
  for(KsMailboxRef const& child : going) {
    removeMailbox(child);
    child->exitCleanup();
  }
  if(shouldShowAccounts()) {
    if(!wanted.empty())
      updateChildrenForAccounts(wanted);
    sortChildrenRecursively(false);
  }
}

void KsMailbox::updateChildrenForAccounts(std::vector<plist::dictionary_t> const& rows)
{
  KsMailboxRef const self = shared_from_this();
  for(plist::dictionary_t const& row : rows) {
    QString const child_uuid = _uuid + ":" + QString::fromStdString(kind_text_for(row, "uuid"));
    // A child already registered is left as it is, so only accounts without a child get a new one.
    if(registered_kind(child_uuid))
      continue;
    plist::dictionary_t child = row;
    // The child draws on this node's messages by naming it as its set, and the row's filter then
    // narrows them to the account.
    child["set"] = utf8(_uuid);
    child["uuid"] = utf8(child_uuid);
    if(partitioningHeader)
      child["partitioningHeader"] = utf8(*partitioningHeader);
    if(partitioningFormatString)
      child["partitioningFormatString"] = utf8(*partitioningFormatString);
    if(showSingleChild)
      child["showSingleChild"] = true;
    // Notifications are muted while each child is built, and one is posted after the loop. The
    // former value is restored rather than false, so muting begun by a caller stays in force.
    bool const was = disabledNotifications;
    disabledNotifications = true;
    mailboxWithDictionary(child, self, std::nullopt, initializationDeltaDicts.get());
    disabledNotifications = was;
    updateCountFilterQueryRecursively(true);
  }
  KsMailboxNotifications::post({ KsMailboxNotifications::didChangeSubmailboxes, self, nullptr, false });
}

void KsMailbox::setShowAccounts(bool value)
{
  if(value == showAccounts)
    return;
  KsMailboxRef const self = shared_from_this();
  // The header is absent while children are created, so updateChildrenForAccounts() does not copy
  // it into them; it is put back afterwards.
  std::optional<QString> const header = partitioningHeader;
  if(header)
    partitioningHeader.reset();
  // Must be set before the next call, which reads it to decide whether children are kept or
  // removed.
  showAccounts = value;
  updateAccountChildren();
  if(header)
    partitioningHeader = header;
  if(!includeSubmailboxMessages && value)
    updateCountFilterQueryRecursively(true);
  KsMailboxNotifications::post({ KsMailboxNotifications::didUpdateMailbox, self, nullptr, true });
}

// Builds the copy from a dictionary without a parent. No UUID is written, so the copy is not given
// this node's identity.
KsMailboxRef KsMailbox::duplicateMailbox() const
{
  plist::dictionary_t values{ { "name", utf8(_name + " (copy)") } };
  if(set)
    values["set"] = set->toPlist();
  values["filter"] = utf8(filter);
  if(conditions)
    values["conditions"] = *conditions;
  if(partitioningHeader)
    values["partitioningHeader"] = utf8(*partitioningHeader);
  if(partitioningFormatString)
    values["partitioningFormatString"] = utf8(*partitioningFormatString);
  if(showAccounts)
    values["showAccounts"] = true;
  // The effective value is stored because the copy has no parent to inherit from; an account
  // child's copy thus keeps the setting it had through its parent.
  if(effectiveShowSingleChild())
    values["showSingleChild"] = true;
  if(countKey)
    values["countKey"] = utf8(*countKey);
  if(storedSortOrder)
    values["sortOrder"] = utf8(*storedSortOrder);
  return mailboxWithDictionary(values, nullptr);
}
