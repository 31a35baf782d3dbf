// The client-to-server planner: each message of "IMAPCandidates" gets the
// one operation it needs next (upload, copy within the server, flags,
// deletion at the old or the current location, verification), grouped per
// account and mailbox so that each group becomes one batch of one action.
// A message needing several operations gets them one pass at a time: the
// account reports the finished ids and the manager plans them again.
//
// Nothing leaves its old place before its new one is confirmed: while a
// message still needs its upload or copy, that is all it is planned for,
// and the deletion of its old copy waits for the pass after its new UID.
#include <accounts/imap_account_manager.h>

#include <platform/main_thread.h>

#include <accounts/imap_account.h>
#include <accounts/uid_values.h>
#include <query/query.h>
#include <store/coalesce.h>

#include <VezMIME/placeholder_marker.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/user_defaults_scope.h>
#include <platform/dispatch_queue.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>

namespace ks {

namespace {

namespace operation {
inline constexpr std::int32_t add = 1;
inline constexpr std::int32_t copy = 2;
inline constexpr std::int32_t store_flags = 3;
inline constexpr std::int32_t delete_old = 4;
inline constexpr std::int32_t delete_current = 5;
inline constexpr std::int32_t verify = 6;
} // namespace operation

// Trace label of the UID-map update of a cancelled move.
constexpr uid::kind_t moved_back_kind = 13;

// Groups follow the account key (a fixed, readable order) and the mailbox
// path in byte order.
struct action_map_key_t {
  std::string account_key;
  std::string path;
  bool operator<(action_map_key_t const& other) const
  {
    return std::tie(account_key, path) < std::tie(other.account_key, other.path);
  }
};

struct action_map_value_t {
  std::int32_t kind = 0;
  id_set_t ids;
  std::string destination;
};

using action_map_t = std::map<action_map_key_t, action_map_value_t>;

// A pass classifies at least this many candidates before it looks at the
// clock, so that the passes for what entered the candidates and the slices
// of a continuation (a batch each) always end in the turn that starts them.
constexpr std::size_t slice_minimum = 256;
// Then it stops once it took this long and goes on in a later turn of the
// main queue: a pass over 100,000 waiting uploads takes most of a second.
constexpr auto slice_budget = std::chrono::microseconds(3000);

// The columns one pass reads, looked up once. Cached by the address of the
// name (the callers pass literals): a pass reads ten fields of each of up to
// 100,000 candidates.
class candidate_reader_t {
public:
  explicit candidate_reader_t(database_t& database) : _database(database) {}

  std::string value(std::int32_t id, char const* field) { return oracle(field)->get_value_for_msg_id(id); }
  bool exists(std::int32_t id, char const* field) { return stored(field)->exists_header(id); }

private:
  header_oracle_t* oracle(char const* field)
  {
    auto [it, added] = _oracles.try_emplace(field, nullptr);
    if(added)
      it->second = _database.oracle_manager.oracle_for_field_string(field);
    return it->second;
  }
  header_oracle_t* stored(char const* field)
  {
    auto [it, added] = _stored.try_emplace(field, nullptr);
    if(added)
      it->second = _database.oracle_manager.oracle_for_persistent_header(field);
    return it->second;
  }

  database_t& _database;
  std::unordered_map<char const*, header_oracle_t*> _oracles;
  std::unordered_map<char const*, header_oracle_t*> _stored;
};

} // namespace

// What a pass has done so far: the candidates it was given, how far it got
// and the groups it made of them.
struct imap_account_manager_t::planning_pass_t {
  id_set_t ids;
  std::size_t next = 0;
  std::string label;
  bool skip_continued = false;
  // It did not end in the turn that started it: what it found is looked at
  // again before it runs.
  bool deferred = false;
  action_map_t groups;
};

namespace {

struct facts_t {
  bool uid_is_star = false;
  bool needs_add = false;
  bool delete_old = false;
  bool delete_current = false;
  bool verify = false;
  bool store_flags = false;
};

class planner_t {
public:
  using pass_t = imap_account_manager_t::planning_pass_t;

  planner_t(imap_account_manager_t& manager, database_t& database, pass_t& pass)
    : _manager(manager), _database(database), _read(database), _pass(pass),
      _debug(vez::defaults::get_bool("KsDebugIMAPSynchronize")),
      _quiet_server_not_found(vez::defaults::get_bool("KsSuppressServerNotFoundOutput"))
  {
  }

