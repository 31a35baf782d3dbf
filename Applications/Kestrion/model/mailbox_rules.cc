// The rules of a mailbox node: a tree of rule dictionaries that run on the
// messages the node gains ("added") or loses ("removed"), watched through a
// second live query over the node's own query (the rules query), and on
// demand. Each rule narrows the messages by its filter, hands them to its
// actions and passes them on to its child rules.
//
// Actions are parsed and carried out by the core's action parser with the
// one core controller, as for any rule the user made: a dictionary it cannot
// parse gives no action (it says why), this file adds which rule and mailbox
// it belonged to, and the rule's other actions and the other rules still
// run. Filters are the user's text and are compiled through the model's
// reporting compile: a filter that does not compile selects nothing.
//
// Rule edits are change records with inverses (see mailbox.h) registered
// with an undo manager. Main thread only.
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "query_text.h"
#include "undo.h"

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <query/id_set_ops.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <rules/action.h>
#include <rules/message_actions.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <QtCore/QUuid>

#include <algorithm>
#include <cstdio>

struct KsMailbox::RulesState : KsQueryDelegate {
  std::weak_ptr<KsMailbox> node;
  KsQuery::Ref query;

  void didChangeQuery(KsQuery& changed) override
  {
    if(KsMailboxRef const owner = node.lock())
      owner->rulesQueryDidChange(changed);
  }
  ~RulesState() override
  {
    if(query)
      query->setDelegate(nullptr);
  }
};

namespace {

bool debug_rules()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugRules");
  return enabled;
}

// The typed boolean reading of "disabled": a non-zero number, or the texts
// "yes", "1", "true" and ":true".
bool typed_bool(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  if(found == dictionary.end())
    return false;
  plist::any_t const& value = found->second;
  if(auto const* flag = std::get_if<bool>(&value))
    return *flag;
  if(auto const* number = std::get_if<int32_t>(&value))
    return *number != 0;
  if(auto const* large = std::get_if<uint64_t>(&value))
    return *large != 0;
  if(auto const* text = std::get_if<std::string>(&value)) {
    QString const lower = QString::fromStdString(*text).trimmed().toLower();
    return lower == "yes" || lower == "1" || lower == "true" || lower == ":true";
  }
  return false;
}

std::string text_of(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  if(found == dictionary.end())
    return std::string();
  if(auto const* text = std::get_if<std::string>(&found->second))
    return *text;
  return std::string();
}

// Whether the key is there with a value that is not a text: a filter or an
// event of another kind is damage, not a missing value.
bool holds_non_text(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  return found != dictionary.end() && !std::holds_alternative<std::string>(found->second);
}

