#pragma once
// An IMAP account over a real store and UID map, with a scripted pool: what
// the account would run is recorded (started connections and waiting
// actions), nothing reaches a server. Mailbox objects come from the state's
// entries, as the hierarchy will make them. The clock is pinned.
#include "account_test_support.h"

#include <accounts/imap_account.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <platform/alert.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_time.h>
#include <test_support/fixed_clock.h>

namespace ks::test {

// The alerts shown while the object lives, as "header / message", each
// answered as a run without windows answers it.
class told_alerts_t {
public:
  told_alerts_t()
    : _previous(vez::alert::set_service([this](vez::alert::request_t const& request) {
        told.push_back(request.header + " / " + request.message);
        return request.headless_response;
      }))
  {
  }
  ~told_alerts_t() { vez::alert::set_service(std::move(_previous)); }
  told_alerts_t(told_alerts_t const&) = delete;
  told_alerts_t& operator=(told_alerts_t const&) = delete;

  std::vector<std::string> told;

private:
  vez::alert::service_t _previous;
};

class scripted_imap_account_t : public imap_account_t {
public:
  using imap_account_t::imap_account_t;

  std::shared_ptr<connection_t> create_connection_object() override
  {
    return std::make_shared<scripted_connection_t>(++connections);
  }
  void rerun_action(std::shared_ptr<connection_t> connection) override { started.push_back(std::move(connection)); }
  // A started job ends with a result.
  void finish(std::string const& key)
  {
    for(auto it = started.begin(); it != started.end(); ++it)
    {
      if((*it)->get_key() == key)
      {
        auto connection = *it;
        started.erase(it);
        did_finish(connection);
        return;
      }
    }
    ADD_FAILURE() << "nothing started for " << key;
  }
  void mark_changed_for_testing() { mark_changed(); }
  void mark_timestamps_changed_for_testing() { mark_timestamps_changed(); }

  // Starts the action as the pool would; the connection that runs it.
  std::shared_ptr<connection_t> start(std::shared_ptr<imap_action_t> const& action)
  {
    set_action(action->get_key(), action);
    for(auto const& connection : started)
      if(connection->get_action() == action)
        return connection;
    ADD_FAILURE() << "not started: " << action->kind << " " << action->get_key();
    return nullptr;
  }
  // The job of the connection ends with a result or a failure code.
  void apply(std::shared_ptr<connection_t> const& connection, std::shared_ptr<imap_result_t> result)
  {
    std::erase(started, connection);
    handle_data(connection, std::move(result));
  }
  void fail(std::shared_ptr<connection_t> const& connection, int code)
  {
    std::erase(started, connection);
    did_fail(code, connection, std::make_shared<imap_result_t>());
  }
  std::vector<std::string> log_lines() const
  {
    std::vector<std::string> lines;
    for(std::size_t i = 0; i < action_log.size(); ++i)
      lines.push_back(action_log[i].second);
    return lines;
  }

  // "kind key" of every started and waiting action, in that order.
  std::vector<std::string> queued() const
  {
    std::vector<std::string> result;
    for(auto const& connection : started)
      result.push_back(describe(*connection->get_action()));
    for(auto const& [key, action] : waiting_actions)
      result.push_back(describe(*action));
    return result;
  }
  std::shared_ptr<imap_action_t> queued_action(std::string const& key) const
  {
    for(auto const& connection : started)
      if(connection->get_key() == key)
        return std::dynamic_pointer_cast<imap_action_t>(connection->get_action());
    auto const it = waiting_actions.find(key);
    return it == waiting_actions.end() ? nullptr : std::dynamic_pointer_cast<imap_action_t>(it->second);
  }

