#include "test_accounts.h"

#include "identities_fixture.h"

#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {


TEST(identity_values, address_pairs_and_from_strings)
{
  field_parsers_singleton.init();
  struct case_t {
    plist::dictionary_t identity;
    std::vector<identity::address_pair_t> pairs;
    std::vector<std::string> from;
  };
  case_t const cases[] = {
    // No name anywhere: the pair keeps the missing name, the From string is the bare address.
    { identity(account_a, "anna@example.com"), { { no_header_value, "anna@example.com" } }, { "anna@example.com" } },
    // An element without a display name takes the identity's name.
    { identity(account_a, "Work Anna <anna@work.example>, anna@example.com", "Anna"),
      { { "Work Anna", "anna@work.example" }, { "Anna", "anna@example.com" } },
      { "Work Anna <anna@work.example>", "Anna <anna@example.com>" } },
    // Elements in which the address parser finds no address give neither a
    // pair nor a From string: the missing-value marker stays out of headers.
    { identity(account_a, "anna@example.com, local-only, Nobody <>", "Anna"),
      { { "Anna", "anna@example.com" } }, { "Anna <anna@example.com>" } },
    // No addresses at all.
    { plist::dictionary_t{ { "serverURL", account_a }, { "name", "Anna" } }, { }, { } },
    // An empty name counts as none in From strings.
    { identity(account_a, "anna@example.com", ""), { { "", "anna@example.com" } }, { "anna@example.com" } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(plist::to_s(c.identity));
    EXPECT_EQ(identity::get_email_addresses(c.identity), c.pairs);
    EXPECT_EQ(identity::get_from_strings(c.identity), c.from);
  }
  for(char const* invalid : { "", "anna", no_header_value })
    EXPECT_FALSE(identity::valid_email_address(invalid)) << invalid;
  EXPECT_TRUE(identity::valid_email_address("a@b"));
}

TEST_F(identities_test_t, load_drops_identities_of_vanished_accounts_once)
{
  accounts.add(account_a);
  plist::dictionary_t kept = identity(account_a, "anna@example.com", "Anna");
  kept["signatureKey"] = "kept as it is";
  load({ identity(account_b, "bob@example.org"), kept, plist::dictionary_t{ { "name", "No URL" } } });

  EXPECT_EQ(changes, 1);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0], plist::any_t(kept));

  // The repaired file is what the next save writes.
  atomic_saving::atomic_saving_t saving(support);
  manager->changed = false;
  manager->save(saving);
  atomic_saving::run_in_background(std::make_shared<atomic_saving::atomic_saving_t>(saving));
  atomic_saving::wait_for_pending_saves();
  plist::dictionary_t const file = plist::load(support + "Identities.plist");
  plist::array_t const* const on_disk = plist::get_array(file, "identities");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, stored());
}

// An account may be missing only for this run: its entry in the account
// file was edited into one that does not load, and is kept aside there. The
// identities dropped with it are kept too, in a copy of the file as it was,
// which a warning names; a second start with the same file makes no second
// copy.
TEST_F(identities_test_t, identities_dropped_at_load_are_kept_in_a_copy)
{
  accounts.add(account_a);
  stderr_capture_t errors;
  load({ identity(account_b, "bob@example.org", "Bob"), identity(account_a, "anna@example.com"),
    plist::dictionary_t{ { "name", "No URL" } } });
  std::string const file = support + "Identities.plist";
  std::string const original = path::content(file + ".kept");
  EXPECT_THAT(errors.text(), testing::HasSubstr("Warning: 2 identities in “" + file + "” belong to no account that is loaded "
    "and are no longer used; the file as it was is kept as “" + file + ".kept”.\n"));
  plist::dictionary_t const copy = plist::load(file + ".kept");
  ASSERT_TRUE(plist::get_array(copy, "identities"));
  EXPECT_EQ(plist::get_array(copy, "identities")->size(), 3u);
  EXPECT_EQ(stored().size(), 1u);

  // The same file again: the copy is there already.
  manager->load();
  EXPECT_FALSE(path::exists(file + ".kept-2"));
  EXPECT_EQ(path::content(file + ".kept"), original);
}

