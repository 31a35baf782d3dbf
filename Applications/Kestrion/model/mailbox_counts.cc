// The query and count of a mailbox node: the alias named by its UUID, the
// count alias "COUNT-<uuid>", the count key and its colour, filter keys,
// and including the submailboxes' messages. A UUID (a server URL, a name
// from a file) enters query text only as the quoted reference "$'<uuid>'",
// so no server name changes what a query means.
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"
#include "query_text.h"

#include <store/database.h>

#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

void post_count_change(char const* name, KsMailboxRef const& mailbox)
{
  KsMailboxNotifications::post({ name, mailbox, nullptr, false });
}

QString reference(QString const& uuid)
{
  return KsQueryText::aliasReference(uuid);
}

// Narrows the node's own alias, not just its count, while "unread" is among the node's toggled
// filter keys.
QString const unreadFilter = QStringLiteral("#flags.flag !=[x] '\\Seen'");

bool debug_counts()
{
  // Read once, at the first call; changing the default later has no effect until the program
  // starts again.
  static bool const enabled = vez::defaults::get_bool("KsDebugDisplayCounts");
  return enabled;
}

// A debugging switch: a smart mailbox without a set counts nothing, so any
// count there is a fault in the query graph worth stopping at.
bool debug_count_bug()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugCountBug");
  return enabled;
}

// The first row with the key wins. Null means an unknown key, which countFilter() turns into an
// empty filter.
KsCount const* definition(QString const& key)
{
  for(KsCount const& row : KsController::counts())
    if(row.key == key)
      return &row;
  return nullptr;
}

// Depth first: a dictionary set adds nothing for itself, just the UUIDs of the leaves under it, in
// order and with duplicates kept.
void collect_uuids(KsMailboxSet const& set, QStringList& out)
{
  if(!set.isDictionary) {
    out.push_back(set.uuid);
    return;
  }
  for(KsMailboxSet const& sub : set.subSets)
    collect_uuids(sub, out);
}

} // namespace

QString KsMailbox::defaultCountKey()
{
  static QString const key = [] {
    std::optional<std::string> const stored = vez::defaults::get_string("KsMailboxDefaultCountKey");
    return stored ? QString::fromStdString(*stored) : QStringLiteral("unread");
  }();
  return key;
}

// With a set, or with submailboxes' messages in a node that is no plain IMAP mailbox, the result
// is a reference to the node's own alias, so that alias must be set before the result is used.
// Otherwise it is the query text: query Q with filter F gives "(Q) and (F)" if Q is itself a
// filter, else "Q.filter(F)".
std::optional<QString> KsMailbox::effectiveQueryString() const
{
  if(set || (includeSubmailboxMessages && (!isIMAPMailbox() || isIMAPAccount())))
    return reference(_uuid);
  if(queryString && !queryString->isEmpty() && !filter.isEmpty()) {
    if(KsQueryText::isFilter(*queryString))
      return "(" + *queryString + ") and (" + filter + ")";
    return *queryString + ".filter(" + filter + ")";
  }
  return queryString;
}

// The text the alias stands for. It must not contain the node's own reference, so
// effectiveQueryString() is asked in just the two cases below where it gives text and not the
// alias.
std::optional<QString> KsMailbox::expandedQueryString() const
{
  std::optional<QString> expression;
  if(set) {
    QString const text = KsMailboxUUIDs::sharedInstance().createStringForObject(*set);
    if(!text.isEmpty())
      expression = filterEnabled && !filter.isEmpty() ? KsQueryText::narrowed(text, filter) : text;
  }
  else if(!includeSubmailboxMessages) {
    expression = effectiveQueryString();
  }
  else if(isIMAPMailbox() && !isIMAPAccount()) {
    expression = effectiveQueryString();
  }
  // Empty text becomes no text, so that updateAlias() puts "$EmptySet" in its place.
  if(expression && expression->isEmpty())
    expression.reset();
  if(includeSubmailboxMessages && !isPartitioningMailbox && !isAutoShownAccount) {
    for(KsMailboxRef const& child : _children) {
      // With no text of its own and children A and B, the first pass gives "$'A'" and the second
      // asSet("$'A'") followed by " or $'B'". Children enter by reference, so a child's alias can
      // change without this text being rebuilt.
      QString text = expression ? KsQueryText::asSet(*expression) : QString();
      if(!text.isEmpty())
        text += " or ";
      expression = text + reference(child->UUID());
    }
  }
  // Applied last, so that it narrows the children's messages too.
  if(expression && toggleFiltersSet.contains("unread"))
    expression = KsQueryText::narrowed(*expression, unreadFilter);
  return expression;
}

