// The list viewer's state: the list state per mailbox, the entries of the
// window's history and saved windows, and the scroll state that keeps the
// user's place through reloads, sorts and restored windows.
#include "message_list_view_controller.h"
#include "messages_window_controller.h"

#include <message_list/message_list.h>
#include <model/threading.h>

#include <toolkit/typed_dictionary.h>

#include <foundation/user_defaults.h>

#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <unordered_map>

namespace dict = vez::toolkit::dict;

namespace {

constexpr char kScrollType[] = "scrollType";
constexpr char kPrimary[] = "primaryItemNumber";
constexpr char kOffset[] = "primaryOffset";
constexpr char kReverse[] = "reverseExtremes";
constexpr char kSelect[] = "selectMessage";

// A missing key and a value of another kind both read as false. The kind is tested before
// std::get, which would throw on a mismatch.
bool flag(plist::dictionary_t const& state, char const* key)
{
  auto const found = state.find(key);
  return found != state.end() && found->second.index() == plist::kind_boolean && std::get<bool>(found->second);
}

std::optional<double> number(plist::dictionary_t const& state, char const* key)
{
  auto const found = state.find(key);
  if(found == state.end())
    return std::nullopt;
  if(found->second.index() == plist::kind_integer)
    return double(std::get<int32_t>(found->second));
  if(found->second.index() == plist::kind_string)
    return QString::fromStdString(std::get<std::string>(found->second)).toDouble();
  return std::nullopt;
}

} // namespace

// --- list state --------------------------------------------------------------------

void KsMessageListViewController::make_list_state()
{
  KsMessageListState::hooks_t hooks;
  // The hook looks at _parent_state when it is called, not when it is made, so
  // set_mailbox_state_hooks also takes effect after this method has run. With neither a hook nor a
  // window there is no parent state.
  hooks.parent_state = [this]() -> ks::list_state::state_t {
    if(_parent_state)
      return _parent_state();
    KsMessagesWindowController* const window = messages_window_controller();
    return window ? window->parent_state_for_mailbox_for_identifier(identifier()) : std::nullopt;
  };
  hooks.threading_type = [this] {
    QString const type = threading_type();
    return type.isEmpty() ? QStringLiteral("referenceThreading") : type;
  };
  hooks.set_threading_type = [this](QString const& type) { set_threading_type(type); };
  // A viewer without an identifier of its own takes the list's, so the state is still filed under
  // a name.
  _state = std::make_unique<KsMessageListState>(*_list, identifier().empty() ? _list->identifier().toStdString() : identifier(),
    std::move(hooks));
  // The header menu's defaults are the whole list state, not only its columns.
  VezHeaderMenuDelegate menu;
  menu.useAsDefaultColumns = [this] { _state->use_as_default_columns(); };
  menu.revertToDefaultColumns = [this] {
    // The place is taken before the reset, which can rearrange the rows. Passing false records a
    // row even at the very top or bottom, so the reload follows that message and not the edge.
    _delayed_scroll_state = scroll_state_including_extremes(false);
    set_mailbox_related_state(std::nullopt);
    schedule_reload();
  };
  _list->outlineView()->setHeaderMenuDelegate(std::move(menu));
  // The list starts in its default arrangement.
  _state->set_mailbox_related_state(std::nullopt);
}

void KsMessageListViewController::set_mailbox_state_hooks(std::function<ks::list_state::state_t()> parent_state,
  std::function<plist::dictionary_t()> reset_state)
{
  _parent_state = std::move(parent_state);
  _reset_state = std::move(reset_state);
}

ks::list_state::state_t KsMessageListViewController::mailbox_related_state() const
{
  return _state ? _state->mailbox_related_state() : std::nullopt;
}

void KsMessageListViewController::set_mailbox_related_state(ks::list_state::state_t const& state)
{
  if(!_state)
    return;
  // Only a null state means a reset, and the hook answers it ahead of the window. What the reset
  // returns is applied directly, without coming back through this method.
  if(!state && _reset_state) {
    _state->set_mailbox_related_state(_reset_state());
    return;
  }
  // The window is looked up only for a null state. A real state therefore skips this branch and is
  // applied as given below, as is a null one when there is no window.
  if(KsMessagesWindowController* const window = state ? nullptr : messages_window_controller()) {
    _state->set_mailbox_related_state(window->reset_mailbox_state_for_viewer(*this));
    return;
  }
  _state->set_mailbox_related_state(state);
}

