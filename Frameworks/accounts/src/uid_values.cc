/*
 * Answers from memory which UIDs of an IMAP mailbox belong to which stored messages. Two maps, for
 * current and for old locations, are filled from two live queries and then changed pair by pair
 * through update_message_location. Renaming, removing and choosing the primary mailbox go to both
 * maps, so that they stay comparable. The per-UID questions read the mailbox last made primary and
 * join both answers, the current map winning where only one can be given. A UID or message id of 0
 * stands for "none" throughout.
 */
#include <accounts/uid_values.h>

#include <query/keep_alive.h>
#include <query/propagation.h>
#include <query/query_manager.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace uid {

uint32_t leading_uid(std::string const& text)
{
  uint64_t value = 0;
  for(char const c : text)
  {
    if(c < '0' || c > '9')
      break;
    value = value * 10 + uint64_t(c - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits. 4294967295 is accepted, 4294967296 gives 0, and "12,7" stops at
    // the comma with 12.
    if(value > UINT32_MAX)
      return 0;
  }
  return uint32_t(value);
}

namespace {

// A "*" is no number to file a message under, so such messages are left out of the current map
// when it is built.
constexpr char current_query_text[] = "$Msgs.filter(#source.protocol =[c] 'imap').filter(#uid exists and #uid !=[c] '*')";
constexpr char old_query_text[] = "$Msgs.filter(#old-source.protocol =[c] 'imap').filter(#old-uid exists)";

// The location pseudo-headers a failed update is about.
constexpr char const* location_fields[] = { "#source", "#uid", "#old-source", "#old-uid" };

query::query_t* query_for(database_t& database, char const* text)
{
  return database.query_manager.query_for_query_string(text);
}

// The query comes from the manager, not from the keep-alive: a keep-alive
// holds nothing for a query that something else keeps live already.
std::shared_ptr<uid_values_t::map_t> build_map(database_t& database, query::query_t& query, char const* source_field,
  char const* uid_field)
{
  oracle_manager_t& columns = database.oracle_manager;
  return std::make_shared<uid_values_t::map_t>(query, *columns.oracle_for_persistent_header(source_field),
    *columns.oracle_for_persistent_header(uid_field));
}

// Adds (uid to msg_id) or removes uid under the mailbox.
bool apply_pair(uid_values_t::map_t& map, std::string const& mailbox, bool add, uint32_t uid, int32_t msg_id)
{
  id_set_t const ids{ msg_id };
  return add ? map.did_add_msg_ids(mailbox, ids, { uid }) : map.did_remove_msg_ids(mailbox, ids, { uid });
}

// The smallest UID of a primary table, or 0.
uint32_t first_uid(uid_values_t::map_t const& map)
{
  auto const* table = map.primary_map();
  // The table is sorted by UID, so its front is the smallest. 0 is free to mean "no table or an
  // empty one" because the maps hold no UID 0.
  return table && !table->empty() ? table->front().first : 0;
}

// The largest UID of a primary table (sorted), or 0.
uint32_t last_uid(uid_values_t::map_t const& map)
{
  auto const* table = map.primary_map();
  return table && !table->empty() ? table->back().first : 0;
}

} // namespace

uid_values_t::uid_values_t(std::shared_ptr<database_t> database) : _database(std::move(database))
{
  vez::timer_t const timer("Setting up UID values");
  query::query_t* const current = query_for(*_database, current_query_text);
  query::query_t* const old = query_for(*_database, old_query_text);
  // The keep-alives come before the maps, so that the query results are live while the maps are
  // built from them.
  _current_query = std::make_unique<query::keep_alive_t>(current);
  _old_query = std::make_unique<query::keep_alive_t>(old);
  _current_values = build_map(*_database, *current, "#source", "#uid");
  _old_values = build_map(*_database, *old, "#old-source", "#old-uid");

  if(vez::defaults::get_bool("KsDebugDeleteBug"))
  {
    if(!_current_values->verify_values(std::string(), false) || !_old_values->verify_values(std::string(), false))
    {
      std::fprintf(stderr, "Fatal: Initial sets are wrong\n");
      std::abort();
    }
  }
}

// The maps go before the queries they refer to.
uid_values_t::~uid_values_t()
{
  _old_values.reset();
  _current_values.reset();
}

// `old_uid` and `new_uid` are only compared with 0; the UID filed or removed is `uid`. With old
// "A" and 42, an empty new mailbox with 0, and `uid` 42, the pair (A, 42) is added to the old map
// and the current map is not touched.
bool uid_values_t::update_message_location(kind_t kind, int32_t msg_id, std::string const& old_mailbox, uint64_t old_uid,
  std::string const& new_mailbox, uint64_t new_uid, uint32_t uid, bool stop)
{
  if(uid == 0)
  {
    // A caller error: the maps never hold UID 0, so nothing is recorded.
    std::fprintf(stderr, "update_message_location (%d/%d): %s, %llu, %s, %llu, %u\n", kind, msg_id, old_mailbox.c_str(),
      static_cast<unsigned long long>(old_uid), new_mailbox.c_str(), static_cast<unsigned long long>(new_uid), uid);
    return false;
  }
  // A current UID without a mailbox to file it under fails before either
  // map changes.
  bool const misfiled = new_mailbox.empty() && new_uid != 0;
  // Stays false when both mailboxes are empty: a call that reaches no map counts as a failure, not
  // as a success with nothing to do.
  bool ran = false;
  bool outcome = false;
  if(!misfiled && !old_mailbox.empty())
  {
    outcome = apply_pair(*_old_values, old_mailbox, old_uid != 0, uid, msg_id);
    ran = true;
  }
  if(!new_mailbox.empty())
  {
    outcome = apply_pair(*_current_values, new_mailbox, new_uid != 0, uid, msg_id);
    ran = true;
  }
  if(!misfiled && ran && outcome)
    return true;

  std::fprintf(stderr, "update_message_location (%d/%d)\n Old: %s, %llu\n New: %s, %llu\n Hint: %u\n", kind, msg_id,
    old_mailbox.c_str(), static_cast<unsigned long long>(old_uid), new_mailbox.c_str(),
    static_cast<unsigned long long>(new_uid), uid);
  report_failure(msg_id);
  if(stop)
    std::abort();
  return false;
}

void uid_values_t::report_failure(int32_t msg_id)
{
  for(char const* field : location_fields)
  {
    std::string const value = _database->oracle_manager.oracle_for_persistent_header(field)->get_value_for_msg_id(msg_id);
    std::fprintf(stderr, " %s: %s\n", field, has_header_value(value) ? value.c_str() : "(none)");
  }
  // With false a difference is reported without stopping the program; update_message_location
  // decides about that by its `stop`.
  _current_values->verify_values(std::string(), false);
  _old_values->verify_values(std::string(), false);
}

bool uid_values_t::verify_values(std::string const& mailbox)
{
  // False here means "not checked" and says nothing about whether the maps agree with the store.
  if(!query::debug_uid_values())
    return false;
  return _current_values->verify_values(mailbox, true) && _old_values->verify_values(mailbox, true);
}

void uid_values_t::set_primary_value(std::string const& mailbox)
{
  // Both maps must have the same primary mailbox, or contains and msg_id_for_uid would mix the
  // UIDs of two mailboxes, where equal numbers mean different messages.
  _current_values->set_primary_value(mailbox);
  _old_values->set_primary_value(mailbox);
}

void uid_values_t::rename_mailbox(std::string const& old_mailbox, std::string const& new_mailbox)
{
  // The old map is renamed too, since messages moved away may still be filed under the mailbox's
  // former name.
  _current_values->rename(old_mailbox, new_mailbox);
  _old_values->rename(old_mailbox, new_mailbox);
}

void uid_values_t::remove_mailbox(std::string const& mailbox)
{
  _current_values->remove_mailbox(mailbox);
  _old_values->remove_mailbox(mailbox);
}

bool uid_values_t::contains(uint32_t uid) const
{
  return _current_values->contains(uid) || _old_values->contains(uid);
}

size_t uid_values_t::mailbox_size(std::string const& mailbox) const
{
  // The sum covers the messages that lie in the mailbox now and those moved away here but still
  // there on the server.
  return _current_values->mailbox_size(mailbox) + _old_values->mailbox_size(mailbox);
}

int32_t uid_values_t::msg_id_for_uid(uint32_t uid) const
{
  // Message id 0 means "not found", and only then is the old map asked.
  int32_t const current = _current_values->msg_id_for_value(uid);
  return current != 0 ? current : _old_values->msg_id_for_value(uid);
}

void uid_values_t::get_known_uids(std::set<uint32_t>& uids) const
{
  // Adds to what the caller's set already holds; a UID present in both maps appears once.
  for(map_t const* map : { _current_values.get(), _old_values.get() })
  {
    if(auto const* table = map->primary_map())
    {
      for(auto const& entry : *table)
        uids.insert(entry.first);
    }
  }
}

uint32_t uid_values_t::get_first_known_uid() const
{
  uint32_t const current = first_uid(*_current_values);
  uint32_t const old = first_uid(*_old_values);
  // 0 means that a map has no UID, so the plain minimum would be wrong: 0 and 17 must give 17,
  // while 5 and 17 give 5. Two empty maps give 0.
  if(current == 0 || old == 0)
    return std::max(current, old);
  return std::min(current, old);
}

uint32_t uid_values_t::get_last_known_uid() const
{
  // Needs no special case for an empty map, as its 0 loses against any real UID.
  return std::max(last_uid(*_current_values), last_uid(*_old_values));
}

} // namespace uid
