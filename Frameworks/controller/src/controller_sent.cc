// Sending a stored draft and what happens to it once an SMTP server
// accepted it.
//
// send_message only writes pseudo-headers; the SMTP account manager's
// candidates query sends. Its two scopes have a complete save between them:
// the parents' flags and the re-registered draft are on the disk before
// "#relay" is, so a crash never sends a draft whose text or marks were lost.
//
// The archival and the deletion of the message's sent marker go into one
// crash-safe save: after a crash either both are on the disk, or neither is
// and the marker makes the next start archive the message instead of sending
// it again (accounts/sent_archive.h). Nothing here writes a message's text
// to the spool: a marker exists only for a message a server accepted.
//
// A draft that asks for signing or encryption is signed and encrypted before
// the first scope, on a copy of its text: a refusal leaves the draft exactly
// as it was, and a text that would go out without its structure is never
// queued (the SMTP account checks again before the wire).
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/outgoing_protection.h>
#include <accounts/smtp_account_manager.h>
#include <query/complete_threading.h>
#include <query/persistent_set_query.h>
#include <query/reference_threading.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_file_name.h>

#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <VezMIME/generate.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/file_sync.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

void remove_marker_now(std::string const& absolute)
{
  if(path::remove(absolute))
    vez::file::sync_parent(absolute);
}

// The stored messages the global threading knows under a Message-ID.
std::vector<int32_t> stored_messages_with_message_id(database_t& store, std::string const& message_id)
{
  std::vector<int32_t> found;
  ks::reference_threading_t* const threading = store.threading.threading();
  if(!threading || !has_header_value(message_id) || message_id.empty())
    return found;
  for(int32_t const id : threading->msg_ids_for_message_id(message_id))
  {
    if(id != 0 && store.is_part_of_msgs(id))
      found.push_back(id);
  }
  return found;
}

// The stored messages the message answers: its parents in the global
// threading.
id_set_t stored_parents(database_t& store, int32_t message_id)
{
  id_set_t parents;
  ks::reference_threading_t* const threading = store.threading.threading();
  threading_node_t* const node = threading ? threading->msg_node_ptr_if_exists(message_id) : nullptr;
  if(!node)
    return parents;
  threading->foreach_non_root_parent_id(node, [&](int32_t parent, bool&) {
    if(parent != 0 && store.is_part_of_msgs(parent))
      parents.insert(parent);
  });
  return parents;
}

std::vector<std::string> header_values(body_part_t const& part, char const* path)
{
  std::vector<std::string> values;
  part.get_header_bodies(string_to_field_path(path), values);
  return values;
}

// Tells the caller's user interface, after the diagnostic on standard error.
ks::controller_t::send_result_t not_queued(int32_t message_id, ks::controller_t::send_result_t result, std::string const& description)
{
  notification_center::post(ks::message_not_queued_notification,
    { { "msgID", static_cast<int32_t>(message_id) }, { "result", std::string(ks::send_result_name(result)) },
      { "description", description } });
  return result;
}

[[noreturn]] void broken_invariant(std::string const& line)
{
  std::fputs(line.c_str(), stderr);
  std::abort();
}

// What the signing and encryption reported as problems, for the user: each
// entry's description, with the addresses it names and the log lines that
// say what was missing ("No certificate for ...").
std::string generation_problems(details::entries_t const& entries)
{
  std::vector<std::string> said;
  for(details::entry_t const& entry : entries)
  {
    auto const priority = entry.find("#priority");
    if(priority != entry.end() && (priority->second == "signed" || priority->second == "encrypted"))
      continue;
    auto const description = entry.find("description");
    std::string line = description != entry.end() ? description->second : std::string("Signing or encryption failed");
    std::vector<std::string> notes;
    if(auto const address = entry.find("address"); address != entry.end())
      notes.push_back(address->second);
    if(auto const log = entry.find("log"); log != entry.end())
    {
      for(std::string const& logged : text::split(log->second, "\n"))
      {
        std::string const trimmed = text::trim(logged, " \t\r");
        if(trimmed.starts_with("No ") || trimmed.starts_with("Unexpectedly no "))
          notes.push_back(trimmed);
      }
    }
    if(!notes.empty())
      line += " (" + text::join(notes, "; ") + ")";
    said.push_back(line);
  }
  return said.empty() ? std::string("Signing or encryption reported a problem.") : text::join(said, "; ") + ".";
}

} // namespace