bool KsMessageListViewController::mailbox_related_state_identical(plist::dictionary_t const& one, plist::dictionary_t const& other) const
{
  return ks::list_state::identical(one, other);
}

// --- history and saved windows ----------------------------------------------------------

plist::dictionary_t KsMessageListViewController::current_state_for_history(bool for_history)
{
  plist::dictionary_t state = KsMessageSelectionViewController::current_state_for_history(for_history);
  if(for_history)
    if(ks::list_state::state_t const related = mailbox_related_state())
      state["mailboxRelatedState"] = *related;
  // Threads that open by themselves open again by themselves; otherwise the
  // entry remembers which ones the user opened (history lives in memory
  // only, so message ids are safe to keep).
  if(for_history && _list && _list->threading() && !_list->threading()->isFlat() &&
    !vez::defaults::get_bool("KsAutomaticallyExpandThreadsEnabled", false)) {
    plist::array_t expanded;
    for(int32_t const id : _list->threading()->expandedMsgIDs())
      expanded.push_back(id);
    state["expandedItems"] = std::move(expanded);
  }
  // Must run before the reset below: while a scroll state is still waiting, this call returns that
  // one, so an entry made before the reload keeps the place that was asked for and not the one on
  // screen.
  if(_list)
    state["scrollState"] = scroll_state_including_extremes(true);
  // It lives in the entry now.
  _delayed_scroll_state.reset();
  return state;
}

void KsMessageListViewController::restore_state(plist::dictionary_t const& state, bool for_history)
{
  // Applied first because the list state can change the threading type through its hook, and the
  // expansion test below reads that type. An entry without this key leaves the current arrangement
  // alone.
  if(std::optional<plist::dictionary_t> const related = dict::dictionary_for_key(state, "mailboxRelatedState"))
    set_mailbox_related_state(*related);
  KsMessageSelectionViewController::restore_state(state, for_history);
  // Threads still waiting from an earlier entry must not open for this one. An entry without
  // "expandedItems" leaves this unset, while one with an empty array sets an empty set.
  _delayed_expansion_ids.reset();
  if(_list && threading_type() != KsThreading::flatThreading()) {
    if(vez::defaults::get_bool("KsAutomaticallyExpandThreadsEnabled", false)) {
      _delayed_expansion_ids = id_set_t{ 0 };
    } else if(std::optional<plist::array_t> const expanded = dict::array_for_key(state, "expandedItems")) {
      std::vector<int32_t> ids;
      for(plist::any_t const& item : *expanded)
        if(item.index() == plist::kind_integer)
          ids.push_back(std::get<int32_t>(item));
      // Sorted first because std::unique drops only neighbouring duplicates: 7, 3, 7 becomes 3, 7.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      // Only what the list still holds: the rest left the collection.
      _delayed_expansion_ids = id_set_t(ids.begin(), ids.end());
    }
  }
  _delayed_scroll_state.reset();
  // Without messages in the collection no scroll state is left waiting, not even the one saved in
  // the entry.
  if(collection_query() && !collected_body_part_ids().empty()) {
    _delayed_scroll_state = dict::dictionary_for_key(state, "scrollState");
    // With no saved place and nothing selected, the list starts at the end its sort order prefers.
    // An existing selection suppresses this, so the edge never competes with it.
    if(!_delayed_scroll_state && number_of_selected_body_parts() == 0) {
      bool const select = identifier() == "mainOutline" && vez::defaults::get_bool("KsAutomaticMessageSelectionEnabled", false);
      _delayed_scroll_state = plist::dictionary_t{ { kScrollType, std::string(prefer_bottom() ? "atBottom" : "atTop") },
        { kSelect, select } };
    }
  }
  // The next turn reloads and applies it.
  schedule_reload();
}

// --- the scroll state ------------------------------------------------------------------

bool KsMessageListViewController::scrolled_to_top() const
{
  QScrollBar const* bar = _list->outlineView()->verticalScrollBar();
  // When all rows fit, the bar's minimum equals its maximum, and this and scrolled_to_bottom are
  // both true. Callers have to settle that case.
  return bar->value() <= bar->minimum();
}

bool KsMessageListViewController::scrolled_to_bottom() const
{
  QScrollBar const* bar = _list->outlineView()->verticalScrollBar();
  return bar->value() >= bar->maximum();
}

