/*
 * Implements the records that an IMAP result gathers per message and the lookups on that result.
 * The base message_update_t answers no to every question and aborts in every getter, so a subclass
 * overrides only what it carries. imap_result_t files records by UID: add_message_update() has
 * updates_for() find or make the UID's list, then appends to it. Nothing here locks, so a result
 * must not be filled and read on two threads at once.
 */
#include "connection_result.h"

#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace ks {
namespace {

// The noreturn mark lets the getters that return references end without a return statement.
[[noreturn]] void missing(char const* what)
{
  std::fputs(what, stderr);
  std::abort();
}

} // namespace

connection_result_t::~connection_result_t() = default;

std::size_t connection_result_t::records() const
{
  return 0;
}
message_update_t::~message_update_t() = default;

bool message_update_t::is_expunged() const { return false; }
bool message_update_t::has_flags() const { return false; }
bool message_update_t::has_gm_labels() const { return false; }
void message_update_t::set_has_flags() {}
void message_update_t::set_has_gm_labels() {}
bool message_update_t::has_size() const { return false; }
bool message_update_t::has_body_part() const { return false; }
bool message_update_t::did_fail() const { return false; }

name_set_t const& message_update_t::get_flags() const
{
  missing("No flags in this class");
}

name_set_t const& message_update_t::get_gm_labels() const
{
  missing("No GM labels in this class");
}

std::uint32_t const& message_update_t::get_size() const
{
  missing("Fatal: No size in this class\n");
}

std::shared_ptr<body_part_t> message_update_t::get_body_part() const
{
  missing("No body_part in this class");
}

std::shared_ptr<body_part_t> message_update_t::take_body_part()
{
  missing("No body_part in this class");
}

bool message_expunge_t::is_expunged() const { return true; }

void message_expunge_t::dump() const
{
  std::fputs(" Is expunged\n", stderr);
}

bool message_flags_update_t::has_flags() const { return flags_valid; }
bool message_flags_update_t::has_gm_labels() const { return gm_labels_valid; }
void message_flags_update_t::set_has_flags() { flags_valid = true; }
void message_flags_update_t::set_has_gm_labels() { gm_labels_valid = true; }
// flags_valid is not consulted: a record whose flags were never set gives an empty set here, where
// the base class would abort.
name_set_t const& message_flags_update_t::get_flags() const { return flags; }
name_set_t const& message_flags_update_t::get_gm_labels() const { return gm_labels; }

void message_flags_update_t::dump() const
{
  std::fputs(" Flags:\n", stderr);
  for(std::string const& flag : flags)
    std::fprintf(stderr, "  %s\n", flag.c_str());
}

// Stays true after take_body_part() has emptied the record, so the pointer itself can still be
// null.
bool message_body_update_t::has_body_part() const { return true; }

std::shared_ptr<body_part_t> message_body_update_t::get_body_part() const
{
  return body_part;
}

std::shared_ptr<body_part_t> message_body_update_t::take_body_part()
{
  // Moving from a shared_ptr leaves it null, so a second call returns null.
  return std::move(body_part);
}

void message_body_update_t::dump() const
{
  // The body part's own dump belongs to the message model; the record only
  // says that it carries one.
  std::fprintf(stderr, " Body part: %s\n", body_part ? "root" : "none");
}

bool message_size_t::has_size() const { return true; }
std::uint32_t const& message_size_t::get_size() const { return size; }

void message_size_t::dump() const
{
  std::fprintf(stderr, " Size: %u\n", size);
}

bool message_failure_t::did_fail() const { return true; }

void message_failure_t::dump() const
{
  std::fputs(" Failed to fetch\n", stderr);
}

std::size_t imap_result_t::records() const
{
  // Counts map entries, not the records in each list: one UID with three updates and an internal
  // date counts as 2.
  return message_updates.size() + internal_dates.size();
}

std::string const* imap_result_t::listed_inbox() const
{
  // The map compares names exactly, so find() would need the server's own spelling. The returned
  // pointer is good only while that entry stays in the map.
  for(auto const& [name, info] : mailboxes)
  {
    if(text::ascii_iequals(name, "inbox"))
      return &name;
  }
  return nullptr;
}

std::vector<std::shared_ptr<message_update_t>>& imap_result_t::updates_for(std::uint32_t uid)
{
  // A server's responses mostly come in ascending UID order, several for
  // one UID in a row: the last entry, or a new one after it, is found
  // without a search of the whole map (another client's churn is tens of
  // thousands of records).
  if(!message_updates.empty())
  {
    auto const last = std::prev(message_updates.end());
    if(last->first == uid)
      return last->second;
    // With UIDs 5 and 9 stored, 9 returns the last list, 7 takes this ordinary lookup, and 12
    // falls through to be added at the end.
    if(last->first > uid)
      return message_updates[uid];
  }
  return message_updates.emplace_hint(message_updates.end(), uid, std::vector<std::shared_ptr<message_update_t>>())->second;
}

void imap_result_t::add_message_update(std::uint32_t uid, std::shared_ptr<message_update_t> update)
{
  updates_for(uid).push_back(std::move(update));
}

} // namespace ks