char const* send_result_name(controller_t::send_result_t result)
{
  switch(result)
  {
    case controller_t::send_result_t::queued: return "queued";
    case controller_t::send_result_t::refused_warnings: return "refused-warnings";
    case controller_t::send_result_t::refused_security: return "refused-security";
    case controller_t::send_result_t::no_account: return "no-account";
    case controller_t::send_result_t::no_smtp_server: return "no-smtp-server";
    case controller_t::send_result_t::already_queued: return "already-queued";
    case controller_t::send_result_t::not_a_message: return "not-a-message";
    case controller_t::send_result_t::not_scheduled: return "not-scheduled";
  }
  return "unknown";
}

controller_t::send_result_t controller_t::send_message(int32_t message_id, bool as_is)
{
  database_t& store = *database;
  bool const checking = vez::invariant_mode_enabled();
  if(!store.is_part_of_msgs(message_id) || store.is_part_of_new_msgs(message_id) || !store.is_root_body_part(message_id))
  {
    if(checking)
      broken_invariant("Fatal: Attempt to send message which does not exist.\n");
    std::fprintf(stderr, "Error: Attempt to send message which does not exist (%d).\n", message_id);
    return not_queued(message_id, send_result_t::not_a_message, "There is no such message.");
  }
  if(store.exists_header(message_id, "#relay"))
  {
    // Queued twice it could reach every recipient twice; the callers check
    // first, so this is a programming error, but a refusal loses nothing.
    if(checking)
      broken_invariant("Fatal: Attempt to send message which is already being relayed.\n");
    std::fprintf(stderr, "Error: Attempt to send message which is already being relayed (%d).\n", message_id);
    return not_queued(message_id, send_result_t::already_queued, "The message is already being sent.");
  }
  if(!store.get_flag_state(message_id, "\\Draft"))
  {
    std::fputs("Warning: Asked to send non-draft\n", stderr);
    if(checking)
      broken_invariant("Fatal: Asked to send non-draft\n");
  }
  for(auto const& [field, kind] : { std::pair<char const*, char const*>{ "security-generation-detail", "security" },
         std::pair<char const*, char const*>{ "html-generation-details", "generation" } })
  {
    std::string const details = store.get_header_string(message_id, field);
    if(!has_header_value(details))
      continue;
    std::fprintf(stderr, "%s\nWarning: Refused to send email with unresolved %s warnings. Please report this issue.\n",
      details.c_str(), kind);
    return not_queued(message_id, send_result_t::refused_warnings,
      std::string("The message has unresolved ") + kind + " warnings and was not sent.");
  }

  std::shared_ptr<body_part_t> const part = store.body_part_ptr_for_msg(message_id, true);
  if(!part)
    broken_invariant("Fatal: Message unexpectedly did not exist (" + std::to_string(message_id) + ")\n");
  bool const protecting = outgoing::wanted_protection(store, message_id).has_value();
  std::shared_ptr<body_part_t> written;
  if(protecting)
  {
    if(std::optional<std::string> const refusal = protect_before_sending(message_id, part, as_is, written))
    {
      std::fprintf(stderr, "Error: Message %d was not sent: %s It stays a draft.\n", message_id, refusal->c_str());
      return not_queued(message_id, send_result_t::refused_security, *refusal + " The message was not sent and stays a draft.");
    }
  }
  {
    database::coalesce_t const scope(store, "send_message part 1");
    set_flag_state(message_id, "\\Draft", false);
    mark_forwarded_messages(message_id, *part);
    if(written)
      update_message(message_id, written);
    else if(!as_is && !protecting)
      renew_before_sending(message_id, part);
    mark_answered_messages(message_id, *part);
  }
  save_now();

  send_result_t result = send_result_t::queued;
  {
    database::coalesce_t const scope(store, "send_message part 2");
    result = queue_for_sending(message_id);
  }
  if(store.exists_header(message_id, "#draft-edition"))
  {
    database::coalesce_t const scope(store, "send_message");
    store.clear_header(message_id, "#draft-edition");
  }
  // The draft is no draft any more: were "#relay" lost with the next few
  // seconds' changes, a crash would leave a message that is neither a draft
  // nor queued, and the user's send would be dropped without a word.
  save_now();
  return result;
}

void controller_t::mark_forwarded_messages(int32_t message_id, body_part_t const& part)
{
  database_t& store = *database;
  if(!store.exists_header(message_id, "#forwarding"))
    return;
  store.clear_header(message_id, "#forwarding");
  for(std::string const& reference : header_values(part, "references.split"))
  {
    for(int32_t const forwarded : stored_messages_with_message_id(store, reference))
      set_flag_state(forwarded, "$Forwarded", true);
  }
}

