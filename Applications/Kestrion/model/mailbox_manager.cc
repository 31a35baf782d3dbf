#include "mailbox_manager.h"
#include "plist_text.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"
#include "sources_manager.h"

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The manager's part in the controller's deferred, crash-safe save.
struct KsMailboxManager::saver_t : changes_t {
  explicit saver_t(KsMailboxManager& manager) : changes_t("mailboxes"), manager(manager) { }
  void save(atomic_saving::atomic_saving_t& saving) override
  {
    // In the save that replaces the file, so that no crash leaves the new
    // file without the copy of the old one.
    if(aside) {
      saving.set_file(aside->first, aside->second);
      saving.set_file_mode(aside->first, 0600);
      aside.reset();
    }
    plist::any_t const value = manager.fileDictionary();
    std::vector<char> bytes = plist::create_vector(value, plist::plist_format_xml);
    saving.set_file(KsMailboxManager::fileName(), bytes);
    saving.set_file_mode(KsMailboxManager::fileName(), 0600);
  }
  void note() { report_change(); }
  KsMailboxManager& manager;
  // The file as it was read (its name in the support folder, its bytes),
  // written beside the next save's when some of its mailboxes were left out.
  std::optional<std::pair<std::string, std::string>> aside;
};

namespace {

bool debug_scripts()
{
  return vez::defaults::get_bool("KsDebugScripts");
}

plist::array_t const* array_for(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : std::get_if<plist::array_t>(&found->second);
}

KsMailboxRef registered(QString const& uuid)
{
  return KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
}

// Where a file is set aside: "<file>.invalid", or, when an earlier copy
// has that name, the first free "<file>.invalid-<n>", so that no copy
// replaces another. Empty when none is free.
std::string aside_path(std::string const& file)
{
  std::string const first = file + ".invalid";
  if(!path::exists(first))
    return first;
  for(int n = 2; n <= 1000; ++n)
    if(std::string const next = first + "-" + std::to_string(n); !path::exists(next))
      return next;
  return std::string();
}

// A candidate file: its dictionary, nothing when missing; one that exists
// but does not read as a dictionary is reported and set aside (aside_path),
// never deleted.
std::optional<plist::dictionary_t> read_candidate(std::string const& file)
{
  if(file.empty() || is_no_header_value(file) || !path::exists(file))
    return std::nullopt;
  std::optional<plist::any_t> const value = plist::try_parse(path::content(file));
  if(value)
    if(auto const* dictionary = std::get_if<plist::dictionary_t>(&*value))
      return *dictionary;
  std::fprintf(stderr, "Warning: Failed to parse mailboxes in '%s'\n", file.c_str());
  std::string const invalid = aside_path(file);
  if(invalid.empty() || !path::rename(file, invalid, false))
    std::fprintf(stderr, "Warning: Unable to set aside '%s' as '%s'; it stays where it is\n", file.c_str(),
      invalid.empty() ? (file + ".invalid").c_str() : invalid.c_str());
  return std::nullopt;
}

// The dictionaries the tree's nodes were made from, by the UUID they name
// (the empty key for those that name none).
using made_t = std::multimap<std::string, plist::dictionary_t const*>;

std::string uuid_in(plist::dictionary_t const& dictionary)
{
  auto const uuid = dictionary.find("uuid");
  auto const* const text = uuid == dictionary.end() ? nullptr : std::get_if<std::string>(&uuid->second);
  return text ? *text : std::string();
}

// Whether every entry of a list of the file became a node of the tree: one
// that is no dictionary, whose UUID or name is no text, whose UUID another
// node had before it, or whose submailboxes are no list, is left out, and so
// out of every later save.
bool every_entry_taken(plist::array_t const& entries, made_t const& made)
{
  for(plist::any_t const& element : entries) {
    auto const* const dictionary = std::get_if<plist::dictionary_t>(&element);
    if(!dictionary)
      return false;
    auto const [first, last] = made.equal_range(uuid_in(*dictionary));
    if(std::none_of(first, last, [dictionary](auto const& node) { return *node.second == *dictionary; }))
      return false;
    if(auto const children = dictionary->find("mailboxes"); children != dictionary->end()) {
      auto const* const list = std::get_if<plist::array_t>(&children->second);
      if(!list || !every_entry_taken(*list, made))
        return false;
    }
  }
  return true;
}

// Whether every entry of the list of changes names the mailbox it is for;
// one that does not is read as no change, and so left out of every later
// save. Which named mailboxes exist is another matter: an account's come
// and go with the account.
bool every_change_usable(plist::array_t const& deltas)
{
  return std::all_of(deltas.begin(), deltas.end(), [](plist::any_t const& element) {
    auto const* const dictionary = std::get_if<plist::dictionary_t>(&element);
    if(!dictionary)
      return false;
    auto const uuid = dictionary->find("uuid");
    return uuid != dictionary->end() && std::holds_alternative<std::string>(uuid->second);
  });
}

// Whether an entry names under `key` a mailbox of an account that is not
// loaded: the account may be missing for this run only (its entry in the
// account file did not load), and the save leaves a change to it out, and
// writes a saved search below it at its stand-in place.
bool names_an_account_not_loaded(plist::any_t const& element, char const* key)
{
  auto const* const dictionary = std::get_if<plist::dictionary_t>(&element);
  auto const found = dictionary ? dictionary->find(key) : plist::dictionary_t::const_iterator();
  auto const* const text = dictionary && found != dictionary->end() ? std::get_if<std::string>(&found->second) : nullptr;
  std::string const uuid = text ? *text : std::string();
  constexpr std::string_view scheme = "imap://";
  if(!uuid.starts_with(scheme))
    return false;
  std::string const account = uuid.substr(0, uuid.find('/', scheme.size()));
  return !KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(account));
}