  void classify(std::int32_t id, std::size_t position);
  void run_groups();

private:
  // A group found in an earlier turn: whether its place can still take it
  // now, with what is still waiting of it.
  bool still_ready(imap_account_t& account, std::string const& path, action_map_value_t& group);
  void trace(std::size_t position, char const* format, ...) __attribute__((format(printf, 3, 4)));
  facts_t read_facts(std::int32_t id, std::size_t position);
  void delete_locally(std::int32_t id, bool uid_is_star);
  void cancel_move_back(std::int32_t id, std::size_t position);
  void account_not_found(std::int32_t id, facts_t const& facts, std::string const& server);
  // Whether the account of `server` is fetching the mailbox `path` again
  // and still looking for its stored messages: their UIDs there, and so
  // anything done there, wait until it is done.
  bool resynchronizing(std::string const& server, std::string const& path);
  void add_to_group(imap_account_t* account, std::string const& path, std::int32_t kind, std::int32_t id,
    std::string const& destination);

  imap_account_manager_t& _manager;
  database_t& _database;
  candidate_reader_t _read;
  pass_t& _pass;
  bool const _debug;
  bool const _quiet_server_not_found;
};

void planner_t::trace(std::size_t position, char const* format, ...)
{
  if(!_debug || position > 2)
    return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

facts_t planner_t::read_facts(std::int32_t id, std::size_t position)
{
  facts_t facts;
  bool const has_uid = _read.exists(id, "#uid");
  facts.uid_is_star = has_uid && _read.value(id, "#uid") == "*";
  facts.needs_add = _read.value(id, "#source.protocol") == "imap" && (!has_uid || facts.uid_is_star);
  facts.delete_old = _read.exists(id, "#old-uid");
  facts.delete_current = _read.exists(id, "#imap-expunge");
  facts.verify = _read.exists(id, "#verify");
  facts.store_flags = _read.exists(id, "#server-flags");
  trace(position, " Needs Add: %d, Delete old: %d, Delete current: %d, Store flags: %d\n", facts.needs_add,
    facts.delete_old, facts.delete_current, facts.store_flags);
  if(_debug && position <= 2)
  {
    static constexpr std::pair<char const*, char const*> shown[] = { { "  Source: %s\n", "#source" },
      { "  UID: %s\n", "#uid" }, { "  Flags: %s\n", "#flags" }, { "  Server flags: %s\n", "#server-flags" },
      { "  Old source: %s\n", "#old-source" }, { "  Old UID: %s\n", "#old-uid" },
      { "  Old source stale: %s\n", "#old-source-stale" }, { "  Expunge: %s\n", "#imap-expunge" } };
    for(auto const& [format, field] : shown)
      std::fprintf(stderr, format, _read.value(id, field).c_str());
  }
  return facts;
}

void planner_t::delete_locally(std::int32_t id, bool uid_is_star)
{
  if(uid_is_star)
    std::fprintf(stderr, "Note: Message %d is scheduled for deletion while also scheduled for updating on server. Now "
                         "deleting it from the database.\n", int(id));
  else
    std::fprintf(stderr, "Note: Message %d is scheduled for deletion and has no UID. Now deleting it from the database.\n",
      int(id));
  _database.delete_messages_with_delay(id_set_t({ id }));
}

void planner_t::cancel_move_back(std::int32_t id, std::size_t position)
{
  trace(position, "  Cancel action since the message has been moved back into its original mailbox\n");
  // An upload to another account may have gone out and its answer been
  // lost: a copy it made there is none of the message's now. A copy within
  // the old place's own server may have gone out too: a COPY left the
  // original here, and the copy it made, once found, is its old copy. (A
  // MOVE took the original: the synchronisation that found it gone
  // withdrew the move, and the message is no move back any more.)
  std::string const home = _read.value(id, "#old-source.server");
  for(auto const& [server, account] : _manager.accounts)
  {
    if(auto* const imap = dynamic_cast<imap_account_t*>(account.get()))
    {
      if(server == home)
        imap->withdraw_open_move(id);
      else
        imap->withdraw_open_upload(id);
    }
  }
  if(_read.exists(id, "#old-server-flags"))
  {
    std::string const flags = _read.value(id, "#old-server-flags");
    _database.clear_header(id, "#old-server-flags");
    _database.set_header(id, "#server-flags", flags);
  }
  std::string const old_source = _read.value(id, "#old-source");
  std::string const old_uid = _read.value(id, "#old-uid");
  _database.clear_header(id, "#old-source");
  _database.clear_header(id, "#old-uid");
  _database.set_header(id, "#uid", old_uid);
  std::uint32_t const uid = std::uint32_t(std::strtoul(old_uid.c_str(), nullptr, 10));
  if(uid::uid_values_t* const uids = _manager.uid_values.get())
  {
    uids->update_message_location(moved_back_kind, id, old_source, 0, old_source, uid, uid, true);
    uids->verify_values(std::string());
  }
}

void planner_t::account_not_found(std::int32_t id, facts_t const& facts, std::string const& server)
{
  if(!facts.needs_add && !facts.store_flags && !facts.delete_old && !facts.delete_current && facts.verify)
  {
    _database.clear_header(id, "#verify");
    _database.add_event(id, "Cancelled verification");
    return;
  }
  if(!_quiet_server_not_found)
    std::fprintf(stderr, "Server not found: '%s'\n", server.c_str());
  if(facts.needs_add || facts.store_flags)
  {
    // The message may belong to an account the user is still setting up:
    // it waits.
    if(!_quiet_server_not_found)
      std::fprintf(stderr, " Cannot handle '%s' for message %d\n", facts.needs_add ? "add_message" : "store_flags", int(id));
    return;
  }
  if(facts.delete_old)
  {
    std::fprintf(stderr, " Cannot delete message %d on server (old location)\n", int(id));
    for(char const* field : { "#old-source", "#old-uid", "#old-source-stale", "#old-server-flags" })
      if(_read.exists(id, field))
        _database.clear_header(id, field);
    return;
  }
  if(facts.delete_current)
  {
    std::fprintf(stderr, " Cannot delete message %d on server\n", int(id));
    _database.delete_messages_with_delay(id_set_t({ id }));
  }
}

bool planner_t::resynchronizing(std::string const& server, std::string const& path)
{
  auto const found = _manager.accounts.find(server);
  auto const* account = found == _manager.accounts.end() ? nullptr : dynamic_cast<imap_account_t*>(found->second.get());
  return account && has_header_value(path) && account->is_resynchronizing(path);
}

void planner_t::classify(std::int32_t id, std::size_t position)
{
  trace(position, "Candidate %d\n", int(id));
  if(!_manager.candidates_query->contains(id) || _manager.pending_ids.contains(id)
    || (_pass.skip_continued && _manager.in_continuation(id)))
    return;
  facts_t facts = read_facts(id, position);

  if(facts.needs_add && facts.delete_current && facts.delete_old)
  {
    // Deleted before its move reached the server: its copy at the old place
    // goes first. Deleted here at once, the message would leave that copy
    // behind, and the next synchronisation would bring it back.
    facts.needs_add = false;
    facts.store_flags = false;
  }
  if(facts.needs_add && facts.delete_current)
  {
    trace(position, " Delete message locally\n");
    delete_locally(id, facts.uid_is_star);
    return;
  }

  std::string server;
  std::string path;
  std::string copy_source = no_header_value;
  if(facts.needs_add || facts.store_flags)
  {
    server = _read.value(id, "#source.server");
    path = _read.value(id, "#source.path");
    if(resynchronizing(server, path)
      || (facts.needs_add && _read.value(id, "#old-source.server") == server
        && resynchronizing(server, _read.value(id, "#old-source.path"))))
    {
      trace(position, " Wait for the resynchronization of its mailbox\n");
      return;
    }
    if(facts.needs_add)
    {
      trace(position, " Add message\n");
      std::string const old_path = _read.value(id, "#old-source.path");
      std::string const old_uid = _read.value(id, "#old-uid");
      std::string const stale = _read.value(id, "#old-source-stale");
      // The upload or copy carries the current flags.
      if(facts.store_flags)
        _database.clear_header(id, "#server-flags");
      std::string const protocol = _read.value(id, "#source.protocol");
      std::string const old_protocol = _read.value(id, "#old-source.protocol");
      std::string const old_server = _read.value(id, "#old-source.server");
      trace(position, "  #source.protocol: %s\n", protocol.c_str());
      trace(position, "  #old-source.protocol: %s\n", old_protocol.c_str());
      trace(position, "  #source.server: %s\n", server.c_str());
      trace(position, "  #old-source.server: %s\n", old_server.c_str());
      bool const copyable = is_no_header_value(stale) && has_header_value(old_path) && has_header_value(old_uid)
        && protocol == old_protocol && old_server == server && !facts.uid_is_star;
      if(!copyable)
      {
        // A placeholder's text is an explanation, not the message; a text
        // with unresolved signing or encryption problems never leaves here.
        if((_read.exists(id, placeholder::marker_header) && !_read.exists(id, placeholder::sender_mark))
          || _read.exists(id, "#dummy-message")
          || _read.exists(id, "security-generation-detail"))
          return;
      }
      else
      {
        copy_source = old_path;
        trace(position, "  Use copy\n");
        if(copy_source == path)
        {
          cancel_move_back(id, position);
          facts.needs_add = false;
          facts.delete_old = false;
          copy_source = no_header_value;
          if(!facts.store_flags && !facts.delete_current)
            return;
        }
      }
    }
  }
  else if(facts.delete_old)
  {
    server = _read.value(id, "#old-source.server");
    path = _read.value(id, "#old-source.path");
  }
  else if(facts.delete_current || facts.verify)
  {
    server = _read.value(id, "#source.server");
    path = _read.value(id, "#source.path");
  }
  else
    std::fprintf(stderr, "Note: Candidate %d has no work to be done?\n", int(id));

  auto const found = _manager.accounts.find(server);
  imap_account_t* const account =
    found == _manager.accounts.end() ? nullptr : dynamic_cast<imap_account_t*>(found->second.get());
  trace(position, "  Server: %s, Mailbox: %s, Account: %p\n", server.c_str(), path.c_str(), static_cast<void*>(account));
  if(!account)
  {
    account_not_found(id, facts, server);
    return;
  }
  std::string group = path;
  std::string destination;
  if(has_header_value(copy_source))
  {
    group = copy_source;
    destination = path;
    trace(position, "  Prepare copy action: %s -> %s\n", group.c_str(), destination.c_str());
  }
  // A message whose place names no mailbox of the account has nowhere to go.
  if(!has_header_value(group) || group.empty())
    return;
  // Until the rename is done here the places keep their old names, which the
  // server may no longer have: a copy or upload there would make the old
  // mailbox again. The local rename moves the messages, and they are planned
  // under the new names.
  if(account->waits_for_rename(group) || (!destination.empty() && account->waits_for_rename(destination)))
  {
    trace(position, "  Wait for the rename of its mailbox\n");
    return;
  }
  if(account->waits_for_list(group) || (!destination.empty() && account->waits_for_list(destination)))
  {
    trace(position, "  Wait for the account's list\n");
    account->hold_for_list();
    return;
  }
  bool const synchronized = account->is_synchronized(group) && !account->is_resynchronizing(group);
  trace(position, "  Mailbox '%s' is %ssynchronized\n", group.c_str(), synchronized ? "" : "*not* ");
  if(!synchronized)
    return;

  std::int32_t kind = 0;
  if(facts.needs_add && has_header_value(copy_source))
  {
    bool const ready = account->is_synchronized(destination) && !account->is_resynchronizing(destination);
    trace(position, "  Destination mailbox '%s' is %ssynchronized\n", destination.c_str(), ready ? "" : "*not* ");
    if(!ready)
      return;
    if(account->awaits_copy_by_text(id))
    {
      trace(position, "  Wait for its copy to be met in '%s'\n", destination.c_str());
      return;
    }
    kind = operation::copy;
  }
  else if(facts.needs_add)
    kind = operation::add;
  else if(facts.store_flags)
    kind = operation::store_flags;
  else if(facts.delete_old)
    kind = operation::delete_old;
  else if(facts.delete_current)
    kind = operation::delete_current;
  else if(facts.verify)
    kind = operation::verify;
  else
  {
    std::fputs("Fatal: Synchronization operation 'disappeared'.\n", stderr);
    std::abort();
  }
  add_to_group(account, group, kind, id, destination);
}

void planner_t::add_to_group(imap_account_t* account, std::string const& path, std::int32_t kind, std::int32_t id,
  std::string const& destination)
{
  auto [it, created] = _pass.groups.try_emplace(action_map_key_t{ account->get_server_name(), path });
  action_map_value_t& group = it->second;
  if(created || group.kind > kind)
  {
    // The more urgent operation wins the group; the ids of the other wait
    // for a later pass.
    group.kind = kind;
    group.ids.clear();
    group.destination = destination;
  }
  else if(group.kind < kind || group.destination != destination)
    return;
  group.ids.insert(id);
}

bool planner_t::still_ready(imap_account_t& account, std::string const& path, action_map_value_t& group)
{
  id_set_t waiting;
  _manager.candidates_query->for_each(group.ids.begin(), group.ids.end(), [&](std::int32_t id) {
    if(!_manager.pending_ids.contains(id))
      waiting.insert(id);
  });
  group.ids = std::move(waiting);
  if(group.ids.empty())
    return false;
  auto ready = [&](std::string const& place) {
    if(account.waits_for_list(place))
    {
      account.hold_for_list();
      return false;
    }
    return account.is_synchronized(place) && !account.is_resynchronizing(place) && !account.waits_for_rename(place);
  };
  if(ready(path) && (group.kind != operation::copy || ready(group.destination)))
    return true;
  // The place is busy now: its end serves them, a batch at a time.
  id_set_t& rest = _manager.continuations[{ account.get_server_name(), path }];
  rest.insert(sorted_unique, group.ids.begin(), group.ids.end());
  return false;
}

void planner_t::run_groups()
{
  for(auto& [key, group] : _pass.groups)
  {
    auto const found = _manager.accounts.find(key.account_key);
    auto* const imap = found == _manager.accounts.end() ? nullptr : dynamic_cast<imap_account_t*>(found->second.get());
    if(!imap || (_pass.deferred && !still_ready(*imap, key.path, group)))
      continue;
    imap_account_t& account = *imap;
    id_set_t const planned = group.ids;
    switch(group.kind)
    {
      case operation::add:
      case operation::copy:
        // Gmail may take copies made while it synchronises for its own:
        // nothing from here on goes while it does.
        if(!account.safe_to_add_or_copy())
          return;
        if(group.kind == operation::add)
          account.add_messages(group.ids);
        else
          account.copy_messages(group.ids);
        break;
      case operation::store_flags: account.store_flags(group.ids); break;
      case operation::delete_old: account.delete_old_messages(group.ids); break;
      case operation::delete_current: account.delete_current_messages(group.ids); break;
      case operation::verify: account.verify_messages(group.ids); break;
      default:
        std::fprintf(stderr, "Fatal: Unknown synchronization operation %d.\n", int(group.kind));
        std::abort();
    }
    _manager.pending_ids.insert(group.ids.begin(), group.ids.end());
    _manager.remember_rest(key.account_key, key.path, planned, group.ids);
  }
}

} // namespace

void imap_account_manager_t::synchronize(id_set_t message_ids, std::string const& label)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer(text::format("Synchronize IMAP (%zu messages) - %s", message_ids.size(), label.c_str()));
  if(vez::defaults::get_bool("KsDebugIMAPSynchronize"))
    std::fprintf(stderr, "Synchronize IMAP (%zu messages) - %s\n", message_ids.size(), label.c_str());
  if(!database || !candidates_query)
    return;
  auto pass = std::make_shared<planning_pass_t>();
  pass->ids = std::move(message_ids);
  pass->label = label;
  pass->skip_continued = skip_continued;
  if(plan_slice(*pass))
    return;
  pass->deferred = true;
  deferred_passes.push_back(std::move(pass));
  if(deferred_passes.size() == 1)
    schedule_deferred_pass();
}

bool imap_account_manager_t::plan_slice(planning_pass_t& pass)
{
  // Each candidate asks its accounts whether a mailbox is synchronised,
  // which reads switches of the user defaults: the preferences file is
  // looked at once for the slice, not once per message.
  vez::defaults::read_scope_t const defaults_scope;
  planner_t planner(*this, *database, pass);
  // One scope: the local settlements and the operations' own changes
  // reach the queries together.
  database::coalesce_t const scope(*database, "Synchronize IMAP");
  auto const started = std::chrono::steady_clock::now();
  std::size_t const first = pass.next;
  auto const& ids = pass.ids.sequence();
  while(pass.next < ids.size())
  {
    planner.classify(ids[pass.next], pass.next);
    ++pass.next;
    if(pass.next - first >= slice_minimum && pass.next % 32 == 0 && pass.next < ids.size()
      && std::chrono::steady_clock::now() - started > slice_budget)
      return false;
  }
  planner.run_groups();
  return true;
}

void imap_account_manager_t::schedule_deferred_pass()
{
  std::weak_ptr<account_manager_t> const self = shared_from_this();
  vez::dispatch::main_queue().async([self] {
    auto const manager = std::static_pointer_cast<imap_account_manager_t>(self.lock());
    if(!manager || manager->deferred_passes.empty() || !manager->database || !manager->candidates_query)
      return;
    // The pass stays first while it runs: a pass it starts queues behind it.
    std::shared_ptr<planning_pass_t> const pass = manager->deferred_passes.front();
    if(manager->plan_slice(*pass))
      manager->deferred_passes.pop_front();
    if(!manager->deferred_passes.empty())
      manager->schedule_deferred_pass();
  });
}

} // namespace ks