void KsMailbox::updateAlias()
{
  if(_uuid.isEmpty())
    return;
  // A node without an expression still gets an alias, the empty set, because parents and sets
  // refer to it by UUID.
  std::optional<QString> const expression = expandedQueryString();
  std::string const where = "the mailbox “" + _name.toStdString() + "”";
  KsQueryText::setAlias(_uuid.toStdString(), expression ? expression->toStdString() : "$EmptySet", where.c_str(), namedSets);
}

void KsMailbox::update()
{
  // The alias goes first: the count's expression may be a reference to it.
  updateAlias();
  updateCountFilterQueryRecursively(false);
}

// Sets "COUNT-<uuid>" from the children's count aliases and the node's own query narrowed by its
// count filter. With recursive, the nodes below are done first; the nodes above are not touched.
void KsMailbox::updateCountFilterQueryRecursively(bool recursive)
{
  if(_uuid.isEmpty()) {
    // The super-root has no count of its own; its subtrees do.
    if(recursive)
      for(KsMailboxRef const& child : KsMailboxes(_children))
        child->updateCountFilterQueryRecursively(true);
    return;
  }
  // Holds the node until the notification at the end. The node must already be owned by a shared
  // pointer, or this throws.
  KsMailboxRef const self = shared_from_this();
  if(includeSubmailboxMessages && !_children.empty())
    updateAlias();
  if(debug_counts())
    std::fprintf(stderr, "> %s: updateCountFilterQueryRecursively (%d)\n", name().toStdString().c_str(), recursive);
  // Walks a copy of the children, so that a change to the list during the calls does not
  // invalidate the loop.
  if(recursive)
    for(KsMailboxRef const& child : KsMailboxes(_children))
      child->updateCountFilterQueryRecursively(true);

  QString children_part;
  // Children first: the kind questions look the account up, and most nodes
  // have no children.
  if(!_children.empty() && (includeSubmailboxes || isNoSelectMailbox() || isVirtualIMAPMailbox())) {
    for(KsMailboxRef const& child : _children) {
      if(!children_part.isEmpty())
        children_part += " or ";
      children_part += reference("COUNT-" + child->UUID());
    }
  }
  QString expression = children_part;
  // With children's part C, query Q and count filter F, the result is C or'ed with Q narrowed by
  // F. With an empty F it is C alone, or Q if there are no children. With the key "none" Q is left
  // out and C stands alone.
  if(std::optional<QString> const query = effectiveQueryString()) {
    if(std::optional<QString> const count_filter = countFilter()) {
      updateCountColor();
      if(!count_filter->isEmpty()) {
        QString const own = KsQueryText::narrowed(*query, *count_filter);
        expression = children_part.isEmpty() ? own : children_part + " or " + KsQueryText::asSet(own);
      }
      else if(children_part.isEmpty()) {
        expression = *query;
      }
    }
  }
  if(expression.isEmpty())
    expression = QStringLiteral("$EmptySet");
  std::string const alias = "COUNT-" + _uuid.toStdString();
  std::string const where = "the count of the mailbox “" + _name.toStdString() + "”";
  KsQueryText::setAlias(alias, expression.toStdString(), where.c_str(), namedSets);
  if(debug_counts()) {
    std::fprintf(stderr, " %s (%s): %s (%zu)\n", name().toStdString().c_str(), alias.c_str(),
      expression.toStdString().c_str(), count());
  }
  // Posted after the alias is set, so that a receiver asking for the count gets the new
  // expression.
  post_count_change(KsMailboxNotifications::didChangeMailboxQuery, self);
  if(debug_counts())
    std::fprintf(stderr, "< %s: updateCountFilterQueryRecursively (%d)\n", name().toStdString().c_str(), recursive);
}

// The node's own key, else that of the nearest ancestor with one, else the default. An empty key
// that is set counts as a key and ends the search.
QString KsMailbox::effectiveCountKey() const
{
  if(countKey)
    return *countKey;
  if(KsMailboxRef const up = parent())
    return up->effectiveCountKey();
  return defaultCountKey();
}

void KsMailbox::setCountKey(std::optional<QString> const& key)
{
  countKey = key;
  // Nodes below without a key inherit this one, so the whole subtree is rebuilt.
  updateCountFilterQueryRecursively(true);
}

// Absent for "none", meaning the node's own messages are not counted; empty for an unknown key or
// a row without a filter, meaning no narrowing.
std::optional<QString> KsMailbox::countFilter() const
{
  QString const key = effectiveCountKey();
  if(key == "none")
    return std::nullopt;
  KsCount const* const row = definition(key);
  return row ? row->filter : QString();
}

void KsMailbox::updateCountColor()
{
  countColor.reset();
  QString const key = effectiveCountKey();
  if(key == "none")
    return;
  // Unlike definition(), this goes on past a row of the same key that has no colour.
  for(KsCount const& row : KsController::counts()) {
    if(row.key == key && !row.color.isEmpty()) {
      countColor = row.color;
      return;
    }
  }
}