  std::vector<std::shared_ptr<connection_t>> started;
  int connections = 0;

private:
  static std::string describe(action_t const& action) { return std::to_string(action.kind) + " " + action.get_key(); }
};

// Records what the account tells its manager.
class imap_recording_manager_t : public recording_manager_t {
public:
  void did_update_mailbox(account_t*, plist::dictionary_t const& mailbox) override { updates.push_back(mailbox); }
  void did_rename_mailbox(account_t*, plist::dictionary_t const& mailbox) override { renames.push_back(mailbox); }
  void did_change_standard_mailbox(account_t*, std::string const& type) override { standard_changes.push_back(type); }
  void did_add_mailbox(account_t*, plist::dictionary_t const& mailbox) override { adds.push_back(mailbox); }
  void did_delete_mailbox(account_t*, plist::dictionary_t const& mailbox) override { deletes.push_back(mailbox); }
  void did_finish(account_t*, std::string const& key) override { finished_keys.push_back(key); }
  void did_finish(account_t*, std::set<std::int32_t> const& ids) override { finished_ids.push_back(ids); }
  void did_synchronize_server_to_client(account_t*) override { ++server_to_client; }
  void did_list_mailboxes(account_t*) override { ++lists_handed_back; }

  // The "uuid" of each dictionary.
  static std::vector<std::string> uuids(std::vector<plist::dictionary_t> const& mailboxes)
  {
    std::vector<std::string> result;
    for(auto const& mailbox : mailboxes)
      result.push_back(string_entry(mailbox, "uuid"));
    return result;
  }

  std::vector<plist::dictionary_t> adds;
  std::vector<plist::dictionary_t> deletes;
  std::vector<std::string> finished_keys;
  std::vector<std::set<std::int32_t>> finished_ids;
  int server_to_client = 0;
  int lists_handed_back = 0;
  std::vector<plist::dictionary_t> updates;
  std::vector<plist::dictionary_t> renames;
  std::vector<std::string> standard_changes;
};

inline constexpr char account_url[] = "imap://ann@mail.example";
inline std::string const inbox_url = std::string(account_url) + "/INBOX";
inline std::string const work_url = std::string(account_url) + "/Work";
inline std::string const archive_url = std::string(account_url) + "/Archive";
// 2026-01-01 00:00:00 UTC.
inline constexpr double start_time = 1767225600;

class imap_fixture_t : public testing::Test {
protected:
  void SetUp() override
  {
    home = std::make_unique<temp_home_t>(); // a preferences file of its own
    vez::defaults::reset();
    set_use_nw_connection_for_testing(true); // no reachability watching of a made-up host
    field_parsers_singleton.init();
    support = make_memory_temp_dir("ks-imap-account") + "/";
    vez::application_t::set_support_path(support);
    clock = std::make_unique<fixed_clock_t>(start_time);
    database = std::make_shared<database_t>();
    collector = std::make_unique<database::save_collector_t>(*database, support);
    database->init(support);
    manager = std::make_shared<imap_recording_manager_t>();
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(manager));
    counting = std::make_shared<counting_arbiter_t>(arbiter);
    manager->arbiter = counting;
    imap_mailbox_t::forget_fetched_cleanup_for_testing();
    vez::defaults::set("KsFetchedCleanupDone", true);
  }
  void TearDown() override
  {
    vez::dispatch::main_loop::run_ready();
    accounts.clear();
    uid_values.reset();
    // One at a time, as the manager removes an account: an account going
    // tells the arbiter, which looks the others up in this map, and a map
    // being cleared whole has already freed some of them.
    while(!manager->accounts.empty())
      manager->accounts.erase(manager->accounts.begin());
    vez::dispatch::main_loop::run_ready();
    collector->save();
    atomic_saving::wait_for_pending_saves();
    collector.reset();
    database.reset();
    atomic_saving::wait_for_pending_saves();
    clock.reset();
    vez::application_t::reset();
    imap_mailbox_t::forget_fetched_cleanup_for_testing();
    set_use_nw_connection_for_testing(std::nullopt);
    vez::defaults::reset();
    remove_tree(support);
    home.reset();
  }

  // Writes a state file for the account before it is made.
  void write_state(plist::dictionary_t const& state, std::string const& server_name = "ann@mail.example")
  {
    std::string const folder = support + "Messages/IMAP/" + server_name;
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    ASSERT_TRUE(plist::save(folder + "/State.plist", state, plist::plist_format_xml));
  }

