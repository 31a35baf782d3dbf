#pragma once
// KsMailbox: the one node class of the interface's mailbox tree. The same
// class stands for the super-root, the "MAILBOXES" and "SOURCES" roots,
// accounts and their server mailboxes (whose UUID is their "imap://" URL),
// shipped standard mailboxes, smart mailboxes, account children and
// partition submailboxes. Every node is a named live query: its UUID names
// an alias of the query manager ("$'<uuid>'") that stands for its query.
//
// Ownership: a node with a UUID is held by the registry (KsMailboxUUIDs)
// and by its parent's children; the parent link is weak. A node goes only
// after its UUID was cleared (exitCleanup, or a dropped node).
//
// The dictionary form (reading with deltas, writing the full and delta
// forms) is mailbox_dictionary.cc; unknown keys of a dictionary are kept
// and written back unchanged.
//
// Renames and deletions of server nodes go to the account layer through the
// core controller; the node follows when the account layer reports it.
// Deleting a smart mailbox goes to the mailbox manager through
// setSmartMailboxRemover (the manager installs itself; test doubles too).
//
// Main thread only.
#include <model/live_query.h>
#include <model/mailbox_set.h>
#include <model/subscription.h>

#include <foundation/date.h>
#include <foundation/plist.h>

#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class KsMailbox;
using KsMailboxRef = std::shared_ptr<KsMailbox>;
using KsMailboxes = std::vector<KsMailboxRef>;
// Delta dictionaries by UUID.
using KsMailboxDeltas = std::map<QString, plist::dictionary_t>;

class KsMailbox : public std::enable_shared_from_this<KsMailbox> {
  struct Key { };

public:
  // A node with an empty name and a fresh, registered UUID.
  static KsMailboxRef mailbox();
  // The same named; a null name gives "<unnamed>".
  static KsMailboxRef mailboxWithName(std::optional<QString> const& name);
  // From the dictionary form, amended by the delta of its UUID, inserted
  // into `parent` at `index` (the end when nothing) with its children. A
  // dictionary that cannot be a node (a "uuid" or "name" that is no text)
  // is reported and gives null; so do children of that kind, which are
  // skipped while their siblings load.
  static KsMailboxRef mailboxWithDictionary(plist::dictionary_t const& dictionary, KsMailboxRef const& parent,
    std::optional<size_t> index = std::nullopt, KsMailboxDeltas const* deltas = nullptr);

  explicit KsMailbox(Key);
  ~KsMailbox();
  KsMailbox(KsMailbox const&) = delete;
  KsMailbox& operator=(KsMailbox const&) = delete;

  // --- identity --------------------------------------------------------
  QString const& UUID() const { return _uuid; }
  // Unregisters the old UUID (dropping its alias), registers the new one
  // and defines its alias; an empty UUID leaves the node unregistered.
  void setUUID(QString const& uuid);
  // The pending name while a server rename is outstanding, else the name.
  QString name() const { return pendingName ? *pendingName : _name; }
  QString const& storedName() const { return _name; }
  // A rename (see the .cc for server nodes); posts what the tree needs.
  void setName(QString const& name);
  std::optional<QString> pendingName;
  // The sources manager's confirmation of a server rename: the node takes
  // the new URL (registry and alias follow), query string and name.
  void setNewUUID(QString const& uuid, QString const& name, std::optional<QString> const& query);
  // The confirmation without a new URL.
  void renameCompleted();
  // An account's new name, for the account node itself or, below a node
  // that shows one child per account, for that account's child.
  void updateAccountNameForMailbox(KsMailbox const& account, QString const& name);

  // --- kinds this Part needs (the rest comes with the mailbox kinds) ----
  bool isServerMailbox() const;
  bool isAccount() const;
  bool isSmartMailbox() const;
  bool shouldShowAccounts() const { return showAccounts && !includeSubmailboxMessages; }