// Made at the first request and kept. It names the count alias rather than its text, so setting
// the alias anew needs no new query. Null while the node has no UUID.
KsQuery::Ref const& KsMailbox::countQueryMade()
{
  if(!countQuery && !_uuid.isEmpty())
    countQuery = KsQuery::queryWithNameAndQueryString("countQuery", reference("COUNT-" + _uuid));
  return countQuery;
}

size_t KsMailbox::count() const
{
  KsQuery::Ref const& query = const_cast<KsMailbox*>(this)->countQueryMade();
  size_t const result = query ? query->numberOfBodyParts() : 0;
  if(result != 0 && debug_count_bug() && isSmartMailbox() && !set) {
    std::fprintf(stderr, "Fatal: Getting unexpected non-zero-count for \u201c%s\u201d (%s), set: (null), filter: %s\n",
      qUtf8Printable(_name), qUtf8Printable(_uuid), qUtf8Printable(filter));
    std::fprintf(stderr, " Query: %s\n", qUtf8Printable(query->description()));
    std::abort();
  }
  return result;
}

// Adds the counts of all nodes below, not this node's own. The numbers are simply summed: a child
// with 3 whose own child has 2 gives 5, even if messages are shared.
size_t KsMailbox::countOfChildren() const
{
  size_t sum = 0;
  for(KsMailboxRef const& child : _children)
    sum += child->count() + child->countOfChildren();
  return sum;
}

bool KsMailbox::canIncludeSubmailboxMessages() const
{
  if(partitioningHeader || showAccounts)
    return false;
  if(isPartitioningMailbox || isAutoShownAccount)
    return true;
  query::query_manager_t& manager = KsController::database()->query_manager;
  std::string const own = _uuid.toStdString();
  // If a child's alias already uses this node's, taking the child in would make the alias depend
  // on itself.
  for(KsMailboxRef const& child : _children) {
    std::set<std::string> const used = manager.get_aliases_used_by_alias(child->UUID().toStdString());
    if(used.contains(own))
      return false;
  }
  return true;
}

void KsMailbox::setIncludeSubmailboxMessages(bool include)
{
  if(canIncludeSubmailboxMessages()) {
    if(include != includeSubmailboxMessages) {
      includeSubmailboxMessages = include;
      update();
    }
  }
  else if(include) {
    std::fputc('\a', stderr);
  }
}

void KsMailbox::changeFilterKey(QString const& key, int option)
{
  if(!expandedQueryString())
    return;
  if(isPartitioningMailbox || isAutoShownAccount) {
    if(KsMailboxRef const up = parent())
      up->toggleFilterKey(key);
    return;
  }
  // Option 1 switches the key on, 2 off, and 3 flips it: erase() returning 0 means the key was not
  // there, so it is inserted.
  if(option == 1)
    toggleFiltersSet.insert(key);
  else if(option == 2)
    toggleFiltersSet.erase(key);
  else if(option == 3 && !toggleFiltersSet.erase(key))
    toggleFiltersSet.insert(key);
  update();
  post_count_change(KsMailboxNotifications::didChangeFilterKey, shared_from_this());
}

std::optional<QString> KsMailbox::filterKeyString() const
{
  if(toggleFiltersSet.size() == 1 && *toggleFiltersSet.begin() == "unread")
    return QStringLiteral("●");
  return std::nullopt;
}

void KsMailbox::updateSet(std::optional<KsMailboxSet> const& newSet, QString const& newFilter)
{
  KsMailboxRef const self = shared_from_this();
  KsMailboxUUIDs::sharedInstance().clearCachedAccountMailboxes();
  // Compared before set is replaced below. Style changes when the node gains or loses a set, not
  // when one set follows another.
  bool const style_changes = set.has_value() != newSet.has_value();
  if(style_changes)
    dropImages();
  if(!set && newSet)
    setHoldersMayHaveChanged();
  set = newSet;
  filter = newFilter;
  update();
  // A node outside the tree is updated without notifications.
  if(parent()) {
    post_count_change(KsMailboxNotifications::didChangeMailboxSet, self);
    if(style_changes) {
      post_count_change(KsMailboxNotifications::willUpdateMailboxStyle, self);
      post_count_change(KsMailboxNotifications::didUpdateMailboxStyle, self);
    }
  }
}

QStringList KsMailbox::mailboxUUIDsInSet(KsMailboxSet const& set)
{
  QStringList result;
  collect_uuids(set, result);
  return result;
}

bool KsMailbox::queryDependsOnMailbox(QString const& uuid) const
{
  // An empty UUID names no alias, so the answer is no without asking the database.
  if(_uuid.isEmpty() || uuid.isEmpty())
    return false;
  std::set<std::string> const used = KsController::database()->query_manager.get_aliases_used_by_alias(_uuid.toStdString());
  return used.contains(uuid.toStdString());
}
