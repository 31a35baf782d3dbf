/*
 * Combines two pseudo-headers in the store with the marker header in the text to tell whose
 * placeholder a message is. The mark that note_outside_arrival sets on arrival is what the other
 * two functions later look up by id.
 */
#include <store/placeholder.h>

#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <VezMIME/placeholder_marker.h>
#include <foundation/no_header_value.h>

#include <string>

namespace database {

namespace {

bool carries_marker(body_part_t const& message)
{
  return has_header_value(message.get_header(placeholder::marker_header, no_header_value));
}

} // namespace

std::string_view const sender_marker_header = placeholder::sender_mark;

bool is_own_placeholder(database_t& store, std::int32_t id, body_part_t const& stored)
{
  // This mark settles the question alone, even when the sender mark is also present.
  if(store.exists_header(id, "#dummy-message"))
    return true;
  return carries_marker(stored) && !store.exists_header(id, std::string(sender_marker_header));
}

void note_outside_arrival(body_part_t& message)
{
  if(!carries_marker(message))
    return;
  message.set_header(std::string(sender_marker_header), "yes");
  message.details.erase(details::fetch_problems);
}

void forget_sender_marker(database_t& store, std::int32_t id, body_part_t& tree)
{
  // The tree is tested first, so the store is asked only when there is something to erase.
  if(tree.has_details(details::fetch_problems) && store.exists_header(id, std::string(sender_marker_header)))
    tree.details.erase(details::fetch_problems);
}

} // namespace database
