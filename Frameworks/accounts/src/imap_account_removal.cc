// Removing an IMAP account: its messages leave the store first (those that
// never reached the server only when the user insists), then the account
// reports itself gone and hands over its state file, which the manager's
// next save writes empty.
#include <accounts/account_callbacks.h>
#include <platform/main_thread.h>
#include <accounts/imap_account.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <platform/alert.h>

namespace ks {

bool imap_account_t::delete_account(std::vector<std::string>& paths, bool force)
{
  KS_MAIN_THREAD_ONLY();
  // Two passes at most: a forced removal takes every message.
  while(!delete_messages_in_database(std::string(), force))
  {
    if(force)
      return false;
    std::size_t const kept =
      database->query_manager.query_for_query_string(query_string_for_source_account(get_server_name()))->size();
    vez::alert::request_t request;
    request.level = vez::alert::level_t::caution;
    request.header = "Failed to remove all messages in the “" + get_name() + "” account";
    request.message = "Some messages (" + std::to_string(kept)
      + ") in the IMAP account have not been uploaded to the IMAP server. These messages will be lost forever if "
        "deleted locally.";
    request.buttons = { "Do Not Delete", "Force Delete" };
    request.headless_response = vez::alert::first_button;
    if(vez::alert::show(request) != vez::alert::second_button)
      return false;
    force = true;
  }
  if(callbacks)
    callbacks->did_delete_mailbox(this, dict_for_mailbox_name(std::string(), {}, true));
  paths.push_back(state_filepath());
  mark_changed();
  return true;
}

} // namespace ks