void collect_made(KsMailbox const& node, made_t& made)
{
  if(node.originalDictionary)
    made.emplace(uuid_in(*node.originalDictionary), &*node.originalDictionary);
  for(KsMailboxRef const& child : node.submailboxes())
    if(child)
      collect_made(*child, made);
}

} // namespace

KsMailboxManager& KsMailboxManager::sharedInstance()
{
  static KsMailboxManager* instance = nullptr;
  if(!instance) {
    // Stored first, so that what setup runs finds the manager.
    instance = new KsMailboxManager();
    instance->setup();
  }
  return *instance;
}

KsMailboxManager::KsMailboxManager()
  : _sources(std::make_unique<KsSourcesManager>(*this)), _saver(std::make_unique<saver_t>(*this)),
    _alive(std::make_shared<bool>(true))
{
}

KsMailboxManager::~KsMailboxManager()
{
  _observations.clear();
  _sources->stopListening();
  // The controller must not call a saver that is gone.
  if(ks::controller_t* const core = KsController::controller()) {
    if(_saver->changed) {
      core->save_now();
    }
  }
}

// --- building the tree ------------------------------------------------------------------

std::optional<plist::dictionary_t> KsMailboxManager::readSavedMailboxes(bool& own)
{
  own = false;
  for(std::string const& file : { vez::application_t::support(fileName()), vez::application_t::resources("defaultMailboxes.plist") }) {
    if(std::optional<plist::dictionary_t> dictionary = read_candidate(file)) {
      own = file == vez::application_t::support(fileName());
      return dictionary;
    }
  }
  return std::nullopt;
}

void KsMailboxManager::keepAsideUnlessEveryMailboxWasMade(plist::dictionary_t const& saved)
{
  auto const mailboxes = saved.find("mailboxes");
  auto const deltas = saved.find("deltaMailboxes");
  bool every_taken = true;
  if(mailboxes != saved.end()) {
    auto const* const list = std::get_if<plist::array_t>(&mailboxes->second);
    made_t made;
    collect_made(*_superRoot, made);
    every_taken = list && every_entry_taken(*list, made)
      && std::none_of(list->begin(), list->end(), [](plist::any_t const& entry) { return names_an_account_not_loaded(entry, "parentUUID"); });
  }
  if(deltas != saved.end()) {
    auto const* const list = std::get_if<plist::array_t>(&deltas->second);
    every_taken = every_taken && list && every_change_usable(*list)
      && std::none_of(list->begin(), list->end(), [](plist::any_t const& entry) { return names_an_account_not_loaded(entry, "uuid"); });
  }
  if(every_taken)
    return;
  std::string const file = vez::application_t::support(fileName());
  std::string const aside = aside_path(file);
  std::string const bytes = path::content(file);
  if(aside.empty() || is_no_header_value(bytes)) {
    std::fprintf(stderr, "Warning: Some mailboxes or changes to mailboxes in '%s' cannot be used, and the file cannot be kept aside\n", file.c_str());
    return;
  }
  std::fprintf(stderr, "Warning: Some mailboxes or changes to mailboxes in '%s' cannot be used; the file as it was is kept as '%s'\n", file.c_str(),
    aside.c_str());
  _saver->aside = std::make_pair(fileName() + aside.substr(file.size()), bytes);
}

