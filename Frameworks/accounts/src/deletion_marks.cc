/*
 * Reads a stored header as a set of flags, adds \Deleted to it and writes it back joined by
 * spaces. Both entry points check first that the message has a UID for the copy concerned, then
 * share one routine that differs only in the field it updates. Nothing is written when the mark is
 * already recorded or is among the message's own flags.
 */
#include <accounts/deletion_marks.h>

#include <platform/main_thread.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <set>
#include <string>

namespace ks::deletion_marks {
namespace {

using flag_set_t = std::set<std::string, less_than_strcasecmp>;

constexpr char deleted_flag[] = "\\Deleted";

flag_set_t words(std::string const& value)
{
  flag_set_t flags;
  if(!has_header_value(value))
    return flags;
  for(std::string const& word : text::tokenize(value, " "))
    if(!word.empty())
      flags.insert(word);
  return flags;
}

// Adds the mark to the known server flags in `known_field`; without a
// record the server held what the local flags say.
void record_mark(database_t& store, std::int32_t id, char const* known_field)
{
  std::string const flags = store.get_header_string(id, "#flags");
  bool const has_known = store.exists_header(id, known_field);
  // With "#flags" at "\Seen" and no record, the field becomes "\Deleted \Seen".
  flag_set_t known = words(has_known ? store.get_header_string(id, known_field) : flags);
  if(known.contains(deleted_flag) || words(flags).contains(deleted_flag))
    return;
  known.insert(deleted_flag);
  store.set_header(id, known_field, text::join(known, " "));
}

bool is_server_uid(std::string const& uid)
{
  // Rules out an absent header, an empty one and "*".
  return has_header_value(uid) && !uid.empty() && uid != "*";
}

} // namespace

void marked_copy(database_t& store, std::int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(is_server_uid(store.get_header_string(id, "#uid")))
    record_mark(store, id, "#server-flags");
}

void marked_old_copy(database_t& store, std::int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(is_server_uid(store.get_header_string(id, "#old-uid")))
    record_mark(store, id, "#old-server-flags");
}

} // namespace ks::deletion_marks
