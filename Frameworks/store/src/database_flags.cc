/*
 * Reads and changes the flags of a message, which are kept as one text of tokens separated by
 * spaces and compared without regard to case. A question scans the text in place, while a change
 * builds a set from it, edits the set and writes the whole text back. Both setters share
 * change_flag_state; set_flag_state adds checks before it and, after a real change, keeps the
 * earlier flags as the server's. The work belongs to the main thread, because the columns and the
 * cached pointers to them are used without a lock.
 */
#include "database.h"

#include <platform/main_thread.h>

#include <store/database_header_oracle.h>

#include <query/tags_manager.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using flag_set_t = std::set<std::string, less_than_strcasecmp>;

// Calls `function` with each token of a flags value until it returns true;
// whether one did.
template <typename Function>
bool find_token(std::string_view value, Function function)
{
  size_t position = 0;
  while(position < value.size())
  {
    // Runs of spaces are skipped here, so `function` never gets an empty token; trailing spaces
    // end the loop just below.
    size_t const first = value.find_first_not_of(' ', position);
    if(first == std::string_view::npos)
      break;
    size_t last = value.find(' ', first);
    if(last == std::string_view::npos)
      last = value.size();
    if(function(value.substr(first, last - first)))
      return true;
    position = last;
  }
  return false;
}

// The tokens of a flags value; of tokens equal but for case the first is kept.
flag_set_t tokenize(std::string_view value)
{
  flag_set_t flags;
  find_token(value, [&](std::string_view token) {
    // emplace leaves an equal element alone, which is what keeps the first spelling.
    flags.emplace(token);
    return false;
  });
  return flags;
}

// Whether tokenize(value) holds `flag`, without building the set: a flip
// reads the flag first.
bool holds_token(std::string_view value, std::string_view flag)
{
  less_than_strcasecmp const less;
  return find_token(value, [&](std::string_view token) { return !less(token, flag) && !less(flag, token); });
}

// Read at each use, not cached: the user may switch it while the program
// runs, and it is only asked when a tag flag changes, which is rare.
bool map_tags_to_filesystem()
{
  return vez::defaults::get_bool("KsMapTagsToFilesystem");
}

bool fix_bad_imap_keyword_bug()
{
  // Read once, at the first call: switching the setting later has no effect until the program
  // starts again.
  static bool const enabled = vez::defaults::get_bool("KsFixBadIMAPKeywordBug");
  return enabled;
}

bool debug_marking_unread()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugMarkingUnread");
  return enabled;
}

// Lets a user who did not mean to mark a message unread stop the program
// on the spot, while the cause is still on the stack.
void confirm_marking_unread()
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Marked email as unread";
  request.message = "If this is not expected behavior then click \u201cCrash\u201d and send me the crash report.";
  request.buttons = { "Continue", "Crash" };
  // Any answer but "Continue" ends the program.
  if(vez::alert::show(request) != vez::alert::first_button)
    std::abort();
}

} // namespace

database_t::flag_columns_t const& database_t::flag_columns()
{
  // The pointers are good only while the manager's replacement count stays the same; once it
  // differs, all three are looked up again.
  if(!_flag_columns.flags || _flag_columns.replacements != oracle_manager.replacements())
  {
    _flag_columns.flags = oracle_manager.oracle_for_persistent_header("#flags");
    _flag_columns.uid = oracle_manager.oracle_for_field_string("#uid");
    _flag_columns.old_uid = oracle_manager.oracle_for_field_string("#old-uid");
    _flag_columns.replacements = oracle_manager.replacements();
  }
  return _flag_columns;
}

// Not a pure read: a message without flags gets empty ones stored, unless its source is temporary.
// The answer is false either way.
bool database_t::get_flag_state(int32_t id, std::string const& flag)
{
  KS_MAIN_THREAD_ONLY();
  std::string const value = flags_column()->get_value_for_msg_id(id);
  if(is_no_header_value(value))
  {
    if(get_header_string(id, "#source") != database::temporary_source)
    {
      std::fprintf(stderr, "Warning: No flags headers exists for message %d (assuming empty flags)\n", id);
      set_header(id, "#flags", std::string());
    }
    return false;
  }
  return holds_token(value, flag);
}

// The bare change: no question to the user, no check for a temporary message and no copy for the
// server. Returns whether the flags changed.
bool database_t::_set_flag_state(int32_t id, std::string const& flag, bool state)
{
  KS_MAIN_THREAD_ONLY();
  database_header_oracle_t* const column = flags_column();
  return change_flag_state(column, id, column->get_value_for_msg_id(id), flag, state);
}