void controller_t::renew_before_sending(int32_t message_id, std::shared_ptr<body_part_t> const& part)
{
  if(!renew_headers(message_id, *part))
    return;
  // A tree read from the file learns its stored ids here. The copy the
  // composer edits has them from the start, and parts the user added or
  // took out since the last save make its shape differ from the stored
  // one: read again as a file, it would lose every subpart (the text and
  // the attachments) and go out empty.
  if(!part->edit_mode)
    database->update_subpart_ids(part.get());
  update_message(message_id);
}

bool controller_t::renew_headers(int32_t message_id, body_part_t& part)
{
  database_t& store = *database;
  if(store.get_header_string(message_id, "##is-new-message") == "yes")
  {
    // Sent as a new message: nothing of the conversation goes with it.
    part.set_header("in-reply-to", no_header_value);
    part.set_header("references", no_header_value);
  }
  else if(store.exists_header(message_id, "##imap-blocked"))
  {
    return false;
  }
  if(!store.exists_header(message_id, "#send-later-date"))
    part.reset_date();
  return true;
}

std::optional<std::string> controller_t::protect_before_sending(int32_t message_id, std::shared_ptr<body_part_t> const& part,
  bool as_is, std::shared_ptr<body_part_t>& written)
{
  database_t& store = *database;
  written.reset();
  std::optional<outgoing::protection_t> const wanted = outgoing::wanted_protection(store, message_id);
  if(!wanted)
    return std::nullopt;
  if(part->text_dirty)
    return "Its text is still being written.";

  byte_vector_t stored;
  part->generate_rfc822(generate::none, stored);
  std::shared_ptr<body_part_t> const copy = copy_body_part(stored);
  std::optional<std::string> const missing = outgoing::missing_protection(*copy, *wanted);
  if(!missing)
    return std::nullopt; // signed and encrypted already: it goes as it is stored
  if(!outgoing::can_be_applied(*wanted))
    return missing;
  if(copy->is_resent())
  {
    // Its Resent- fields name other recipients than the message it passes on.
    return "It redirects a message, which goes on as it came and cannot be signed or encrypted now.";
  }

  // The copy stands for the draft: its pseudo-headers too (the date renewal
  // reads its send-later text), and the wanted security marked as changed so
  // that generation builds the structure.
  for(auto const& [name, value] : part->headers)
  {
    if(name.starts_with("#") && !copy->headers.contains(name))
      copy->add_header(name, value);
  }
  if(!as_is)
    renew_headers(message_id, *copy);
  copy->set_header("#security", wanted->level);
  copy->set_header("#security-protocol", wanted->protocol);
  byte_vector_t text;
  copy->generate_rfc822(generate::re_sign_encrypt, text);
  if(has_header_value(copy->get_header("security-generation-detail", no_header_value)))
    return generation_problems(copy->security_entries);

  std::shared_ptr<body_part_t> const made = copy_body_part(text);
  if(std::optional<std::string> const still = outgoing::missing_protection(*made, *wanted))
    return still;
  written = made;
  return std::nullopt;
}

void controller_t::mark_answered_messages(int32_t message_id, body_part_t& part)
{
  database_t& store = *database;
  id_set_t const parents = stored_parents(store, message_id);
  if(part.is_resent())
  {
    // The redirected message itself, not another redirection of it.
    for(std::string const& original : header_values(part, "message-id.split"))
    {
      for(int32_t const redirected : stored_messages_with_message_id(store, original))
      {
        if(redirected != message_id && !store.exists_header(redirected, "resent-from"))
          set_flag_state(redirected, "$Redirected", true);
      }
    }
  }
  else if(store.exists_header(message_id, "in-reply-to"))
  {
    for(int32_t const parent : parents)
      set_flag_state(parent, "\\Answered", true);
  }
  if(!parents.empty() && vez::defaults::get_bool("KsAlwaysMarkRepliedEmailsAsRead"))
    change_flags(parents, { "\\Seen" }, { });
}

