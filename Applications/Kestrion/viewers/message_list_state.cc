/*
 * Turns a message list's columns, threading and sort order into a property-list dictionary and
 * applies such a dictionary back to the list. full_state reads the live list, and
 * mailbox_related_state takes away from that what the stored default or the parent's state already
 * gives. set_mailbox_related_state goes the other way and fills absent keys from
 * default_mailbox_state. repair completes partial dictionaries, so the inherited side of a
 * comparison has all three keys. The default state in the user defaults is shared:
 * default_mailbox_state and mailbox_related_state may write it although they are const.
 */
#include "message_list_state.h"

#include <message_list/message_list.h>

#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>

#include <QtWidgets/QHeaderView>

#include <optional>

namespace {

// These strings are the keys of states already saved; with another spelling, a stored state would
// read as lacking the key.
constexpr char kThreading[] = "threadingType";
constexpr char kOutline[] = "messagesOutlineView";
constexpr char kSort[] = "sortDescriptors";
// From here on, keys inside the dictionary stored under kOutline, not of the state itself.
constexpr char kEnabled[] = "enabledColumns";
constexpr char kOutlineColumn[] = "outlineColumn";
constexpr char kColumnStates[] = "columnStates";

// The pointer leads into the dictionary, so it dangles once that entry is erased or the dictionary
// dies.
plist::any_t const* find(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// A value of another kind counts as absent.
plist::dictionary_t const* find_dictionary(plist::dictionary_t const& dictionary, char const* key)
{
  plist::any_t const* value = find(dictionary, key);
  return value && value->index() == plist::kind_dictionary ? &std::get<plist::dictionary_t>(*value) : nullptr;
}

// Both absent, or both present and equal.
bool same(plist::any_t const* a, plist::any_t const* b)
{
  if(!a || !b)
    return !a && !b;
  return *a == *b;
}

// The columns themselves (which, in which order, which carries the tree),
// not their widths.
bool same_columns(plist::dictionary_t const* a, plist::dictionary_t const* b)
{
  // A missing dictionary is compared as an empty one, so two states without columns have the same
  // columns.
  plist::dictionary_t const empty;
  a = a ? a : &empty;
  b = b ? b : &empty;
  return same(find(*a, kEnabled), find(*b, kEnabled)) && same(find(*a, kOutlineColumn), find(*b, kOutlineColumn));
}

// These names go into archived sort orders, and comparison_of reads them back by trying its own
// list of enumerators; a new comparison has to be added in both places.
char const* comparison_name(KsSortComparison comparison)
{
  switch(comparison) {
  case KsSortComparison::maximumValue:
    return "compareMaximumValue:";
  case KsSortComparison::integers:
    return "compareIntegers:";
  case KsSortComparison::floats:
    return "compareFloats:";
  case KsSortComparison::compare:
    break;
  }
  return "compare:";
}

std::optional<KsSortComparison> comparison_of(std::string const& name)
{
  for(KsSortComparison c : { KsSortComparison::compare, KsSortComparison::maximumValue, KsSortComparison::integers, KsSortComparison::floats })
    if(name == comparison_name(c))
      return c;
  return std::nullopt;
}

// A state saved while a column sorted by a whole field ("subject") goes on
// with the column that now sorts by a part of it ("subject.body"), so the
// list keeps its column, its indicator and its header clicks. A key that
// some column sorts by, or that more than one column could take, stays.
std::vector<KsSortDescriptor> with_columns_keys(KsMessageList& list, std::vector<KsSortDescriptor> descriptors)
{
  for(KsSortDescriptor& descriptor : descriptors) {
    // The dot keeps the match to parts of the field: "subject" becomes "subject.", which fits
    // "subject.body" but not a key such as "subjects".
    QString const prefix = descriptor.key.trimmed() + QLatin1Char('.');
    std::optional<QString> taken;
    bool sorted = false, several = false;
    // The search ends at the first column that sorts by the exact key, since the descriptor then
    // needs no change.
    for(int column = 0; column < list.model()->columnCount() && !sorted; ++column) {
      QString const key = list.model()->columnAt(column)->sortKey();
      sorted = key == descriptor.key;
      // A key with a comma is passed over as a candidate, even when it starts with the prefix.
      if(!sorted && key.startsWith(prefix) && !key.contains(QLatin1Char(','))) {
        // Two columns with the same longer key still leave one candidate; only different keys make
        // the choice ambiguous.
        several = several || (taken && *taken != key);
        taken = key;
      }
    }
    if(!sorted && !several && taken)
      descriptor.key = *taken;
  }
  return descriptors;
}

// The sort indicator goes on a shown column that sorts by the first key.
void show_sort_indicator(KsMessageList& list)
{
  std::vector<KsSortDescriptor> const& sort = list.model()->sortDescriptors();
  QHeaderView* const header = list.outlineView()->header();
  if(sort.empty()) {
    header->setSortIndicator(-1, Qt::AscendingOrder);
    return;
  }
  // Stays -1 when no column sorts by the first key, which leaves the header without an indicator.
  int indicator = -1;
  for(int column = 0; column < list.model()->columnCount(); ++column) {
    if(list.model()->columnAt(column)->sortKey() != sort.front().key)
      continue;
    // The first match is kept as a fallback and a shown one replaces it: with matches at 1
    // (hidden) and 3 (shown) the result is 3, with both hidden it is 1.
    if(indicator < 0 || !header->isSectionHidden(column))
      indicator = column;
    if(!header->isSectionHidden(column))
      break;
  }
  header->setSortIndicator(indicator, sort.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

} // namespace

namespace ks::list_state {

std::string default_state_key(std::string const& identifier)
{
  std::string key = identifier;
  // Upper-cases plain ASCII letters without regard to the locale; an empty identifier gives the
  // bare prefix.
  if(!key.empty() && key[0] >= 'a' && key[0] <= 'z')
    key[0] = char(key[0] - 'a' + 'A');
  return "KsMessageListViewDefaultState" + key;
}

std::string older_default_state_key(std::string const& identifier)
{
  // Cuts the current prefix off the current key, so both keys share one capitalization rule:
  // "mainOutline" gives "KsMessagesOutlineViewDefaultStateMainOutline".
  return "KsMessagesOutlineViewDefaultState" + default_state_key(identifier).substr(std::string("KsMessageListViewDefaultState").size());
}

plist::data_t archive(std::vector<KsSortDescriptor> const& descriptors)
{
  // A binary property list of {key, ascending, selector} dictionaries:
  // the writer orders keys, so equal arrays give equal bytes.
  plist::array_t array;
  for(KsSortDescriptor const& descriptor : descriptors)
    array.push_back(plist::dictionary_t{ { "key", descriptor.key.toStdString() }, { "ascending", descriptor.ascending },
      { "selector", std::string(comparison_name(descriptor.comparison)) } });
  std::vector<char> const bytes = plist::create_vector(array, plist::plist_format_binary);
  return plist::data_t(bytes.begin(), bytes.end());
}

// One item that is no dictionary or has no string key rejects the whole array. An empty array is
// valid and gives an empty list, which callers can tell from a failure.
std::optional<std::vector<KsSortDescriptor>> unarchive(plist::data_t const& data)
{
  std::optional<plist::any_t> const parsed = plist::try_parse(std::string_view(reinterpret_cast<char const*>(data.data()), data.size()));
  if(!parsed || parsed->index() != plist::kind_array)
    return std::nullopt;
  std::vector<KsSortDescriptor> descriptors;
  for(plist::any_t const& item : std::get<plist::array_t>(*parsed)) {
    if(item.index() != plist::kind_dictionary)
      return std::nullopt;
    plist::dictionary_t const& entry = std::get<plist::dictionary_t>(item);
    plist::any_t const* key = find(entry, "key");
    plist::any_t const* ascending = find(entry, "ascending");
    plist::any_t const* selector = find(entry, "selector");
    if(!key || key->index() != plist::kind_string)
      return std::nullopt;
    KsSortDescriptor descriptor;
    descriptor.key = QString::fromStdString(std::get<std::string>(*key));
    // Only a boolean false means descending; a missing flag or one of another kind, such as the
    // integer 0, gives ascending.
    descriptor.ascending = !ascending || ascending->index() != plist::kind_boolean || std::get<bool>(*ascending);
    // An unknown selector falls back to the plain comparison instead of rejecting the sort order.
    if(selector && selector->index() == plist::kind_string)
      descriptor.comparison = comparison_of(std::get<std::string>(*selector)).value_or(KsSortComparison::compare);
    descriptors.push_back(std::move(descriptor));
  }
  return descriptors;
}

bool identical(state_t const& a, state_t const& b)
{
  plist::dictionary_t const empty;
  plist::dictionary_t const& x = a ? *a : empty;
  plist::dictionary_t const& y = b ? *b : empty;
  return same_columns(find_dictionary(x, kOutline), find_dictionary(y, kOutline)) && same(find(x, kThreading), find(y, kThreading))
    && same(find(x, kSort), find(y, kSort));
}

} // namespace ks::list_state

namespace state = ks::list_state;

// Keeps a reference to the list, which must outlive this object. Each hook may be left unset and
// is tested before it is called.
KsMessageListState::KsMessageListState(KsMessageList& list, std::string identifier, hooks_t hooks)
  : _list(list), _identifier(std::move(identifier)), _hooks(std::move(hooks))
{
}

state::state_t KsMessageListState::default_state() const
{
  // The current key comes first, so it wins when both are stored; a value that is no dictionary is
  // passed over.
  for(std::string const& key : { default_state_key(), state::older_default_state_key(_identifier) }) {
    std::optional<plist::any_t> const stored = vez::defaults::get(key);
    if(stored && stored->index() == plist::kind_dictionary)
      return std::get<plist::dictionary_t>(*stored);
  }
  return std::nullopt;
}

// Tests for presence, not kind: an existing value stays whatever it holds.
plist::dictionary_t KsMessageListState::repair(plist::dictionary_t state) const
{
  if(!find(state, kThreading))
    state[kThreading] = std::string("referenceThreading");
  if(!find(state, kSort)) {
    std::vector<KsSortDescriptor> descriptors;
    // Without a default sort key the archive holds an empty array, so the key is present all the
    // same.
    if(!_list.columnSet().defaultSortKey.isEmpty())
      descriptors.push_back({ _list.columnSet().defaultSortKey, true, KsSortComparison::maximumValue });
    state[kSort] = state::archive(descriptors);
  }
  if(!find(state, kOutline)) {
    plist::array_t enabled;
    for(QString const& column : _list.defaultColumns())
      enabled.push_back(column.toStdString());
    state[kOutline] = plist::dictionary_t{ { kEnabled, enabled }, { kOutlineColumn, _list.defaultOutlineColumn().toStdString() } };
  }
  return state;
}

plist::dictionary_t KsMessageListState::default_mailbox_state() const
{
  // A parent's state takes precedence and is completed in memory, without being stored.
  if(_hooks.parent_state)
    if(state::state_t const parent = _hooks.parent_state())
      return repair(*parent);
  state::state_t const stored = default_state();
  if(stored && find(*stored, kThreading) && find(*stored, kSort) && find(*stored, kOutline))
    return *stored;
  // Starts from an empty dictionary, so a stored default with only a sort order does not pass that
  // order on; all three keys come from the list's own defaults.
  plist::dictionary_t const made = repair({});
  vez::defaults::set(default_state_key(), made);
  return made;
}

plist::dictionary_t KsMessageListState::full_state() const
{
  return { { kThreading, (_hooks.threading_type ? _hooks.threading_type() : QStringLiteral("referenceThreading")).toStdString() },
    { kOutline, _list.outlineView()->state() }, { kSort, state::archive(_list.model()->sortDescriptors()) } };
}

state::state_t KsMessageListState::mailbox_related_state() const
{
  plist::dictionary_t current = full_state();
  plist::dictionary_t const base_default = repair(default_state().value_or(plist::dictionary_t{}));
  // Points into current, so it must not be used after kOutline is erased below.
  plist::dictionary_t const* const outline = find_dictionary(current, kOutline);
  if(same_columns(outline, find_dictionary(base_default, kOutline))) {
    // The default columns with other widths: the widths follow the user
    // into the stored default, and the mailbox keeps no columns of its own.
    if(default_state() && outline && find(*outline, kColumnStates)) {
      // Written under the current key even if the default was read from the older one, and with
      // the keys that repair filled in.
      plist::dictionary_t rewritten = base_default;
      plist::dictionary_t columns = *find_dictionary(base_default, kOutline);
      columns[kColumnStates] = *find(*outline, kColumnStates);
      rewritten[kOutline] = columns;
      vez::defaults::set(default_state_key(), rewritten);
    }
    current.erase(kOutline);
  }
  plist::dictionary_t base = base_default;
  if(_hooks.parent_state) {
    if(state::state_t const parent_state = _hooks.parent_state()) {
      plist::dictionary_t const parent = repair(*parent_state);
      if(find(current, kOutline) && same_columns(find_dictionary(current, kOutline), find_dictionary(parent, kOutline)))
        current.erase(kOutline);
      base = parent;
    }
  }
  // Compared with the parent's state if there is one, else with the default: under a flat parent,
  // a flat mailbox saves no threading, while a threaded one does, even when threaded is the
  // default.
  if(same(find(current, kThreading), find(base, kThreading)))
    current.erase(kThreading);
  if(same(find(current, kSort), find(base, kSort)))
    current.erase(kSort);
  if(current.empty())
    return std::nullopt;
  return current;
}

void KsMessageListState::set_mailbox_related_state(state::state_t const& given)
{
  // Computed even when a state is given, because that state may lack keys; this can store a new
  // default.
  plist::dictionary_t const fallback = default_mailbox_state();
  // The local variable hides the namespace alias of the same name, but state:: below still works,
  // as lookup before :: ignores variables.
  plist::dictionary_t const state = given ? *given : _hooks.reset_state ? _hooks.reset_state() : fallback;
  // Falls back by key, not by kind: a present value of the wrong kind is skipped by the checks
  // below and not replaced.
  auto const pick = [&](char const* key) -> plist::any_t const* {
    plist::any_t const* value = find(state, key);
    return value ? value : find(fallback, key);
  };
  QString threading;
  if(plist::any_t const* value = pick(kThreading); value && value->index() == plist::kind_string)
    threading = QString::fromStdString(std::get<std::string>(*value));
  // Read after the state's own value so that it wins over it.
  if(std::optional<std::string> const forced = vez::defaults::get_string("KsForcedThreadingType"))
    threading = QString::fromStdString(*forced);
  if(plist::any_t const* value = pick(kOutline); value && value->index() == plist::kind_dictionary)
    _list.setColumnState(std::get<plist::dictionary_t>(*value));
  if(_hooks.set_threading_type && !threading.isEmpty())
    _hooks.set_threading_type(threading);
  // Data that cannot be unarchived leaves the model's sort order as it was.
  if(plist::any_t const* value = pick(kSort); value && value->index() == plist::kind_data)
    if(std::optional<std::vector<KsSortDescriptor>> const descriptors = state::unarchive(std::get<plist::data_t>(*value)))
      _list.model()->setSortDescriptors(with_columns_keys(_list, *descriptors));
  // Comes last because it reads both the model's sort order and which header sections are hidden.
  show_sort_indicator(_list);
}

void KsMessageListState::use_as_default_columns()
{
  // Stores threading and sort order along with the columns and their widths.
  vez::defaults::set(default_state_key(), full_state());
}

void KsMessageListState::revert_to_default_columns()
{
  // Takes the reset path, so threading and sort order are applied again too, not just the columns.
  set_mailbox_related_state(std::nullopt);
}
