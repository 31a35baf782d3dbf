// Repairs after IMAP failures that a retry cannot mend: bodies the server
// never delivers, a new UIDVALIDITY or sizes that disagree, a mailbox that
// cannot be selected, the server's private namespace, messages the server
// refuses or finds too big, and a mailbox to delete that is not empty.
#include "imap_account.h"
#include "imap_failure.h"

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>
#include <network/imap.h>
#include <network/smtp_message.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/placeholder.h>
#include <store/save_options.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace ks {

namespace {

// The UIDs of the action for the ignore question, cut a little after 200
// characters.
std::string uid_list_text(imap_action_t const& action)
{
  std::string text;
  for(auto const& [uid, size] : action.uid_sizes)
  {
    if(!text.empty())
    {
      text += ",";
      if(text.size() > 200)
      {
        text += " ...";
        break;
      }
    }
    text += std::to_string(uid);
  }
  return text;
}

// The size of the stored text of a message; nullopt when it has none worth
// keeping (a placeholder, nothing stored).
std::optional<std::size_t> stored_size(database_t& database, std::int32_t id)
{
  std::shared_ptr<body_part_t> const body = database.body_part_ptr_for_msg(id, false);
  if(!body || database::is_own_placeholder(database, id, *body))
    return std::nullopt;
  if(unusable_for_upload(body))
    return std::nullopt;
  return outgoing::stored_text(*body)->size();
}

} // namespace

void imap_account_t::ignore_unfetchable_messages(imap_failure_t& failure)
{
  imap_action_t const& action = *failure.action;
  if(plist::get_boolean(settings, "ignoreFailedUIDs", false))
  {
    answer_unfetchable_messages(failure, vez::alert::first_button);
    return;
  }
  // Unattended, the messages are ignored for this run: nothing is lost (a
  // message with a body is kept), and no retry loop is left behind.
  failure_question_t question{ vez::alert::level_t::caution, "Unexpected reply from IMAP server",
    text::format("Kestrion encountered the following error: “%s”.\nMailbox: “%s”.\nThis indicates a server bug. You "
                 "can tell Kestrion to always ignore messages involved in this type of error (for this account) or "
                 "you can temporarily ignore the messages with the following UIDs: “%s”.\n",
      failure.error_text().c_str(), action.mailbox_name.c_str(), uid_list_text(action).c_str()),
    { "Temporarily Ignore", "Always Ignore", "Retry" }, vez::alert::first_button };
  ask_about_failure(std::move(failure), std::move(question), [this](imap_failure_t& asked, int answer) {
    answer_unfetchable_messages(asked, answer);
  });
}

void imap_account_t::answer_unfetchable_messages(imap_failure_t& failure, int answer)
{
  imap_action_t const& action = *failure.action;
  std::string const& path = action.mailbox_name;
  if(answer != vez::alert::first_button && answer != vez::alert::second_button)
  {
    retry_failed_action(failure, false);
    return;
  }

  std::string const url = mailbox_url(path);
  if(uid_values)
    uid_values->set_primary_value(url);
  std::fprintf(stderr, "Warning: Ignoring %zu messages in “%s” (%d)\n", action.uid_sizes.size(), path.c_str(),
    failure.code);
  imap_mailbox_t* const mailbox = mailbox_object(path);
  id_set_t placeholders;
  for(auto const& [uid, size] : action.uid_sizes)
  {
    std::fprintf(stderr, "Warning: Forced to ignore the following IMAP message with UID %u (body could not be fetched):\n",
      unsigned(uid));
    std::fprintf(stderr, " Mailbox: %s\n", path.c_str());
    if(uid_values && uid_values->contains(uid))
    {
      std::int32_t const id = uid_values->msg_id_for_uid(uid);
      // A copy with a body is the user's mail, whatever the server says now:
      // it stays. Its id and size say which one; its content is never
      // written out.
      if(std::optional<std::size_t> const size = stored_size(*database, id))
        std::fprintf(stderr, " Kept message %d (%zu bytes).\n", int(id), *size);
      else
        placeholders.insert(id);
    }
    if(mailbox)
    {
      mailbox->uids_to_fetch.erase(uid);
      mailbox->ignored_uids.insert(uid);
    }
    if(vez::defaults::get_bool("KsDebugMissingMessages"))
      log_line(text::format("Now ignoring UID %u in mailbox: %s", unsigned(uid), path.c_str()));
  }
  if(!placeholders.empty())
    database->delete_messages_with_delay(placeholders);
  if(answer == vez::alert::second_button)
    set_ignore_failed_uids(true);
  did_finish(std::move(failure.connection));
}

