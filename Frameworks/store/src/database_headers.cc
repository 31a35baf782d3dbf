// Reading and writing the stored values of one body part, ordering ids by
// their values, the event trail and the debug dumps.
#include <store/database.h>

#include <platform/main_thread.h>

#include <store/database_header_oracle.h>
#include <store/database_tables.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/search_folding.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Attribute name under which set_header and clear_header mirror "#uid" onto the message file.
// Files already marked keep the name they were written with, so a changed string would no longer
// match them.
char const* const uid_attribute = "com.zorvath.Kestrion.#uid";

// Ends the process instead of returning null, which is why callers use the result unchecked.
database_header_oracle_t* stored_column(oracle_manager_t& manager, std::string const& field)
{
  database_header_oracle_t* const column = manager.oracle_for_persistent_header(field);
  if(!column)
  {
    std::fprintf(stderr, "Fatal: Failed to retrieve oracle\n");
    std::abort();
  }
  return column;
}

// Orders ids by their first "#date" value; undated ids first.
struct oracle_sort_t {
  // Held by reference, so the column has to outlive the sort that uses this comparator.
  database_header_oracle_t& dates;
  bool operator()(int32_t a, int32_t b) const { return dates.is_less_than(a, b); }
};

} // namespace

void database_t::check_not_temporary(int32_t id, std::string_view field)
{
  // Only negative ids count as temporary, so 0 passes. With invariant mode off the check does
  // nothing and the lookup goes ahead.
  if(id < 0 && vez::invariant_mode_enabled())
  {
    // A string_view need not end in a null byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "Fatal: Oracles do not contain information for temporary ids (%.*s, %d)\n", int(field.size()), field.data(), id);
    std::abort();
  }
}

std::string database_t::get_header_string(int32_t id, std::string const& field)
{
  KS_MAIN_THREAD_ONLY();
  check_not_temporary(id, field);
  // Looks the field up by its full name, so derived fields such as "in-reply-to.split" can be read
  // here, while the writing methods go through stored_column.
  return oracle_manager.oracle_for_field_string(field)->get_value_for_msg_id(id);
}

void database_t::set_column_value(int32_t id, std::string const& field, std::string const& value)
{
  KS_MAIN_THREAD_ONLY();
  // Storing the missing-value marker means removal: it goes to clear_header and is not written as
  // text.
  if(is_no_header_value(value))
    clear_header(id, field);
  else
    set_header(id, field, value);
}

// The lower-cased companion of a field that has one (what case-insensitive
// queries read), or null.
database_header_oracle_t* database_t::lowercase_companion(std::string const& field)
{
  // For example, "subject" leads to the column "subject#lc" if the manager lists it as a
  // lower-cased header. Both set_header and clear_header must keep the pair in step, or
  // case-insensitive queries would match old text.
  return oracle_manager.is_lowercase_header(field) ? oracle_manager.oracle_for_persistent_header(field + "#lc") : nullptr;
}

void database_t::set_header(int32_t id, std::string const& field, std::string const& value)
{
  KS_MAIN_THREAD_ONLY();
  database_header_oracle_t* const column = stored_column(oracle_manager, field);
  // The value is written silently first and announced afterwards, so whatever reacts to the change
  // already finds the new value in this column.
  column->silent_set_header(id, value);
  column->did_change_header(id);
  if(database_header_oracle_t* const companion = lowercase_companion(field))
  {
    companion->silent_set_header(id, text::fold_for_search(value));
    companion->did_change_header(id);
  }
  if(field == "#uid" && saving)
  {
    // The path is built from the stored "#source" and is empty without one. A "#uid" set before
    // "#source" therefore reaches the column but not the file.
    if(std::string const file = get_filepath_for_source(id, false); !file.empty())
      saving->set_attr(file, uid_attribute, value);
  }
}