controller_t::send_result_t controller_t::queue_for_sending(int32_t message_id)
{
  database_t& store = *database;
  auto const configured = [&](std::string const& url) {
    return has_header_value(url) && !url.empty() && smtp_account_manager && smtp_account_manager->exists_server_url(url);
  };
  std::string server = store.get_header_string(message_id, "#smtp-account");
  if(!configured(server))
  {
    std::string const from = store.get_header_string(message_id, store.exists_header(message_id, "resent-from") ? "resent-from" : "from");
    std::string const address = has_header_value(from) ? field_parsers_singleton.apply_field_string("from.address", from) : std::string();
    identities_manager_t::identity_t const* const identity =
      has_header_value(address) && !address.empty() && identities_manager ? identities_manager->identity_for_from_string(address) : nullptr;
    std::string chosen;
    if(identity && plist::get_key_path(*identity, "smtp", chosen))
      server = chosen;
  }

  std::string const source = store.get_header_string(message_id, "#source");
  std::string path;
  imap_account_manager_t* const manager = imap_manager();
  imap_account_t* const account = manager && has_header_value(source) ? manager->account_for_url(source, path) : nullptr;
  if(!account)
  {
    std::fprintf(stderr, "Warning: Cannot send message in unknown source (%s).\n", source.c_str());
    std::fprintf(stderr, "Error: Message %d was not sent: no account holds its mailbox.\n", message_id);
    return not_queued(message_id, send_result_t::no_account, "The message is in no mailbox of an account and was not sent.");
  }
  if(!configured(server))
    server = account->get_alternative_smtp();
  if(!configured(server))
  {
    std::string own;
    if(plist::get_key_path(account->settings, "smtp", own))
      server = own;
  }
  if(!has_header_value(server) || server.empty())
  {
    std::fprintf(stderr, "Warning: No SMTP server configured for this source (%s).\n", source.c_str());
    std::fprintf(stderr, "Error: Message %d was not sent: no SMTP server was found for its account.\n", message_id);
    return not_queued(message_id, send_result_t::no_smtp_server, "No outgoing server is set up for the account, so the message was not sent.");
  }
  std::string const later = store.get_header_string(message_id, "#send-later-date");
  if(has_header_value(later))
    store.set_header(message_id, "#relay-date", later);
  store.set_header(message_id, "#relay", server);
  return send_result_t::queued;
}

controller_t::send_result_t controller_t::send_now(int32_t message_id)
{
  database_t& store = *database;
  if(!store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Error: Attempt to send message which does not exist (%d).\n", message_id);
    return send_result_t::not_a_message;
  }
  if(!store.exists_header(message_id, "#relay-date") && !store.exists_header(message_id, "#send-later-string"))
    return send_result_t::not_scheduled;
  {
    database::coalesce_t const scope(store, "send_now");
    for(char const* name : { "#relay", "#relay-date", "#send-later-string", "#send-later-date" })
      store.clear_header(message_id, name);
    set_flag_state(message_id, "\\Draft", true);
  }
  // Only a message the manager holds back for its date has bookkeeping (one
  // whose server was unreachable was never looked at so far).
  auto* const smtp = dynamic_cast<smtp_account_manager_t*>(smtp_account_manager.get());
  if(smtp && smtp->scheduled.contains(message_id))
    smtp->cancel_send_later(message_id);
  std::shared_ptr<body_part_t> const part = store.body_part_ptr_for_msg(message_id, false);
  // The stored tree still carries the send-later text the date would take.
  part->set_header("#send-later-string", no_header_value);
  store.update_subpart_ids(part.get());
  return send_message(message_id, false);
}

void controller_t::did_send_message(int32_t message_id, std::string const& server_name)
{
  KS_MAIN_THREAD_ONLY();
  archive_sent_message(message_id, sent_marker_relative_path(server_name, message_id));
}

void controller_t::did_refuse_message(int32_t message_id, std::string const& reason)
{
  database_t& store = *database;
  if(!store.is_part_of_msgs(message_id))
    return;
  {
    database::coalesce_t const scope(store, "refused message");
    for(char const* name : { "#relay", "#relay-date", "#smtp-protocol-error" })
      store.clear_header(message_id, name);
    set_flag_state(message_id, "\\Draft", true);
  }
  // Saved with the next save: a crash before it leaves the message queued,
  // and the account refuses it again.
  std::fprintf(stderr, "Error: Message %d is a draft again.\n", message_id);
  not_queued(message_id, send_result_t::refused_security, reason + " The message is a draft again.");
}

