#include "controller_fixture.h"
#include "identities_fixture.h"

#include <accounts/account_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/md5.h>
#include <foundation/no_header_value.h>

namespace ks::test {
namespace {

std::string apply(char const* path, std::string const& value)
{
  return field_parsers_singleton.apply_field_string(path, value);
}

class fields_test_t : public controller_test_t {
protected:
  void SetUp() override { start(); }
};

TEST_F(fields_test_t, identity_and_correspondent_split_on_our_own_addresses)
{
  controller->get_identities_manager()->add_identity({ { "serverURL", "imap://anna@example.com" }, { "emailAddresses", "anna@example.com" } });
  std::string const own = "Anna <ANNA@example.com>";
  std::string const other = "Bob <bob@example.org>";
  EXPECT_EQ(apply("from.#identity", own), own);
  EXPECT_EQ(apply("from.#correspondent", own), no_header_value);
  EXPECT_EQ(apply("from.#identity", other), no_header_value);
  EXPECT_EQ(apply("from.#correspondent", other), other);
  // No contacts store: no address is a contact's.
  EXPECT_EQ(apply("from.#contact", other), no_header_value);
}

TEST_F(fields_test_t, md5_of_an_address_ignores_case)
{
  EXPECT_EQ(apply("from.address.#md5", "Anna <Anna@Example.COM>"), text::md5("anna@example.com"));
}

TEST_F(fields_test_t, flag_colours)
{
  struct case_t {
    char const* flags;
    char const* colour;
    char const* name;
  };
  case_t const cases[] = {
    { "\\Flagged $MailFlagBit1", "2", "Yellow" },
    { "\\Flagged", "0", "Red" },
    { "\\Seen $MailFlagBit0", nullptr, nullptr },
    { "\\Flagged $MailFlagBit0 $MailFlagBit1 $MailFlagBit2", "7", "-" },
    { "$MailFlagBit2 \\Flagged $MailFlagBit0", "5", "Purple" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(apply("#flags.#color", c.flags), c.colour ? c.colour : no_header_value);
    EXPECT_EQ(apply("#flags.#colorname", c.flags), c.name ? c.name : no_header_value);
  }
}

TEST_F(fields_test_t, unknown_keywords_are_named_by_flags_but_not_by_tags)
{
  EXPECT_EQ(apply("#flags.flag.#name", "custom"), "custom");
  EXPECT_EQ(apply("#flags.flag.#shortname", "custom"), "custom");
  EXPECT_EQ(apply("##tags.tag.#name", "custom"), "");
}

TEST_F(fields_test_t, sources_are_named_by_their_account)
{
  EXPECT_EQ(apply("#source.#name", "file:///home/anna/mail"), "Local");
  EXPECT_EQ(apply("#old-source.#name", "file:///home/anna/mail"), "Local");
  EXPECT_EQ(controller->name_for_source(no_header_value), "Local");
  EXPECT_EQ(apply("#source.#name", "imap://anna%40example.com@mail.example.com/INBOX"), "Unknown") << "no account serves it";
  EXPECT_EQ(controller->hostname_for_source("file:///home/anna/mail"), "unknown");
}

// Records the events run on messages.
struct recording_scripts_t : scripts_service_t {
  void init(ks::controller_t*, std::shared_ptr<database_t> const&, std::string const&) override { }
  void old_handle_event(id_set_t const& ids, std::string const& event) override { events.emplace_back(event, ids); }
  int handle_event(scripts::options_t, int, std::string const&, std::string const&, std::string&, input::type, output::type,
    details_t&, environment_t const&, completion_t const&) const override { return kFailed; }
  int handle_event(scripts::options_t, int, std::string const&, std::string const&, std::string&, input::type, output::type,
    details_t&, completion_t const&) const override { return kFailed; }
  std::size_t number_of_asynchronous_scripts(int) const override { return 0; }
  std::vector<std::pair<std::string, id_set_t>> events;
};

TEST_F(fields_test_t, a_finished_synchronisation_runs_the_event_once_for_its_new_messages)
{
  auto const scripts = std::make_shared<recording_scripts_t>();
  controller->scripts_manager = scripts;
  controller->synchronized_new_messages["anna%40example.com@mail.example.com"] = { 3, 5 };
  controller->synchronized_new_messages["bob@other.example"] = { 7 };

  controller->did_synchronize_account("imap://anna%40example.com@mail.example.com");
  ASSERT_EQ(scripts->events.size(), 1u);
  EXPECT_EQ(scripts->events[0].first, "account.synchronized");
  EXPECT_EQ(scripts->events[0].second, (id_set_t{ 3, 5 }));

  // Nothing arrived since: no second event.
  controller->did_synchronize_account("imap://anna%40example.com@mail.example.com");
  EXPECT_EQ(scripts->events.size(), 1u);
  EXPECT_EQ(controller->synchronized_new_messages.size(), 1u);
  controller->scripts_manager.reset();
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(fields_test_t, account_settings_carry_the_identity)
{
  char const* const url = "imap://anna%40example.com@mail.example.com";
  controller->get_identities_manager()->add_identity({ { "serverURL", url }, { "emailAddresses", "anna@example.com" }, { "name", "Anna" } });
  plist::dictionary_t settings = controller->get_settings_for_server_url(url);
  EXPECT_TRUE(plist::get<plist::dictionary_t>(settings["account"]).empty()) << "no account manager";
  EXPECT_FALSE(settings.count("smtp"));
  plist::dictionary_t identity = plist::get<plist::dictionary_t>(settings["identity"]);
  EXPECT_EQ(plist::get<std::string>(identity["name"]), "Anna");

  identity["name"] = "Anna Example";
  settings["identity"] = identity;
  controller->set_settings_for_server_url(url, settings);
  EXPECT_EQ(plist::get<std::string>(controller->get_identities_manager()->settings_for_server_url(url).at("name")), "Anna Example");
  EXPECT_TRUE(controller->get_identities_manager()->changed);
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(fields_test_t, smtp_accounts_nobody_names_are_dropped_when_settings_are_applied)
{
  char const* const url = "imap://anna%40example.com@mail.example.com";
  char const* const kept = "smtp://anna%40example.com@smtp.example.com";
  char const* const old = "smtp://old%40example.com@old.example.com";
  controller->get_identities_manager()->add_identity({ { "serverURL", url }, { "emailAddresses", "anna@example.com" }, { "smtp", kept } });
  plist::dictionary_t settings{ { "smtp", plist::dictionary_t{ { "serverURL", old } } } };
  controller->set_settings_for_server_url(url, settings);
  // The account goes once its connections are closed, on the main queue.
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !controller->smtp_account_manager->exists_server_url(old); },
    std::chrono::seconds(10))) << "named by nobody";

  settings["smtp"] = plist::dictionary_t{ { "serverURL", kept } };
  controller->set_settings_for_server_url(url, settings);
  pump();
  EXPECT_TRUE(controller->smtp_account_manager->exists_server_url(kept)) << "the identity sends through it";

  {
    defaults_t const alternative({ { "KsSMTPAlternativeEnabled", true } });
    settings["smtp"] = plist::dictionary_t{ { "serverURL", old } };
    controller->set_settings_for_server_url(url, settings);
    pump();
    EXPECT_TRUE(controller->smtp_account_manager->exists_server_url(old)) << "alternative servers are kept";
  }
}

} // namespace
} // namespace ks::test