void KsMailboxManager::setup()
{
  std::vector<plist::dictionary_t> const accounts = _sources->sourceMailboxes();
  bool own_file = false;
  std::optional<plist::dictionary_t> const saved = readSavedMailboxes(own_file);

  plist::array_t smart;
  bool uses_body_parts = false;
  if(plist::array_t const* const mailboxes = saved ? array_for(*saved, "mailboxes") : nullptr) {
    for(plist::any_t const& element : *mailboxes) {
      auto const* dictionary = std::get_if<plist::dictionary_t>(&element);
      if(!dictionary)
        continue;
      std::optional<QString> const uuid = text_for(*dictionary, "uuid");
      if(!uuid || !KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(*uuid))
        smart.push_back(*dictionary);
      auto const set = dictionary->find("set");
      if(set != dictionary->end())
        if(std::optional<KsMailboxSet> const parsed = KsMailboxSet::fromPlist(set->second))
          uses_body_parts = uses_body_parts || mailboxSetUsesUUID(*parsed, "ALL_BODY_PARTS");
    }
  }
  plist::array_t const* const delta_array = saved ? array_for(*saved, "deltaMailboxes") : nullptr;
  KsMailboxDeltas const deltas = DeltaDictsFromArray(delta_array);

  if(debug_scripts())
    std::fprintf(stderr, "Setting up mailboxes\n");
  plist::dictionary_t standard = plist::load(vez::application_t::resources("standardMailboxes.plist"));
  if(std::string const user = vez::application_t::support("Resources/standardMailboxes.plist"); path::exists(user)) {
    plist::dictionary_t replaced = plist::load(user);
    if(!replaced.empty())
      standard = std::move(replaced);
  }
  if(!uses_body_parts && !vez::defaults::get_bool("KsAllMessagesSubpartsEnabled")) {
    auto const top = standard.find("mailboxes");
    auto* const list = top == standard.end() ? nullptr : std::get_if<plist::array_t>(&top->second);
    auto* const first = list && !list->empty() ? std::get_if<plist::dictionary_t>(&list->front()) : nullptr;
    auto const inner = first ? first->find("mailboxes") : plist::dictionary_t::iterator();
    auto* const children = first && inner != first->end() ? std::get_if<plist::array_t>(&inner->second) : nullptr;
    if(children && children->size() > 1)
      if(auto const* second = std::get_if<plist::dictionary_t>(&(*children)[1]); second && text_for(*second, "uuid") == "ALL_BODY_PARTS")
        children->erase(children->begin() + 1);
  }
  _root = KsMailbox::mailboxWithDictionary(standard, nullptr, std::nullopt, &deltas);
  if(!_root) {
    std::fprintf(stderr, "Error: The shipped standard mailboxes cannot be read; starting without them\n");
    _root = KsMailbox::mailboxWithName(QStringLiteral("MAILBOXES"));
  }
  for(KsMailboxRef const& child : _root->submailboxes())
    child->setStandardMailbox(true);
  _root->setName(QStringLiteral("MAILBOXES"));
  _root->setUUID(QStringLiteral("MAILBOXES"));
  _superRoot = KsMailbox::mailboxWithName(QString());
  _superRoot->setUUID(QString());

  if(debug_scripts())
    std::fprintf(stderr, "Setting up source mailboxes\n");
  _sources->setSourceMailboxes(accounts, deltas);
  _superRoot->insertMailbox(_sources->rootMailbox(), 0);
  _superRoot->insertMailbox(_root, vez::defaults::get_bool("KsSourcesAboveMailboxes") ? 1 : 0);

  if(debug_scripts())
    std::fprintf(stderr, "Setting up smart mailboxes\n");
  for(plist::any_t const& element : smart) {
    plist::dictionary_t const& dictionary = std::get<plist::dictionary_t>(element);
    if(debug_scripts())
      std::fprintf(stderr, " %s\n", text_for(dictionary, "name").value_or(QString()).toStdString().c_str());
    std::optional<QString> const parent_uuid = text_for(dictionary, "parentUUID");
    KsMailboxRef parent = parent_uuid ? registered(*parent_uuid) : nullptr;
    if(!parent)
      parent = _root;
    KsMailbox::mailboxWithDictionary(dictionary, parent, std::nullopt, &deltas);
  }

  if(delta_array)
    restoreOrder(*delta_array);
  if(saved && own_file)
    keepAsideUnlessEveryMailboxWasMade(*saved);
  _superRoot->sortSources();
  // Account children need the accounts under SOURCES, which came after the
  // standard mailboxes were read.
  didChangeAccountsForMailbox(_root);
  _superRoot->updateCountFilterQueryRecursively(true);

  if(ks::controller_t* const core = KsController::controller())
    _saver->set_changes_callback_info(core->changes_callback_info());
  for(char const* name : { KsMailboxNotifications::didChangeSubmailboxes, KsMailboxNotifications::didChangeMailboxQuery,
        KsMailboxNotifications::didChangeMailbox, KsMailboxNotifications::didChangeRules })
    _observations.push_back(KsMailboxNotifications::observe(name, [this](KsMailboxNotification const&) { didChangeMailboxes(); }));
  for(char const* name : { KsMailboxNotifications::didAddAccount, KsMailboxNotifications::willRemoveAccount })
    _observations.push_back(KsMailboxNotifications::observe(name, [this](KsMailboxNotification const&) {
      didChangeAccountsForMailbox(_root);
    }));
  _observations.push_back(KsMailboxNotifications::observe(KsMailboxNotifications::didChangeStandardMailbox,
    [this](KsMailboxNotification const&) {
      if(_standardChangePending)
        return;
      _standardChangePending = true;
      std::weak_ptr<bool> const alive = _alive;
      vez::dispatch::main_queue().async([this, alive] {
        if(alive.expired())
          return;
        _standardChangePending = false;
        didChangeAccountsForMailbox(_root);
      });
    }));
  if(debug_scripts())
    std::fprintf(stderr, "Done\n");
}

