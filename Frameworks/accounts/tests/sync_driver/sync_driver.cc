// A small program that synchronises one IMAP account into a store, for the
// tests that kill it, cut its connections or change the server under it, and
// for the synchronisation benchmark.
//
//   accounts_sync_driver --support DIR --port N --user NAME [--host H]
//                        [--ca FILE] [--until idle|settled|never] [--timeout SECONDS]
//                        [--retry-delay SECONDS] [--set-flag UID:FLAG:0|1]...
//                        [--full] [--no-uid-checks]
//   accounts_sync_driver --support DIR --dump | --count
//
// --full forgets the mailboxes' CONDSTORE state first, so that every
// mailbox is compared in full (every UID and its flags) instead of quickly.
// --set-flag changes a flag of the stored INBOX message with that UID as the
// user would (a local change), before the synchronisation starts.
//
// The password comes from the environment (KS_DRIVER_PASSWORD), never from
// the command line. The account is set up by hand (the settings a user would
// give it, on a manual port with STARTTLS); its mailbox objects come from its
// saved state. The store is saved crash-safely a second after the first change
// not yet saved (the application's save cycle counts the same way, over five
// seconds), and at once when the account comes to rest; the store's removal
// of expunged messages that follows is saved once, when it ends. A save counts
// as done once it is past its point of no return (a crash then leaves the new
// state); the deletion of its backups goes on behind the next steps. The
// account's settings go to DriverSettings.plist
// in the support folder when it changed them (the application keeps them in
// its account file).
//
// It writes one line per event to its standard output, flushed at once:
//   "started"                     the store is open and the account made
//   "stored <messages>"           whenever the count of stored messages changed
//   "fetching"                    a body download began (an action fetching bodies runs)
//   "saving" / "saved"            around each save
//   "idle"                        INBOX is in IDLE and no other work is active or
//                                 waiting, all saved (but for steps of the store's removal
//                                 of messages already marked removed on the disk);
//                                 "--until idle" ends there, "--until
//                                 never" says it each time the account gets there again
//   "settled"                     (with "--until settled") idle, and the store's removal
//                                 of those messages done and saved; it ends there
//   "busy"                        (with "--until never") the account left that state
//   "timeout"                     --timeout passed first (exit status 2)
// SIGTERM or SIGINT end it after a last save (exit status 0). SIGUSR1 asks for
// a synchronisation of the whole account as a running application would (the
// store open, INBOX in IDLE): "resync" when it starts, "resynced <ms>" once
// the account is back in IDLE with everything saved (say "--until never").
// Asked while the account works, it starts once the account is at rest.
// --dump prints the stored messages instead, one line each, ascending:
//   "message <id> <#source> <#uid> <body bytes> <Message-ID> <#flags...>"
// with "-" for what is missing; --count prints one line
//   "count <messages> <with a body file> <flagged>".
//
// "KsDebugUIDVALIDITY" is on: a UID map that disagrees with the store stops
// the program, which the tests see as a crash. --no-uid-checks turns it off,
// as the application ships (the benchmark: the check compares the whole UID
// map with the store after every result).
#include <accounts/account_manager.h>
#include <network/action.h>
#include <accounts/imap_account.h>
#include <accounts/limited_arbiter.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>
#include <query/controller.h>
#include <query/persistent_set_query.h>
#include <store/database.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/allocator_settings.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <foundation/openssl_at_exit.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

struct options_t {
  std::string support;
  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string ca_file;
  std::string until = "idle";
  double timeout = 120;
  double retry_delay = -1; // the account's own when negative
  bool dump = false;
  bool count = false;
  bool full = false;
  bool uid_checks = true;
  std::vector<std::string> flag_changes;
};

