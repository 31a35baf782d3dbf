// The controller's batch operations over a store of 100,000 messages (one
// IMAP account whose server is never reached; every message has its file,
// about 300 bytes):
//   - move 50,000 to the trash (move_messages to "trash"),
//   - delete 50,000 into the trash and mark 50,000 for expunging
//     (delete_messages),
//   - set a flag on 50,000 (change_flags),
//   - find the duplicates among all 100,000 (every tenth message repeats an
//     earlier one),
//   - register 20,000 new messages, 2,000 of them replies in 200 threads whose
//     first message is muted;
//   - the new-message handler alone on 20,000 new messages, 200 of them
//     replies in 200 muted threads, whose first messages lie in the archive.
// Each operation is timed from the call to the end of its coalescing scope
// (the live queries, the client-to-server planning of "IMAPCandidates" and
// the new-message handler included; the crash-safe save that follows is
// timed apart). Printed beside each: the coalescing scopes whose commit
// reached the query graph, the propagation passes in them, and how often a
// live query that watches the operation's result heard of a change.
//
//   controller_ops_bench [--messages N] [--batch B] [--new K] [--threads T] [--new-only 1]
//
// Messages are generated deterministically; the scratch folder is removed.
#include <controller/controller.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <network/reachability.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <store/coalesce.h>
#include <store/coalescer.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/temp_home.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

char const* const account_url = "imap://anna%40example.com@mail.example.com";
std::string mailbox(char const* name) { return std::string(account_url) + "/" + name; }

// No route anywhere: the accounts plan their work but never connect.
struct no_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return { }; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override { }
};

// The account manager, counting how often the standard mailbox of a message
// is asked for.
class counting_manager_t : public ks::imap_account_manager_t {
public:
  using imap_account_manager_t::imap_account_manager_t;
  using imap_account_manager_t::get_standard_mailbox;
  std::string get_standard_mailbox(std::int32_t message_id, std::string const& type) override
  {
    ++lookups;
    return imap_account_manager_t::get_standard_mailbox(message_id, type);
  }
  static inline int lookups = 0;
};

// Counts what reaches the query graph: the coalescers (one per outermost
// scope) and the propagation passes of each.
struct graph_counter_t {
  static inline int passes = 0;
  static inline int scopes = 0;
  static inline void const* last = nullptr;
  static inline query::graph_hooks_t next;

  static void execute(std::vector<query::query_t*>& sentinels, query::query_coalescing_t* coalescer)
  {
    ++passes;
    if(coalescer != last)
      ++scopes;
    last = coalescer;
    next.execute_for_sentinels(sentinels, coalescer);
  }
  static void install()
  {
    query::graph_hooks_t const current = query::graph_hooks();
    if(current.execute_for_sentinels == &execute)
      return;
    next = current;
    query::set_graph_hooks({ &execute, current.deliver_callbacks });
  }
  static void reset()
  {
    passes = scopes = 0;
    last = nullptr;
  }
};

std::string message_text(int n, int original, std::string const& in_reply_to = std::string(), int subject = 0)
{
  std::string text = "From: Bob <bob" + std::to_string(n % 97) + "@example.org>\nTo: carol@example.net\nSubject: Note " +
    std::to_string(subject ? subject : original) + "\nMessage-ID: <note" + std::to_string(original) + "@example.org>\n";
  if(!in_reply_to.empty())
    text += "In-Reply-To: <" + in_reply_to + ">\nReferences: <" + in_reply_to + ">\n";
  text += "Date: Mon, 14 Dec 2026 10:00:00 +0000\n\nHello " + std::to_string(original) + ", the note of the day.\n";
  return text;
}

class fixture_t {
public:
  fixture_t()
  {
    char pattern[] = "/tmp/ks-controller-ops-XXXXXX";
    _support = std::string(::mkdtemp(pattern)) + "/";
    vez::application_t::set_support_path(_support);
    ks::net::set_reachability_source(_network);
    ks::set_account_manager_makers({ [](tags::manager_t* tags) -> std::shared_ptr<ks::account_manager_t> {
      return std::make_shared<counting_manager_t>(tags);
    }, nullptr });
    plist::dictionary_t const account{ { "serverURL", account_url }, { "name", "Anna" }, { "trash", mailbox("Trash") } };
    plist::save(_support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);
  }
  ~fixture_t()
  {
    stop();
    ks::set_account_manager_makers({ });
    ks::net::set_reachability_source(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(_support, ignored);
  }

  void start()
  {
    controller = std::make_shared<ks::controller_t>();
    controller->init(_support);
    controller->init_managers_1();
    controller->init_managers();
    controller->init_scripts_manager();
    std::string path;
    if(ks::imap_account_t* const account = controller->imap_manager()->account_for_url(account_url, path))
    {
      plist::dictionary_t mailboxes;
      for(char const* name : { "INBOX", "Archive", "Trash" })
        mailboxes[name] = plist::dictionary_t();
      std::string const state = _support + "state.plist";
      plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml);
      account->set_state(state);
    }
  }
  void stop()
  {
    if(!controller)
      return;
    controller->cleanup();
    controller.reset();
  }