QString new_rule_uuid()
{
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

plist::array_t* children_of(plist::dictionary_t& rule, bool create)
{
  return plist::get_array(rule, "children", create);
}

plist::array_t const* children_of(plist::dictionary_t const& rule)
{
  return plist::get_array(rule, "children");
}

plist::dictionary_t* find_rule(plist::array_t& rules, std::string const& uuid)
{
  for(plist::any_t& entry : rules) {
    auto* const rule = std::get_if<plist::dictionary_t>(&entry);
    if(!rule)
      continue;
    if(text_of(*rule, "UUID") == uuid)
      return rule;
    if(plist::array_t* const children = children_of(*rule, false))
      if(plist::dictionary_t* const found = find_rule(*children, uuid))
        return found;
  }
  return nullptr;
}

// The event set: one temporary set that holds a rule's messages while its
// filter is read, and is empty at every other moment.
query::query_t* event_set()
{
  static query::query_t* const set = KsController::database()->query_manager.query_for_query_string("$EventMsgs");
  return set;
}

// The record's parent: absent (or not a text) is the top level.
std::optional<std::string> parent_uuid(plist::dictionary_t const& change, char const* key)
{
  auto const found = change.find(key);
  if(found == change.end())
    return std::nullopt;
  if(auto const* text = std::get_if<std::string>(&found->second))
    return *text;
  return std::nullopt;
}

void put_parent(plist::dictionary_t& record, char const* key, std::optional<std::string> const& uuid)
{
  if(uuid)
    record[key] = *uuid;
}

std::vector<size_t> indexes_of(plist::dictionary_t const& change)
{
  std::vector<size_t> result;
  if(plist::array_t const* const list = plist::get_array(change, "indexes"))
    for(plist::any_t const& entry : *list)
      if(auto const* number = std::get_if<int32_t>(&entry); number && *number >= 0)
        result.push_back(static_cast<size_t>(*number));
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::optional<int32_t> integer_of(plist::dictionary_t const& change, char const* key)
{
  auto const found = change.find(key);
  if(found == change.end())
    return std::nullopt;
  if(auto const* number = std::get_if<int32_t>(&found->second))
    return *number;
  return std::nullopt;
}

// Rules that undo each other (one flags what the other unflags, or moves
// back what the other moved away) would start each other without end, each
// pass writing to the store. A pass started by the changes of another pass
// is one level deeper; past this depth the rules are not run.
constexpr int max_rule_pass_depth = 10;

// The depth of the rule pass running now; 0 when none is.
int running_rule_pass_depth = 0;

struct rule_pass_t {
  explicit rule_pass_t(int depth) : saved(running_rule_pass_depth) { running_rule_pass_depth = depth; }
  ~rule_pass_t() { running_rule_pass_depth = saved; }
  rule_pass_t(rule_pass_t const&) = delete;
  rule_pass_t& operator=(rule_pass_t const&) = delete;
  int const saved;
};

// The node whose rules run now; null when none do. What a node's own rules
// bring into it (a copy into a mailbox the node takes in, a reply stored in
// one) is their doing, not mail arriving: given to the same rules, a rule
// that copies would copy its own copies until the depth limit.
KsMailbox const* running_rule_pass_node = nullptr;

struct rule_pass_node_t {
  explicit rule_pass_node_t(KsMailbox const* node) : saved(running_rule_pass_node) { running_rule_pass_node = node; }
  ~rule_pass_node_t() { running_rule_pass_node = saved; }
  rule_pass_node_t(rule_pass_node_t const&) = delete;
  rule_pass_node_t& operator=(rule_pass_node_t const&) = delete;
  KsMailbox const* const saved;
};

std::string one_line(std::string text)
{
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string describe(plist::dictionary_t const& action)
{
  std::string result = "{";
  for(auto const& [key, value] : action) {
    std::string shown;
    if(!plist::convert_to(value, shown))
      shown = "…";
    result += " " + key + " = " + shown + ";";
  }
  return one_line(result + " }");
}

} // namespace

static std::map<uint64_t, KsMailbox::RuleChangeObserver>& rule_change_observers()
{
  static std::map<uint64_t, KsMailbox::RuleChangeObserver> observers;
  return observers;
}

// --- rule identifiers ------------------------------------------------------------

void KsMailboxRulesUpdate(plist::array_t& rules, KsMailboxRulesUpdateOption option)
{
  for(plist::any_t& entry : rules) {
    auto* const rule = std::get_if<plist::dictionary_t>(&entry);
    if(!rule)
      continue;
    if(option == KsMailboxRulesUpdateOption::renewAll || text_of(*rule, "UUID").empty())
      (*rule)["UUID"] = new_rule_uuid().toStdString();
    if(plist::array_t* const children = children_of(*rule, false))
      KsMailboxRulesUpdate(*children, option);
  }
}

std::optional<plist::dictionary_t> KsGetMailboxRuleForUUID(plist::array_t const& rules, QString const& uuid)
{
  std::string const wanted = uuid.toStdString();
  for(plist::any_t const& entry : rules) {
    auto const* const rule = std::get_if<plist::dictionary_t>(&entry);
    if(!rule)
      continue;
    if(text_of(*rule, "UUID") == wanted)
      return *rule;
    if(plist::array_t const* const children = children_of(*rule))
      if(std::optional<plist::dictionary_t> found = KsGetMailboxRuleForUUID(*children, uuid))
        return found;
  }
  return std::nullopt;
}

std::optional<plist::dictionary_t> KsSetMailboxRuleForUUID(plist::array_t& rules, QString const& uuid,
  plist::dictionary_t const& rule)
{
  plist::dictionary_t* const found = find_rule(rules, uuid.toStdString());
  if(!found)
    return std::nullopt;
  plist::dictionary_t old = std::move(*found);
  *found = rule;
  return old;
}

bool KsVerifyMailboxRules(plist::array_t const& rules)
{
  for(plist::any_t const& entry : rules) {
    auto const* const rule = std::get_if<plist::dictionary_t>(&entry);
    if(!rule)
      continue;
    if(text_of(*rule, "UUID").empty())
      return false;
    if(plist::array_t const* const children = children_of(*rule))
      if(!KsVerifyMailboxRules(*children))
        return false;
  }
  return true;
}

KsSubscription KsMailbox::observeRuleChanges(RuleChangeObserver observer)
{
  static uint64_t next = 0;
  uint64_t const key = ++next;
  rule_change_observers()[key] = std::move(observer);
  return KsSubscription([key] { rule_change_observers().erase(key); });
}

// --- the node's rules -----------------------------------------------------------------

void KsMailbox::setRules(std::optional<plist::array_t> const& array)
{
  if(_rulesState) {
    _rulesState->query->setDelegate(nullptr);
    _rulesState.reset();
  }
  _hasRulesArray = array.has_value();
  rules = array ? *array : plist::array_t();
  if(!_hasRulesArray || _uuid.isEmpty())
    return;
  std::optional<QString> const text = effectiveQueryString();
  if(!text)
    return;
  // The node's own alias: the same messages, and one name per node on the
  // core query whatever the node's query text is.
  auto state = std::make_shared<RulesState>();
  state->node = weak_from_this();
  state->query = KsQuery::queryWithNameAndQueryString(QStringLiteral("rulesMailboxQuery"), KsQueryText::setReference(_uuid));
  state->query->setDelegate(state.get());
  _rulesState = std::move(state);
}

plist::array_t& KsMailbox::mutableRules()
{
  if(!_hasRulesArray)
    setRules(plist::array_t());
  return rules;
}

KsQuery::Ref KsMailbox::rulesMailboxQuery() const
{
  return _rulesState ? _rulesState->query : nullptr;
}

std::optional<plist::dictionary_t> KsMailbox::ruleForUUID(QString const& uuid) const
{
  return KsGetMailboxRuleForUUID(rules, uuid);
}

bool KsMailbox::hasRules() const
{
  return std::any_of(rules.begin(), rules.end(), [](plist::any_t const& entry) {
    auto const* const rule = std::get_if<plist::dictionary_t>(&entry);
    return rule && !typed_bool(*rule, "disabled");
  });
}

void KsMailbox::rulesQueryDidChange(KsQuery& changed)
{
  ks::controller_t* const core = KsController::controller();
  if(core->is_rebuilding())
    return;
  if(KsQueryText::isRedefiningAlias())
    return;
  if(!changed.hasAddedRemovedIDs())
    return;
  bool const own_doing = running_rule_pass_node == this;
  id_set_t const added = own_doing ? id_set_t() : changed.addedIDs();
  if(own_doing && debug_rules() && !changed.addedIDs().empty())
    std::fprintf(stderr, "Rules of mailbox “%s” not run on %zu messages they brought in themselves\n", name().toStdString().c_str(),
      changed.addedIDs().size());
  id_set_t const removed = changed.removedIDs();
  id_set_t added_kept;
  if(!added.empty()) {
    // Messages that arrive while their server mailbox is synchronised for
    // the first time are the mailbox's existing mail, not new mail.
    id_set_t kept;
    ks::imap_account_manager_t* const accounts = core->imap_manager();
    std::shared_ptr<database_t> const store = KsController::database();
    for(int32_t const id : added) {
      std::string const source = store->get_header_string(id, "#source");
      if(accounts && !is_no_header_value(source) && !source.empty() && accounts->is_new_mailbox(source))
        continue;
      kept.insert(id);
    }
    added_kept = std::move(kept);
  }
  // The rules run from the main queue, right after the store's change
  // reporting: inside the report, the changes an action makes would reach
  // the queries only in a later pass, so a rule could not tell which
  // messages an earlier rule moved away. Each action so commits its own
  // change, and the rules query is current between rules.
  // The changes of an action report here while its rule pass still runs:
  // the pass they start is one level deeper.
  int const cause = running_rule_pass_depth;
  std::weak_ptr<KsMailbox> const weak = weak_from_this();
  vez::dispatch::main_queue().async([weak, had_added = !added.empty(), added_kept, removed, cause] {
    KsMailboxRef const node = weak.lock();
    if(!node || KsController::controller()->is_rebuilding())
      return;
    if(cause >= max_rule_pass_depth) {
      if(!added_kept.empty() || !removed.empty())
        std::fprintf(stderr, "Warning: Rules of mailbox “%s” not run on %zu added and %zu removed messages: rules started by "
          "rules %d deep (rules that undo each other?)\n", node->name().toStdString().c_str(), added_kept.size(), removed.size(), cause);
      return;
    }
    rule_pass_t const caused_by(cause);
    if(had_added)
      node->handleEvent(QStringLiteral("added"), added_kept);
    if(!removed.empty())
      node->handleEvent(QStringLiteral("removed"), removed);
  });
}

void KsMailbox::handleEvent(QString const& event, id_set_t const& ids)
{
  KsMailboxRef const keep = shared_from_this();
  rule_pass_t const pass(running_rule_pass_depth + 1);
  rule_pass_node_t const running(this);
  // The rules act by themselves: what they answer or send on must not
  // answer automatic mail.
  action::automatic_scope_t const automatic;
  id_set_t working = ids;
  plist::array_t const snapshot = rules; // actions may edit the rules
  for(plist::any_t const& entry : snapshot) {
    auto const* const rule = std::get_if<plist::dictionary_t>(&entry);
    if(!rule)
      continue;
    handleEventWithRule(event, working, *rule);
    if(event != "added")
      continue;
    KsQuery::Ref const query = rulesMailboxQuery();
    if(!query || !query->query()) {
      std::fprintf(stderr, "Warning: No query available for mailbox.\n");
      continue;
    }
    // Messages a rule moved or deleted away are not given to later rules.
    id_set_t still;
    for(int32_t const id : working)
      if(query->query()->contains(id))
        still.insert(id);
    if(still.size() != working.size())
      working = std::move(still);
  }
}

void KsMailbox::handleEventWithRule(QString const& event, id_set_t const& ids, plist::dictionary_t const& rule)
{
  if(typed_bool(rule, "disabled"))
    return;
  // Read as missing, such a filter would give the actions every message.
  for(char const* key : { "filter", "events" }) {
    if(holds_non_text(rule, key)) {
      std::fprintf(stderr, "Warning: Rule “%s” of mailbox “%s”: its “%s” is not a text; the rule acts on no message.\n",
        text_of(rule, "description").c_str(), name().toStdString().c_str(), key);
      return;
    }
  }
  std::string const events = text_of(rule, "events");
  if(QString::fromStdString(events.empty() ? std::string("added") : events) != event)
    return;
  std::string const title = text_of(rule, "description");
  std::string const mailbox_name = name().toStdString();
  if(debug_rules())
    std::fprintf(stderr, "Checking rule “%s” of mailbox “%s” with %zu messages\n", title.c_str(), mailbox_name.c_str(), ids.size());

  id_set_t selected = ids;
  std::string const filter = text_of(rule, "filter");
  if(!filter.empty()) {
    if(debug_rules())
      std::fprintf(stderr, " Filter “%s”\n", filter.c_str());
    query::query_t* const events_set = event_set();
    query::query_t* const compiled = KsQueryText::compile(filter, "rule filter", events_set);
    events_set->set_msg_ids_now(ids);
    // A set expression ("$Name") is not bound by the event set: only the
    // event's own messages are taken, so that no rule acts on a message
    // that never reached its mailbox.
    selected = query::ids::intersection(ids, compiled->current_set());
    events_set->clear_msg_ids_now();
    if(debug_rules())
      std::fprintf(stderr, " Number of messages after filtering: %zu\n", selected.size());
  }
  if(selected.empty())
    return;

  if(plist::array_t const* const actions = plist::get_array(rule, "actions")) {
    ks::controller_t* const core = KsController::controller();
    size_t position = 0;
    for(plist::any_t const& entry : *actions) {
      ++position;
      auto const* const action = std::get_if<plist::dictionary_t>(&entry);
      if(!action) {
        std::fprintf(stderr, "Warning: Rule “%s” of mailbox “%s”: action %zu is not a dictionary; the other actions still run.\n",
          title.c_str(), mailbox_name.c_str(), position);
        continue;
      }
      if(debug_rules())
        std::fprintf(stderr, " Action: “%s” (%s)\n", text_of(*action, "type").c_str(), describe(*action).c_str());
      if(typed_bool(*action, "disabled"))
        continue;
      // Rules are the user's own: every action kind, with the controller.
      action::action_ptr const parsed = action::parse(core, *action);
      if(!parsed) {
        std::fprintf(stderr, "Warning: Rule “%s” of mailbox “%s”: action %zu (%s) was not carried out; the other actions still run.\n",
          title.c_str(), mailbox_name.c_str(), position, text_of(*action, "type").c_str());
        continue;
      }
      parsed->perform_action(selected, nullptr);
    }
  }
  if(plist::array_t const* const children = children_of(rule)) {
    plist::array_t const copy = *children;
    for(plist::any_t const& entry : copy)
      if(auto const* const child = std::get_if<plist::dictionary_t>(&entry))
        handleEventWithRule(event, selected, *child);
  }
}

// --- change records ----------------------------------------------------------------------

namespace {

// The array a record names: the top level, or the children of a rule (made
// when the rule has none). Null when the parent rule is not found.
plist::array_t* target_array(plist::array_t& top, std::optional<std::string> const& parent)
{
  if(!parent)
    return &top;
  plist::dictionary_t* const rule = find_rule(top, *parent);
  return rule ? children_of(*rule, true) : nullptr;
}

plist::array_t const* target_array(plist::array_t const& top, std::optional<std::string> const& parent)
{
  if(!parent)
    return &top;
  plist::array_t& writable = const_cast<plist::array_t&>(top);
  plist::dictionary_t* const rule = find_rule(writable, *parent);
  return rule ? children_of(*rule) : nullptr;
}

plist::array_t index_list(std::vector<size_t> const& indexes)
{
  plist::array_t result;
  for(size_t const index : indexes)
    result.push_back(static_cast<int32_t>(index));
  return result;
}

} // namespace

std::optional<plist::dictionary_t> KsMailbox::inverseOfRuleChange(plist::dictionary_t const& change) const
{
  std::string const type = text_of(change, "type");
  if(type == "select")
    return change;
  if(type == "update") {
    plist::dictionary_t const* const rule = plist::get_dictionary(change, "rule");
    if(!rule || !_hasRulesArray)
      return std::nullopt;
    std::optional<plist::dictionary_t> const old = ruleForUUID(QString::fromStdString(text_of(*rule, "UUID")));
    if(!old)
      return std::nullopt;
    return plist::dictionary_t{ { "type", "update" }, { "rule", *old } };
  }
  std::optional<std::string> const parent = parent_uuid(change, "parentRuleUUID");
  if(type == "add") {
    plist::array_t const* const added = plist::get_array(change, "rules");
    if(!added)
      return std::nullopt;
    plist::dictionary_t inverse{ { "type", "remove" }, { "indexes", index_list(indexes_of(change)) } };
    put_parent(inverse, "parentRuleUUID", parent);
    return inverse;
  }
  if(type == "remove") {
    plist::array_t const* const from = target_array(rules, parent);
    if(!from)
      return std::nullopt;
    plist::array_t removed;
    for(size_t const index : indexes_of(change))
      if(index < from->size())
        removed.push_back((*from)[index]);
    plist::dictionary_t inverse{ { "type", "add" }, { "rules", removed }, { "indexes", index_list(indexes_of(change)) } };
    put_parent(inverse, "parentRuleUUID", parent);
    return inverse;
  }
  if(type == "move") {
    std::optional<int32_t> const index = integer_of(change, "index");
    std::optional<int32_t> const to_index = integer_of(change, "toIndex");
    if(!index || !to_index)
      return std::nullopt;
    plist::dictionary_t inverse{ { "type", "move" }, { "index", *to_index }, { "toIndex", *index } };
    put_parent(inverse, "parentRuleUUID", parent_uuid(change, "toParentRuleUUID"));
    put_parent(inverse, "toParentRuleUUID", parent);
    return inverse;
  }
  return std::nullopt;
}

void KsMailbox::performRuleChange(plist::dictionary_t const& change, KsUndoManager* undoManager)
{
  KsMailboxRef const self = shared_from_this();
  std::optional<plist::dictionary_t> inverse = inverseOfRuleChange(change);
  bool applied = false;
  std::string const type = text_of(change, "type");
  std::optional<std::string> const parent = parent_uuid(change, "parentRuleUUID");

  if(type == "select") {
    applied = true;
  }
  else if(type == "update") {
    if(plist::dictionary_t const* const rule = plist::get_dictionary(change, "rule"); rule && _hasRulesArray)
      applied = KsSetMailboxRuleForUUID(rules, QString::fromStdString(text_of(*rule, "UUID")), *rule).has_value();
  }
  else if(type == "add") {
    plist::array_t* const into = target_array(mutableRules(), parent);
    plist::array_t const* const added = plist::get_array(change, "rules");
    std::vector<size_t> const indexes = indexes_of(change);
    if(into && added) {
      // Each rule lands at its index of the result (ascending, as an index
      // set inserts); rules beyond the given indexes follow the last one.
      for(size_t i = 0; i < added->size(); ++i) {
        size_t at = into->size();
        if(i < indexes.size())
          at = indexes[i];
        else if(!indexes.empty())
          at = indexes.back() + (i - indexes.size() + 1);
        into->insert(into->begin() + static_cast<std::ptrdiff_t>(std::min(at, into->size())), (*added)[i]);
      }
      applied = true;
    }
  }
  else if(type == "remove") {
    if(plist::array_t* const from = target_array(mutableRules(), parent)) {
      std::vector<size_t> const indexes = indexes_of(change);
      for(auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        if(*it < from->size())
          from->erase(from->begin() + static_cast<std::ptrdiff_t>(*it));
      applied = true;
    }
  }
  else if(type == "move") {
    std::optional<int32_t> const index = integer_of(change, "index");
    std::optional<int32_t> const to_index = integer_of(change, "toIndex");
    plist::array_t& top = mutableRules();
    plist::array_t* const from = target_array(top, parent);
    if(from && index && to_index && *index >= 0 && static_cast<size_t>(*index) < from->size() && *to_index >= 0) {
      plist::any_t moving = (*from)[static_cast<size_t>(*index)];
      from->erase(from->begin() + *index);
      plist::array_t* const to = target_array(top, parent_uuid(change, "toParentRuleUUID"));
      if(to) {
        to->insert(to->begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(static_cast<size_t>(*to_index), to->size())), moving);
        applied = true;
      }
      else {
        from->insert(from->begin() + *index, moving); // nowhere to go: put back
      }
    }
  }
  if(!applied)
    inverse.reset();

  for(auto const& [key, observer] : std::map<uint64_t, RuleChangeObserver>(rule_change_observers()))
    observer(self, change);
  KsMailboxNotifications::post({ KsMailboxNotifications::didChangeRules, self, nullptr, false });

  if(undoManager && inverse) {
    std::weak_ptr<KsMailbox> const weak = self;
    undoManager->registerUndo(self, [weak, record = *inverse, undoManager] {
      if(KsMailboxRef const node = weak.lock())
        node->performRuleChange(record, undoManager);
    });
  }
}