void KsMailboxManager::restoreOrder(plist::array_t const& deltas)
{
  for(plist::any_t const& element : deltas) {
    auto const* dictionary = std::get_if<plist::dictionary_t>(&element);
    if(!dictionary)
      continue;
    std::optional<QString> const uuid = text_for(*dictionary, "uuid");
    KsMailboxRef const node = uuid ? registered(*uuid) : nullptr;
    KsMailboxRef const parent = node ? node->parent() : nullptr;
    if(!parent || !dictionary->contains("previousUUID"))
      continue;
    std::optional<QString> const previous = text_for(*dictionary, "previousUUID");
    KsMailboxRef const before = previous && !previous->isEmpty() ? registered(*previous) : nullptr;
    if(before)
      parent->moveMailboxAfterMailbox(node, before);
    else
      parent->moveMailboxToIndex(node, 0);
  }
}

// --- saving ------------------------------------------------------------------------------

plist::dictionary_t KsMailboxManager::fileDictionary() const
{
  plist::array_t mailboxes;
  plist::array_t deltas;
  if(_superRoot) {
    _superRoot->writeToArray(mailboxes);
    _superRoot->writeDeltaToArray(deltas);
  }
  return plist::dictionary_t{ { "mailboxes", mailboxes }, { "deltaMailboxes", deltas } };
}

void KsMailboxManager::didChangeMailboxes()
{
  if(!_inCleanup)
    _saver->note();
}

bool KsMailboxManager::hasUnsavedChanges() const
{
  return _saver->changed;
}

