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
#include <model/mailbox_children.h>
#include <model/mailbox_set.h>
#include <model/subscription.h>

#include <foundation/date.h>
#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class KsMailbox;
class KsUndoManager;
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

  // --- kinds (mailbox_kinds.cc) ------------------------------------------
  // Worked out on every call from the UUID, the place in the tree and the
  // node's flags; interface code asks these and never reads UUIDs itself.
  bool isRootSmartMailbox() const { return _uuid == "MAILBOXES"; }
  bool isRootSourceMailbox() const { return _uuid == "SOURCES"; }
  // Server mailboxes and accounts ("imap://"), never partition submailboxes.
  bool isIMAPMailbox() const;
  // An "imap://" node directly below a root.
  bool isIMAPAccount() const;
  bool isLocalMailbox() const { return _uuid.startsWith(QStringLiteral("file://")); }
  bool isSmartMailbox() const;
  bool isMailbox() const { return isSmartMailbox() || (isIMAPMailbox() && !isIMAPAccount()); }
  bool isAllMessagesOrAllJunkDeleted() const { return _uuid == "ALL_MESSAGES" || _uuid == "ALL_JUNK_DELETED"; }
  bool isUniversalMailbox() const;
  bool isAccountChildOfUniversalMailbox() const;
  bool isInbox() const;
  bool isVirtualIMAPMailbox() const;
  bool isNoSelectMailbox() const;
  bool isDeleted() const;
  bool isCreated() const;
  // Older names of the two server kinds.
  bool isServerMailbox() const { return isIMAPMailbox(); }
  bool isAccount() const { return isIMAPAccount(); }
  bool shouldShowAccounts() const;
  // The size of the IMAP account manager's account table.
  static size_t numberOfAccounts();

  // --- what the user may do ---------------------------------------------
  bool isRenamable() const;
  bool isDeletable() const;
  bool isEditable() const;
  bool isDuplicable() const { return isSmartMailbox(); }
  // Messages may be dropped on it.
  bool isDragTarget() const;
  bool hasAccountMailbox() const;
  bool canToggleOnlineState() const;
  // Whether the node's query refers to the mailbox of the UUID, directly or
  // through other aliases (so choosing the node there would make a cycle).
  bool queryDependsOnMailbox(QString const& uuid) const;
  // The nodes below (the two roots left out when asked of the super-root),
  // depth first, each before its descendants.
  void collectSelectableMailboxes(KsMailboxes& out) const;
  // The nodes below that can receive messages: without accounts, the
  // standard mailboxes that show accounts, account children and server
  // mailboxes; with them, every server node, accounts included.
  void collectTargetMailboxes(KsMailboxes& out, bool includingAccounts) const;

  // --- the server node behind the node and its state --------------------
  // The server node (or universal mailbox) whose facts stand for this
  // node; cached per node in the registry.
  KsMailboxRef accountMailbox() const;
  QString const& URL() const { return _uuid; }
  // The account layer's state word ("synchronized" for non-server nodes).
  QString mailboxState() const;
  bool isActive() const;
  bool isFailed() const;
  bool isOffline() const;
  bool isOnline() const { return !isOffline(); }
  bool isUnavailable() const;
  bool isIdle() const { return mailboxState() == "idle"; }
  // "85.0%" once usage reaches KsQuotaWarningLevel, else nothing.
  std::optional<QString> quotaPercentageString() const;
  // The same over the account layer's quota dictionary and a level.
  static std::optional<QString> quotaPercentageStringForQuotas(plist::dictionary_t const* quotas, double level);
  size_t numberOfMessages() const;
  bool isEmpty() const { return numberOfMessages() == 0; }
  std::optional<QString> mailboxType() const;
  void setMailboxType(std::optional<QString> const& type);
  // After setMailboxType: the image follows the type.
  void updateMailboxType();
  std::optional<QString> mailboxSchedule() const;
  void setMailboxSchedule(std::optional<QString> const& schedule);
  // The flag on the node, and on every node below it.
  void setStandardMailbox(bool value);
  bool canSynchronize() const;
  // The user's command; taking an offline account online instead.
  void synchronize();
  // The user selected the node alone.
  void fastSynchronize();
  void takeOffline();
  void takeOnline();
  // A copy to be inserted by the caller, with a new UUID.
  KsMailboxRef duplicateMailbox() const;

  // --- account children ----------------------------------------------------
  // The parent's flag when the parent shows accounts, else the node's own.
  bool effectiveShowSingleChild() const;
  // One dictionary per account (ascending server key) with two accounts or
  // more; none otherwise.
  static std::vector<plist::dictionary_t> accountChildDictionaries();
  void updateAccountChildren();
  void updateChildrenForAccounts(std::vector<plist::dictionary_t> const& rows);
  void setShowAccounts(bool value);
  // The deltas the node was made with, for the account children it makes.
  std::shared_ptr<KsMailboxDeltas const> initializationDeltaDicts;

  // --- names, image names and colour (mailbox_names.cc) -------------------
  // The name as shown; distorted in the screenshot mode, except for the
  // roots, the standard mailboxes and the inboxes.
  QString displayName() const;
  // "Mail ▸ Work ▸ Lists"; "" for the super-root and the roots.
  QString fullName() const;
  // The name decomposed (NFD), and the path of those for searching.
  QString canonicalName() const;
  QString searchName() const;
  QString typeString() const;
  // The image name the kind gives: a symbol-like service name
  // ("service.<domain>.<tld>"), a template name or nothing.
  std::optional<QString> defaultImagePath() const;
  // The symbol for the kind; a service image only when the application has
  // an image of that name, else "network".
  std::optional<QString> defaultSymbol(std::function<bool(QString const&)> const& hasApplicationImage = {}) const;
  // The explicit symbol, else the explicit image path, else the default.
  std::optional<QString> retrieveImageName() const;
  // "#rrggbbaa" from "#rrggbb", "#rrggbbaa" or a system colour's name.
  static std::optional<QString> colorWithString(QString const& text);
  // The colour the colour name gives ("#rrggbbaa"); nothing without one.
  std::optional<QString> color;
  void updateColorFromColorName();
  void setColorName(std::optional<QString> const& name);
  void setColor(std::optional<QString> const& value);
  void setUseColorInMessageList(bool use);
  void setSymbol(std::optional<QString> const& name);
  // The view's image of the node, made again after a change of colour,
  // symbol or type.
  std::optional<QString> symbolImage;
  void dropImages() { symbolImage.reset(); }
  // Whether the view's last coloured image of the node was drawn in a
  // colour (or in the symbol's own colours).
  bool isColored = false;

  // --- tree ------------------------------------------------------------
  KsMailboxRef parent() const { return _parent.lock(); }
  KsMailboxChildren const& submailboxes() const { return _children; }
  size_t numberOfSubmailboxes() const { return _children.size(); }
  bool isSubmailboxExpandable() const { return !_children.empty(); }
  KsMailboxRef submailboxAtIndex(size_t index) const;
  KsMailboxRef submailboxWithName(QString const& name) const;
  std::optional<size_t> indexOfSubmailbox(KsMailbox const& child) const;
  void insertMailbox(KsMailboxRef const& child, size_t index);
  void addMailbox(KsMailboxRef const& child) { insertMailbox(child, _children.size()); }
  void removeMailbox(KsMailboxRef const& child);
  // The same for many children at once, in one pass over the children
  // (those that are no child are left out); each is told as above, in the
  // order given.
  void removeMailboxes(KsMailboxes const& children);
  void moveMailboxToIndex(KsMailboxRef const& child, size_t index);
  KsMailboxRef mailboxBeforeMailbox(KsMailbox const& child) const;
  // Directly after `after`, or first when it is null or no child.
  void moveMailboxAfterMailbox(KsMailboxRef const& child, KsMailboxRef const& after);
  // Moves on whenever a node may hold a set that a walk of the tree before
  // did not meet, or a node met may have left it: a node took a set where
  // it had none, or children came or went. A list of the nodes that hold
  // sets stays good while it stays the same.
  static uint64_t setHoldersGeneration();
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

  // --- query definition (aliases and counts: mailbox_counts.cc) --------
  // The stored base query of a server or shipped node.
  std::optional<QString> queryString;
  std::optional<KsMailboxSet> set;
  QString filter;
  std::optional<plist::dictionary_t> conditions;
  bool filterEnabled = true;
  bool includeSubmailboxes = false;
  bool includeSubmailboxMessages = false;
  // The stored count key; nothing inherits the parent's.
  std::optional<QString> countKey;
  // Filter keys the user switched on ("unread" is the one with an effect).
  std::set<QString> toggleFiltersSet;
  // The colour text of the count definition in use; nothing without one.
  std::optional<QString> countColor;

  // The node's own query: a reference to its alias when it has a set or
  // shows its submailboxes' messages, else the stored query with the
  // filter, else the stored query.
  std::optional<QString> effectiveQueryString() const;
  // What the node's alias stands for; nothing when it has no expression.
  std::optional<QString> expandedQueryString() const;
  // Defines the alias of the UUID ("$EmptySet" without expression). Text
  // that does not compile is reported and the alias becomes the empty set.
  void updateAlias();
  // The alias, then the count alias of this node alone.
  void update();
  // Defines "COUNT-<uuid>", children first when recursive (a parent's count
  // refers to its children's count aliases).
  void updateCountFilterQueryRecursively(bool recursive);
  // The effective count key: stored, else the parent's, else the default.
  QString effectiveCountKey() const;
  // Stores the key (nothing inherits again) and recounts the subtree.
  void setCountKey(std::optional<QString> const& key);
  // Nothing for "none"; "" for a key without definition.
  std::optional<QString> countFilter() const;
  void updateCountColor();
  // The count query over "$'COUNT-<uuid>'", made on first use (tests and
  // the ordering by count may put their own).
  KsQuery::Ref countQuery;
  KsQuery::Ref const& countQueryMade();
  // The size of the count query's result.
  size_t count() const;
  size_t countOfChildren() const;
  size_t unsynchronizedCount() const { return 0; }
  bool canIncludeSubmailboxMessages() const;
  // Refused with a beep where it would make a cycle or on a partitioned
  // node or one that shows accounts.
  void setIncludeSubmailboxMessages(bool include);
  // 1 adds the key, 2 removes it, 3 toggles it.
  void changeFilterKey(QString const& key, int option);
  void setFilterKey(QString const& key) { changeFilterKey(key, 1); }
  void removeFilterKey(QString const& key) { changeFilterKey(key, 2); }
  void toggleFilterKey(QString const& key) { changeFilterKey(key, 3); }
  // "●" while "unread" is the one key switched on.
  std::optional<QString> filterKeyString() const;
  void updateSet(std::optional<KsMailboxSet> const& newSet, QString const& newFilter);
  // Every UUID the set names, in order, duplicates kept.
  static QStringList mailboxUUIDsInSet(KsMailboxSet const& set);
  // The default count key ("unread" unless KsMailboxDefaultCountKey), read
  // once per process.
  static QString defaultCountKey();

  // --- rules (mailbox_rules.cc) --------------------------------------------
  // The rule array as read or edited; see hasRulesArray for whether the
  // node watches its messages for rules at all.
  plist::array_t rules;
  // Whether the node has a rules array (even an empty one): it then watches
  // its own query through the rules query.
  bool hasRulesArray() const { return _hasRulesArray; }
  // Stores the array (nothing: none) and makes the rules query again.
  void setRules(std::optional<plist::array_t> const& array);
  // The array for editing; made (empty) with its rules query on first use.
  plist::array_t& mutableRules();
  std::optional<plist::dictionary_t> ruleForUUID(QString const& uuid) const;
  bool hasRuleForUUID(QString const& uuid) const { return ruleForUUID(uuid).has_value(); }
  // At least one top-level rule is enabled.
  bool hasRules() const;
  // Runs every rule on the ids, for "added" or "removed".
  void handleEvent(QString const& event, id_set_t const& ids);
  // Runs one rule and its child rules.
  void handleEventWithRule(QString const& event, id_set_t const& ids, plist::dictionary_t const& rule);
  // Applies a change record ("select", "update", "add", "remove", "move"),
  // posts KsDidChangeRules, and registers the inverse record with the undo
  // manager (when given) so that undoing applies it.
  void performRuleChange(plist::dictionary_t const& change, KsUndoManager* undoManager);
  // The inverse record of a change as the node stands before applying it;
  // nothing for a change that has none.
  std::optional<plist::dictionary_t> inverseOfRuleChange(plist::dictionary_t const& change) const;
  // Observers of applied change records (the record with the
  // KsDidChangeRules notification that follows it).
  using RuleChangeObserver = std::function<void(KsMailboxRef const& mailbox, plist::dictionary_t const& change)>;
  [[nodiscard]] static KsSubscription observeRuleChanges(RuleChangeObserver observer);
  KsQuery::Ref rulesMailboxQuery() const;
  // The rules query's report (public for the query's delegate).
  void rulesQueryDidChange(KsQuery& query);

  // --- header partitioning (mailbox_partitioning.cc) -----------------------
  std::optional<QString> partitioningHeader;
  std::optional<QString> partitioningFormatString;
  bool isPartitioningMailbox = false;
  // Sets its query text names, by name, made as sets and consulted first
  // whenever the text is compiled, so that no alias of the same name stands
  // in for them: a partition's set is one, since a partition of another
  // value from mail may have the set's name as its UUID ("a:set" beside "a").
  std::map<std::string, query::query_t*> namedSets;
  // Starts, changes or stops the partitioning (nothing: stops it).
  void setPartitioningHeader(std::optional<QString> const& header);
  void setPartitioningFormatString(std::optional<QString> const& format);
  // Messages entered or left the node; header values of messages changed.
  void didAddMsgIDs(id_set_t const& added, id_set_t const& removed, bool asynchronously);
  void didUpdateMsgIDs(id_set_t const& ids);
  // Creates, keeps and removes partition submailboxes for the values whose
  // sets changed.
  void checkHeaderValues();
  void updatePartitionMailboxes();
  void removePartitioningMailboxes();
  // Removes the nodes; user-made submailboxes of a removed node move up to
  // its place.
  void safeRemoveMailboxes(KsMailboxes const& nodes);
  bool isSticky() const { return stickyCount > 0; }
  void setSticky(bool sticky);
  uint64_t stickyCount = 0;
  bool pendingRemoval = false;
  KsQuery::Ref partitioningMailboxQuery() const;
  // A partition submailbox's value, read back from its UUID.
  QString partitionValue() const;
  // The UUID of the partition of `value` below the node with `parentUUID`,
  // and the query reference of its set (every quote doubled).
  static QString partitionUUID(QString const& parentUUID, QString const& value);
  static QString partitionSetReference(QString const& parentUUID, QString const& value);
  // The name of that set (the reference without "$" and quotes).
  static QString partitionSetName(QString const& parentUUID, QString const& value);
  // The values whose sets changed and still wait for checkHeaderValues.
  size_t numberOfHeaderValuesToCheck() const;
  // How many partition sets the node has changed so far (one per set and
  // change), for measuring what one change of the store touches.
  uint64_t numberOfPartitionSetChanges() const;

  // --- the rest of the dictionary form ---------------------------------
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
  // The message last selected in the node (the windows write it); not saved.
  KsMessageRef recentlySelectedMessage;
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
  struct RulesState;
  struct PartitionState;

  static void setHoldersMayHaveChanged();

  void readDictionary(plist::dictionary_t const& dictionary);
  void postTreeUpdateAfterRename();
  void stopPartitioning();
  struct PartitionChanges;
  void updatePartitioning(PartitionChanges const& changes, bool asynchronously);
  QString partitionName(std::string const& value, id_set_t const& ids) const;

  bool _hasRulesArray = false;
  std::shared_ptr<RulesState> _rulesState;
  std::shared_ptr<PartitionState> _partitionState;

  QString _uuid;
  QString _name;
  std::weak_ptr<KsMailbox> _parent;
  KsMailboxChildren _children;
};

// Rule identifiers, walking every rule depth first through "children".
enum class KsMailboxRulesUpdateOption : int {
  fillMissing = 0, // rules without a "UUID" get one
  renewAll = 1,    // every rule gets a new one (pasted or copied rules)
};
void KsMailboxRulesUpdate(plist::array_t& rules, KsMailboxRulesUpdateOption option);
// The first rule in pre-order (a rule before its children) with the UUID.
std::optional<plist::dictionary_t> KsGetMailboxRuleForUUID(plist::array_t const& rules, QString const& uuid);
// Replaces that rule in its own array and returns the old one.
std::optional<plist::dictionary_t> KsSetMailboxRuleForUUID(plist::array_t& rules, QString const& uuid,
  plist::dictionary_t const& rule);
// Whether every rule, children included, has a "UUID".
bool KsVerifyMailboxRules(plist::array_t const& rules);

// The map of deltas from the "deltaMailboxes" array: dictionaries with a
// "uuid" that say more than their place, the later of two for one UUID.
KsMailboxDeltas DeltaDictsFromArray(plist::array_t const* array);