  // `count` messages in INBOX as a synchronisation would have stored them
  // (UIDs 1..count, no flags yet), written straight into the columns, with
  // their files; every tenth repeats the message ten before it. The store
  // is saved and opened again, so the UID index and the live queries start
  // from it as after a restart.
  void fill(int count, int muted_roots = 0)
  {
    start();
    database_t& store = *controller->database;
    {
      database::coalesce_t const scope(store, "fill");
      std::vector<int32_t> ids;
      for(int32_t id = 1; id <= count; ++id)
        ids.push_back(id);
      id_set_t const all(ks::sorted_unique, ids);
      store.msgs->add_msg_ids(all, query::change_silently);
      store.parts->add_msg_ids(all, query::change_silently);
      store.pending_threading_ids.insert(all.begin(), all.end());
      auto& columns = store.oracle_manager;
      std::string const inbox = mailbox("INBOX");
      std::string const archive = mailbox("Archive");
      std::set<std::filesystem::path> folders;
      for(int32_t id = 1; id <= count; ++id)
      {
        int const original = id % 10 == 0 ? id - 10 + 1 : id;
        std::string const text = message_text(original, original);
        // Muted threads were filed away: their new replies move there.
        bool const muted = id <= muted_roots * 10 && id % 10 == 2;
        columns.oracle_for_persistent_header("#source")->silent_add_header(id, muted ? archive : inbox);
        columns.oracle_for_persistent_header("#uid")->silent_add_header(id, std::to_string(id));
        columns.oracle_for_persistent_header("#flags")->silent_add_header(id, muted ? "$Muted" : "");
        columns.oracle_for_persistent_header("#size")->silent_add_header(id, std::to_string(text.size()));
        columns.oracle_for_persistent_header("message-id")->silent_add_header(id, "<note" + std::to_string(original) + "@example.org>");
        columns.oracle_for_persistent_header("subject")->silent_add_header(id, "Note " + std::to_string(original));
        std::string const file = store.get_full_filepath_for_msg(id, false);
        if(folders.insert(std::filesystem::path(file).parent_path()).second)
          std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        // Scratch data: written without a sync.
        std::ofstream(file, std::ios::binary) << text;
      }
      store.largest_used_body_part_id = count;
    }
    controller->did_change(&store);
    controller->save_now();
    stop();
    start();
  }

  // `count` new messages arrive in INBOX in one scope; the first
  // `replies` per muted root (ids 2, 12, 22, ...) answer it under its
  // subject. The ids stored.
  id_set_t register_new(int count, int muted_roots, int replies = 10)
  {
    database_t& store = *controller->database;
    database::coalesce_t const scope(store, "register new messages");
    std::vector<int32_t> stored;
    for(int n = 0; n < count; ++n)
    {
      int const root = n < muted_roots * replies ? 2 + 10 * (n % muted_roots) : 0;
      std::string const text = root ? message_text(root, 1000000 + n, "note" + std::to_string(root) + "@example.org", root)
                                     : message_text(n, 1000000 + n);
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      message->set_header("#source", mailbox("INBOX"));
      message->set_header("#flags", "");
      if(int32_t const id = store.coalesced_add_message(message, database::add_none))
        stored.push_back(id);
    }
    return id_set_t(stored.begin(), stored.end());
  }

  std::shared_ptr<ks::controller_t> controller;

private:
  std::string _support;
  std::shared_ptr<no_network_t> _network = std::make_shared<no_network_t>();
};

