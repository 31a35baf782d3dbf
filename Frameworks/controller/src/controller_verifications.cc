// What a user is asked about before a message goes out. Each check adds at
// most one detail entry; the entries replace the message's send-verification
// details, so the composer and the shell see the same list until the next run.
//
// Headers the composer edits (the send-later text, the signature) come from
// the tree being edited when there is one, since the store learns them only
// when the draft is saved; recipients and sender of the external check come
// from the store's columns, as the other recipient queries see them.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_verifications.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <composition/signatures.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/date_interpreter.h>
#include <VezMIME/details.h>
#include <VezMIME/message_identity.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace ks {

namespace {

using entry_t = details::entry_t;
using entries_t = details::entries_t;

char const attachment_words[] = "(?i:attached|attaching|attachment|enclosed|enclosing|enclosure)";
size_t const listed_recipients = 10;

// A string default, with the value the shell registers when nobody set one.
std::string string_default(char const* key, std::string const& registered)
{
  return vez::defaults::get_string(key).value_or(registered);
}

std::string or_empty(std::string const& value)
{
  return has_header_value(value) ? value : std::string();
}

void check_send_later(std::string const& text, entries_t& entries)
{
  if(!has_header_value(text) || text.empty() || date_interpreter::string_to_time(text) != 0)
    return;
  entries.push_back({ { "description", "Unable to parse the \u201CSend Later\u201D string" }, { "#send-later-string", text },
    { "#type", "com.zorvath.Kestrion.askLater" }, { "#priority", "medium" } });
}

// The first line (never empty, never quoted) that mentions an attachment,
// with the subject of a new message as the last line.
void check_attachment_words(body_part_t& message, std::string const& signature, entries_t& entries)
{
  if(message.number_of_attachments() != 0 || !vez::defaults::get_bool("KsMissingAttachmentsCheckEnabled", true))
    return;
  std::string const expression = string_default("KsMissingAttachmentsCheckRegexp", attachment_words);
  if(expression.empty())
    return;
  regexp::pattern_t const pattern(expression);

  std::string body = message.text_body_string();
  if(has_header_value(signature) && !signature.empty())
    body = text::replace_all(body, signature, "\n");
  std::vector<std::string> lines = text::split(body, "\n");
  size_t const body_lines = lines.size();
  std::string const subject = message.get_header("subject", no_header_value);
  if(has_header_value(subject) && is_no_header_value(message.get_header("subject.prefix", no_header_value)))
    lines.push_back(subject);

  for(size_t index = 0; index < lines.size(); ++index)
  {
    std::string const& line = lines[index];
    if(line.empty() || line.front() == '>')
      continue;
    regexp::match_t const match = regexp::search(pattern, line.data(), line.data() + line.size());
    if(!match)
      continue;
    std::string const word = text::trim(std::string_view(line).substr(match.begin(), match.end() - match.begin()), " \t\r\n");
    if(!word.empty())
    {
      // The place is told by position: a body line that reads like the
      // subject is still the message.
      char const* const place = index >= body_lines ? "subject" : "message";
      entries.push_back({ { "description", text::format("The %s contains the word \u201C%s\u201D while nothing is attached", place, word.c_str()) },
        { "#question", "Do you really want to send the message without attachments?" },
        { "#type", "com.zorvath.Kestrion.noAttachments" }, { "#priority", "low" } });
    }
    break;
  }
}

std::vector<entry_t> entries_of_files(database_t& store, query::query_t*& base, int32_t message_id)
{
  std::vector<entry_t> entries;
  for(verifications::verifications_t const& file : verifications::loaded())
  {
    for(verifications::verification_t const& verification : file)
    {
      if(!base)
        base = store.query_manager.query_for_query_string("$VerificationMsgs");
      // The conditions come from a file the user edits: one that does not
      // compile is reported and skipped, never allowed to stop the program.
      query::query_t* const conditions =
        store.query_manager.implementation().query_for_query_format_string(verification.conditions, { }, base);
      if(!conditions)
      {
        std::fprintf(stderr, "Warning: Unable to parse conditions (%s)\n", verification.conditions.c_str());
        continue;
      }
      base->set_msg_ids_now(id_set_t{ message_id });
      bool const matches = conditions->contains(message_id);
      base->decrease_live_count(query::query_t::release_now);
      base->cleanup_decrease_timer(query::query_t::release_now);
      if(!matches)
        continue;
      entry_t entry{ { "description", verification.title }, { "#question", verification.question },
        { "#priority", verification.priority } };
      if(!verification.details.empty())
        entry["explanation"] = verification.details;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

void add_external_recipients(std::vector<std::string> const& recipients, entries_t& entries)
{
  size_t const count = recipients.size();
  if(count == 0)
    return;
  std::string explanation = "The message is going to be sent to the following external recipients:\n\n";
  for(size_t index = 0; index < count && index < listed_recipients; ++index)
    explanation += "  " + recipients[index] + "\n";
  if(count > listed_recipients)
    explanation += text::format("  and %zu more.", count - listed_recipients);
  bool const one = count == 1;
  entries.push_back({
    { "description", one ? std::string("The message has an external recipient") : text::format("The message has %zu external recipients", count) },
    { "#question", "Do you really want to send the message to " + (one ? std::string("an external recipient?") : text::format("%zu external recipients?", count)) },
    { "explanation", explanation }, { "#priority", "low" }, { "#type", "com.zorvath.Kestrion.externalRecipient" } });
}

void check_subject_change(std::string const& original, std::string const& subject, entries_t& entries)
{
  if(reasonable_subject_change(original, subject))
    return;
  entries.push_back({ { "description", "The subject of the original message was changed in your reply" },
    { "#question", "A subject change indicates that you wanted to send a new message instead of a reply?\n\n"
                   "Original subject: \u201C" + original + "\u201D\nNew subject: \u201C" + subject + "\u201D\n" },
    { "explanation", "A subject change indicates that you wanted to send a new message instead of a reply." },
    { "#priority", "low" }, { "subject", subject }, { "original subject", original },
    { "#type", "com.zorvath.Kestrion.changedSubject" } });
}

// A sender whose account cannot send: its identity's Drafts mailbox names the
// IMAP account, whose "smtp" setting is empty.
void check_smtp_server(controller_t& controller, body_part_t const& message, entries_t& entries)
{
  std::string const from = message.get_header(message.is_resent() ? "resent-from" : "from", no_header_value);
  identities_manager_t::identity_t const* const identity = controller.identities_manager ? controller.identities_manager->identity_for_from_string(from) : nullptr;
  if(!identity)
    return;
  std::string const drafts = controller.drafts_mailbox_of_identity(identity);
  imap_account_manager_t* const accounts = controller.imap_manager();
  if(drafts.empty() || is_no_header_value(drafts) || !accounts)
    return;
  std::string path;
  imap_account_t* const account = accounts->account_for_url(drafts, path);
  if(!account)
    return;
  std::string smtp;
  plist::get_key_path(account->settings, "smtp", smtp);
  if(!smtp.empty())
    return;
  entries.push_back({ { "description", "No SMTP server configured for \u201C" + account->get_name() + "\u201D" },
    { "explanation", "You cannot send from an IMAP account which has no SMTP configuration." },
    { "#type", "com.zorvath.Kestrion.noSMTP" }, { "server_url", account->get_server_url() }, { "#priority", "medium" } });
}

} // namespace

bool controller_t::perform_message_verifications(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  database_t& store = *database;
  if(!store.is_root_body_part(message_id))
  {
    std::fprintf(stderr, "Warning: No stored message %d to verify before sending\n", message_id);
    return false;
  }
  std::shared_ptr<body_part_t> const message = store.body_part_ptr_for_msg(message_id, true);
  auto const edited_header = [&](char const* field) {
    return message->edit_mode ? message->get_header(field, no_header_value) : store.get_header_string(message_id, field);
  };

  entries_t entries;
  check_send_later(edited_header("#send-later-string"), entries);

  std::string signature;
  if(std::string const uuid = edited_header("#signature-uuid"); has_header_value(uuid))
    signature = get_signatures_manager()->signature_for_uuid(uuid, no_header_value);
  check_attachment_words(*message, signature, entries);

  check_smtp_server(*this, *message, entries);

  std::vector<entry_t> from_files = entries_of_files(store, verification_msgs, message_id);
  entries.insert(entries.end(), from_files.begin(), from_files.end());

  if(vez::defaults::get_bool("KsInternalRecipientsCheckEnabled", true))
  {
    field_path_t const recipients = string_to_field_path(message->is_resent() ? "#resent-recipient.split" : "#recipient.split");
    add_external_recipients(filter_external_addresses(message_id, recipients, true), entries);
  }

  if(!vez::defaults::get_bool("KsSuppressNoSubjectAlert"))
  {
    if(int32_t const parent = store.get_parent_msg_id(message_id); parent != 0)
      check_subject_change(or_empty(store.get_header_string(parent, "subject")), or_empty(message->get_header("subject", no_header_value)), entries);
  }

  return message->set_details(details::send_verification, entries);
}

} // namespace ks
