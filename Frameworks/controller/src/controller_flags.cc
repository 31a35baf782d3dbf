// Flags and keywords of stored messages as the user changes them.
//
// The junk keywords stay consistent with each other: a message is never both
// "$Junk" and "$NotJunk", and "$Phishing" implies "$Junk". The follow-up
// changes are bare "#flags" edits: the triggering change has already recorded
// what the server last knew, and they are neither announced nor taught to the
// spam filter on their own.
#include <controller/controller.h>
#include <foundation/text.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/flag_announcements.h>

#include <query/tags_keyword.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/body_part.h>
#include <VezMIME/header_format_string.h>
#include <foundation/user_defaults.h>


#include <algorithm>
#include <cstdio>

namespace ks {

namespace {

char const junk[] = "$Junk";
char const not_junk[] = "$NotJunk";
char const phishing[] = "$Phishing";

// Removed when "$Junk" is set, and the other way round.
std::vector<std::string> const& not_junk_keywords()
{
  static std::vector<std::string> const keywords{ "$NotJunk", "NotJunk", "$NonJunk", "NonJunk" };
  return keywords;
}
std::vector<std::string> const& junk_keywords()
{
  static std::vector<std::string> const keywords{ "$Junk", "Junk" };
  return keywords;
}

// The store compares flags without regard to ASCII case; so do the rules.
bool same_flag(std::string const& flag, char const* name)
{
  return text::ascii_iequals(flag, name);
}

// Whether the flag may be set: an IMAP atom, not empty and not a lone
// backslash (neither names a flag, and the empty one would corrupt the
// space-separated "#flags"). The reason goes to standard error.
bool settable(std::string const& flag)
{
  if(flag.empty() || flag == "\\")
  {
    std::fprintf(stderr, "Warning: Empty IMAP keyword: '%s'\n", flag.c_str());
    return false;
  }
  return tags::is_legal_imap_keyword(flag);
}

} // namespace

flag_result_t controller_t::set_flag_state(int32_t id, std::string const& flag, bool state)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_stored_message(*database, id))
    return flag_result_t::not_a_message;
  if(state && !settable(flag))
  {
    std::fprintf(stderr, "Warning: Not setting the illegal keyword '%s' on message %d\n", flag.c_str(), id);
    return flag_result_t::illegal_keyword;
  }
  database::coalesce_t const scope(*database, "set_flag_state");
  return apply_flag_state(id, flag, state);
}

flag_result_t controller_t::apply_flag_state(int32_t id, std::string const& flag, bool state)
{
  database_t& store = *database;
  if(!store.set_flag_state(id, flag, state))
    return flag_result_t::unchanged;

  if(state && same_flag(flag, junk))
  {
    for(std::string const& keyword : not_junk_keywords())
      store._set_flag_state(id, keyword, false);
    teach_spam_filter(id, spam_verdict_t::spam);
  }
  else if(state && same_flag(flag, not_junk))
  {
    for(std::string const& keyword : junk_keywords())
      store._set_flag_state(id, keyword, false);
    teach_spam_filter(id, spam_verdict_t::good);
  }
  else if(state && same_flag(flag, phishing))
  {
    apply_flag_state(id, junk, true);
  }
  else if(!state && same_flag(flag, junk))
  {
    store._set_flag_state(id, phishing, false);
  }
  return flag_result_t::changed;
}

std::vector<std::string> controller_t::change_flags(id_set_t const& ids, std::vector<std::string> const& set,
  std::vector<std::string> const& clear)
{
  KS_MAIN_THREAD_ONLY();
  // Checked once per keyword, not once per message: a refused keyword of a
  // 50k-message change is one warning, and it is not announced as coming.
  std::vector<std::string> to_set;
  std::vector<std::string> refused;
  for(std::string const& flag : set)
  {
    if(settable(flag))
      to_set.push_back(flag);
    else
      refused.push_back(flag);
  }
  for(std::string const& flag : refused)
    std::fprintf(stderr, "Warning: Not setting the illegal keyword '%s' on %zu messages\n", flag.c_str(), ids.size());

  flags::notify_change_flags(ids, to_set, clear);

  database_t& store = *database;
  size_t not_messages = 0;
  database::coalesce_t const scope(store, "change_flags");
  for(int32_t const id : ids)
  {
    if(!is_stored_message(store, id))
    {
      ++not_messages;
      continue;
    }
    for(std::string const& flag : to_set)
      apply_flag_state(id, flag, true);
    for(std::string const& flag : clear)
      apply_flag_state(id, flag, false);
  }
  if(not_messages)
    std::fprintf(stderr, "Note: %zu of %zu ids name no stored message; their flags were not changed\n", not_messages, ids.size());
  return refused;
}

void controller_t::teach_spam_filter(int32_t id, spam_verdict_t verdict)
{
  if(applying_spam_verdicts || !vez::defaults::get_bool(spam_filter_enabled_key))
    return;
  database_t& store = *database;
  char const* const word = verdict == spam_verdict_t::spam ? "spam" : "good";
  if(vez::defaults::get_bool("DebugSpamDetection"))
  {
    std::string const description = header_format_string_t("From: \u201C${from}\u201D, Subject: \u201C${subject}\u201D, Message-ID: ${message-id}")
      .expand({ }, database_values_data_source_t(id, &store.oracle_manager));
    std::fprintf(stderr, "Kestrion -> SpamSieve: Message %d is %s \u2013 %s\n", id, word, description.c_str());
  }
  // The stored text, not an edited copy: the filter learns what arrived.
  std::shared_ptr<body_part_t> const stored = store.body_part_ptr_for_msg(id, false);
  std::string_view raw;
  if(stored->header_begin && stored->body_end && stored->body_end >= stored->header_begin)
    raw = std::string_view(stored->header_begin, static_cast<size_t>(stored->body_end - stored->header_begin));
  // A refusal is reported by the client and does not undo the user's verdict.
  get_spam_filter()->train(verdict, raw);
  store.clear_header(id, "#spamsieve-score");
}

bool controller_t::get_flag_state(int32_t id, std::string const& flag)
{
  KS_MAIN_THREAD_ONLY();
  return is_stored_message(*database, id) && database->get_flag_state(id, flag);
}

} // namespace ks
