// Address lists kept on disk, and which recipients lie outside the sender's
// organisation, over a controller with two accounts: Home, whose identity has
// no pattern of its own, and Work, whose identity has one.
#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <controller/address_list.h>

#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <foundation/atomic_saving.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/stderr_capture.h>

namespace ks::test {
namespace {


using strings_t = std::vector<std::string>;

class external_addresses_test_t : public controller_test_t {
protected:
  // The Work identity's pattern settings; null leaves a key out.
  void start_with(char const* enabled, char const* pattern)
  {
    plist::array_t const sources = {
      plist::dictionary_t{ { "serverURL", home_account }, { "name", "Home" } },
      plist::dictionary_t{ { "serverURL", work_account }, { "name", "Work" } },
    };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
    plist::dictionary_t work = identity(work_account, "anna.berg@work.example", "Anna Berg");
    if(enabled)
      work["internalAddressPatternEnabled"] = std::string(enabled) == "true";
    if(pattern)
      work["internalAddressPattern"] = pattern;
    plist::array_t const identities = { identity(home_account, "anna@example.com", "Anna"), work };
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
    start();
  }

  int32_t store(std::string const& headers)
  {
    std::string const text = headers + "Subject: Plans\nMessage-ID: <" + std::to_string(++_serial) + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", home_drafts);
    return controller->database->add_message(message, database::add_none);
  }

private:
  int _serial = 0;
};

// The pattern comes from the sender's identity, else from the user default;
// it is searched anywhere in the address, ignoring case, and a pattern that
// does not compile makes every recipient external without stopping anything.
TEST_F(external_addresses_test_t, the_internal_pattern_of_the_sender_decides)
{
  std::string const recipients = "Bob <bob@ext.org>, Carl <Carl@Sales.WORK.example>, dave@partner.net, , Bob <bob@ext.org>";
  struct case_t {
    char const* name;
    char const* enabled;
    char const* pattern;
    char const* fallback; // KsInternalRecipients, null for not set
    char const* from;
    strings_t external;
  };
  case_t const cases[] = {
    { "no pattern anywhere", "true", "", nullptr, "Anna Berg <anna.berg@work.example>", { } },
    { "the identity's pattern", "true", "work\\.example", "partner", "Anna Berg <anna.berg@work.example>",
      { "Bob <bob@ext.org>", "dave@partner.net", "Bob <bob@ext.org>" } },
    { "an empty identity pattern falls back", "true", "", "partner\\.net|ext", "anna.berg@work.example", { "Carl <Carl@Sales.WORK.example>" } },
    { "a pattern not enabled falls back", "false", "work", "PARTNER", "anna.berg@work.example",
      { "Bob <bob@ext.org>", "Carl <Carl@Sales.WORK.example>", "Bob <bob@ext.org>" } },
    { "a sender without identity uses the default", "true", "work", "ext\\.org", "someone@else.example",
      { "Carl <Carl@Sales.WORK.example>", "dave@partner.net" } },
    { "a pattern that does not compile", "true", "work(", nullptr, "anna.berg@work.example",
      { "Bob <bob@ext.org>", "Carl <Carl@Sales.WORK.example>", "dave@partner.net", "Bob <bob@ext.org>" } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    start_with(c.enabled, c.pattern);
    defaults_t const defaults(c.fallback ? plist::dictionary_t{ { "KsInternalRecipients", c.fallback } } : plist::dictionary_t());
    stderr_capture_t const quiet;
    EXPECT_EQ(controller->external_addresses(c.from, recipients), c.external);
    EXPECT_EQ(controller->external_addresses(c.from, ""), strings_t());
    stop();
  }
}

// A stored message's recipients: To, Cc and Bcc in order, every address
// once whatever its letter case (in the form met first), internal ones on
// request; a resent message is judged by who resent it, to whom.
TEST_F(external_addresses_test_t, stored_recipients_are_counted_once_per_address)
{
  start_with("true", "@work\\.example$");
  field_path_t const recipients = string_to_field_path("#recipient.split");
  int32_t const id = store("From: Anna Berg <anna.berg@work.example>\n"
                           "To: Bob <bob@ext.org>, Carl <carl@work.example>\n"
                           "Cc: BOB@EXT.ORG, dave@ext.org, Carl Again <CARL@work.example>\n"
                           "Bcc: Dave <Dave@Ext.org>, eve@work.example\n");
  EXPECT_EQ(controller->filter_external_addresses(id, recipients, true), (strings_t{ "Bob <bob@ext.org>", "dave@ext.org" }));
  EXPECT_EQ(controller->filter_external_addresses(id, recipients, false), (strings_t{ "Carl <carl@work.example>", "eve@work.example" }));

  // Sent from Home, which has no pattern, and no default: nothing is external.
  int32_t const home = store("From: anna@example.com\nTo: bob@ext.org\n");
  EXPECT_EQ(controller->filter_external_addresses(home, recipients, true), strings_t());

  // Resent by Work: its pattern applies to the resent recipients.
  int32_t const resent = store("Resent-From: anna.berg@work.example\nResent-To: frank@ext.org, gina@work.example\n"
                               "From: anna@example.com\nTo: carl@work.example\n");
  EXPECT_EQ(controller->filter_external_addresses(resent, string_to_field_path("#resent-recipient.split"), true),
    strings_t{ "frank@ext.org" });

  EXPECT_EQ(controller->filter_external_addresses(99999, recipients, true), strings_t());
}

// A list's file is named after it with capitals; entries are kept exactly
// as given, and every edit (even removing what is not there) asks for a save.
TEST_F(external_addresses_test_t, address_lists_keep_entries_as_given)
{
  start_with(nullptr, nullptr);
  {
    addresses::manager_t list(controller->database, "my friends");
    EXPECT_EQ(list.file_name, "My Friends.plist");
    EXPECT_TRUE(list.addresses.empty());
    EXPECT_FALSE(list.changed);
    list.add("Bob <bob@example.org>");
    list.add("Bob <bob@example.org>");
    list.add("bob@example.org");
    EXPECT_EQ(list.addresses.size(), 2u);
    EXPECT_TRUE(list.contains("bob@example.org"));
    EXPECT_FALSE(list.contains("BOB@example.org"));

    list.changed = false;
    list.remove("nobody@example.org");
    EXPECT_TRUE(list.changed);
    EXPECT_EQ(list.addresses.size(), 2u);
  }

  // A file whose "addresses" is of another type reads as an empty list, and
  // its other keys stay.
  ASSERT_TRUE(plist::save(support + "Blacklist.plist", plist::dictionary_t{ { "addresses", "broken" }, { "note", "kept" } },
    plist::plist_format_xml));
  addresses::manager_t list(controller->database, "blacklist");
  EXPECT_TRUE(list.addresses.empty());
  EXPECT_EQ(list.settings.at("note"), plist::any_t(std::string("kept")));
}

// The addresses of a list file cut short stay on the disk for the user to
// mend, whatever the next save writes in its place.
TEST_F(external_addresses_test_t, an_unreadable_list_file_outlives_the_save_that_replaces_it)
{
  start_with(nullptr, nullptr);
  std::string const broken = "<plist><dict><key>addresses</key><array><string>bob@example.org";
  ASSERT_TRUE(path::set_content(support + "Blacklist.plist", broken));
  addresses::manager_t list(controller->database, "blacklist");
  list.add("eve@example.org");
  atomic_saving::atomic_saving_t saving(support);
  list.save(saving);
  saving.commit();
  EXPECT_EQ(path::content(support + "Blacklist.plist.invalid"), broken);
  addresses::manager_t reloaded(controller->database, "blacklist");
  EXPECT_TRUE(reloaded.contains("eve@example.org"));
}

} // namespace
} // namespace ks::test