  std::shared_ptr<scripted_imap_account_t> make_account(plist::dictionary_t settings = {}, std::string const& url = account_url)
  {
    settings["serverURL"] = url;
    if(!uid_values)
      uid_values = std::make_shared<uid::uid_values_t>(database);
    auto account = std::make_shared<scripted_imap_account_t>(counting, database, nullptr, settings);
    account->callbacks = manager.get();
    account->uid_values = uid_values;
    manager->accounts[url.substr(7)] = account; // the arbiter asks the manager for its limits
    accounts.push_back(account);
    return account;
  }

  // An account with mailbox objects for the given entries, past its first result.
  std::shared_ptr<scripted_imap_account_t> make_listed_account(plist::dictionary_t mailbox_entries,
    plist::dictionary_t settings = {})
  {
    auto account = make_account(std::move(settings));
    account->state["mailboxes"] = std::move(mailbox_entries);
    plist::dictionary_t scratch;
    account->get_hierarchy(scratch);
    account->has_handled_data = true;
    return account;
  }

  // A message stored through the store's whole add path, with pseudo-headers.
  int32_t stored_message(std::map<std::string, std::string> const& fields)
  {
    return stored_message("From: a@example.com\nSubject: s\n\nBody.\n", fields);
  }
  int32_t stored_message(std::string const& text, std::map<std::string, std::string> const& fields)
  {
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    for(auto const& [field, value] : fields)
      parsed->set_header(field, value);
    return database->coalesced_add_message(parsed, database::add_none);
  }

  // A message id with column values only.
  void message(int32_t id, std::map<std::string, std::string> const& fields)
  {
    database::coalesce_t const scope(*database, "test");
    database->msgs->add_msg_ids({ id }, query::change_with_callbacks);
    for(auto const& [field, value] : fields)
      database->oracle_manager.oracle_for_persistent_header(field)->add_header(id, value);
  }

  std::unique_ptr<temp_home_t> home;
  std::string support;
  std::unique_ptr<fixed_clock_t> clock;
  std::shared_ptr<database_t> database;
  std::unique_ptr<database::save_collector_t> collector;
  std::shared_ptr<uid::uid_values_t> uid_values;
  std::shared_ptr<imap_recording_manager_t> manager;
  std::shared_ptr<limited_arbiter_t> arbiter;
  std::shared_ptr<counting_arbiter_t> counting;
  std::vector<std::shared_ptr<scripted_imap_account_t>> accounts;
};

inline plist::dictionary_t entry(std::initializer_list<std::pair<std::string const, plist::any_t>> values = {})
{
  return plist::dictionary_t(values);
}

// Two mailbox names the store gives one folder: a name too long for a file
// name keeps its first 200 bytes and a 64-bit hash of the whole, and the
// hash is not made to resist a pair made to share it. These share their
// first 224 bytes and the 64 after their 32 bytes of difference; those 32
// were solved for a block of the hash whose state then comes out the same
// (as a hostile server can). The second is not UTF-8, as a server may still
// list it; the first ends in "-1", as a name made unique here does.
inline std::pair<std::string, std::string> names_of_one_folder()
{
  auto repeated = [](std::string const& text, std::size_t size) {
    std::string result;
    while(result.size() < size)
      result += text;
    result.resize(size);
    return result;
  };
  std::string const first = repeated("A mailbox with a long name ", 200)
    + repeated(" and more words after the part kept in its folder name, the same in both names here at the end.", 118)
    + "-1";
  std::string second = first;
  second.replace(224, 32, std::string("\x41\x6e\x38\xa5\xe5\x65\x96\x67\x57\x99\x98\x5f\x54\x81\xa7\xf3"
                                      "\x66\x72\x52\x76\x5d\x53\x31\x46\xb2\xaa\x4f\xce\x20\x7a\x62\xb8", 32));
  return { first, second };
}

} // namespace ks::test
