// The junk and phishing banner of a shown message. Only the contradictions
// and the warnings get one: a message marked junk, or one in a junk mailbox
// that is not marked junk. "$Phishing" alone, outside a junk mailbox, shows
// nothing (the flag rules make "$Phishing" imply "$Junk", so a message that
// has it without "$Junk" was changed behind their back).
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/junk_watcher.h>

#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <foundation/notification_center.h>

#include <string>
#include <utility>
#include <vector>

namespace ks {

namespace {

struct button_t {
  char const* title;
  char const* action;
};

button_t const mark_as_junk{ "Mark as Junk", "markAsJunk:" };
button_t const mark_as_not_junk{ "Mark as Not Junk", "markAsNotJunk:" };
button_t const move_out_of_junk{ "Move Out of Junk", "moveOutOfJunk:" };
button_t const move_to_junk{ "Move to Junk", "moveToJunk:" };

struct junk_state_t {
  bool junk = false;
  bool in_junk_folder = false;
  bool not_junk = false;
  bool phishing = false;
};

// The buttons as one compact JSON array, members "action" then "title"
// (the details writer orders members by key, which gives that order).
std::string buttons_json(std::vector<button_t> const& buttons)
{
  details::entries_t objects;
  for(button_t const& button : buttons)
    objects.push_back({ { "action", button.action }, { "title", button.title } });
  return details::to_compact_json(objects);
}

// Junk and phishing warnings are resolved by moving the message out of the
// junk mailbox when it is in one, else by moving it there or un-marking it.
std::vector<button_t> junk_buttons(bool in_junk_folder)
{
  if(in_junk_folder)
    return { move_out_of_junk };
  return { move_to_junk, mark_as_not_junk };
}

details::entries_t junk_entries(junk_state_t const& state)
{
  if(!state.junk && !state.in_junk_folder)
    return { };

  details::entry_t entry;
  std::vector<button_t> buttons;
  if(state.junk)
  {
    entry["description"] = "The message is marked as Junk.";
    entry["#priority"] = "medium";
    buttons = junk_buttons(state.in_junk_folder);
  }
  else if(state.phishing)
  {
    entry["description"] = "The message might be an attempt to steal your personal information (phishing)";
    entry["#priority"] = "high";
    entry["0:Risk analysis"] = "This message has been marked as a so-called \u201Cphishing\u201D attempt. This was most "
                               "likely done by your IMAP service provider. Be very careful if following any links.";
    buttons = junk_buttons(state.in_junk_folder);
  }
  else if(state.not_junk)
  {
    entry["description"] = "The message is marked as Not Junk even though it is located in a Junk folder.";
    entry["#priority"] = "info";
    buttons = { mark_as_junk };
  }
  else
  {
    entry["description"] = "The message is in a Junk folder, but it's not explicitly marked as Junk.";
    entry["#priority"] = "medium";
    buttons = { move_out_of_junk, mark_as_junk };
  }
  if(!buttons.empty())
    entry["#buttons"] = buttons_json(buttons);
  return { std::move(entry) };
}

} // namespace

void controller_t::update_junk_and_phishing_details(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!is_stored_message(store, id))
    return;

  junk_state_t state;
  state.junk = get_flag_state(id, "$Junk");
  state.in_junk_folder = get_mailbox_type(store.get_header_string(id, "#source")) == "junk";
  if(state.junk || state.in_junk_folder)
  {
    state.not_junk = get_flag_state(id, "$NotJunk");
    state.phishing = get_flag_state(id, "$Phishing");
  }

  body_part_t* const message = store.body_part_for_body_part_id(id, false, nullptr);
  if(!message)
    return;
  if(message->set_details(details::junk_and_phishing, junk_entries(state)))
    notification_center::post("KsDidChangeDetails", { { "bodyPartID", std::to_string(id) } });
}

void controller_t::enable_junk_and_phishing_monitor(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_stored_message(*database, id))
    return;
  if(!junk_watcher)
  {
    junk_watcher = std::make_shared<junk_watcher_t>(database, [this](int32_t message_id) {
      update_junk_and_phishing_details(message_id);
    });
  }
  if(junk_watcher->watch(id))
    update_junk_and_phishing_details(id);
}

void controller_t::disable_junk_and_phishing_monitor(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  // Only watched ids count, and every watched id was a stored message when
  // its watch began. One deleted since still ends its watch: ignoring it
  // would keep the observers registered for good.
  if(junk_watcher)
    junk_watcher->unwatch(id);
}

} // namespace ks
