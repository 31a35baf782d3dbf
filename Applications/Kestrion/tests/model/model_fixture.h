#pragma once
// The model's tests run against the one core controller of the process
// (KsController::controller()), started once per test binary in a support
// folder of its own with a quiet network, and stopped at the end. Each test
// adds its own messages, so tests do not see each other's.
#include <model/core_facade.h>
#include <model/message.h>

#include <controller/controller.h>
#include <network/reachability.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Readable failures.
inline void PrintTo(QString const& text, std::ostream* stream)
{
  *stream << '"' << text.toStdString() << '"';
}

namespace ks::test {

// Network facts nobody asks for.
struct model_quiet_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return { }; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override { }
};

inline char const* const model_account = "imap://anna%40example.com@mail.example.com";
inline char const* const model_inbox = "imap://anna%40example.com@mail.example.com/INBOX";
// A second account, so that nodes which show accounts show their children.
inline char const* const model_second_account = "imap://bert%40example.org@mail.example.org";

inline std::string& model_support_folder()
{
  static std::string folder;
  return folder;
}

class model_environment_t : public testing::Environment {
public:
  void SetUp() override
  {
    model_support_folder() = make_memory_temp_dir("ks-model") + "/";
    vez::application_t::set_support_path(model_support_folder());
    ks::net::set_reachability_source(std::make_shared<model_quiet_network_t>());
    // Anna's two accounts and her identity, so that new messages have a sender.
    plist::array_t const sources = { plist::dictionary_t{ { "serverURL", model_account }, { "name", "Home" } },
      plist::dictionary_t{ { "serverURL", model_second_account }, { "name", "Work" } } };
    plist::save(model_support_folder() + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml);
    plist::array_t const identities = { plist::dictionary_t{
      { "serverURL", model_account }, { "emailAddresses", "anna@example.com" }, { "name", "Anna Berg" } } };
    plist::save(model_support_folder() + "Identities.plist", plist::dictionary_t{ { "identities", identities } },
      plist::plist_format_xml);
    ks::controller_t* const core = KsController::controller();
    core->init(model_support_folder());
    core->init_managers_1();
    core->init_managers();
    core->init_scripts_manager();
  }
  void TearDown() override
  {
    KsController::controller()->cleanup();
    ks::net::set_reachability_source(nullptr);
  }
};

class model_test_t : public testing::Test {
protected:
  static database_t& store() { return KsController::store(); }
  // The store's threading as opening a store leaves it: every body part
  // kept, nothing threaded until asked.
  static void unload_store_threading()
  {
    database_t& database = store();
    database.threading.init(database.oracle_manager);
    id_set_t every = database.parts->current_result();
    for(auto* set : { database.new_parts, database.deleted_parts })
      every.insert(ks::sorted_unique, set->current_result().begin(), set->current_result().end());
    database.threading.add_msg_ids(std::move(every));
  }
  static std::string const& support() { return model_support_folder(); }

  // A stored message from its text; "#source" and "#flags" set when given.
  static int32_t add_message(std::string const& text, std::string const& flags = std::string(),
    std::string const& source = model_inbox)
  {
    database::coalesce_t const scope(store(), "test");
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    int32_t const id = store().add_message(message, database::add_none);
    if(!flags.empty())
      store().set_column_value(id, "#flags", flags);
    return id;
  }
  static int32_t add_simple(std::string const& subject, std::string const& flags = std::string())
  {
    return add_message("From: anna@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.com>\n\nHello.\n", flags);
  }
  static KsMessageRef message(int32_t id) { return KsMessagesManager::sharedInstance().messageForMsgID(id); }
  static void pump()
  {
    vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
};

} // namespace ks::test
