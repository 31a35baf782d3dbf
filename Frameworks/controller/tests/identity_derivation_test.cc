/*
 * Checks how the identities manager chooses the sender of a mail: from recipients, delivery
 * addresses, related mailboxes, the default account, From strings, address patterns and mail
 * already sent. Each test adds its identities to the fixture's manager and then queries it. The
 * order of the add_identity calls is part of the test, since ties and fallbacks go to the earlier
 * usable identity. Most tests go through derive(), which leaves the chosen name and address in two
 * members, so checks on them must follow the call they belong to. Lookups that depend on a
 * preference run while the local defaults_t holding it is alive.
 */
#include "test_accounts.h"

#include "identities_fixture.h"

#include <query/query_manager.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <test_support/stderr_capture.h>

namespace ks::test {
namespace {

// The user name holds an "@" of its own, written as %40, so that the one bare "@" separates user
// and host.
char const* const drafts_a = "imap://anna%40example.com@mail.example.com/Drafts";
char const* const inbox_b = "imap://bob%40example.org@imap.example.org/INBOX";
// Same user and host as inbox_b, so both mailboxes lie on one account; the test of related
// mailboxes relies on this.
char const* const drafts_b = "imap://bob%40example.org@imap.example.org/Drafts";

class derivation_test_t : public identities_test_t {
protected:
  // Derives the sender of a reply; "none" when there is none.
  std::string derive(std::vector<std::string> const& delivery, std::vector<std::string> const& recipients,
    std::vector<std::string> const& sources = { })
  {
    // Reset before each lookup, so that a value the manager does not write shows as "unset" and
    // not as the result of the call before.
    name = "unset";
    address = "unset";
    return url_of(manager->identity_for_addresses(delivery, recipients, sources, name, address));
  }
  std::string name;
  std::string address;
};

TEST_F(derivation_test_t, recipients_decide_in_their_order_then_identity_order)
{
  manager->add_identity(identity(account_a, "shared@example.com, anna@example.com", "Anna"));
  // Both identities claim the shared address, here in another case and with a display name. The
  // lookup therefore has to compare bare addresses without regard to case, and the tie goes to
  // account_a, which was added first.
  manager->add_identity(identity(account_b, "bob@example.org, Shared <SHARED@example.com>", "Bob"));

  EXPECT_EQ(derive({ }, { "Shared@Example.com" }), account_a);
  EXPECT_EQ(name, "Anna");
  // The sender comes out in lower case, not in the recipient's spelling.
  EXPECT_EQ(address, "shared@example.com");

  // The earlier recipient wins over the earlier identity.
  EXPECT_EQ(derive({ }, { "someone@else.net", "bob@example.org", "anna@example.com" }), account_b);
  EXPECT_EQ(address, "bob@example.org");

  // Recipients first, then delivery addresses, unless those are switched off.
  EXPECT_EQ(derive({ "bob@example.org" }, { "anna@example.com" }), account_a);
  EXPECT_EQ(derive({ "bob@example.org" }, { "someone@else.net" }), account_b);
  // The arguments stay the same as in the call before, so the change from account_b to account_a
  // comes from the setting alone.
  defaults_t const ignore({ { "KsIgnoreDeliveryAddresses", true } });
  EXPECT_EQ(derive({ "bob@example.org" }, { "someone@else.net" }), account_a) << "falls back to the first identity";
}

TEST_F(derivation_test_t, patterns_give_the_recipient_or_the_current_address)
{
  plist::dictionary_t domain = identity(account_a, "anna@example.com", "Anna");
  // The address pattern has a switch beside it; the retired pattern below is set without one.
  domain["addressPatternEnabled"] = true;
  domain["addressPattern"] = ".*@example\\.com";
  // The first address listed is the one a match of the retired pattern yields. The name comes from
  // the identity ("Robert"), not from the display name written in the list ("Bob").
  plist::dictionary_t retired = identity(account_b, "Bob <bob@example.org>, bobby@example.org", "Robert");
  retired["retiredAddressPattern"] = "OLD-[a-z]+@example\\.org";
  manager->add_identity(domain);
  manager->add_identity(retired);

  EXPECT_EQ(derive({ }, { "Sales@Example.com" }), account_a);
  EXPECT_EQ(name, "Anna");
  EXPECT_EQ(address, "sales@example.com");

  EXPECT_EQ(derive({ }, { "old-bob@example.org" }), account_b);
  EXPECT_EQ(address, "bob@example.org") << "never the retired address";
  EXPECT_EQ(name, "Robert");

  // The retired pattern ignores case when deriving, but is matched as
  // written against lower-cased addresses by the own-address tests.
  std::string lowered = "old-bob@example.org";
  // Passed as a variable because a match overwrites the address with the identity's current one.
  EXPECT_EQ(url_of(identities_manager_t::pattern_matched_identity(*manager->identities(), lowered)), account_b);
  EXPECT_FALSE(manager->is_retired_identity("old-bob@example.org"));
  EXPECT_FALSE(manager->is_identity("OLD-BOB@example.org"));
  EXPECT_TRUE(manager->is_identity("Anyone@example.com"));
  EXPECT_TRUE(manager->is_identity("BOBBY@example.org"));
  // Account B has no address pattern, only two listed addresses, so other addresses of its domain
  // are not the user's.
  EXPECT_FALSE(manager->is_identity("anyone@example.org"));
}

// A pattern of alternatives is the user's addresses as a whole: each
// alternative must match the whole address. The anchors bound only the
// first and the last alternative, so an address that merely ended with one
// of them (joanna@ for anna@) or began with one counted as the user's: a
// reply took it as sender and a reply to all left that reader out.
TEST_F(derivation_test_t, a_pattern_of_alternatives_matches_whole_addresses_only)
{
  plist::dictionary_t domain = identity(account_a, "anna@example.com", "Anna");
  domain["addressPatternEnabled"] = true;
  domain["addressPattern"] = "anna@old\\.example|anna@new\\.example";
  plist::dictionary_t retired = identity(account_b, "bob@example.org", "Bob");
  retired["retiredAddressPattern"] = "bob@gone\\.example|bob@left\\.example";
  manager->add_identity(domain);
  manager->add_identity(retired);

  struct case_t {
    char const* address;
    char const* identity; // the account of the identity it belongs to, or "none"
  };
  case_t const cases[] = {
    { "anna@old.example", account_a },
    { "anna@new.example", account_a },
    { "joanna@new.example", "none" },
    { "anna@old.example.attacker.example", "none" },
    { "bob@gone.example", account_b },
    { "BOB@Left.example", account_b },
    { "jimbob@left.example", "none" },
    { "bob@gone.example.attacker.example", "none" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.address);
    // Converted to a string so that the text is compared, not two pointers.
    bool const own = std::string(c.identity) != "none";
    EXPECT_EQ(manager->is_identity(c.address), own);
    EXPECT_EQ(url_of(manager->identity_for_from_string(c.address)), c.identity);
    EXPECT_EQ(manager->includes_identity_address({ text::lowercase(c.address) }), own);
    std::string given = c.address;
    // A miss does not give "none" here but falls back to account_a, the same URL a match of the
    // first identity gives. Only the address check that follows tells the two apart.
    EXPECT_EQ(derive({ }, { given }, { }), own ? c.identity : account_a) << "else the first identity";
    EXPECT_EQ(address, own ? (std::string(c.identity) == account_b ? "bob@example.org" : text::lowercase(given)) : "anna@example.com");
  }
}

TEST_F(derivation_test_t, a_retired_match_needs_a_from_string)
{
  // Without emailAddresses there is nothing to build a From string from. The pattern matches, yet
  // the search has to go on to the later identity.
  plist::dictionary_t empty = plist::dictionary_t{ { "serverURL", account_a }, { "retiredAddressPattern", "old@example\\.com" } };
  plist::dictionary_t later = identity(account_b, "new@example.com");
  later["retiredAddressPattern"] = "old@example\\.com";
  manager->add_identity(empty);
  manager->add_identity(later);
  // Hides the fixture's member of the same name; the lookup reads and rewrites this local string.
  std::string address = "old@example.com";
  EXPECT_EQ(url_of(identities_manager_t::pattern_matched_identity(*manager->identities(), address)), account_b);
  EXPECT_EQ(address, "new@example.com");

  // Without a match the result is null and the string stays as it was.
  address = "unknown@example.com";
  EXPECT_EQ(identities_manager_t::pattern_matched_identity(*manager->identities(), address), nullptr);
  EXPECT_EQ(address, "unknown@example.com");
}

TEST_F(derivation_test_t, related_mailboxes_choose_by_drafts_account)
{
  accounts.add(account_a, { { "drafts", drafts_a } });
  accounts.add(account_b, { { "drafts", drafts_b } });
  // Account A's identity keeps its drafts on account B: it comes first.
  plist::dictionary_t a_with_b_drafts = identity(account_a, "anna@example.com", "Anna");
  a_with_b_drafts["drafts"] = drafts_b;
  // First in the list and with a valid address, but its account is neither of the two added above,
  // so it must not be chosen.
  manager->add_identity(identity("imap://gone@nowhere.example", "gone@nowhere.example"));
  manager->add_identity(plist::dictionary_t{ { "serverURL", account_a }, { "emailAddresses", "not an address" } });
  manager->add_identity(a_with_b_drafts);
  manager->add_identity(identity(account_b, "bob@example.org", "Bob"));

  EXPECT_EQ(derive({ }, { "stranger@example.net" }, { inbox_b }), account_a);
  EXPECT_EQ(address, "anna@example.com");

  // Without the drafts key, B's own identity is found through B's mailbox.
  manager->remove_identities_for_server_url(account_a);
  // Account A has two identities here, the one with the broken address and the one with drafts on
  // B. Both must be gone before B's own identity can be chosen.
  manager->remove_identities_for_server_url(account_a);
  EXPECT_EQ(derive({ }, { "stranger@example.net" }, { inbox_b }), account_b);
  EXPECT_EQ(name, "Bob");
}

TEST_F(derivation_test_t, default_account_and_first_identity)
{
  // Shares its URL with the next identity, so the URL alone cannot show that this one was skipped;
  // the checks of the address do.
  manager->add_identity(plist::dictionary_t{ { "serverURL", account_a }, { "emailAddresses", "broken" } });
  manager->add_identity(identity(account_a, "anna@example.com", "Anna"));
  manager->add_identity(identity(account_b, "bob@example.org", "Bob"));

  {
    // Account B comes last in the list, so getting it shows that the preference goes before the
    // order.
    defaults_t const preferred({ { "KsDefaultAccount", account_b } });
    EXPECT_EQ(derive({ }, { }), account_b);
    EXPECT_EQ(address, "bob@example.org");
  }
  {
    defaults_t const deleted({ { "KsDefaultAccount", "imap://deleted@example.net" } });
    // Must exist before derive() runs, since the warning is written during the lookup.
    stderr_capture_t const capture;
    EXPECT_EQ(derive({ }, { }), account_a) << "the first identity with a valid address";
    EXPECT_EQ(address, "anna@example.com");
    EXPECT_NE(capture.text().find("Warning: The default account no longer exists (imap://deleted@example.net)\n"), std::string::npos);
  }

  // Default identity of an account: the first with a valid address.
  std::string default_name = "unset";
  std::string default_address = "unset";
  EXPECT_EQ(url_of(manager->default_identity_for_source(account_a, default_name, default_address)), account_a);
  EXPECT_EQ(default_address, "anna@example.com");

  // Of a mailbox: the first on its account with a From string.
  std::string from;
  EXPECT_EQ(url_of(manager->default_identity_for_source(std::string(inbox_b), from)), account_b);
  EXPECT_EQ(from, "Bob <bob@example.org>");
  // An unknown account gives null; unlike derive(), this lookup does not fall back to the first
  // identity.
  EXPECT_EQ(manager->default_identity_for_source(std::string("imap://x@elsewhere.example/INBOX")), nullptr);
}

TEST_F(derivation_test_t, from_strings_match_by_name_and_address)
{
  plist::dictionary_t domain = identity(account_b, "bob@example.org", "Bob");
  domain["addressPatternEnabled"] = true;
  domain["addressPattern"] = "[a-z]+@example\\.org";
  manager->add_identity(identity(account_a, "Anna Work <anna@example.com>"));
  manager->add_identity(domain);

  struct case_t {
    char const* from;
    bool address_only;
    char const* url;
    char const* normalized;
  };
  // A name, when given, must match too, though not in case; a bare address matches alone. "Someone
  // Else" therefore fails until only addresses count. The Team row matches by pattern despite its
  // other name, and its result joins the identity's name with the given address in lower case.
  case_t const cases[] = {
    { "ANNA WORK <Anna@Example.com>", false, account_a, "Anna Work <anna@example.com>" },
    { "anna@example.com", false, account_a, "Anna Work <anna@example.com>" },
    { "Someone Else <anna@example.com>", false, "none", "" },
    { "Someone Else <anna@example.com>", true, account_a, "Anna Work <anna@example.com>" },
    { "Team <Team@Example.org>", false, account_b, "Bob <team@example.org>" },
    { "no address at all", false, "none", "" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.from);
    defaults_t const defaults({ { "KsFollowUpBasedOnAddressOnly", c.address_only } });
    // New for each row, so that a row without a match shows an empty string and not the result of
    // the row before.
    std::string normalized;
    EXPECT_EQ(url_of(manager->identity_for_from_string(c.from, normalized)), c.url);
    EXPECT_EQ(normalized, c.normalized);
  }
}

TEST_F(derivation_test_t, own_addresses_are_not_lowercased_by_includes)
{
  plist::dictionary_t domain = identity(account_b, "bob@example.org");
  domain["addressPatternEnabled"] = true;
  domain["addressPattern"] = "sales@example\\.org";
  manager->add_identity(identity(account_a, "anna@example.com"));
  manager->add_identity(domain);
  EXPECT_TRUE(manager->includes_identity_address({ "x@y.z", "anna@example.com" }));
  EXPECT_FALSE(manager->includes_identity_address({ "ANNA@example.com" }));
  EXPECT_TRUE(manager->includes_identity_address({ "sales@example.org" }));
  EXPECT_FALSE(manager->includes_identity_address({ "SALES@example.org" }));
  // The same address was refused above; is_identity lower-cases its argument itself.
  EXPECT_TRUE(manager->is_identity("ANNA@example.com"));
}

TEST_F(derivation_test_t, recipients_find_the_identity_of_the_newest_sent_message)
{
  char const* const sent = "imap://anna%40example.com@mail.example.com/Sent";
  // Defines which messages count as sent: those whose #source is this mailbox.
  store->query_manager.implementation().set_alias("Sent", "$Msgs.filter(#source =[c] '" + std::string(sent) + "')");
  manager->add_identity(identity(account_a, "anna@example.com, Anna Private <anna@private.example>", "Anna"));
  manager->add_identity(identity(account_b, "bob@example.org", "Bob"));

  auto const add = [&](std::string const& from, std::string const& to, std::string const& date, std::string const& source) {
    std::string const text = "From: " + from + "\nTo: " + to + "\nDate: " + date + "\nSubject: x\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    // The Sent alias filters on this field, so it is set before the message enters the store.
    message->set_header("#source", source);
    return store->add_message(message, database::add_none);
  };
  // The apostrophe is also the character that delimits strings in the query above, so the address
  // must not end such a string early.
  add("anna@example.com", "o'brien@example.net", "Mon, 1 Jan 2024 10:00:00 +0000", sent);
  add("Anna Private <anna@private.example>", "O'Brien <o'brien@example.net>", "Tue, 2 Jan 2024 10:00:00 +0000", sent);
  // The newest message to this recipient, but it lies in an inbox and so must not decide; the one
  // of 2 January does.
  add("bob@example.org", "o'brien@example.net", "Wed, 3 Jan 2024 10:00:00 +0000", inbox_b);
  add("stranger@example.net", "carol@example.net", "Wed, 3 Jan 2024 10:00:00 +0000", sent);

  std::string from;
  EXPECT_EQ(url_of(manager->identity_for_recipients({ "nobody@example.net", "o'brien@example.net" }, from)), account_a);
  EXPECT_EQ(from, "Anna Private <anna@private.example>");

  // No From of a known identity: the identity of the message's account.
  from.clear();
  EXPECT_EQ(url_of(manager->identity_for_recipients({ "carol@example.net" }, from)), account_a);
  EXPECT_EQ(from, "Anna <anna@example.com>");

  // With no sent message to any recipient the result is null, and the caller has to choose a
  // sender in another way.
  EXPECT_EQ(manager->identity_for_recipients({ "nobody@example.net" }, from), nullptr);
}

} // namespace
} // namespace ks::test