std::vector<int32_t> controller_t::complete_sent_messages()
{
  KS_MAIN_THREAD_ONLY();
  // A send that a crash cut off after its data is the user's to decide:
  // settled first, so that it is no candidate when the queue starts.
  settle_unconfirmed_sends(*database);
  std::vector<int32_t> completed;
  for(sent_marker_t const& marker : find_sent_markers(support_folder))
  {
    int32_t const id = marker.message_id;
    std::fprintf(stderr, "Warning: Completing archival of previously sent message (%d).\n", id);
    if(!database->is_part_of_msgs(id))
    {
      std::fprintf(stderr, " Sent message (%d) could not be found in database and is therefore ignored.\n", id);
      if(vez::invariant_mode_enabled())
        std::abort();
      remove_marker_now(support_folder + marker.relative_path);
      continue;
    }
    if(!database->exists_header(id, "#relay"))
    {
      // The server has it, so the message counts as sent through the server
      // the marker's folder names.
      std::string const server_name = header_files::decode_field_name(marker.server_folder).value_or(marker.server_folder);
      database::coalesce_t const scope(*database, "complete sent message");
      database->set_header(id, "#relay", server_name);
    }
    archive_sent_message(id, marker.relative_path);
    completed.push_back(id);
  }
  return completed;
}

void controller_t::archive_sent_message(int32_t message_id, std::string const& marker)
{
  database_t& store = *database;
  if(!store.is_part_of_msgs(message_id))
  {
    std::fprintf(stderr, "Warning: Message %d sent, but now it no longer exists (cannot move it to sent messages)\n",
      message_id);
    // Nothing is left to archive with it, so the marker goes at once.
    remove_marker_now(support_folder + marker);
    return;
  }
  database::coalesce_t const scope(store, "did_send_message");
  // Deleted by the save that the header changes below ask for.
  atomic_saving->add_file(marker, atomic_saving::data_t());

  std::string path;
  imap_account_manager_t* const manager = imap_manager();
  std::string const source = store.get_header_string(message_id, "#source");
  imap_account_t* const account = manager && has_header_value(source) ? manager->account_for_url(source, path) : nullptr;
  std::string const target = sent_target(message_id);
  if(has_header_value(target) && !target.empty() && target != source)
    move_message(message_id, target, false);

  if(!store.exists_header(message_id, "#relay"))
  {
    // The send queue only hands over messages with "#relay": the store lost
    // it. The message is archived all the same; nothing of it is lost.
    store.dump_virtual_headers(message_id);
    std::fprintf(stderr, "Error: Sent message without relay server, msg_id: %d\n", message_id);
  }
  remember_smtp_server(message_id, account);

  std::string const relay = store.get_header_string(message_id, "#relay");
  store.clear_header(message_id, "#relay");
  store.set_header(message_id, "#relayed", has_header_value(relay) ? relay : std::string());
}

int32_t controller_t::replied_message(int32_t message_id)
{
  database_t& store = *database;
  int32_t const parent = store.get_parent_msg_id(message_id);
  if(parent == 0)
    return 0;
  // The Message-ID is the sender's choice: other stored messages may carry
  // it. The one the reply was made from is the one it answers; without it,
  // a mailbox is the replied message's only when every holder lies there.
  std::vector<int32_t> holders = stored_messages_with_message_id(store, store.get_header_string(parent, "message-id"));
  if(holders.size() < 2)
    return parent;
  auto const made_from = store.draft_dependencies.find(message_id);
  if(made_from != store.draft_dependencies.end())
  {
    for(int32_t const source : made_from->second)
    {
      if(std::find(holders.begin(), holders.end(), source) != holders.end())
        return source;
    }
  }
  std::string const mailbox = store.get_header_string(parent, "#source");
  for(int32_t const holder : holders)
  {
    if(store.get_header_string(holder, "#source") != mailbox)
    {
      std::fprintf(stderr, "Note: Message %d answers a Message-ID that messages in several mailboxes carry; it is not "
                           "filed with any of them.\n", message_id);
      return 0;
    }
  }
  return parent;
}

std::string controller_t::sent_target(int32_t message_id)
{
  if(vez::defaults::get_bool("KsMoveSentRepliesToMailboxOfRepliedMessage"))
  {
    int32_t const parent = replied_message(message_id);
    if(parent != 0 && database->is_part_of_msgs(parent))
      return database->get_header_string(parent, "#source");
  }
  imap_account_manager_t* const manager = imap_manager();
  return manager ? manager->get_standard_mailbox(message_id, "sent") : std::string(no_header_value);
}

void controller_t::remember_smtp_server(int32_t message_id, imap_account_t* account)
{
  std::string const chosen = database->get_header_string(message_id, "#smtp-account");
  if(!account || !has_header_value(chosen) || !smtp_account_manager || !smtp_account_manager->exists_server_url(chosen))
    return;
  std::string own;
  plist::get_key_path(account->settings, "smtp", own);
  // The account's own server needs no remembering; another one is offered
  // first for the account's next message.
  account->set_alternative_smtp(chosen == own ? std::string() : chosen);
}

} // namespace ks
