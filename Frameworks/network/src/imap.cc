// The state of the IMAP client: construction, the installed action and its
// result, and the sequence-number table.
#include "imap.h"

#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>

namespace ks {

imap_t::imap_t(Private) : _gmail_labels_enabled(vez::defaults::get_bool("KsGmailLabelsEnabled"))
{
  reset();
  default_ports.push_back("993");
  default_ports.push_back("143");
}

std::shared_ptr<imap_t> imap_t::create()
{
  return std::make_shared<imap_t>(Private());
}

imap_t::~imap_t()
{
  connection_t::disconnect();
}

std::string imap_t::get_key() const
{
  // Also asked while reporting a broken invariant, which must not recurse.
  return current_action ? current_action->get_key() : std::string();
}

keychain::protocol_t imap_t::get_protocol_type() const
{
  return keychain::protocol_imap;
}

std::string imap_t::selected_mailbox_key() const
{
  return is_connected() ? _selected_mailbox : std::string();
}

imap_action_t* imap_t::imap_action() const
{
  return dynamic_cast<imap_action_t*>(current_action.get());
}

std::int32_t imap_t::action_kind() const
{
  return current_action ? current_action->kind : -1;
}

imap_result_t& imap_t::result()
{
  return *static_cast<imap_result_t*>(current_result.get());
}

void imap_t::programming_error(char const* condition) const
{
  std::string const path = failure_log_path();
  if(has_header_value(path))
    dump_log_to_file(path, false);
  std::fprintf(stderr, "Failed: '%s'\n", condition);
  std::abort();
}

void imap_t::reset()
{
  reset_mailbox_data();
  _continuation_expected = false;
  set_idle_running(false);
  retrieve_and_reset_data();
}

void imap_t::reset_mailbox_data()
{
  _selected_mailbox.clear();
  _semi_selected_mailbox.clear();
  _selected_mailbox_server_name.clear();
  _flags.clear();
  _permanent_flags.clear();
  _permanent_flags_seen = false;
  _sequence_number_to_uid.clear();
  _table_unverified = false;
  _early_sequence_map.clear();
  _internal_dates.clear();
  _destination_mailbox = false;
  _other_mailbox_selected = false;
  _read_only = false;
  _uidnext_changed = true;
  _selection_uidnext = 0;
}

void imap_t::set_action(std::shared_ptr<action_t> action)
{
  if(!action)
    programming_error("action");
  // Work on no mailbox (a list) leaves the server's selection as it is, and
  // the selected mailbox's next action goes on with it; an update of that
  // mailbox in between makes it select again (see parse_numbered_response).
  std::string const next = action->get_key();
  bool const keeps_selection = next.empty() || next == _selected_mailbox || next == _semi_selected_mailbox;
  if(current_action && current_action->get_key() != next && !keeps_selection)
    leave_selection_to_its_mailbox();
  connection_t::set_action(std::move(action));
  retrieve_and_reset_data();
}

std::shared_ptr<connection_result_t> imap_t::retrieve_and_reset_data()
{
  std::shared_ptr<connection_result_t> taken = std::move(current_result);
  if(taken)
    static_cast<imap_result_t&>(*taken).is_gimap = is_gimap;
  auto fresh = std::make_shared<imap_result_t>();
  fresh->action = current_action;
  current_result = std::move(fresh);
  return taken;
}

void imap_t::leave_selection_to_its_mailbox()
{
  _selected_mailbox.clear();
  _semi_selected_mailbox.clear();
  _selected_mailbox_server_name.clear();
  // An upload or a copy elsewhere goes without selecting again, and the
  // server answers it with what another client changed in the mailbox it
  // has selected meanwhile. Taken in, those changes went to the messages of
  // the action's mailbox that have the same UIDs.
  _sequence_number_to_uid.clear();
  _table_unverified = false;
  _other_mailbox_selected = true;
}

void imap_t::set_selected_mailbox(std::string name, std::string semi_selected, std::string server_name)
{
  _selected_mailbox = std::move(name);
  _semi_selected_mailbox = std::move(semi_selected);
  _selected_mailbox_server_name = std::move(server_name);
}

void imap_t::set_idle_running(bool flag)
{
  std::lock_guard<std::mutex> lock(_idle_mutex);
  _idle_running = flag;
}

std::uint32_t imap_t::sequence_number_to_uid(std::size_t n)
{
  if(n == 0 || n > _sequence_number_to_uid.size())
    programming_error("sequence_number > 0 && sequence_number <= _sequence_number_to_uid.size()");
  return _sequence_number_to_uid[n - 1];
}

int imap_t::verify_sequence_number(std::size_t n)
{
  if(n == 0 || n > _sequence_number_to_uid.size())
  {
    set_error_string(text::format("Sequence number %zu is out of range [1,%zu]", n, _sequence_number_to_uid.size()));
    return result_code::internal;
  }
  return result_code::success;
}

int imap_t::expunge_sequence_number(std::size_t n)
{
  if(verify_sequence_number(n) != result_code::success)
  {
    set_error_string(text::format("Sequence number %zu to be expunged is out of range [1,%zu]", n,
      _sequence_number_to_uid.size()));
    return result_code::internal;
  }
  _sequence_number_to_uid.erase(n - 1);
  return result_code::success;
}

bool imap_t::verify_table_order()
{
  _table_unverified = false;
  std::uint32_t previous = 0;
  for(std::uint32_t const uid : _sequence_number_to_uid.values())
  {
    if(uid == 0)
      continue;
    if(uid <= previous)
    {
      set_error_string(text::format("The server reported UIDs out of order (%u after %u).", uid, previous));
      reset_mailbox_data();
      return false;
    }
    previous = uid;
  }
  return true;
}

bool imap_t::verify_unique_message_update(std::uint32_t, message_update_t const& update,
  std::vector<std::shared_ptr<message_update_t>> const& updates) const
{
  for(auto const& existing : updates)
  {
    if(update.has_size() && existing->has_size())
      return false;
    if(update.has_body_part() && existing->has_body_part())
      return false;
  }
  return true;
}

} // namespace ks
