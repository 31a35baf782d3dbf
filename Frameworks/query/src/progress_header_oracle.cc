/*
 * Holds one progress text per message in transfer and polls the accounts for newer ones.
 * add_header puts an id in the map and starts a timer; each tick asks the account of every held
 * id, stores the text if it differs and tells the watchers, then a new timer is made while the map
 * is not empty. clear_header takes the id out again and stops the timer with the last one. Queries
 * read the stored texts through apply, which asks no account, so a text is as old as the last
 * tick.
 */
#include "progress_header_oracle.h"

#include "controller.h"

#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>

#include <cstdio>
#include <vector>

namespace {

// How often the accounts are asked while messages are in transfer.
constexpr double refresh_interval = 0.2;
// "smtp://" before the relay's server key.
constexpr size_t relay_scheme_length = 7;

} // namespace

progress_header_oracle_t::progress_header_oracle_t(std::string const& database_path, controller_t* controller)
  : header_oracle_t(database_path, "##progress")
  , _controller(controller)
{
}

progress_header_oracle_t::~progress_header_oracle_t()
{
  // The timer's callback uses a bare `this`, so the timer goes before the rest of the object does.
  _refresh_timer.reset();
}

void progress_header_oracle_t::add_header(int32_t id, std::string const&)
{
  // Entering an id that is already held sets its text back to "0/1".
  _progress_values[id] = "0/1";
  did_change_header(id);
  if(!_refresh_timer)
    start_timer();
}

void progress_header_oracle_t::start_timer()
{
  _refresh_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, refresh_interval,
    vez::dispatch::qos_default, [this] { timer_triggered(); });
}

void progress_header_oracle_t::timer_triggered()
{
  // A null timer is the sign that none is pending: a message added by a watcher during this round
  // can start one, and the check at the end then does not start a second.
  _refresh_timer.reset();
  // update_header may not change the map's keys, but a watcher told of a
  // change may clear messages: walk a copy of the ids.
  std::vector<int32_t> ids;
  ids.reserve(_progress_values.size());
  for(auto const& [id, text] : _progress_values)
    ids.push_back(id);
  {
    // Queries built on the column hear of the changes together.
    database::coalesce_t const scope(_controller->database(), "progress");
    for(int32_t id : ids)
    {
      // A watcher may have cleared this id earlier in the round; update_header would insert it
      // again.
      if(_progress_values.contains(id) && update_header(id))
        did_change_header(id);
    }
  }
  if(!_refresh_timer && !_progress_values.empty())
    start_timer();
}

std::string progress_header_oracle_t::progress_from_account(int32_t id)
{
  database_t& store = _controller->database();
  std::string const relay = store.get_header_string(id, "#relay");
  if(has_header_value(relay))
  {
    std::string const server = relay.size() > relay_scheme_length ? relay.substr(relay_scheme_length) : std::string();
    if(account_progress_t* account = _controller->smtp_account_for_server(server))
      return account->progress_for_message(id);
    // A message with a relay value is not looked up by its source, even when no SMTP account
    // matches.
    return no_header_value;
  }
  std::string const source = store.get_header_string(id, "#source");
  if(!has_header_value(source) || field_parsers_singleton.apply_field_string("#source.protocol", source) != "imap")
    return no_header_value;
  std::string const server = field_parsers_singleton.apply_field_string("#source.server", source);
  if(account_progress_t* account = _controller->imap_account_for_server(server))
    return account->progress_for_message(id);
  return no_header_value;
}

bool progress_header_oracle_t::update_header(int32_t id)
{
  std::string progress = progress_from_account(id);
  std::string& stored = _progress_values[id];
  // With "0/1" stored, an answer of "1/1" is kept and reported once; the same answer at the next
  // tick returns false.
  if(stored == progress)
    return false;
  stored = std::move(progress);
  return true;
}

void progress_header_oracle_t::clear_header(int32_t id, header::callbacks_type_t callbacks)
{
  // Erased before the watchers are told, so that one reading the column during the call finds the
  // value gone.
  silent_forget_header(id);
  if(callbacks == header::with_callbacks)
    did_change_header(id);
  if(_progress_values.empty())
    _refresh_timer.reset();
}

void progress_header_oracle_t::silent_forget_header(int32_t id)
{
  _progress_values.erase(id);
}

bool progress_header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  for(int32_t id : ids)
  {
    auto const entry = _progress_values.find(id);
    bool answered = false;
    // A held text that is itself no_header_value counts as missing, just like an id that is not in
    // the map.
    if(entry != _progress_values.end() && has_header_value(entry->second))
      answered = predicate(body_header_string_t(entry->second.data(), uint32_t(entry->second.size()), id));
    else if(options & header::apply_missing)
      answered = predicate(body_header_string_t(nullptr, 0, id));
    else
      continue;
    if(answered && (options & header::apply_stop_when_true))
      return true;
  }
  // True is returned only for an early stop, so without apply_stop_when_true the answer is false
  // whatever the predicate said.
  return false;
}

void progress_header_oracle_t::prepare_values_for_msg_ids(id_set_t const&)
{
}

void progress_header_oracle_t::dump() const
{
  std::fprintf(stderr, "Not implemented\n");
}

size_t progress_header_oracle_t::dump_space_usage()
{
  return 0;
}