TEST_F(identities_test_t, load_with_every_account_present_reports_nothing)
{
  accounts.add(account_a);
  accounts.add(account_b);
  load({ identity(account_a, "anna@example.com"), identity(account_b, "bob@example.org") });
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(stored().size(), 2u);
}

// An account file that was missing, unreadable or empty leaves the account
// manager without accounts: that must never cost the user the identities.
TEST_F(identities_test_t, load_without_any_account_keeps_every_identity)
{
  std::vector<plist::dictionary_t> const identities = {
    identity(account_a, "anna@example.com"), identity(account_b, "bob@example.org"), plist::dictionary_t{ { "name", "No URL" } } };
  load(identities);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(stored(), plist::array_t(identities.begin(), identities.end()));
  EXPECT_FALSE(manager->changed);

  // Once accounts are known again, the repair runs.
  accounts.add(account_a);
  attach();
  manager->load();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(identities_test_t, missing_or_broken_file_gives_no_identities)
{
  accounts.add(account_a);
  manager->load();
  EXPECT_EQ(manager->identities(), nullptr);
  {
    std::FILE* file = std::fopen((support + "Identities.plist").c_str(), "w");
    std::fputs("<?xml version=\"1.0\"?><plist><dict><key>identities</key><array>", file);
    std::fclose(file);
  }
  manager->load();
  EXPECT_EQ(manager->identities(), nullptr);
  EXPECT_EQ(changes, 0);
  // The first identity creates the array.
  manager->add_identity(identity(account_a, "anna@example.com"));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(changes, 1);
}

// A file cut short holds identities the user can still recover by hand: the
// first save of a new identity must not be the end of them.
TEST_F(identities_test_t, an_unreadable_file_outlives_the_save_that_replaces_it)
{
  accounts.add(account_a);
  std::string const broken = "<?xml version=\"1.0\"?><plist><dict><key>identities</key><array><dict><key>name</key>"
                             "<string>Anna at work";
  ASSERT_TRUE(path::set_content(support + "Identities.plist", broken));
  manager->load();
  manager->add_identity(identity(account_a, "anna@example.com"));
  atomic_saving::atomic_saving_t saving(support);
  manager->save(saving);
  atomic_saving::run_in_background(std::make_shared<atomic_saving::atomic_saving_t>(saving));
  atomic_saving::wait_for_pending_saves();

  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(path::content(support + "Identities.plist.invalid"), broken);
}

TEST_F(identities_test_t, adding_an_equal_identity_changes_nothing)
{
  manager->add_identity(identity(account_a, "anna@example.com", "Anna"));
  manager->changed = false;
  manager->add_identity(identity(account_a, "anna@example.com", "Anna"));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_FALSE(manager->changed);

  // Any other key or value is another identity, even on the same account.
  manager->add_identity(identity(account_a, "anna@example.com", "Anna B."));
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_TRUE(manager->changed);
}

TEST_F(identities_test_t, update_merges_the_editable_keys)
{
  plist::dictionary_t original = identity(account_a, "anna@example.com", "Anna");
  original["smtp"] = "smtp://anna@smtp.example.com";
  original["addressPatternEnabled"] = true;
  original["addressPattern"] = ".*@example\\.com";
  manager->add_identity(original);
  manager->update_caches();

  // The name alone: written, reported, caches still valid.
  manager->changed = false;
  plist::dictionary_t edit = identity(account_a, "anna@example.com", "Anna Example");
  edit["addressPatternEnabled"] = true;
  edit["addressPattern"] = ".*@example\\.com";
  manager->update_identity(edit);
  EXPECT_TRUE(manager->changed);
  EXPECT_FALSE(manager->caches_need_update);
  plist::dictionary_t const& stored_identity = manager->settings_for_server_url(account_a);
  EXPECT_EQ(plist::get<std::string>(stored_identity.at("name")), "Anna Example");
  EXPECT_EQ(plist::get<std::string>(stored_identity.at("smtp")), "smtp://anna@smtp.example.com");

  // An empty pattern and a disabled switch remove their keys.
  manager->changed = false;
  manager->update_identity(identity(account_a, "anna@example.com", "Anna Example"));
  EXPECT_TRUE(manager->changed);
  EXPECT_TRUE(manager->caches_need_update);
  EXPECT_FALSE(stored_identity.count("addressPattern"));
  EXPECT_FALSE(stored_identity.count("addressPatternEnabled"));
  EXPECT_TRUE(stored_identity.count("smtp"));

  // The same values again: nothing.
  manager->changed = false;
  manager->update_identity(identity(account_a, "anna@example.com", "Anna Example"));
  EXPECT_FALSE(manager->changed);

  // Without a URL nothing happens; an unknown URL adds the identity.
  manager->update_identity(plist::dictionary_t{ { "name", "Nobody" } });
  EXPECT_FALSE(manager->changed);
  manager->update_identity(identity(account_b, "bob@example.org"));
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(identities_test_t, the_first_identity_of_a_url_is_the_one_acted_on)
{
  manager->add_identity(identity(account_a, "first@example.com", "First"));
  manager->add_identity(identity(account_a, "second@example.com", "Second"));
  EXPECT_EQ(plist::get<std::string>(manager->settings_for_server_url(account_a).at("name")), "First");
  EXPECT_TRUE(manager->settings_for_server_url("imap://other@example.net").empty());

  manager->update_identity(identity(account_a, "first@example.com", "Renamed"));
  EXPECT_EQ(plist::get<std::string>(plist::get<plist::dictionary_t>(stored()[0]).at("name")), "Renamed");
  EXPECT_EQ(plist::get<std::string>(plist::get<plist::dictionary_t>(stored()[1]).at("name")), "Second");

  manager->remove_identities_for_server_url(account_a);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(plist::get<std::string>(plist::get<plist::dictionary_t>(stored()[0]).at("name")), "Second");
}

TEST_F(identities_test_t, smtp_urls_and_caches)
{
  plist::dictionary_t with_smtp = identity(account_a, "Anna <ANNA@Example.com>", "Anna");
  with_smtp["smtp"] = "smtp://anna@smtp.example.com";
  with_smtp["addressPatternEnabled"] = true;
  with_smtp["addressPattern"] = "[a-z]+@example\\.com";
  plist::dictionary_t retired = identity(account_b, "bob@example.org");
  retired["retiredAddressPattern"] = "old-bob@example\\.org";
  retired["addressPattern"] = "ignored-because-disabled";
  manager->add_identity(with_smtp);
  manager->add_identity(retired);

  std::set<std::string> urls{ "smtp://kept@example.net" };
  EXPECT_EQ(manager->get_smtp_server_urls(urls), (std::set<std::string>{ "smtp://anna@smtp.example.com", "smtp://kept@example.net" }));

  EXPECT_EQ(manager->get_all_addresses(), (ks::flat_set<std::string>{ "anna@example.com", "bob@example.org" }));
  manager->update_caches();
  EXPECT_FALSE(manager->caches_need_update);
  EXPECT_EQ(manager->address_patterns.size(), 1u);
  EXPECT_EQ(manager->retired_address_patterns.size(), 1u);
  EXPECT_EQ(manager->all_addresses.size(), 2u);

  // An edit makes them stale; readers refresh them.
  manager->add_identity(identity(account_b, "carol@example.org"));
  EXPECT_TRUE(manager->caches_need_update);
  EXPECT_TRUE(manager->is_identity("Carol@Example.org"));
  EXPECT_FALSE(manager->caches_need_update);
}

TEST_F(identities_test_t, save_writes_xml_that_loads_again)
{
  accounts.add(account_a);
  manager->settings["otherKey"] = "kept";
  manager->add_identity(identity(account_a, "anna@example.com", "Anna"));
  atomic_saving::atomic_saving_t saving(support);
  manager->save(saving);
  atomic_saving::run_in_background(std::make_shared<atomic_saving::atomic_saving_t>(saving));
  atomic_saving::wait_for_pending_saves();

  std::string const text = path::content(support + "Identities.plist");
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  plist::dictionary_t const saved = manager->settings;
  attach();
  manager->load();
  EXPECT_EQ(manager->settings, saved);
}

} // namespace
} // namespace ks::test