void KsMailboxManager::exitCleanup()
{
  // Always written at exit, with whatever else the controller has pending.
  _saver->note();
  if(ks::controller_t* const core = KsController::controller())
    core->save_now();
  if(_saveRankedTimer)
    saveRankedMailboxes();
  _inCleanup = true;
  _observations.clear();
  _sources->stopListening();
  if(_superRoot)
    _superRoot->exitCleanup();
  _sources->rootMailbox()->exitCleanup();
}

// --- editing the tree --------------------------------------------------------------------------

void KsMailboxManager::insertMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& parent, size_t index)
{
  if(parent)
    parent->insertMailbox(mailbox, index);
}

void KsMailboxManager::insertMailboxAfterMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& sibling)
{
  KsMailboxRef const parent = sibling ? sibling->parent() : nullptr;
  if(parent)
    parent->insertMailbox(mailbox, parent->indexOfSubmailbox(*sibling).value_or(parent->numberOfSubmailboxes()) + 1);
}

void KsMailboxManager::addMailbox(KsMailboxRef const& mailbox, KsMailboxRef const& parent)
{
  KsMailboxRef const into = parent ? parent : _root;
  into->insertMailbox(mailbox, into->numberOfSubmailboxes());
}

KsMailboxRef KsMailboxManager::createSmartMailboxWithName(QString const& name, KsMailboxes const& basedOn)
{
  std::vector<KsMailboxSet> uuids;
  for(KsMailboxRef const& mailbox : basedOn)
    if(!mailbox->includeSubmailboxMessages)
      uuids.push_back(KsMailboxSet::mailbox(mailbox->UUID()));
  std::optional<KsMailboxSet> set;
  if(uuids.size() == 1)
    set = uuids.front();
  else if(uuids.size() > 1)
    set = KsMailboxSet::combination(QStringLiteral("Any"), uuids);
  KsMailboxRef const made = KsMailbox::mailboxWithName(name);
  made->updateSet(set, QString());
  KsMailboxRef const first = basedOn.empty() ? nullptr : basedOn.front();
  if(!first || first->isIMAPMailbox() || first->isLocalMailbox())
    addMailbox(made, nullptr);
  else
    addMailbox(made, first);
  return made;
}

KsMailboxRef KsMailboxManager::createIMAPMailboxWithName(QString const& name, KsMailboxRef const& parent, bool unique)
{
  ks::controller_t* const core = KsController::controller();
  ks::imap_account_manager_t* const accounts = core ? core->imap_manager() : nullptr;
  if(!parent || !accounts)
    return nullptr;
  // The name is one path component as the user typed it; the account layer
  // encodes it for its URL, and tells the user why it cannot be used.
  if(accounts->refuses_mailbox_name(parent->UUID().toStdString(), name.toStdString()))
    return nullptr;
  std::string const url = accounts->create_mailbox((parent->UUID() + "/" + name).toStdString(), unique);
  if(is_no_header_value(url))
    return nullptr;
  return registered(QString::fromStdString(url));
}

KsMailboxRef KsMailboxManager::removeMailboxes(KsMailboxes const& mailboxes, bool recursively)
{
  if(mailboxes.empty())
    return nullptr;
  if(recursively)
    for(KsMailboxRef const& mailbox : mailboxes)
      if(mailbox->numberOfSubmailboxes() > 0)
        removeMailboxes(KsMailboxes(mailbox->submailboxes()), true);
  KsMailboxRef const parent = mailboxes.front()->parent();
  for(KsMailboxRef const& mailbox : KsMailboxes(mailboxes)) {
    if(mailbox->parent() != parent) {
      std::fprintf(stderr, "Fatal: Removing mailboxes with different parents (%s != %s).\n",
        mailbox->parent() ? mailbox->parent()->name().toStdString().c_str() : "none",
        parent ? parent->name().toStdString().c_str() : "none");
      if(!_inCleanup)
        std::abort();
    }
  }
  for(KsMailboxRef const& mailbox : KsMailboxes(mailboxes)) {
    mailbox->setPartitioningHeader(std::nullopt);
    mailbox->showAccounts = false;
  }
  // Siblings leave their parent in one pass (a parent of tens of
  // thousands, an account's whole level).
  if(parent)
    parent->removeMailboxes(mailboxes);
  for(KsMailboxRef const& mailbox : KsMailboxes(mailboxes)) {
    if(KsMailboxRef const up = mailbox->parent())
      up->removeMailbox(mailbox);
    mailbox->setUUID(QString());
    if(mailbox->numberOfSubmailboxes() > 0) {
      std::fprintf(stderr, "Fatal: Removing mailbox “%s” with %zu children.\n parentMailbox: %s\n",
        mailbox->name().toStdString().c_str(), mailbox->numberOfSubmailboxes(),
        parent ? parent->name().toStdString().c_str() : "none");
      if(!_inCleanup)
        std::abort();
    }
  }
  return parent;
}