// `current` must be the text stored now, since the new value is built from it and replaces it
// whole. Passing it in spares a second read of the column.
bool database_t::change_flag_state(database_header_oracle_t* column, int32_t id, std::string const& current, std::string const& flag,
  bool state)
{
  if(is_no_header_value(flag))
  {
    std::fprintf(stderr, "Fatal: Non-existing flag provided (%d): %d\n", id, state ? 1 : 0);
    std::abort();
  }
  flag_set_t flags = is_no_header_value(current) ? flag_set_t() : tokenize(current);
  bool const present = flags.contains(flag);
  // Nothing is written or reported when the flag already stands as wanted, so callers can take
  // true as a real change.
  if(state == present)
    return false;
  if(state)
    flags.insert(flag);
  else
    flags.erase(flag);
  // The text comes out in set order without repeats: "b A a" with "c" set becomes "A b c".
  // Observers are told once, after the new value is in place.
  column->silent_set_header(id, text::join(flags, " "));
  column->did_change_header(id);

  // The setting is asked last, as it is looked up each time. The file then gets the tags of the
  // whole new set, not just the flipped one.
  if(tags_manager && saving && tags_manager->is_tag(flag) && map_tags_to_filesystem())
  {
    std::vector<std::string> rest;
    std::vector<std::string> const tags = tags_manager->convert_keywords_to_tags(std::vector<std::string>(flags.begin(), flags.end()), rest);
    if(std::string const file = get_filepath_for_source(id, false); !file.empty())
      saving->set_tags(file, tags);
  }
  return true;
}

bool database_t::set_flag_state(int32_t id, std::string const& flag, bool state)
{
  KS_MAIN_THREAD_ONLY();
  if(debug_marking_unread() && flag == "\\Seen" && !state)
    confirm_marking_unread();
  // Both this check and the question above come before the first write, so stopping there leaves
  // the flags as they were.
  check_not_temporary(id, "#flags");
  flag_columns_t const& columns = flag_columns();
  // Copied before the change, which replaces the stored text; the server fields below need the
  // flags as they were.
  std::string old_flags = columns.flags->get_value_for_msg_id(id);
  if(!change_flag_state(columns.flags, id, old_flags, flag, state))
    return false;
  if(is_no_header_value(old_flags))
  {
    std::fprintf(stderr, "Warning: Old flags for message %d was empty\n", id);
    old_flags.clear();
  }
  // "#server-flags" is looked up by name only for a message on a server.
  auto const has = [&](char const* field) { return has_header_value(get_header_string(id, field)); };
  // Only the first change stores a copy. With flags "A", setting "B" and then "C" leaves
  // "#server-flags" at "A", the state before both.
  if(has_header_value(columns.uid->get_value_for_msg_id(id)) && !has("#server-flags"))
    set_header(id, "#server-flags", old_flags);
  if(has_header_value(columns.old_uid->get_value_for_msg_id(id)) && !has("#old-server-flags"))
    set_header(id, "#old-server-flags", old_flags);
  return true;
}

// Replaces the whole text as given: no tokens are parsed, no server copy is kept and no file tags
// are set.
void database_t::set_flags_header(int32_t id, std::string const& value)
{
  KS_MAIN_THREAD_ONLY();
  database_header_oracle_t* const column = flags_column();
  column->silent_set_header(id, value);
  column->did_change_header(id);
}

std::set<std::string, less_than_strcasecmp> database_t::get_flags(int32_t id, bool server)
{
  KS_MAIN_THREAD_ONLY();
  std::string const field = server ? "#server-flags" : "#flags";
  std::string const value = get_header_string(id, field);
  // A missing value is fatal only if the column holds no entry for the message either.
  if(is_no_header_value(value) && !oracle_manager.oracle_for_persistent_header(field)->exists_header(id))
  {
    std::fprintf(stderr, "Fatal: No %s available (%d). Exists: %d\n", field.c_str(), id, exists_header(id, field) ? 1 : 0);
    std::abort();
  }
  flag_set_t flags = tokenize(value);
  if(fix_bad_imap_keyword_bug())
  {
    for(auto it = flags.begin(); it != flags.end(); ++it)
    {
      if(!is_no_header_value(*it))
        continue;
      std::fprintf(stderr, "Warning: Ignoring bad IMAP keyword from %s (%d)\n", field.c_str(), id);
      std::fprintf(stderr, " Full string: %s\n", value.c_str());
      flags.erase(it);
      // Only the stored server flags are dropped; the caller still gets the remaining tokens. For
      // a message with a "#uid", the next change through set_flag_state can then store a new copy.
      if(server)
        clear_header(id, "#server-flags");
      // The erase made `it` invalid, so the loop must not advance it.
      break;
    }
  }
  return flags;
}
