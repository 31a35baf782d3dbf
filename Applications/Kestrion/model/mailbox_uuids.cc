/*
 * Keeps one map from UUID to node and answers lookups, set types and account questions from it. A
 * second map remembers the account of each mailbox as a UUID and is resolved through the first, so
 * it keeps no node alive and an account that leaves the registry is no longer found. Both maps
 * belong to one shared instance.
 */
#include "mailbox_uuids.h"

#include "core_facade.h"
#include "query_text.h"

#include <controller/controller.h>
#include <foundation/no_header_value.h>
#include <foundation/application.h>

#include <cstdio>
#include <cstdlib>

KsMailboxUUIDs& KsMailboxUUIDs::sharedInstance()
{
  // Allocated once and never deleted, so code that runs during static destruction at exit can
  // still reach the registry.
  static KsMailboxUUIDs* const instance = new KsMailboxUUIDs();
  return *instance;
}

void KsMailboxUUIDs::registerMailbox(KsMailboxRef const& mailbox)
{
  // Refusing an empty UUID means that looking up an empty string finds no node.
  if(mailbox && !mailbox->UUID().isEmpty())
    _uuidToMailbox[mailbox->UUID()] = mailbox;
}

void KsMailboxUUIDs::unregisterMailbox(KsMailbox const& mailbox)
{
  QString const uuid = mailbox.UUID();
  auto const found = _uuidToMailbox.find(uuid);
  if(found == _uuidToMailbox.end())
    return;
  KsMailboxRef const keep = found->second; // the node may be going with this entry
  _uuidToMailbox.erase(found);
  // The core keeps its aliases for the life of the graph; an alias whose node
  // is gone stands for the empty set, as an alias nobody defined does.
  KsQueryText::setAlias(uuid.toStdString(), "$EmptySet", "a removed mailbox");
}

KsMailboxes KsMailboxUUIDs::allMailboxes() const
{
  KsMailboxes result;
  for(auto const& [uuid, mailbox] : _uuidToMailbox)
    result.push_back(mailbox);
  return result;
}

KsMailboxRef KsMailboxUUIDs::firstInbox() const
{
  for(auto const& [uuid, mailbox] : _uuidToMailbox)
    if(mailbox && mailbox->isInbox())
      return mailbox;
  return nullptr;
}

bool KsMailboxUUIDs::mailboxExistsForUUID(QString const& uuid) const
{
  // Null and empty differ here: a null string aborts the process in invariant mode, while an empty
  // one is just looked up and not found.
  if(uuid.isNull()) {
    if(vez::invariant_mode_enabled()) {
      std::fprintf(stderr, "Warning: Looking for mailbox with no identifier\n");
      std::abort();
    }
    return false;
  }
  return _uuidToMailbox.contains(uuid);
}

KsMailboxRef KsMailboxUUIDs::mailboxForUUID(QString const& uuid) const
{
  auto const found = _uuidToMailbox.find(uuid);
  return found == _uuidToMailbox.end() ? nullptr : found->second;
}

// Order and duplicates of the input are kept, but skipped UUIDs leave no gap, so positions in the
// result need not match those in the list.
KsMailboxes KsMailboxUUIDs::mailboxesForUUIDs(QStringList const& uuids) const
{
  KsMailboxes result;
  for(QString const& uuid : uuids)
    if(KsMailboxRef const mailbox = mailboxForUUID(uuid))
      result.push_back(mailbox);
  return result;
}

QStringList KsMailboxUUIDs::UUIDsForMailboxes(KsMailboxes const& mailboxes) const
{
  QStringList result;
  for(KsMailboxRef const& mailbox : mailboxes) {
    if(!mailbox || mailbox->UUID().isEmpty()) {
      std::fprintf(stderr, "Warning: Mailbox selected with no UUID.\n");
      continue;
    }
    result.push_back(mailbox->UUID());
  }
  return result;
}

namespace {

// The type of a node's account mailbox, from the account layer; the kinds
// of mailbox (which node is whose account mailbox) refine this later.
std::optional<QString> type_of(KsMailbox const& mailbox)
{
  // A node that is not a server mailbox has no type here, and the controller is not asked about
  // it.
  if(!mailbox.isServerMailbox())
    return std::nullopt;
  std::string const type = KsController::controller()->get_mailbox_type(mailbox.UUID().toStdString());
  if(is_no_header_value(type))
    return std::nullopt;
  return QString::fromStdString(type);
}

} // namespace

std::optional<QString> KsMailboxUUIDs::mailboxTypeOfSet(KsMailboxSet const& set) const
{
  if(!set.isDictionary) {
    KsMailboxRef const mailbox = mailboxForUUID(set.uuid);
    if(!mailbox)
      return QString();
    if(std::optional<QString> type = type_of(*mailbox))
      return type;
    // Reached for a registered mailbox without a type: a UUID of at most 9 characters serves as
    // its own type, so "INBOX" gives "inbox". A usual UUID of 36 characters falls through to
    // nothing.
    if(set.uuid.size() <= 9)
      return set.uuid.toLower();
    return std::nullopt;
  }
  std::optional<QString> held;
  bool holding = false;
  for(KsMailboxSet const& sub : set.subSets) {
    std::optional<QString> const type = mailboxTypeOfSet(sub);
    if(!holding) {
      if(type) {
        held = type;
        holding = true;
      }
      continue;
    }
    // Once a type is held, the "" of an unregistered UUID does not disturb it: "inbox", "",
    // "inbox" gives "inbox", while "inbox", "archive" gives nothing.
    if(type && (type->isEmpty() || *type == *held))
      continue;
    return std::nullopt;
  }
  return held;
}

void KsMailboxUUIDs::cacheAccountMailbox(KsMailboxRef const& account, KsMailbox const& mailbox)
{
  _cachedAccountMailboxes[mailbox.UUID()] = account ? account->UUID() : QString();
}

// Not const, since it erases an entry whose account is gone. cachedAccountMailbox leaves such an
// entry in place and returns null for it.
bool KsMailboxUUIDs::hasCachedAccountMailbox(KsMailbox const& mailbox)
{
  auto const found = _cachedAccountMailboxes.find(mailbox.UUID());
  if(found == _cachedAccountMailboxes.end())
    return false;
  if(_uuidToMailbox.contains(found->second))
    return true;
  _cachedAccountMailboxes.erase(found);
  return false;
}

KsMailboxRef KsMailboxUUIDs::cachedAccountMailbox(KsMailbox const& mailbox) const
{
  auto const found = _cachedAccountMailboxes.find(mailbox.UUID());
  if(found == _cachedAccountMailboxes.end() || found->second.isEmpty())
    return nullptr;
  return mailboxForUUID(found->second);
}