void KsMailboxManager::removeMailboxes(KsMailboxes const& mailboxes)
{
  if(mailboxes.empty())
    return;
  KsMailboxRef const parent = removeMailboxes(mailboxes, false);
  if(!_inCleanup)
    KsMailboxNotifications::post({ KsMailboxNotifications::didChangeSubmailboxes, parent, nullptr, false });
}

// --- accounts ---------------------------------------------------------------------------------

void KsMailboxManager::didChangeAccountsForMailbox(KsMailboxRef const& mailbox)
{
  if(!mailbox)
    return;
  if(mailbox->showAccounts)
    mailbox->updateAccountChildren();
  for(KsMailboxRef const& child : KsMailboxes(mailbox->submailboxes()))
    didChangeAccountsForMailbox(child);
}

namespace {

// The set with every mention of `from` made `to`; whether it had one.
bool renamed_in(KsMailboxSet& set, QString const& from, QString const& to)
{
  if(!set.isDictionary) {
    if(set.uuid != from)
      return false;
    set.uuid = to;
    return true;
  }
  bool renamed = false;
  for(KsMailboxSet& sub : set.subSets)
    renamed = renamed_in(sub, from, to) || renamed;
  return renamed;
}

void collect_set_holders(KsMailboxRef const& node, std::vector<std::weak_ptr<KsMailbox>>& out)
{
  if(node->set)
    out.push_back(node);
  for(KsMailboxRef const& child : node->submailboxes())
    if(child)
      collect_set_holders(child, out);
}

} // namespace

std::vector<std::weak_ptr<KsMailbox>> const& KsMailboxManager::setHolders()
{
  uint64_t const now = KsMailbox::setHoldersGeneration();
  if(_setHoldersGeneration != now) {
    _setHolders.clear();
    if(_superRoot)
      collect_set_holders(_superRoot, _setHolders);
    _setHoldersGeneration = now;
  }
  return _setHolders;
}

void KsMailboxManager::followRenamedMailbox(QString const& oldUUID, QString const& newUUID)
{
  // A set names a mailbox by its UUID, which for a server mailbox is its
  // URL: left on the old one, a saved search over the mailbox would show
  // nothing from the rename on.
  if(oldUUID.isEmpty() || newUUID.isEmpty() || oldUUID == newUUID)
    return;
  // Copied: a node that follows may change the tree and so the list.
  for(std::weak_ptr<KsMailbox> const& holder : std::vector<std::weak_ptr<KsMailbox>>(setHolders()))
    if(KsMailboxRef const node = holder.lock(); node && node->set) {
      KsMailboxSet set = *node->set;
      if(renamed_in(set, oldUUID, newUUID))
        node->updateSet(set, node->filter);
    }
  // So does the mailbox the search field searches by default: on the old
  // URL, its searches would go to whatever the window has selected.
  char const* const search_default = "KsDefaultSearchMailbox";
  if(vez::defaults::get_string(search_default) == oldUUID.toStdString())
    vez::defaults::set(search_default, newUUID.toStdString());
  // And the arrangement of its lists (columns, sorting, threading), which
  // the windows keep by the mailbox's UUID: left on the old URL, the
  // renamed mailbox opened in the default arrangement.
  char const* const arrangements_key = relatedStatesKey;
  if(std::optional<plist::any_t> const stored = vez::defaults::get(arrangements_key); stored && stored->index() == plist::kind_dictionary) {
    plist::dictionary_t arrangements = std::get<plist::dictionary_t>(*stored);
    if(auto const found = arrangements.find(oldUUID.toStdString()); found != arrangements.end()) {
      plist::any_t moved = std::move(found->second);
      arrangements.erase(found);
      arrangements[newUUID.toStdString()] = std::move(moved);
      vez::defaults::set(arrangements_key, arrangements);
    }
  }
}