id_set_t range(int32_t first, int32_t last)
{
  std::vector<int32_t> ids;
  for(int32_t id = first; id <= last; ++id)
    ids.push_back(id);
  return id_set_t(ks::sorted_unique, std::move(ids));
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times one operation and prints its line: the watched query's updates and
// the ids it gained.
void measure(ks::controller_t& controller, char const* name, size_t ids, std::string const& watched,
  std::function<std::string()> const& operation)
{
  database_t& store = *controller.database;
  query::query_t* const query = watched.empty() ? nullptr : store.query_manager.query_for_query_string(watched);
  int updates = 0;
  size_t gained = 0;
  if(query)
  {
    query->add_report_change_callback("bench", [&](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      ++updates;
      gained += added ? added->size() : 0;
    }, query::query_t::deferred_callback);
  }
  graph_counter_t::install();
  graph_counter_t::reset();
  counting_manager_t::lookups = 0;
  auto const start = std::chrono::steady_clock::now();
  std::string const result = operation();
  double const elapsed = seconds_since(start);
  int const scopes = graph_counter_t::scopes;
  int const passes = graph_counter_t::passes;
  int const lookups = counting_manager_t::lookups;
  auto const saving = std::chrono::steady_clock::now();
  controller.save_now();
  double const saved = seconds_since(saving);
  if(query)
    query->remove_report_change_callback("bench", query::query_t::deferred_callback);
  std::printf("| %s | %zu | %.3f s | %d | %d | %d (+%zu) | %d | %.3f s | %s |\n", name, ids, elapsed, scopes, passes, updates,
    gained, lookups, saved, result.c_str());
  std::fflush(stdout);
}

int option(int argc, char** argv, char const* name, int fallback)
{
  for(int i = 1; i + 1 < argc; ++i)
  {
    if(std::strcmp(argv[i], name) == 0)
      return std::atoi(argv[i + 1]);
  }
  return fallback;
}

} // namespace

int main(int argc, char** argv)
{
  int const messages = option(argc, argv, "--messages", 100000);
  int const batch = option(argc, argv, "--batch", messages / 2);
  int const added = option(argc, argv, "--new", 20000);
  int const threads = option(argc, argv, "--threads", 200);
  // 1: only the two rows of new messages.
  bool const new_only = option(argc, argv, "--new-only", 0) != 0;
  ks::test::temp_home_t const home;
  vez::application_t const application(argc, const_cast<char const**>(argv));
  std::string const trash = mailbox("Trash");

  std::printf("| operation | ids | time | scopes | graph passes | watched query updates (ids gained) | standard mailbox lookups | save | result |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  if(!new_only)
  {
    fixture_t fixture;
    fixture.fill(messages);
    ks::controller_t& controller = *fixture.controller;
    measure(controller, "find duplicates", size_t(messages), std::string(), [&] {
      return std::to_string(controller.duplicates_in_messages(range(1, messages)).size()) + " duplicates";
    });
    measure(controller, "move to the trash", size_t(batch), "#source = '" + trash + "'", [&] {
      controller.move_messages(range(1, batch), "trash");
      return std::string();
    });
    measure(controller, "set a flag", size_t(messages - batch), "#flags.flag = '\\Flagged'", [&] {
      return std::to_string(controller.change_flags(range(batch + 1, messages), { "\\Flagged" }, { }).size()) + " refused";
    });
  }
  if(!new_only)
  {
    fixture_t fixture;
    fixture.fill(messages);
    ks::controller_t& controller = *fixture.controller;
    measure(controller, "delete into the trash", size_t(batch), "#source = '" + trash + "'", [&] {
      return std::to_string(controller.delete_messages(range(1, batch), false).size()) + " not deleted";
    });
    measure(controller, "delete with expunge", size_t(messages - batch), "#imap-expunge exists", [&] {
      return std::to_string(controller.delete_messages(range(batch + 1, messages), true).size()) + " not deleted";
    });
  }
  {
    fixture_t fixture;
    fixture.fill(messages, threads);
    ks::controller_t& controller = *fixture.controller;
    measure(controller, "register new messages", size_t(added), "#flags.flag = '$Muted'", [&] {
      return std::to_string(fixture.register_new(added, threads).size()) + " stored, " + std::to_string(threads * 10) +
        " of them in muted threads";
    });
  }
  {
    // The handler alone: the messages are stored with it unhooked, then
    // handed to it as its query hands them over. One reply per muted thread.
    fixture_t fixture;
    fixture.fill(messages, threads);
    ks::controller_t& controller = *fixture.controller;
    controller.new_messages_query->remove_report_change_callback("NewMessages", query::query_t::deferred_callback);
    id_set_t const ids = fixture.register_new(added, threads, 1);
    // Each mailbox of the map is one move_messages call.
    size_t const move_calls = controller.muted_thread_moves(ids).size();
    measure(controller, "register 20k with 200 muted threads", ids.size(), "#flags.flag = '$Muted'", [&] {
      controller.did_register_new_messages(ids);
      std::string const archive = mailbox("Archive");
      size_t moved = 0;
      for(int32_t const id : ids)
        moved += controller.database->get_header_string(id, "#source") == archive && controller.get_flag_state(id, "$Muted") ? 1 : 0;
      return std::to_string(moved) + " muted and moved in " + std::to_string(move_calls) + " move call(s)";
    });
    // Hooked again for the controller's cleanup, which takes it off.
    controller.new_messages_query->add_report_change_callback("NewMessages", [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { },
      query::query_t::deferred_callback);
  }
  return 0;
}
