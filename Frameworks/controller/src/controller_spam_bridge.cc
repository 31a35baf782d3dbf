// The bridge to the outside spam filter: which messages it is asked about,
// and what its scores do. The system never classifies spam itself; the
// filter answers through the client interface (spam_filter_client.h), which
// on this platform is the "unavailable" client unless a test puts a double
// in its place.
//
// The filter is asked synchronously, one message after the other, on the
// main thread.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/placeholder.h>
#include <store/database_values.h>

#include <VezMIME/body_part.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/value_formatters.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

namespace {

char const query_callback[] = "SpamSieve";

int32_t not_junk_score_limit()
{
  int32_t limit = 0;
  if(std::optional<plist::any_t> const found = vez::defaults::get("SpamSieveNotJunkScoreLimit"))
  {
    if(!plist::convert_to(*found, limit))
      limit = 0;
  }
  return limit;
}

// The text of the message as it is stored, not an edited copy: the filter
// judges what arrived. Nothing when a placeholder stands in for a lost text
// (scoring our own explanation would junk or clear the user's message).
std::optional<std::string_view> stored_text(database_t& store, int32_t id)
{
  std::shared_ptr<body_part_t> const stored = store.body_part_ptr_for_msg(id, false);
  if(!stored || !stored->header_begin || !stored->body_end || stored->body_end < stored->header_begin
    || ::database::is_own_placeholder(store, id, *stored))
    return std::nullopt;
  return std::string_view(stored->header_begin, static_cast<size_t>(stored->body_end - stored->header_begin));
}

std::string description(database_t& store, int32_t id)
{
  return header_format_string_t("From: \u201C${from}\u201D, Subject: \u201C${subject}\u201D, Message-ID: ${message-id}")
    .expand({ }, database_values_data_source_t(id, &store.oracle_manager));
}

} // namespace

void controller_t::update_spamsieve_query()
{
  KS_MAIN_THREAD_ONLY();
  if(spam_filter_query)
    spam_filter_query->remove_report_change_callback(query_callback, query::query_t::deferred_callback);
  query::manager_implementation_t& aliases = database->query_manager.implementation();
  std::string text = "$Inbox";
  std::string name = "Inbox";
  if(std::optional<std::string> const mailbox = vez::defaults::get_string("SpamSieveMailbox"); mailbox && !mailbox->empty())
  {
    name = *mailbox;
    text = "$'" + text::escape_single_quotes(name) + "'";
    if(!vez::defaults::get_bool("SpamSieveCheckNotJunkMessages"))
      text += ".filter(#flags.flag !=[x] '$NotJunk')";
    // Imported messages are never scored.
    text += ".filter(#import-date !exists)";
  }
  // The mailbox's owner defines its set; until then it is empty.
  aliases.get_or_initialize_alias(name);
  // The mailbox name comes from the settings: a text that does not compile
  // leaves the filter without a query (nothing is scored).
  query_parser::parse_error_t error;
  spam_filter_query = query::query_for_text(database->query_manager, text, error);
  if(!spam_filter_query)
    std::fprintf(stderr, "Warning: Ignoring SpamSieveMailbox \u201C%s\u201D: not a query (%s)\n", name.c_str(), error.describe().c_str());
  // The callback only keeps the query live, so that the graph keeps it
  // current and asking it about a new message costs nothing.
  if(spam_filter_query)
  {
    spam_filter_query->add_report_change_callback(query_callback, [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { },
      query::query_t::deferred_callback);
  }
}

void controller_t::evaluate_with_spamsieve(id_set_t const& ids, bool apply)
{
  KS_MAIN_THREAD_ONLY();
  if(ids.empty())
    return;
  database_t& store = *database;
  int32_t const limit = not_junk_score_limit();
  bool const debug = vez::defaults::get_bool("DebugSpamDetection");
  id_set_t spam;
  id_set_t not_junk;
  database::coalesce_t const scope(store, "evaluate_with_spamsieve");
  for(int32_t const id : ids)
  {
    if(id <= 0 || !store.is_part_of_msgs(id))
    {
      std::fprintf(stderr, "Warning: Not scoring %d: no stored message\n", id);
      continue;
    }
    std::optional<std::string_view> const text = stored_text(store, id);
    if(!text)
    {
      std::fprintf(stderr, "Warning: Not scoring message %d: its text is not here\n", id);
      continue;
    }
    std::optional<uint32_t> const score = get_spam_filter()->score(*text);
    if(!score)
    {
      // The filter is gone or broken: asking again for each message would
      // only repeat the failure.
      std::fprintf(stderr, "Failed to get score for message %d of size %zu\n", id, text->size());
      break;
    }
    store.set_column_value(id, "#spamsieve-score", std::to_string(*score));
    bool const is_spam = *score >= spam_score_limit;
    if(debug)
    {
      std::fprintf(stderr, "SpamSieve -> Kestrion: Message %d of size %zu is %s (%u) \u2013 %s\n", id, text->size(),
        is_spam ? "spam" : "good", *score, description(store, id).c_str());
    }
    if(is_spam)
      spam.insert(id);
    else if(int64_t(*score) < int64_t(limit))
      not_junk.insert(id);
  }
  if(!apply)
    return;
  // The filter's own verdicts are not taught back to it.
  applying_spam_verdicts = true;
  if(!spam.empty())
    move_messages(spam, "junk");
  if(!not_junk.empty())
    change_flags(not_junk, { "$NotJunk" }, { });
  applying_spam_verdicts = false;
}

} // namespace ks