void imap_account_t::resynchronize_after_failure(imap_failure_t& failure, bool size_mismatch)
{
  imap_action_t const& action = *failure.action;
  // The server itself says why for a size or a UIDNEXT gone back; a new
  // UIDVALIDITY has its own words.
  bool const explained = size_mismatch || failure.code == imap_code::uids_given_again;
  std::string const name = explained || failure.code == imap_code::uidvalidity_changed
    ? action.mailbox_name
    : action.destination_mailbox;
  if(name.empty())
  {
    std::fprintf(stderr, size_mismatch ? "Warning: Size mismatch for non-mailbox. This should never happen.\n"
                                       : "Warning: UIDVALIDITY mismatch for non-mailbox. This should never happen.\n");
    did_finish(std::move(failure.connection));
    return;
  }
  bool const always = size_mismatch ? always_resynchronize_size_mismatch : always_resynchronize_without_warning;
  if(explained)
  {
    std::string const line = text::format("Warning: %s\n", failure.error_text().c_str());
    log_line(line);
    if(!size_mismatch)
      std::fputs(line.c_str(), stderr);
  }
  else
  {
    std::string const line =
      text::format("Warning: New UIDVALIDITY value for mailbox '%s' (should very rarely happen)\n", name.c_str());
    log_line(line);
    std::fputs(line.c_str(), stderr);
  }
  if(!always && mailbox_size(name) != 0)
  {
    std::string const header = text::format("IMAP problem for “%s” account", get_name().c_str());
    std::string const tail = "It is likely necessary to resynchronize the mailbox, that is, purge the local cache and "
                             "refetch the messages of the mailbox.\n\nIf this happens often then you should "
                             "investigate the issue. Refetching messages is a very inefficient action.\n\nNote: The "
                             "option to “Always Resynchronize” only works until Kestrion is relaunched.";
    std::string reason = failure.error_text();
    if(!reason.empty() && reason.back() == '.')
      reason.pop_back();
    std::string const message = explained
      ? reason + ". " + tail
      : text::format("The so-called UIDVALIDITY value of the mailbox “%s” has changed. Kestrion has to resynchronize "
                     "the mailbox, that is, purge the local cache and refetch the messages of the mailbox.\n\nIf this "
                     "happens often then you should investigate the issue. Refetching messages is a very inefficient "
                     "action.\n\nNote: The option to “Always Resynchronize” only works until Kestrion is relaunched.",
          name.c_str());
    ask_about_failure(std::move(failure),
      { vez::alert::level_t::note, header, message, { "Retry", "Resynchronize", "Always Resynchronize" },
        vez::alert::second_button },
      [this, name, size_mismatch](imap_failure_t& asked, int answer) {
        if(answer == vez::alert::first_button)
        {
          retry_failed_action(asked, false);
          return;
        }
        if(answer == vez::alert::third_button)
          (size_mismatch ? always_resynchronize_size_mismatch : always_resynchronize_without_warning) = true;
        resynchronize_failed_mailbox(asked, name);
      });
    return;
  }
  resynchronize_failed_mailbox(failure, name);
}

void imap_account_t::resynchronize_failed_mailbox(imap_failure_t& failure, std::string const& name)
{
  // The local copy goes and comes again from the server, but not the local
  // work that depends on it.
  reset_mailbox_keeping_local_work(name);
  // Work waiting for the mailbox (held back by a copy into it, or by this
  // action) was planned on the UIDs that are gone: the full synchronisation
  // takes its place, and the work comes back once the messages are found
  // again.
  clear_waiting_action(name);
  setup_synchronize_action(action_kind::synchronize_mailbox, name);
  did_finish(std::move(failure.connection));
}

void imap_account_t::repair_refused_select(imap_failure_t& failure)
{
  std::string const name = failure.action->mailbox_name;
  if(mailbox_object(name) && is_deleted(name) && mailbox_size(name) == 0)
  {
    did_delete_mailbox(name, false, false);
    did_finish(std::move(failure.connection));
    return;
  }
  if(failure.action->retry_count < failure.max_retries)
  {
    retry_failed_action(failure, false);
    return;
  }
  std::fprintf(stderr, "Warning: Unable to select mailbox (taking it offline): '%s'.\n", name.c_str());
  if(mailbox_object(name))
    set_state(name, "failed");
  did_finish(std::move(failure.connection));
}

