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
  VezCommandTarget::command_t const* const own = list.command(command);
  return own && own->perform && (!own->can || own->can());
}

bool perform(KsMessageSelectionViewController& list, std::string const& command)
{
  if(!can_perform(list, command))
    return false;
  list.command(command)->perform();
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