void database_t::clear_header(int32_t id, std::string const& field)
{
  KS_MAIN_THREAD_ONLY();
  stored_column(oracle_manager, field)->clear_header(id, header::with_callbacks);
  if(database_header_oracle_t* const companion = lowercase_companion(field))
    companion->clear_header(id, header::with_callbacks);
  if(field == "#uid" && saving)
  {
    // The marker overwrites the attribute, so the file does not go on carrying the uid that was
    // just cleared.
    if(std::string const file = get_filepath_for_source(id, false); !file.empty())
      saving->set_attr(file, uid_attribute, no_header_value);
  }
}

bool database_t::exists_header(int32_t id, std::string const& field)
{
  KS_MAIN_THREAD_ONLY();
  return stored_column(oracle_manager, field)->exists_header(id);
}

std::vector<int32_t> database_t::sort(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> sorted(ids.begin(), ids.end());
  database_header_oracle_t* const dates = stored_column(oracle_manager, "#date");
  // std::sort is not stable: ids that compare equal may come out in any order.
  std::sort(sorted.begin(), sorted.end(), oracle_sort_t{ *dates });
  return sorted;
}

// Values compare as text, byte by byte, not as numbers: "9" beats "10". Fields need a fixed-width
// form, such as "2024-01-31 08:00:00", for the greatest to be the latest or largest. An empty set
// gives -1.
int32_t database_t::find_greatest_value(id_set_t const& ids, std::string const& field)
{
  KS_MAIN_THREAD_ONLY();
  if(ids.empty())
    return -1;
  // An id without a value never wins: the missing-value marker's bytes
  // would otherwise compare above most values (an undated message would be
  // "the newest").
  database_header_oracle_t* const column = stored_column(oracle_manager, field);
  // Remains the answer when no id has a value, so a result other than -1 does not prove that the
  // field is set.
  int32_t result = *ids.begin();
  std::string best;
  bool found = false;
  column->apply_no_return(ids, [&](body_header_string_t const& slot) {
    std::string_view const value = slot.view();
    // The flag lets an empty first value be taken, which a comparison with the empty start string
    // would refuse. On a tie the value visited earlier stays.
    if(!found || value > best)
    {
      best.assign(value);
      result = slot.id;
      found = true;
    }
  }, header::apply_first_only);
  return result;
}

void database_t::add_event(int32_t id, std::string const& event)
{
  KS_MAIN_THREAD_ONLY();
  // Tested before the entry is built, because describing a message reads many columns.
  if(!vez::defaults::get_bool("KsTrackDatabaseEvents"))
    return;
  // The description shows the message as it is at this moment, so an event added before a change
  // records the old flags and source. Names shorter than 20 characters are padded on the left;
  // longer ones are not cut.
  std::string const entry = text::format("%20s: %s", event.c_str(), string_for_body_part(id).c_str());
  oracle_manager.oracle_for_persistent_header("##event")->add_header(id, entry);
}

void database_t::dump_headers(int32_t id, std::vector<std::string> const& fields)
{
  KS_MAIN_THREAD_ONLY();
  for(std::string const& field : fields)
  {
    header_oracle_t* const column = oracle_manager.oracle_for_field_string(field);
    column->apply_no_return(id, [&](header_string_t const& value) {
      // Prints by length, so the value needs no terminating null byte.
      std::fprintf(stderr, " %30s: '%.*s'\n", field.c_str(), int(value.len), value.buf);
    }, 0);
  }
}

void database_t::dump_virtual_headers(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  std::fprintf(stderr, "Dumping virtual headers (and a selection of real headers) for message %d:\n", id);
  dump_headers(id, std::vector<std::string>(database::all_virtual_database_headers.begin(), database::all_virtual_database_headers.end()));
  std::fprintf(stderr, "Dumping selection of real headers for message %d:\n", id);
  dump_headers(id, { "from", "to", "cc", "subject", "x-mailer", "x-kestrion-test-message-0", "x-kestrion-test-message-2",
                     "x-kestrion-test-message-3", "x-kestrion-test-message-4" });
}

void database_t::dump_messages(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  // Each description goes through get_header_string, so a negative id ends the process here when
  // invariant mode is on.
  for(int32_t id : ids)
    std::fprintf(stderr, " %d: %s\n", id, string_for_body_part(id).c_str());
}