namespace {

void collect_uuids(KsMailbox const& node, std::vector<std::string>& out)
{
  if(!node.UUID().isEmpty())
    out.push_back(node.UUID().toStdString());
  for(KsMailboxRef const& child : node.submailboxes())
    if(child)
      collect_uuids(*child, out);
}

} // namespace

void KsMailboxManager::forgetDeletedMailbox(KsMailbox const& mailbox)
{
  std::optional<plist::any_t> const stored = vez::defaults::get(relatedStatesKey);
  if(!stored || stored->index() != plist::kind_dictionary)
    return;
  plist::dictionary_t arrangements = std::get<plist::dictionary_t>(*stored);
  std::vector<std::string> gone;
  collect_uuids(mailbox, gone);
  bool changed = false;
  for(std::string const& uuid : gone)
    changed = arrangements.erase(uuid) != 0 || changed;
  if(changed)
    vez::defaults::set(relatedStatesKey, arrangements);
}

bool KsMailboxManager::mailboxSetUsesUUID(KsMailboxSet const& set, QString const& uuid)
{
  if(!set.isDictionary)
    return set.uuid == uuid;
  return std::any_of(set.subSets.begin(), set.subSets.end(), [&](KsMailboxSet const& sub) { return mailboxSetUsesUUID(sub, uuid); });
}

// --- recent use ----------------------------------------------------------------------------------

void KsMailboxManager::setupRankedMailboxes()
{
  if(_rankedSetUp)
    return;
  _rankedSetUp = true;
  _rankedMailboxUUIDs["goTo"];
  _rankedMailboxUUIDs["moveTo"];
  for(char const* type : { "goTo", "moveTo" }) {
    std::optional<plist::any_t> const stored = vez::defaults::get(std::string(type) + "MRUMailboxes");
    auto const* list = stored ? std::get_if<plist::array_t>(&*stored) : nullptr;
    if(!list)
      continue;
    for(auto it = list->rbegin(); it != list->rend(); ++it)
      if(auto const* uuid = std::get_if<std::string>(&*it))
        _rankedMailboxUUIDs[type][QString::fromStdString(*uuid)] = ++_lastMRURank;
  }
}

void KsMailboxManager::didTouchMailbox(KsMailbox const& mailbox, QString const& type)
{
  setupRankedMailboxes();
  if(type != "goTo" && type != "moveTo")
    return;
  _rankedMailboxUUIDs[type][mailbox.UUID()] = ++_lastMRURank;
  std::weak_ptr<bool> const alive = _alive;
  _saveRankedTimer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 2.0, vez::dispatch::qos_default, [this, alive] {
    if(!alive.expired())
      saveRankedMailboxes();
  });
}

uint64_t KsMailboxManager::mruRankForMailbox(KsMailbox const& mailbox, QString const& type)
{
  setupRankedMailboxes();
  auto const list = _rankedMailboxUUIDs.find(type);
  if(list == _rankedMailboxUUIDs.end())
    return 0;
  auto const found = list->second.find(mailbox.UUID());
  return found == list->second.end() ? 0 : found->second;
}

void KsMailboxManager::saveRankedMailboxes()
{
  _saveRankedTimer.reset();
  setupRankedMailboxes();
  for(char const* type : { "goTo", "moveTo" }) {
    std::vector<std::pair<uint64_t, QString>> ranked;
    for(auto const& [uuid, rank] : _rankedMailboxUUIDs[type])
      ranked.emplace_back(rank, uuid);
    std::sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    plist::array_t list;
    for(size_t i = 0; i < ranked.size() && i < 50; ++i)
      list.push_back(ranked[i].second.toStdString());
    vez::defaults::set(std::string(type) + "MRUMailboxes", list);
  }
}