void imap_account_t::adopt_private_namespace(imap_failure_t& failure)
{
  imap_action_t const& action = *failure.action;
  std::string const name = written_mailbox(action);
  std::string prefix = failure.result && !failure.result->private_namespaces.empty()
    ? failure.result->private_namespaces.front()
    : std::string();
  // The server names the prefix with its own delimiter at the end ("INBOX.").
  if(!prefix.empty() && (prefix.back() == '.' || prefix.back() == '/'))
    prefix.pop_back();
  if(prefix.empty() || name.empty() || name == prefix || name.starts_with(prefix + "/"))
  {
    // Nothing to adopt: a server answer, not a broken invariant of ours.
    std::fprintf(stderr, "Warning: Destination mailbox '%s' is refused, and the private namespace '%s' does not explain "
                         "it.\n",
      name.c_str(), prefix.c_str());
    handle_generic_failure(failure);
    return;
  }
  std::string const old_url = mailbox_url(name);
  std::string const new_url = mailbox_url(prefix + "/" + name);
  {
    database::coalesce_t const scope(*database, "did_fail");
    for(std::int32_t const id : action.message_ids)
    {
      if(database->get_header_string(id, "#source") != old_url)
        continue;
      std::fprintf(stderr, "Warning: Changing source from\n%s\nto\n%s\n", old_url.c_str(), new_url.c_str());
      database->set_source(id, new_url);
    }
  }
  if(vez::defaults::get_bool("KsDebugRecursiveName"))
    std::fprintf(stderr, "set_private_namespace: %s\n", prefix.c_str());
  set_private_namespace(prefix);
  for(char const* type : { "archive", "drafts", "sent", "junk", "trash" })
  {
    if(string_entry(settings, type) != old_url)
      continue;
    settings[type] = new_url;
    forget_standard_paths();
    if(callbacks)
      callbacks->did_change_config(this);
  }
  did_finish(std::move(failure.connection));
}

void imap_account_t::mark_protocol_error(imap_failure_t& failure)
{
  imap_action_t const& action = *failure.action;
  std::string const url = mailbox_url(written_mailbox(action));
  std::string const error = failure.error_text();
  {
    database::coalesce_t const scope(*database, "did_fail");
    for(std::int32_t const id : action.message_ids)
    {
      if(database->get_header_string(id, "#source") == url)
        database->set_header(id, "#imap-protocol-error", error);
    }
  }
  did_finish(std::move(failure.connection));
}

void imap_account_t::repair_mailbox_not_empty(imap_failure_t& failure)
{
  std::string const name = failure.action->mailbox_name;
  // Unattended, the deletion is withdrawn: the server holds messages no one
  // has seen here, and they must not go without the user's word.
  failure_question_t question{ vez::alert::level_t::caution, "Failed to delete mailbox on IMAP server",
    failure.error_text() + ".\n", { "Retry", "Cancel" }, vez::alert::second_button };
  ask_about_failure(std::move(failure), std::move(question), [this, name](imap_failure_t& asked, int answer) {
    if(answer == vez::alert::first_button)
    {
      retry_failed_action(asked, false);
      return;
    }
    // Withdrawn before the key completes, which would queue the deletion
    // again; what kept the mailbox from going is then brought in.
    withdraw_refused_deletion(name, asked.connection->get_error_string());
    did_finish(std::move(asked.connection));
    synchronize_mailbox(name, false, false);
  });
}

void imap_account_t::repair_too_big(imap_failure_t& failure)
{
  imap_action_t const& action = *failure.action;
  if(action.messages_to_append.empty() || !action.messages_to_append.front())
  {
    did_finish(std::move(failure.connection));
    return;
  }
  // The upload stopped at its first message still listed.
  std::int32_t const id = action.messages_to_append.front()->unique_id;
  if(id <= 0 || !stored_size(*database, id) || database->is_in_edit_mode(id))
  {
    did_finish(std::move(failure.connection));
    return;
  }
  // Unattended, the message stays here and out of later uploads, and the
  // rest of the account goes on; deleting it or the whole account going
  // offline waits for the user's word.
  failure_question_t question{ vez::alert::level_t::caution, "Message is too big to be uploaded",
    text::format("Kestrion encountered the following error: “%s”.\nMailbox: “%s”.\n", failure.error_text().c_str(),
      action.mailbox_name.c_str()),
    { "Move to Desktop", "Delete Permanently", "Take Account Offline" }, vez::alert::cancelled };
  ask_about_failure(std::move(failure), std::move(question), [this, id](imap_failure_t& asked, int answer) {
    answer_too_big(asked, id, answer);
  });
}

void imap_account_t::answer_too_big(imap_failure_t& failure, std::int32_t id, int answer)
{
  switch(answer)
  {
    case vez::alert::first_button:
    {
      // The whole message under a name of its own: the store deletes it next,
      // so neither its body alone nor a file already there may stand for it.
      std::string const saved =
        database->save_body_part(id, path::desktop(), no_header_value, database::save_message | database::save_unique);
      if(!has_header_value(saved) || saved.empty())
      {
        // Never deleted without the copy the user asked for.
        std::fprintf(stderr, "Warning: Message %d could not be saved to the desktop; it stays.\n", int(id));
        break;
      }
      database->set_header(id, "#imap-expunge", "yes");
      break;
    }
    case vez::alert::second_button:
      database->set_header(id, "#imap-expunge", "yes");
      break;
    case vez::alert::third_button:
      set_state(std::string(), "offline");
      break;
    default:
      database->set_header(id, "#imap-protocol-error", failure.error_text());
      break;
  }
  did_finish(std::move(failure.connection));
}

} // namespace ks