  // --- tree ------------------------------------------------------------
  KsMailboxRef parent() const { return _parent.lock(); }
  KsMailboxes const& submailboxes() const { return _children; }
  size_t numberOfSubmailboxes() const { return _children.size(); }
  bool isSubmailboxExpandable() const { return !_children.empty(); }
  KsMailboxRef submailboxAtIndex(size_t index) const;
  KsMailboxRef submailboxWithName(QString const& name) const;
  std::optional<size_t> indexOfSubmailbox(KsMailbox const& child) const;
  void insertMailbox(KsMailboxRef const& child, size_t index);
  void addMailbox(KsMailboxRef const& child) { insertMailbox(child, _children.size()); }
  void removeMailbox(KsMailboxRef const& child);
  void moveMailboxToIndex(KsMailboxRef const& child, size_t index);
  KsMailboxRef mailboxBeforeMailbox(KsMailbox const& child) const;
  // Directly after `after`, or first when it is null or no child.
  void moveMailboxAfterMailbox(KsMailboxRef const& child, KsMailboxRef const& after);
  // Every smart mailbox below, depth first, descendants before their node.
  void collectSmartMailboxes(KsMailboxes& out) const;
  // Smart mailbox: the remover; account: the account, its identities and
  // unused SMTP accounts; server mailbox: deleted on its server (the node
  // goes when the account layer says so); anything else: nothing.
  void deleteMailbox();
  // At exit: the UUID cleared (unregistered, alias dropped), then the
  // children and the hidden child.
  void exitCleanup();
  KsMailboxRef hiddenChild;

  using SmartMailboxRemover = std::function<void(KsMailboxRef const& mailbox)>;
  static void setSmartMailboxRemover(SmartMailboxRemover remover);

  // --- ordering and recency --------------------------------------------
  // "manual", "alpha", "reverseAlpha" or "count"; without a stored value
  // the effective order ("alpha" for server mailboxes, nodes that show
  // accounts and partitioned nodes, else "manual").
  QString sortOrder() const;
  std::optional<QString> storedSortOrder;
  void sortSources();
  void sortChildrenRecursively(bool recursive);
  // <0, 0, >0 like a comparison of the names (case-insensitive, localised).
  static int compare(KsMailbox const& a, KsMailbox const& b);
  // The larger count first.
  static int compareCount(KsMailbox const& a, KsMailbox const& b);
  void touch() { MRU = vez::date_t::now(); }
  void touchAsMoveDestination() { MRUAsMoveDestination = vez::date_t::now(); }
  vez::date_t MRU;
  vez::date_t MRUAsMoveDestination;

  // --- query definition (aliases and counts build on these) ------------
  std::optional<QString> queryString;
  std::optional<KsMailboxSet> set;
  QString filter;
  std::optional<plist::dictionary_t> conditions;
  bool filterEnabled = true;
  bool includeSubmailboxes = false;
  bool includeSubmailboxMessages = false;
  std::optional<QString> countKey;
  // The node's number of messages for ordering by count (the count query
  // when there is one); 0 otherwise.
  size_t count() const;
  KsQuery::Ref countQuery;
  // (Re)defines the alias of the UUID from the query definition: the query
  // string, else the set with its filter, else the empty set. Text that
  // does not compile is reported and the alias becomes the empty set.
  void updateAlias();
  // The text updateAlias defines.
  QString aliasQueryString() const;

  // --- the rest of the dictionary form ---------------------------------
  plist::array_t rules;
  std::optional<QString> partitioningHeader;
  std::optional<QString> partitioningFormatString;
  bool isPartitioningMailbox = false;
  bool standardMailbox = false;
  bool showAccounts = false;
  bool isAutoShownAccount = false;
  bool showSingleChild = false;
  std::optional<QString> colorName;
  std::optional<plist::data_t> colorData;
  std::optional<QString> fontStyle;
  bool useColorInMessageList = false;
  std::optional<QString> symbol;
  std::optional<QString> imagePath;
  std::optional<plist::dictionary_t> defaultState;
  bool disabledNotifications = false;
  bool hasUniqueSearchName = false;
  // The dictionary the node was made from, before its delta: the base of
  // its next delta.
  std::optional<plist::dictionary_t> originalDictionary;
  // Keys of the dictionary this program does not know, written back as read.
  plist::dictionary_t unknownKeys;

  // The full form without children. Writing a node without UUID is a
  // broken invariant ("Fatal: ").
  plist::dictionary_t writeToDictionary() const;
  // Appends the full forms of the smart mailboxes of the subtree.
  void writeToArray(plist::array_t& out) const;
  // Appends the delta forms of the subtree.
  void writeDeltaToArray(plist::array_t& out) const;

private:
  void readDictionary(plist::dictionary_t const& dictionary);
  void postTreeUpdateAfterRename();

  QString _uuid;
  QString _name;
  std::weak_ptr<KsMailbox> _parent;
  KsMailboxes _children;
};

// The map of deltas from the "deltaMailboxes" array: dictionaries with a
// "uuid" that say more than their place, the later of two for one UUID.
KsMailboxDeltas DeltaDictsFromArray(plist::array_t const* array);
