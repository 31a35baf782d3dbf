#include "list_navigation.h"

#include "message_list_view_controller.h"
#include "message_selection_controller.h"

#include <message_list/message_list.h>

#include <model/message.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace ks::list_navigation {
namespace {

// The list's messages in the order it shows them.
std::vector<int32_t> rows_of(KsMessageSelectionViewController& list)
{
  if(auto* shown = dynamic_cast<KsMessageListViewController*>(&list); shown && shown->message_list()) {
    shown->reload_if_needed();
    return shown->message_list()->model()->messageIDs();
  }
  id_set_t const& collected = list.collected_body_part_ids();
  return std::vector<int32_t>(collected.begin(), collected.end());
}

// The row one step from the selection: after its last row (forward) or
// before its first; the first or last row without a selection.
std::optional<int32_t> row_step(KsMessageSelectionViewController& list, bool forward)
{
  std::vector<int32_t> const rows = rows_of(list);
  if(rows.empty())
    return std::nullopt;
  id_set_t const& selected = list.selected_body_part_ids();
  std::optional<size_t> first, last;
  for(size_t row = 0; row < rows.size(); ++row)
    if(selected.contains(rows[row])) {
      if(!first)
        first = row;
      last = row;
    }
  if(!first)
    return forward ? rows.front() : rows.back();
  if(forward)
    return *last + 1 < rows.size() ? std::optional<int32_t>(rows[*last + 1]) : std::nullopt;
  return *first > 0 ? std::optional<int32_t>(rows[*first - 1]) : std::nullopt;
}

// The commands one row step stands for while the list has none of its own.
std::optional<bool> stepping_direction(std::string const& command)
{
  if(command == "nextMessage:" || command == "selectNextMessageRow:")
    return true;
  if(command == "previousMessage:" || command == "selectPreviousMessageRow:")
    return false;
  return std::nullopt;
}

// The message that takes the place of the selected ones when they leave:
// the first unselected row after them, else the last one before them.
std::optional<int32_t> replacement(KsMessageSelectionViewController& list)
{
  std::vector<int32_t> const rows = rows_of(list);
  id_set_t const& selected = list.selected_body_part_ids();
  std::optional<size_t> first, last;
  for(size_t row = 0; row < rows.size(); ++row)
    if(selected.contains(rows[row])) {
      if(!first)
        first = row;
      last = row;
    }
  if(!first)
    return std::nullopt;
  for(size_t row = *last + 1; row < rows.size(); ++row)
    if(!selected.contains(rows[row]))
      return rows[row];
  for(size_t row = *first; row-- > 0;)
    if(!selected.contains(rows[row]))
      return rows[row];
  return std::nullopt;
}

} // namespace

bool can_perform(KsMessageSelectionViewController& list, std::string const& command)
{
  if(VezCommandTarget::command_t const* own = list.command(command))
    return !own->can || own->can();
  if(std::optional<bool> const forward = stepping_direction(command))
    return row_step(list, *forward).has_value();
  return false;
}

bool perform(KsMessageSelectionViewController& list, std::string const& command)
{
  if(VezCommandTarget::command_t const* own = list.command(command)) {
    if((own->can && !own->can()) || !own->perform)
      return false;
    own->perform();
    return true;
  }
  std::optional<bool> const forward = stepping_direction(command);
  std::optional<int32_t> const target = forward ? row_step(list, *forward) : std::nullopt;
  if(!target)
    return false;
  list.set_selected_body_part_ids({ *target });
  return true;
}

bool move_selection(KsMessageSelectionViewController& list, QString const& destination, bool copy)
{
  KsMessages const messages = list.selected_body_parts_including_unexpanded_children();
  if(messages.empty())
    return false;
  QString target = destination;
  if(destination == QLatin1String("toggleJunk")) {
    bool const all_junk = std::all_of(messages.begin(), messages.end(), [](KsMessageRef const& message) { return message && message->isInJunk(); });
    target = all_junk ? QStringLiteral("previousOrInbox") : QStringLiteral("junk");
  }
  // A copy leaves the messages where they are, and the selection with them.
  if(!copy)
    if(std::optional<int32_t> const next = replacement(list))
      list.set_selected_body_part_ids({ *next });
  list.move_messages(messages, target, copy);
  return true;
}

} // namespace ks::list_navigation