bool KsMessageListViewController::prefer_bottom() const
{
  if(!_list)
    return false;
  // Only the leading sort key counts, and it is matched by prefix. A date used as second key, or
  // an empty sort, gives false.
  std::vector<KsSortDescriptor> const& sort = _list->model()->sortDescriptors();
  return !sort.empty() && sort.front().key.startsWith(QLatin1String("#date")) && sort.front().ascending;
}

void KsMessageListViewController::set_delayed_scroll_state(std::optional<plist::dictionary_t> state)
{
  // Passing nullopt drops a waiting state without causing a reload.
  _delayed_scroll_state = std::move(state);
  if(_delayed_scroll_state)
    schedule_reload();
}

int KsMessageListViewController::primary_row() const
{
  // Works on the rows on screen only. With rows 10 to 20 showing and rows 5 to 12 selected, the
  // run overlaps the screen and the answer is 10, its first visible row. Without a row at the top
  // edge the answer is -1.
  KsMessageListOutlineView* const view = _list->outlineView();
  QModelIndex const first = view->indexAt(QPoint(0, 0));
  if(!first.isValid())
    return -1;
  // No row lies at the bottom edge when the list ends above it; the model's last row then closes
  // the range.
  QModelIndex const last = view->indexAt(QPoint(0, view->viewport()->height() - 1));
  int const end = last.isValid() ? last.row() : _list->model()->rowCount() - 1;
  // The first selected row on screen.
  for(auto const& [from, to] : view->selectedRowRuns())
    if(to >= first.row() && from <= end)
      return std::max(from, first.row());
  // A row cut by the top edge is not where the user's eye is.
  if(view->rowRect(first.row()).top() < 0 && first.row() + 1 <= end)
    return first.row() + 1;
  // Reached when the top row is whole, or when it is cut but is the only row on screen.
  return first.row();
}

plist::dictionary_t KsMessageListViewController::scroll_state_including_extremes(bool extremes) const
{
  // A waiting state has not reached the view yet, so the scroll bar would describe the wrong
  // place.
  if(_delayed_scroll_state)
    return *_delayed_scroll_state;
  plist::dictionary_t state;
  if(!_list)
    return state;
  bool const top = scrolled_to_top();
  bool const bottom = scrolled_to_bottom();
  if(extremes && (top || bottom)) {
    // Both are true when the list is too short to scroll; the sort order then decides which edge
    // is remembered.
    bool const at_bottom = top && bottom ? prefer_bottom() : bottom;
    state[kScrollType] = std::string(at_bottom ? "atBottom" : "atTop");
    return state;
  }
  if(int const row = primary_row(); row >= 0) {
    state[kPrimary] = _list->model()->idAtRow(row);
    // Whole pixels: the property lists here have no real numbers, and Qt's rows lie on whole pixels.
    state[kOffset] = int32_t(_list->outlineView()->rowRect(row).top());
  }
  // Set even when no row was found. Restoring such a state finds no primary message and at most
  // brings the selection into view.
  state[kScrollType] = std::string("intermediate");
  return state;
}

void KsMessageListViewController::restore_scrolling_state(plist::dictionary_t const& state)
{
  // No reload took place, so the current rows also serve as the earlier ones. A message that is
  // not among them gets no substitute, and the view stays put.
  restore_scrolling_state(state, _list ? _list->model()->messageIDs() : std::vector<int32_t>());
}