bool parse(int argc, char** argv, options_t& options)
{
  for(int i = 1; i < argc; ++i)
  {
    std::string const name = argv[i];
    if(name == "--no-uid-checks")
    {
      options.uid_checks = false;
      continue;
    }
    if(name == "--dump" || name == "--count" || name == "--full")
    {
      (name == "--dump" ? options.dump : name == "--count" ? options.count : options.full) = true;
      continue;
    }
    if(i + 1 == argc)
      return false;
    std::string const value = argv[++i];
    if(name == "--support")
      options.support = value.empty() || value.back() == '/' ? value : value + "/";
    else if(name == "--host")
      options.host = value;
    else if(name == "--port")
      options.port = value;
    else if(name == "--user")
      options.user = value;
    else if(name == "--ca")
      options.ca_file = value;
    else if(name == "--until")
      options.until = value;
    else if(name == "--timeout")
      options.timeout = std::atof(value.c_str());
    else if(name == "--set-flag")
      options.flag_changes.push_back(value);
    else if(name == "--retry-delay")
      options.retry_delay = std::atof(value.c_str());
    else
      return false;
  }
  return !options.support.empty() && (options.dump || options.count || (!options.port.empty() && !options.user.empty()));
}

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t resync_requested = 0;

void request_stop(int)
{
  stop_requested = 1;
}

void request_resync(int)
{
  resync_requested = 1;
}

