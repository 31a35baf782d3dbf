#pragma once
// KsMailboxManager: the owner of the interface's mailbox tree. At start it
// builds the tree from the shipped standard mailboxes, the accounts with
// their server mailboxes (KsSourcesManager) and the user's
// "Mailboxes.plist" (smart mailboxes and the deltas of every other node);
// afterwards it saves that file after changes, creates and removes
// mailboxes for the interface, keeps account children current when
// accounts come and go, and ranks mailboxes by recent use for the go-to and
// move-to choosers.
//
// Saving: the manager reports its changes to the core controller's
// deferred save (a changes_t), which writes every changed file of the
// program in one crash-safe save 5 s after the first change and at exit.
// "Mailboxes.plist" is written there with mode 0600, so a crash while it is
// written leaves the previous file or the new one, never a torn one. A
// file that cannot be read is renamed to "<file>.invalid" and kept; one
// that reads but holds mailboxes that cannot be made is copied there in the
// save that replaces it. A name an earlier copy has gets "-2", "-3"... .
//
// Ownership: the shared instance lives for the process; tests make their
// own and end them with exitCleanup(). Main thread only.
#include <model/mailbox.h>

#include <foundation/changes.h>
#include <foundation/plist.h>

#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KsSourcesManager;

class KsMailboxManager {
public:
  static KsMailboxManager& sharedInstance();

  KsMailboxManager();
  ~KsMailboxManager();
  KsMailboxManager(KsMailboxManager const&) = delete;
  KsMailboxManager& operator=(KsMailboxManager const&) = delete;

  // Builds the tree and starts following the accounts and the changes.
  void setup();
  // Carries out what is pending (the file is always written at exit) and
  // tears the tree down.
  void exitCleanup();
  // The shell decided to terminate: nothing to do before exitCleanup().
  void startExit() { }

  KsMailboxRef const& rootMailbox() const { return _root; }
  KsMailboxRef const& superRootMailbox() const { return _superRoot; }
  KsSourcesManager& sources() { return *_sources; }

  // --- the file ------------------------------------------------------------
  // The property-list text the next save writes.
  plist::dictionary_t fileDictionary() const;
  // Reports the change to the controller's deferred save.
  void didChangeMailboxes();
  bool hasUnsavedChanges() const;
  static std::string fileName() { return "Mailboxes.plist"; }

  // --- editing the tree ---------------------------------------------------------
  void insertMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& parent, size_t index);
  void insertMailboxAfterMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& sibling);
  // A null parent appends to MAILBOXES.
  void addMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& parent = nullptr);
  KsMailboxRef createSmartMailboxWithName(QString const& name, KsMailboxes const& basedOn);
  // Asks the account layer to create the mailbox below a server node and
  // returns the node it reported for it; null when creation failed.
  KsMailboxRef createIMAPMailboxWithName(QString const& name, KsMailboxRef const& parent, bool unique);
  // Siblings only; their common parent (null for none).
  KsMailboxRef removeMailboxes(KsMailboxes const& mailboxes, bool recursively);
  void removeMailboxes(KsMailboxes const& mailboxes);
  void removeMailbox(KsMailboxRef const& mailbox) { removeMailboxes(KsMailboxes{ mailbox }); }

  // --- accounts ----------------------------------------------------------------------
  // Rebuilds the account children of every node below that shows accounts.
  void didChangeAccountsForMailbox(KsMailboxRef const& mailbox);

  // --- recent use ----------------------------------------------------------------------
  // "goTo" or "moveTo"; the lists are saved 2 s after the last use.
  void didTouchMailbox(KsMailbox const& mailbox, QString const& type);
  uint64_t mruRankForMailbox(KsMailbox const& mailbox, QString const& type);
  void saveRankedMailboxes();

  // Whether a mailbox set names the UUID, at any depth.
  static bool mailboxSetUsesUUID(KsMailboxSet const& set, QString const& uuid);
  // A server mailbox took a new URL (a rename): every set that named the old
  // one names the new one, and the file is saved so; so does the search
  // field's default mailbox ("KsDefaultSearchMailbox"), and the arrangement
  // the windows keep for its lists moves to the new UUID
  // (relatedStatesKey).
  void followRenamedMailbox(QString const& oldUUID, QString const& newUUID);
  // A server mailbox (or a whole account) is gone for good, as the account
  // layer reports it once the server deleted it: the arrangements the
  // windows kept for its lists and those of the mailboxes below it go, so
  // that one made later under the same URL opens arranged afresh and the
  // default does not grow with every mailbox ever deleted. Called before
  // the nodes leave the tree (they lose their UUIDs then).
  void forgetDeletedMailbox(KsMailbox const& mailbox);
  // The user default under which the windows keep each mailbox's list
  // arrangement, by the mailbox's UUID.
  static constexpr char const* relatedStatesKey = "KsMailboxRelatedStates";

private:
  struct saver_t;
  // The first candidate file that reads; `own` tells whether it is the
  // user's file rather than the shipped default.
  std::optional<plist::dictionary_t> readSavedMailboxes(bool& own);
  // The user's file as read is written beside the next save's when some of
  // its mailboxes did not become nodes or stand below a mailbox of an
  // account that is not loaded, or some of its changes name no mailbox or
  // one of such an account (reported).
  void keepAsideUnlessEveryMailboxWasMade(plist::dictionary_t const& saved);
  void restoreOrder(plist::array_t const& deltas);
  void setupRankedMailboxes();
  // The nodes of the tree that hold a set, in the order of a walk from the
  // super-root (each node before its children); walked again only after the
  // tree or its sets changed, so that the renames of a parent and of the
  // thousands of mailboxes below it read the tree once, not once each.
  std::vector<std::weak_ptr<KsMailbox>> const& setHolders();

  KsMailboxRef _root;
  KsMailboxRef _superRoot;
  std::unique_ptr<KsSourcesManager> _sources;
  std::unique_ptr<saver_t> _saver;
  std::vector<KsSubscription> _observations;
  bool _inCleanup = false;
  bool _rankedSetUp = false;
  std::map<QString, std::map<QString, uint64_t>> _rankedMailboxUUIDs;
  uint64_t _lastMRURank = 0;
  std::shared_ptr<void> _saveRankedTimer;
  bool _standardChangePending = false;
  std::shared_ptr<bool> _alive;
  std::vector<std::weak_ptr<KsMailbox>> _setHolders;
  std::optional<uint64_t> _setHoldersGeneration;
};