void KsMessageListViewController::restore_scrolling_state(plist::dictionary_t const& state, std::vector<int32_t> const& before)
{
  if(!_list || _list->model()->rowCount() == 0)
    return;
  KsMessageListOutlineView* const view = _list->outlineView();
  int const rows = _list->model()->rowCount();
  std::string const type = dict::string_for_key(state, kScrollType).toStdString();
  bool top = type == "atTop";
  bool bottom = type == "atBottom";
  // Exchanges the two edges; an intermediate state has neither set and is unaffected.
  if(flag(state, kReverse))
    std::swap(top, bottom);
  std::optional<double> const primary_number = number(state, kPrimary);
  // An id whose message no longer exists becomes 0, which below means that there is no primary
  // message.
  int32_t const primary = primary_number && KsMessage::exists(int32_t(*primary_number)) ? int32_t(*primary_number) : 0;
  auto const selected_row = [&]() -> int {
    std::vector<std::pair<int, int>> const runs = view->selectedRowRuns();
    return runs.empty() ? -1 : runs.front().first;
  };
  auto const center_selection = [&] {
    int const row = selected_row();
    // The test asks for the whole row, so a selected row cut by an edge is centred too.
    if(row >= 0 && !view->viewport()->rect().contains(view->rowRect(row)))
      scroll_vertically_to(row, QAbstractItemView::PositionAtCenter);
  };
  if(top || bottom) {
    int const row = top ? 0 : rows - 1;
    if(flag(state, kSelect)) {
      // The flag is cleared so that this selection is not ignored, then put back, since a caller
      // may have set it for longer than this step.
      bool const ignoring = std::exchange(_ignore_selection_change, false);
      set_selected_body_part_ids({ _list->model()->idAtRow(row) });
      synchronize_selection();
      _ignore_selection_change = ignoring;
    }
    if(top)
      view->scrollToTop();
    else
      view->scrollToBottom();
    // Runs after the jump to the edge and so wins over it: a selection that is out of view there
    // is centred instead.
    center_selection();
    return;
  }
  if(!primary) {
    center_selection();
    return;
  }
  int target = -1;
  if(!selection_query_ids().empty()) {
    // The selection takes precedence over the saved message. If none of the selected messages has
    // a row, this is -1 and nothing scrolls.
    target = selected_row();
  } else if(row_of(primary) >= 0) {
    // Still here and nothing selected: the view stays where it is.
    return;
  } else {
    // The primary message lost its row, so its position in the earlier rows is the starting point
    // for finding a neighbour that is still listed.
    auto const found = std::find(before.begin(), before.end(), primary);
    if(found != before.end())
      target = row_taking_place_of(primary, size_t(found - before.begin()), before);
  }
  if(target < 0)
    return;
  if(std::optional<double> const offset = number(state, kOffset)) {
    scroll_vertically_to(target, QAbstractItemView::PositionAtTop);
    QScrollBar* const bar = view->verticalScrollBar();
    // The row's real top is read back because near the list's end it cannot reach the top edge.
    // With a saved offset of 40 and a top now at 120, the bar moves on by 80; at a top of 0 it
    // moves back by 40. The bar clamps values outside its range.
    int const now_top = view->rowRect(target).top();
    bar->setValue(bar->value() + now_top - int(float(*offset)));
  } else if(!view->viewport()->rect().contains(view->rowRect(target))) {
    scroll_vertically_to(target, QAbstractItemView::PositionAtCenter);
  }
}

// The message itself is not looked at; only its earlier index matters. The result is a row in the
// current list, or -1 when no other earlier row is left.
int KsMessageListViewController::row_taking_place_of(int32_t, size_t index_before, std::vector<int32_t> const& before) const
{
  std::vector<int32_t> const& now = _list->model()->messageIDs();
  // Maps each current id to its row, so the scans below cost one lookup per earlier row instead of
  // a search through the list.
  std::unordered_map<int32_t, int> present;
  present.reserve(now.size());
  for(size_t i = 0; i < now.size(); ++i)
    present.emplace(now[i], int(i));
  auto const after = [&]() -> int {
    for(size_t i = index_before + 1; i < before.size(); ++i)
      if(auto const found = present.find(before[i]); found != present.end())
        return found->second;
    return -1;
  };
  auto const earlier = [&]() -> int {
    // The index is unsigned: testing before decrementing ends the loop after row 0 without
    // wrapping, and the minimum keeps an index past the end in range.
    for(size_t i = std::min(index_before, before.size()); i-- > 0;)
      if(auto const found = present.find(before[i]); found != present.end())
        return found->second;
    return -1;
  };
  // "next" (the registered choice; "none" reads as it here), else the
  // other way; either falls back to the other side at the list's end.
  std::string const strategy = vez::defaults::get_string("KsMessagesOutlineMoveStrategy").value_or("next");
  bool const forward = strategy == "next" || strategy == "none" || strategy == "unreadOrNext";
  // With earlier rows 11, 12, 13, 14, current rows 11, 14 and index 2, forward finds 14 at row 1.
  // Backward skips 12, which is gone, and finds 11 at row 0.
  int row = forward ? after() : earlier();
  if(row < 0)
    row = forward ? earlier() : after();
  return row;
}