void say(char const* format, ...) __attribute__((format(printf, 1, 2)));
// Each line also goes to standard error with the seconds since the start,
// for reading a failed run's timeline.
void say(char const* format, ...)
{
  static auto const start = std::chrono::steady_clock::now();
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fprintf(stdout, "%s\n", line);
  std::fflush(stdout);
  std::fprintf(stderr, "[%.3f] %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), line);
}

// With KS_DRIVER_MEMORY set, after each save: resident size, the heap in
// use, and the message texts the store still holds for unwritten files.
void say_memory(database_t& store)
{
  if(!std::getenv("KS_DRIVER_MEMORY"))
    return;
  long resident = 0, anonymous = 0, file = 0;
  if(FILE* status = std::fopen("/proc/self/status", "r"))
  {
    char line[256];
    while(std::fgets(line, sizeof line, status))
    {
      std::sscanf(line, "VmRSS: %ld", &resident);
      std::sscanf(line, "RssAnon: %ld", &anonymous);
      std::sscanf(line, "RssFile: %ld", &file);
    }
    std::fclose(status);
  }
  struct mallinfo2 const heap = mallinfo2();
  std::size_t live = 0, live_bytes = 0;
  for(auto const& [id, weak] : store.pending_message_data)
  {
    if(auto const buffer = weak.lock())
    {
      ++live;
      live_bytes += buffer->size();
    }
  }
  std::fprintf(stderr, "memory rss %ld MB (anonymous %ld, files %ld) heap-in-use %zu MB mmapped %zu MB pending-entries %zu live %zu (%zu MB)\n",
    resident / 1000, anonymous / 1000, file / 1000, (heap.uordblks + heap.hblkhd) / 1000000, heap.hblkhd / 1000000,
    store.pending_message_data.size(), live, live_bytes / 1000000);
}

// The account as the tests set it up: mailbox objects from the saved state
// (the mailbox list adds the others), nothing to delete.
class driven_account_t : public ks::imap_account_t {
public:
  using imap_account_t::imap_account_t;

  void get_hierarchy(plist::dictionary_t& hierarchy) override
  {
    hierarchy.clear();
    if(plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes"))
    {
      for(auto const& [name, entry] : *all)
        add_mailbox_object(name);
    }
  }
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
};

class manager_t : public ks::account_manager_t {
};

std::string value_of(database_t& store, char const* field, std::int32_t id)
{
  std::string const value = store.oracle_manager.oracle_for_persistent_header(field)->get_value_for_msg_id(id);
  return value.empty() || is_no_header_value(value) ? "-" : value;
}

// The size of the message's file; 0 when it has none.
std::size_t body_bytes(database_t& store, std::int32_t id)
{
  std::string const path = store.get_full_filepath_for_msg(id, false);
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::size_t(st.st_size) : 0;
}

int dump(database_t& store, bool count_only)
{
  std::size_t messages = 0;
  std::size_t bodies = 0;
  std::size_t flagged = 0;
  for(std::int32_t const id : store.msgs->current_set())
  {
    std::size_t const bytes = body_bytes(store, id);
    ++messages;
    bodies += bytes != 0 ? 1 : 0;
    if(count_only)
    {
      flagged += store.get_flag_state(id, "\\Flagged") ? 1 : 0;
      continue;
    }
    say("message %d %s %s %zu %s %s", id, value_of(store, "#source", id).c_str(), value_of(store, "#uid", id).c_str(),
      bytes, value_of(store, "message-id", id).c_str(), value_of(store, "#flags", id).c_str());
  }
  if(count_only)
    say("count %zu %zu %zu", messages, bodies, flagged);
  return 0;
}

// "UID:FLAG:0|1" on the INBOX message of that UID.
bool change_flag(database_t& store, std::string const& inbox_url, std::string const& change)
{
  std::size_t const first = change.find(':');
  std::size_t const last = change.rfind(':');
  if(first == std::string::npos || last == first)
    return false;
  std::string const uid = change.substr(0, first);
  std::string const flag = change.substr(first + 1, last - first - 1);
  bool const state = change.substr(last + 1) == "1";
  for(std::int32_t const id : store.msgs->current_set())
  {
    if(value_of(store, "#source", id) == inbox_url && value_of(store, "#uid", id) == uid)
    {
      store.set_flag_state(id, flag, state);
      return true;
    }
  }
  return false;
}

// An action fetching message bodies runs.
bool fetching(ks::account_t const& account)
{
  for(std::shared_ptr<ks::connection_t> const& connection : account.active_connections)
  {
    std::shared_ptr<ks::action_t> const action = connection->get_action();
    if(action && action->kind == ks::action_kind::fetch_bodies)
      return true;
  }
  return false;
}

// Nothing runs or waits but IDLE in INBOX: the account's work is done (at
// rest) once IDLE is its only action, and it idles once the server has said
// so. The save at rest starts at the first, as the server's go-ahead changes
// nothing that is saved.
bool at_rest_in_inbox(ks::account_t const& account, bool idle_started)
{
  if(!account.waiting_actions.empty() || account.active_connections.size() != 1)
    return false;
  auto const imap = std::dynamic_pointer_cast<ks::imap_t>(*account.active_connections.begin());
  if(!imap || imap->get_key() != "INBOX")
    return false;
  if(idle_started)
    return imap->is_idle_running();
  std::shared_ptr<ks::action_t> const action = imap->get_action();
  return action && action->kind == ks::action_kind::idle;
}

bool idling(ks::account_t const& account)
{
  return at_rest_in_inbox(account, true);
}

} // namespace

int main(int argc, char** argv)
{
  options_t options;
  if(!parse(argc, argv, options))
  {
    std::fprintf(stderr, "usage: %s --support DIR (--dump | --port N --user NAME [--host H] [--ca FILE] "
                         "[--until idle|settled|never] [--timeout SECONDS])\n", argv[0]);
    return 64;
  }
  // As the application's entry point sets it.
  vez::allocator::keep_large_blocks_mapped();
  vez::crypto::keep_openssl_at_exit();
  field_parsers_singleton.init();
  // In memory only: the preferences file stays untouched.
  vez::defaults::register_defaults({ { "KsDebugUIDVALIDITY", options.uid_checks }, { "KsFetchedCleanupDone", true } });
  vez::application_t::set_support_path(options.support);
  atomic_saving::handle_markers(options.support);

  bool const syncing = !options.dump && !options.count;
  if(syncing && !options.ca_file.empty())
    ks::net::set_extra_ca_file_for_testing(options.ca_file);
  // The trusted certificates load while the store opens.
  if(syncing)
    ks::net::prepare_tls_in_background();
  auto store = std::make_shared<database_t>();
  database::save_collector_t collector(*store, options.support);
  store->init(options.support);
  if(options.dump || options.count)
    return dump(*store, options.count);

  char const* const password = std::getenv("KS_DRIVER_PASSWORD");
  if(!password)
  {
    std::fprintf(stderr, "Error: KS_DRIVER_PASSWORD is not set\n");
    return 64;
  }
  std::string const secret = password;
  ks::set_password_requester(
    [secret](ks::password_request_t const&, ks::password_reply_t reply) { reply(secret, no_header_value); });

  controller_t controller(store);
  auto manager = std::make_shared<manager_t>();
  manager->database = store;
  manager->arbiter = std::make_shared<ks::limited_arbiter_t>(std::weak_ptr<ks::account_manager_t>(manager));
  auto uid_values = std::make_shared<uid::uid_values_t>(store);

  std::string const url = "imap://" + options.user + "@" + options.host;
  // What the account changes in its settings (the IDLE period it settled
  // on) stays from run to run, as the application's account file keeps it.
  std::string const settings_path = options.support + "DriverSettings.plist";
  plist::dictionary_t const saved_settings = plist::load(settings_path);
  plist::dictionary_t settings = saved_settings;
  settings["serverURL"] = url;
  settings["portSelection"] = "manual";
  settings["port"] = options.port;
  auto account = std::make_shared<driven_account_t>(manager->arbiter, store, controller.get_tags_manager(), settings);
  account->callbacks = manager.get();
  account->uid_values = uid_values;
  account->set_changes_callback_info(store->callback_info);
  manager->accounts[url.substr(7)] = account;
  plist::dictionary_t hierarchy;
  account->get_hierarchy(hierarchy);
  if(!options.flag_changes.empty())
  {
    database::coalesce_t const scope(*store, "driver flags");
    for(std::string const& change : options.flag_changes)
    {
      if(!change_flag(*store, account->mailbox_url("INBOX"), change))
      {
        std::fprintf(stderr, "Error: No stored INBOX message for --set-flag %s\n", change.c_str());
        return 65;
      }
    }
  }
  say("started");

  if(options.retry_delay >= 0)
    account->retry_delay = options.retry_delay;
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  std::signal(SIGUSR1, request_resync);
  account->synchronize_account("driver", true, options.full);

  auto const start = std::chrono::steady_clock::now();
  auto first_unsaved_change = start;
  bool counting_unsaved = false;
  auto resync_start = start;
  bool resyncing = false;
  std::size_t last_messages = std::size_t(-1);
  int status = 0;
  bool was_idle = false;
  bool was_fetching = false;
  // The account's changes are on the disk, saved at rest, and only the
  // store's removal of deleted messages has changed anything since.
  bool outcome_saved = false;
  std::uint64_t results_at_save = 0;
  bool removals_held = false;
  while(!stop_requested)
  {
    // Turned until something to report may have happened, so that the end of
    // a resynchronisation is seen when it happens, not a turn later. Only
    // what this pass acts on ends the wait: a resynchronisation asked for
    // while the account works waits for its rest, and ending the wait for it
    // would return at once, pass after pass, without the loop ever turning,
    // so the account would never get there. The ready blocks run first for
    // the same reason: pump_until turns nothing when its answer is already
    // yes, and a pass must never go by without the account's replies.
    // IDLE's start on its connection's thread wakes nothing here: the wait is
    // a millisecond, so that the rest it begins is seen when it comes.
    vez::dispatch::main_loop::run_ready();
    vez::dispatch::main_loop::pump_until(
      [&] { return stop_requested || (resync_requested && was_idle) || (!was_idle && idling(*account)); }, 1ms);
    if(resync_requested && was_idle)
    {
      resync_requested = 0;
      // Idle with unsaved changes: steps of the store's removal. They are
      // saved before the resynchronisation begins, so that its own save
      // holds only what it changed.
      if(collector.has_changes())
      {
        say("saving");
        collector.save();
        atomic_saving::wait_for_committed_saves();
        say("saved");
        counting_unsaved = false;
      }
      // Held from its start: a removal step that ran inside the
      // resynchronisation would be saved with it.
      if(store->delete_timer)
      {
        store->delete_timer.reset();
        removals_held = true;
      }
      say("resync");
      resync_start = std::chrono::steady_clock::now();
      resyncing = true;
      account->synchronize_account("driver", true, false);
      was_idle = false;
    }
    auto const now = std::chrono::steady_clock::now();
    std::size_t const messages = store->msgs->current_set().size();
    bool const fetching_now = fetching(*account);
    if(fetching_now && !was_fetching)
      say("fetching");
    was_fetching = fetching_now;
    if(messages != last_messages)
    {
      say("stored %zu", messages);
      last_messages = messages;
    }
    // A second after the first change not yet saved while work goes on, and
    // at once when the account has come to rest, so that its end is on the
    // disk. Counted from the first change, as the application's save cycle
    // counts: a synchronisation that finishes within it is one save, not one
    // for its first results (or for the removals the last run left) and one
    // for the rest.
    //
    // Expunged messages leave every query at once and are marked on the disk
    // with the save at rest; the store then removes them one per turn of the
    // main queue. Those steps are saved together when the removal ends (or
    // by the one-second rule above), not one save per step: a crash before
    // that save reopens with the messages still marked, and the removal goes
    // on at the start. Any result of the account, or the account leaving its
    // rest, means its own changes wait again and are saved at rest at once.
    bool const at_rest = at_rest_in_inbox(*account, false);
    if(!at_rest || account->results_handled != results_at_save)
      outcome_saved = false;
    if(at_rest && !collector.has_changes())
    {
      outcome_saved = true;
      results_at_save = account->results_handled;
    }
    // Until the account's changes are on the disk the removal waits: its
    // steps (each a message file to delete) would otherwise join that save
    // and hold back the account's changes.
    if(!outcome_saved && store->delete_timer)
    {
      store->delete_timer.reset();
      removals_held = true;
    }
    else if(outcome_saved && std::exchange(removals_held, false))
      store->setup_delete_timer();
    bool const removing = store->delete_timer != nullptr || removals_held;
    bool const only_removal_steps = outcome_saved && removing;
    bool const many_unsaved = store->unsaved_message_bytes >= store->unsaved_bytes_limit;
    if(collector.has_changes() && !counting_unsaved)
      first_unsaved_change = now;
    counting_unsaved = collector.has_changes();
    if(collector.has_changes()
      && ((at_rest && !only_removal_steps) || many_unsaved || now - first_unsaved_change >= 1s))
    {
      say("saving");
      collector.save();
      atomic_saving::wait_for_committed_saves();
      say("saved");
      say_memory(*store);
      counting_unsaved = false;
      outcome_saved = at_rest;
      results_at_save = account->results_handled;
      if(outcome_saved && std::exchange(removals_held, false))
        store->setup_delete_timer();
      // Work that began and ended within one turn of the loop (new mail
      // heard in IDLE, fetched and stored under load) was never seen busy:
      // a save means the account did work, so its rest is reported anew.
      was_idle = false;
    }
    bool const idle = idling(*account) && (!collector.has_changes() || (outcome_saved && removing));
    if(idle && resyncing)
    {
      // Measured after the save above: the resynchronisation ends on the disk.
      say("resynced %.1f",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resync_start).count());
      resyncing = false;
    }
    if(idle != was_idle)
    {
      say(idle ? "idle" : "busy");
      was_idle = idle;
      if(idle && options.until == "idle")
        break;
    }
    // The removal's last step leaves changes that the rule above saves at
    // rest; settled is after that save.
    if(options.until == "settled" && idle && !removing && !collector.has_changes())
    {
      say("settled");
      break;
    }
    if(std::chrono::duration<double>(now - start).count() > options.timeout)
    {
      say("timeout");
      status = 2;
      break;
    }
  }
  // As the application quits: every connection closed (IDLE ended), then a
  // last save. Bounded: a server that does not answer does not keep us.
  // The removal of deleted messages (one per turn of the main queue) takes
  // no further step: what it has not reached stays marked and goes on at the
  // next start, instead of a last save that writes every column again for
  // the few it would reach while the connections close.
  store->delete_timer.reset();
  bool disconnected = false;
  manager->arbiter->disconnect([&](bool finished, std::uint64_t) { disconnected = disconnected || finished; });
  vez::dispatch::main_loop::pump_until([&] { return disconnected; }, 10s);
  if(account->settings != saved_settings)
    path::set_content(settings_path, plist::to_s(account->settings));
  collector.save();
  atomic_saving::wait_for_pending_saves();
  std::fflush(stdout);
  // Everything is on the disk; the objects' teardown would only wait for
  // connections that did not close in time.
  std::_Exit(status);
}
