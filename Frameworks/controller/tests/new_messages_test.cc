// New drafts from parameters and from stored messages, built by the real
// composition over a controller with two IMAP accounts and their identities.
#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <accounts/imap_account_manager.h>
#include <composition/construct_reply.h>
#include <composition/signatures.h>
#include <query/persistent_set_query.h>
#include <test_support/bundle_items.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/url.h>
#include <platform/main_loop.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <optional>

namespace ks::test {
namespace {

char const* const signature_uuid = "0A1B2C3D-0000-4000-8000-000000000001";
// Named as the default theme by write_signature(), though nothing is installed under it until the
// test of the stylesheet does so.
char const* const theme_uuid = "0A1B2C3D-0000-4000-8000-0000000000AA";

class new_messages_test_t : public controller_test_t {
protected:
  // Writes the accounts and identities but does not start the controller, so that a test can still
  // replace a file first. Files changed after start() count from the next start.
  void SetUp() override
  {
    // The home account names its sent mailbox, which the test of the last sent message relies on.
    // The work account names no special mailbox, so its drafts mailbox has to be made when a draft
    // first needs it.
    plist::array_t const sources = {
      plist::dictionary_t{ { "serverURL", home_account }, { "name", "Home" }, { "sent", home_sent } },
      plist::dictionary_t{ { "serverURL", work_account }, { "name", "Work" } },
    };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
    write_identities({ identity(home_account, "anna@example.com", "Anna Berg"),
                       identity(work_account, "anna.berg@work.example", "Anna Berg") });
  }
  // Replaces the whole file, including what SetUp() wrote, so a test passes the complete list it
  // wants.
  void write_identities(std::vector<plist::dictionary_t> const& identities)
  {
    plist::array_t const array(identities.begin(), identities.end());
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", array } }, plist::plist_format_xml));
  }
  void write_signature()
  {
    // The signature has no theme of its own, which leaves it to the default theme stored beside
    // it.
    plist::array_t const signatures = { plist::dictionary_t{ { "uuid", signature_uuid }, { "name", "Short" }, { "string", "-- \nAnna" } } };
    ASSERT_TRUE(plist::save(support + "Signatures.plist",
      plist::dictionary_t{ { "signatures", signatures }, { "defaultInlineTheme", theme_uuid } }, plist::plist_format_xml));
  }

  // Constructs and waits for the completion; -1 when it gave none.
  int32_t construct(reply::parameters_t parameters, bool mailto = true, int32_t hint = -1)
  {
    // An optional keeps "no answer yet" apart from an answer of -1, which is what the controller
    // gives when it creates nothing. The loop must be pumped for the completion to arrive; after
    // ten seconds without one the check below fails.
    std::optional<int32_t> made;
    controller->construct_new_mailto_message(database::add_none, std::move(parameters), mailto, std::string(), hint,
      [&](int32_t id) { made = id; });
    vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(10));
    EXPECT_TRUE(made.has_value());
    return made.value_or(-1);
  }
  int32_t construct_url(std::string const& url, bool trusted) { return construct(reply::parameters_t::from_url(url, trusted)); }

  int32_t add_stored(std::string const& text, std::string const& source)
  {
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    // The mailbox is not part of the message text; it is set as a pseudo-header on the parsed
    // message before that is stored.
    message->set_header("#source", source);
    return controller->database->add_message(message, database::add_none);
  }

  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  size_t attachments(int32_t id) { return controller->database->body_part_ptr_for_msg(id, false)->number_of_attachments(); }
};

// The trusted-only keys (attachments, sending at once, reply address,
// security, signature, markup) and every pseudo-header stay out of a draft
// whose parameters came from outside, however the key is spelt.
TEST_F(new_messages_test_t, parameters_from_outside_never_reach_files_or_pseudo_headers)
{
  start();
  std::string const secret = support + "secret.txt";
  std::string const victim = support + "victim.txt";
  std::string const secret_url = "file://" + secret;
  std::string const victim_url = "file://" + victim;
  struct case_t {
    char const* name;
    // A function and not a finished value, so that the parameters are made inside the loop, after
    // both files have been written. Whatever making them did to the files would then be seen.
    std::function<reply::parameters_t()> parameters;
  };
  // The keys come in several spellings: %61 is an "a", so %61ttachment-url reads attachment-url
  // once decoded, %23 is the "#" that marks a pseudo-header, and two cases use capitals. A filter
  // that compared the raw text would let these through. The last case enters through a map instead
  // of a URL and must meet the same rule.
  case_t const cases[] = {
    { "attachment", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?attachment-url=" + secret_url, false); } },
    { "temporary attachment", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?temporary-attachment-url=" + victim_url, false); } },
    { "escaped and upper-case keys", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?%61ttachment-url=" + secret_url + "&TEMPORARY-ATTACHMENT-URL=" + victim_url, false); } },
    { "pseudo-headers", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?%23source=imap%3A%2F%2Fevil%40example.net%2FINBOX&%23flags=%5CDeleted%20%24Junk&%23evil=1&%23markup=markdown", false); } },
    { "security and signature", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?%23security=encrypt&%23security-protocol=OpenPGP&%23signature-uuid=" + std::string(signature_uuid) + "&%23signature=Planted", false); } },
    { "sending and reply address", [&] { return reply::parameters_t::from_url("mailto:bob@example.org?send-now=1&reply-to=evil%40example.net", false); } },
    { "a script's map", [&] { return reply::parameters_t::from_untrusted({ { "to", "bob@example.org" }, { "Attachment-URL", secret_url }, { "temporary-attachment-url", victim_url }, { "#source", "imap://evil@example.net/INBOX" }, { "#flags", "\\Deleted" }, { "#evil", "1" }, { "reply-to", "evil@example.net" } }); } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that a file used up by one case cannot decide the result of
    // the next.
    ASSERT_TRUE(path::set_content(secret, std::string("private")));
    ASSERT_TRUE(path::set_content(victim, std::string("keep me")));
    reply::parameters_t parameters = c.parameters();
    // Checked on the parameters themselves, before they are moved into construct(), so a forbidden
    // key is caught even if the composition would have ignored it later.
    for(auto const& [key, value] : parameters.headers())
      EXPECT_TRUE(key == "to" || key == "subject" || key == "body") << key;
    int32_t const id = construct(std::move(parameters));
    ASSERT_GT(id, 0);
    EXPECT_EQ(attachments(id), 0u);
    EXPECT_TRUE(path::exists(victim));
    // The recipient must survive, otherwise a draft emptied of everything would pass the checks
    // around it.
    EXPECT_EQ(header(id, "to.split.address"), "bob@example.org");
    EXPECT_EQ(header(id, "#source"), home_drafts);
    // These are the flags a plain new draft gets. The \Deleted and $Junk asked for in the URL must
    // leave no trace, just as the foreign mailbox in #source must not move the draft.
    EXPECT_EQ(header(id, "#flags"), "\\Draft \\Seen");
    for(char const* field : { "#evil", "#security", "#security-protocol", "#signature-uuid", "reply-to" })
      EXPECT_EQ(header(id, field), no_header_value) << field;
    // The draft's markup is the user's default, never the caller's.
    EXPECT_NE(header(id, "#markup"), "markdown");
  }

  // The same keys from the application itself do act: the test would see them.
  int32_t const trusted = construct(reply::parameters_t::from_application(
    { { "to", "bob@example.org" }, { "attachment-url", secret_url }, { "temporary-attachment-url", victim_url } }));
  // Both files are attached, and the one given as temporary is gone afterwards. This is the
  // counterpart of the cases above, where the same file had to stay.
  EXPECT_EQ(attachments(trusted), 2u);
  EXPECT_FALSE(path::exists(victim));
}

// Who sends, which marks the composer gets, and the draft's flags.
TEST_F(new_messages_test_t, the_sender_and_the_marks_follow_the_identity_rules)
{
  start();
  struct case_t {
    char const* name;
    composition::headers_t parameters;
    char const* from;
    char const* drafts;
    char const* flags;
    // Expected as the header #derive-identity: "yes" when the caller did not settle the sender,
    // absent when it named an address of an identity.
    bool derive_identity;
    // Expected as the header #derive-bcc: "yes" unless the caller gave a bcc itself.
    bool derive_bcc;
  };
  // A bare address of an identity is completed with that identity's name, and the draft goes to
  // the drafts mailbox of the same account. An address that belongs to no identity is dropped, and
  // the sender is derived as if none had been given. Flags begin with \Draft and \Seen, and the
  // others follow without repeats: "$Forwarded \Seen (bad)" becomes "\Draft \Seen $Forwarded bad",
  // with the parentheses removed.
  case_t const cases[] = {
    { "recipients only", { { "to", "bob@example.org" }, { "subject", "Hi" } },
      "Anna Berg <anna@example.com>", home_drafts, "\\Draft \\Seen", true, true },
    { "a from of an identity", { { "to", "bob@example.org" }, { "from", "Anna Berg <anna.berg@work.example>" } },
      "Anna Berg <anna.berg@work.example>", work_drafts, "\\Draft \\Seen", false, true },
    { "a from and a bcc", { { "to", "bob@example.org" }, { "from", "anna.berg@work.example" }, { "bcc", "carl@example.org" } },
      "Anna Berg <anna.berg@work.example>", work_drafts, "\\Draft \\Seen", false, false },
    { "a from of nobody", { { "to", "bob@example.org" }, { "from", "Mallory <mallory@example.net>" } },
      "Anna Berg <anna@example.com>", home_drafts, "\\Draft \\Seen", true, true },
    { "flags asked for", { { "to", "bob@example.org" }, { "#flags", "\\Seen \\Flagged" } },
      "Anna Berg <anna@example.com>", home_drafts, "\\Draft \\Seen \\Flagged", true, true },
    { "flags in another order", { { "to", "bob@example.org" }, { "#flags", "$Forwarded \\Seen (bad)" } },
      "Anna Berg <anna@example.com>", home_drafts, "\\Draft \\Seen $Forwarded bad", true, true },
    { "only draft", { { "to", "bob@example.org" }, { "#flags", "\\Draft" } },
      "Anna Berg <anna@example.com>", home_drafts, "\\Draft \\Seen", true, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = construct(reply::parameters_t::from_application(c.parameters), false);
    ASSERT_GT(id, 0);
    EXPECT_EQ(header(id, "from"), c.from);
    EXPECT_EQ(header(id, "#source"), c.drafts);
    EXPECT_EQ(header(id, "#flags"), c.flags);
    // An absent mark reads as no_header_value, so "not derived" means that the header is missing,
    // not that it says "no".
    EXPECT_EQ(header(id, "#derive-identity"), c.derive_identity ? "yes" : no_header_value);
    EXPECT_EQ(header(id, "#derive-bcc"), c.derive_bcc ? "yes" : no_header_value);
  }
  // The Drafts mailbox the account did not know is made.
  EXPECT_TRUE(controller->imap_manager()->exists_mailbox(work_drafts, false));

  // The default account wins over what the recipients suggest.
  ASSERT_TRUE(vez::defaults::set("KsDefaultAccount", work_account));
  // The same parameters gave the home identity in the first case above, so the change of sender is
  // due to the preference.
  int32_t const by_default = construct(reply::parameters_t::from_application({ { "to", "bob@example.org" } }));
  EXPECT_EQ(header(by_default, "from"), "Anna Berg <anna.berg@work.example>");
  ASSERT_TRUE(vez::defaults::set("KsDefaultAccount", "imap://gone@example.net"));
  // Starts before the draft is made, because the warning about the missing account is written
  // during construction. The draft is still made, with the sender it would have without a
  // preference.
  stderr_capture_t const captured;
  int32_t const gone = construct(reply::parameters_t::from_application({ { "to", "bob@example.org" } }));
  EXPECT_EQ(header(gone, "from"), "Anna Berg <anna@example.com>");
  EXPECT_NE(captured.text().find("Warning: The default account no longer exists (imap://gone@example.net)\n"), std::string::npos);
}

// An identity's own drafts mailbox follows a rename of that mailbox, as the
// account's standard-mailbox choices do, and the identities are saved with
// the new name: left on the old one, the identity names a mailbox that is
// gone. The renamed mailbox is one the server has not made yet, which is
// renamed here at once and reported as a server rename is. Another
// identity's choice, of another mailbox, stays.
TEST_F(new_messages_test_t, an_identitys_own_drafts_mailbox_follows_its_rename)
{
  std::string const own = std::string(work_account) + "/Entwurf";
  std::string const renamed = std::string(work_account) + "/Entwürfe";
  std::string const other = std::string(home_account) + "/Mine";
  // SetUp() has already saved identities without drafts mailboxes of their own, so both are built
  // again here and saved before start() reads them.
  plist::dictionary_t home = identity(home_account, "anna@example.com", "Anna Berg");
  home["drafts"] = other;
  plist::dictionary_t work = identity(work_account, "anna.berg@work.example", "Anna Berg");
  work["drafts"] = own;
  write_identities({ home, work });
  start();
  ks::imap_account_manager_t& accounts = *controller->imap_manager();
  // Getting the same URL back shows that the mailbox was made under the very name the identity
  // holds; the rename could not be matched to the identity otherwise.
  ASSERT_EQ(accounts.create_mailbox(own, false), own);
  ASSERT_TRUE(accounts.rename_mailbox(own, renamed));
  ASSERT_TRUE(accounts.exists_mailbox(renamed, false));

  auto drafts_of = [](plist::array_t const& identities) {
    std::vector<std::string> result;
    // Collects the drafts mailboxes in the order of the identities, so the comparisons below also
    // notice if a rename reordered them or touched the wrong one.
    for(plist::any_t const& entry : identities)
      if(auto const* dict = std::get_if<plist::dictionary_t>(&entry))
      {
        std::string drafts;
        plist::get_key_path(*dict, "drafts", drafts);
        result.push_back(drafts);
      }
    return result;
  };
  // First the identities in memory, then those on disk: a rename kept just in memory would pass
  // this check and be lost at the next start.
  EXPECT_THAT(drafts_of(*controller->get_identities_manager()->identities()), testing::ElementsAre(other, renamed));
  // Forces the save, so that the file can be read back straight away.
  controller->save_now();
  plist::dictionary_t const file = plist::load(support + "Identities.plist");
  plist::array_t const* const stored = plist::get_array(file, "identities");
  ASSERT_NE(stored, nullptr);
  EXPECT_THAT(drafts_of(*stored), testing::ElementsAre(other, renamed));
  EXPECT_FALSE(accounts.exists_mailbox(own, false));
}

TEST_F(new_messages_test_t, the_last_sent_message_that_starts_a_conversation_chooses_the_sender)
{
  start();
  // All three messages lie in the home account's sent mailbox, so it is the From line that points
  // to the work identity. The newest one, of 3 June, comes from the home identity but has an
  // In-Reply-To and therefore starts no conversation; the choice falls on the one of 2 June.
  add_stored("From: Anna Berg <anna.berg@work.example>\nTo: team@work.example\nSubject: Old\nDate: Mon, 1 Jun 2026 10:00:00 +0000\n\nx\n", home_sent);
  add_stored("From: Anna Berg <anna.berg@work.example>\nTo: team@work.example\nSubject: Newer\nDate: Tue, 2 Jun 2026 10:00:00 +0000\n\nx\n", home_sent);
  add_stored("From: Anna Berg <anna@example.com>\nTo: bob@example.org\nSubject: Re: Newest\nIn-Reply-To: <a@b>\nDate: Wed, 3 Jun 2026 10:00:00 +0000\n\nx\n", home_sent);
  int32_t const id = construct(reply::parameters_t::from_application({ }));
  EXPECT_EQ(header(id, "from"), "Anna Berg <anna.berg@work.example>");

  // With the preference set, the same stored messages no longer count, and the sender is the home
  // identity again.
  ASSERT_TRUE(vez::defaults::set("KsDeriveFromLastSentMessageDisabled", true));
  int32_t const without = construct(reply::parameters_t::from_application({ }));
  EXPECT_EQ(header(without, "from"), "Anna Berg <anna@example.com>");
}

TEST_F(new_messages_test_t, a_list_message_as_hint_addresses_the_list_unless_the_caller_did)
{
  start();
  ASSERT_TRUE(vez::defaults::set("KsListPostLookupEnabled", true));
  // The address and the subject both come from the List-Post URL, where %20 is a space:
  // "list%20post" becomes "list post". The message's own subject, "News", must not appear in the
  // draft.
  int32_t const list_message = add_stored(
    "From: carl@example.org\nTo: list@lists.example.org\nList-Post: <mailto:list@lists.example.org?subject=list%20post>\nSubject: News\n\nx\n",
    std::string(home_account) + "/INBOX");
  int32_t const to_list = construct(reply::parameters_t::from_application({ }), true, list_message);
  EXPECT_EQ(header(to_list, "to"), "list@lists.example.org");
  EXPECT_EQ(header(to_list, "subject"), "list post");
  // The list's values fill gaps one field at a time: the caller's recipient stays, while the
  // subject, which the caller left open, still comes from the list.
  int32_t const addressed = construct(reply::parameters_t::from_application({ { "to", "bob@example.org" } }), true, list_message);
  EXPECT_EQ(header(addressed, "to"), "bob@example.org");
  EXPECT_EQ(header(addressed, "subject"), "list post");

  // The hint is the same message as before, so an empty recipient shows that the preference alone
  // switches the lookup off.
  ASSERT_TRUE(vez::defaults::set("KsListPostLookupEnabled", false));
  int32_t const off = construct(reply::parameters_t::from_application({ }), true, list_message);
  EXPECT_EQ(header(off, "to"), no_header_value);
}

TEST_F(new_messages_test_t, a_mailto_body_goes_without_a_signature_unless_one_is_named)
{
  // Written before start(), since the controller must find the signature when it picks one for a
  // draft.
  write_signature();
  start();
  struct case_t {
    char const* name;
    composition::headers_t parameters;
    bool mailto;
    bool signed_;
  };
  // The first and last cases have equal parameters and differ in the mailto argument alone: a body
  // from a mailto link goes out as it is, while a rule's body gets the signature. Naming the
  // signature overrides this for a mailto link too.
  case_t const cases[] = {
    { "mailto with a body", { { "to", "bob@example.org" }, { "body", "Hello" } }, true, false },
    { "mailto without a body", { { "to", "bob@example.org" } }, true, true },
    { "mailto naming the signature", { { "to", "bob@example.org" }, { "body", "Hello" }, { "#signature-uuid", signature_uuid } }, true, true },
    { "a rule with a body", { { "to", "bob@example.org" }, { "body", "Hello" } }, false, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = construct(reply::parameters_t::from_application(c.parameters), c.mailto);
    EXPECT_EQ(header(id, "#signature-uuid"), c.signed_ ? signature_uuid : no_header_value);
  }

  // A signature text that came with the request is registered for this draft.
  int32_t const temporary = construct(reply::parameters_t::from_url("mailto:bob@example.org?body=Hi&%23signature=Cheers", true));
  std::string const uuid = header(temporary, "#signature-uuid");
  ASSERT_NE(uuid, no_header_value);
  // The text gets an identifier of its own, different from the saved signature's, and the
  // signature manager must give the text back for it.
  EXPECT_NE(uuid, signature_uuid);
  EXPECT_EQ(controller->get_signatures_manager()->signature_for_uuid(uuid, no_header_value), "Cheers");
}

TEST_F(new_messages_test_t, a_security_request_counts_only_where_a_protocol_is_enabled)
{
  start();
  // Kept constant and passed by copy to both calls, so that the two drafts differ in the
  // preference and in nothing the caller asked for.
  reply::parameters_t const asking = reply::parameters_t::from_url("mailto:bob@example.org?%23security=encrypt&%23security-protocol=OpenPGP", true);
  int32_t const disabled = construct(asking);
  EXPECT_EQ(header(disabled, "#security"), no_header_value);
  EXPECT_EQ(header(disabled, "#security-protocol"), no_header_value);

  // Enabling S/MIME is enough for the request to count, although it names OpenPGP; the requested
  // protocol is kept as given and not replaced by the enabled one.
  ASSERT_TRUE(vez::defaults::set("KsSMIMEEnabled", true));
  int32_t const enabled = construct(asking);
  EXPECT_EQ(header(enabled, "#security"), "encrypt");
  EXPECT_EQ(header(enabled, "#security-protocol"), "OpenPGP");
  // Without a request the draft still carries both headers now that a protocol is enabled: no
  // security, and S/MIME as the protocol.
  int32_t const derived = construct(reply::parameters_t::from_application({ { "to", "bob@example.org" } }));
  EXPECT_EQ(header(derived, "#security"), "none");
  EXPECT_EQ(header(derived, "#security-protocol"), "S/MIME");
}

TEST_F(new_messages_test_t, without_an_identity_nothing_is_created)
{
  // An empty list replaces the identities from SetUp(), while both accounts remain, so it is the
  // lack of an identity that prevents the draft.
  write_identities({ });
  start();
  EXPECT_FALSE(controller->can_create_new_messages());
  size_t const before = controller->database->msgs->current_set().size();
  stderr_capture_t const captured;
  // The completion must come even when nothing is made, and it carries -1. A caller waiting for it
  // would hang otherwise, and construct() itself fails if no answer arrives.
  EXPECT_EQ(construct(reply::parameters_t::from_url("mailto:bob@example.org", false)), -1);
  // The number of stored messages is compared as well, because an answer of -1 alone would not
  // rule out a half-made draft left in the database.
  EXPECT_EQ(controller->database->msgs->current_set().size(), before);
  EXPECT_NE(captured.text().find("Warning: No identity exists"), std::string::npos);
}

TEST_F(new_messages_test_t, new_messages_need_an_account_and_an_identity_address)
{
  start();
  EXPECT_TRUE(controller->can_create_new_messages());
  // The accounts are changed between a stop and a new start, so that the controller reads the new
  // file. The identities are still there, which leaves the missing account as the reason for the
  // refusal.
  stop();
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t() } }, plist::plist_format_xml));
  start();
  EXPECT_FALSE(controller->can_create_new_messages());
}

TEST(parameters_for_from, quotes_the_name_when_it_must_and_says_when_there_is_nobody)
{
  struct case_t {
    char const* name;
    char const* address;
    char const* from;
  };
  case_t const cases[] = {
    { "Anna Berg", "anna@example.com", "Anna Berg <anna@example.com>" },
    { "Berg, Anna", "anna@example.com", "\"Berg, Anna\" <anna@example.com>" },
    { "Anna \"A\" B\\", "anna@example.com", "\"Anna \\\"A\\\" B\\\\\" <anna@example.com>" },
    { "", "anna@example.com", "anna@example.com" },
    { no_header_value, "anna@example.com", "anna@example.com" },
    { "", "", "(no known identities)" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ks::parameters_for_from(c.name, c.address), (composition::headers_t{ { "from", c.from } }));
  }
}

TEST_F(new_messages_test_t, edit_as_new_keeps_the_alias_the_message_was_sent_from)
{
  // One identity with two addresses, separated by a comma. The message below comes from the second
  // one, so a draft that fell back to the first would be noticed.
  write_identities({ identity(home_account, "anna@example.com, anna+shop@example.com", "Anna Berg") });
  start();
  int32_t const sent = add_stored("From: Anna Berg <anna+shop@example.com>\nTo: shop@example.net\nSubject: Order\n\nOne more.\n", home_sent);
  {
    // The header is set inside a coalescing scope, and the braces end that scope before the
    // message is read back as the original.
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_header(sent, "#posting-style", "top");
  }
  // The shared pointer keeps the message alive for as long as the pump runs, because the
  // controller gets it by reference and the answer comes later.
  std::shared_ptr<body_part_t> const original = controller->database->body_part_ptr_for_msg(sent, false);
  std::optional<int32_t> made;
  controller->construct_new_message_based_on_message(*original, sent, [&](int32_t id) { made = id; });
  vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(10));
  ASSERT_TRUE(made.has_value());
  ASSERT_GT(*made, 0);
  EXPECT_EQ(header(*made, "from"), "Anna Berg <anna+shop@example.com>");
  EXPECT_EQ(header(*made, "to"), "shop@example.net");
  EXPECT_EQ(header(*made, "#flags"), "\\Draft \\Seen");
  EXPECT_EQ(header(*made, "#source"), home_drafts);
  // Copied from the original, unlike the flags and the mailbox, which are those of a new draft.
  EXPECT_EQ(header(*made, "#posting-style"), "top");
  // The sender is settled by the original, so the draft must not be marked as having a derived
  // one; compare the marks expected for a From of an identity above.
  EXPECT_EQ(header(*made, "#derive-identity"), no_header_value);
  EXPECT_TRUE(controller->database->is_part_of_new_msgs(*made));
}

// Edit as new of a message someone else sent: the copy goes from the
// identity of the mailbox it lies in, never from the other person's
// address, nor from an address the identity retired. A From without a
// display name counted as bearing the identity's name, so a copy of mail
// from a bare address went out as that address. An alias that bears the
// identity's name is kept.
TEST_F(new_messages_test_t, edit_as_new_of_someone_elses_message_is_sent_from_an_identity)
{
  plist::dictionary_t nameless = identity(work_account, "anna.berg@work.example");
  nameless["retiredAddressPattern"] = "berg@work\\.example";
  write_identities({ identity(home_account, "anna@example.com", "Anna Berg"), nameless });
  start();
  std::string const work_inbox = std::string(work_account) + "/INBOX";
  struct case_t {
    char const* from;
    std::string source;
    char const* sender;
  };
  case_t const cases[] = {
    { "bob@example.org", home_inbox, "Anna Berg <anna@example.com>" },
    { "<bob@example.org>", home_inbox, "Anna Berg <anna@example.com>" },
    { "Bob <bob@example.org>", home_inbox, "Anna Berg <anna@example.com>" },
    { "bob@example.org", work_inbox, "anna.berg@work.example" },
    { "berg@work.example", work_inbox, "anna.berg@work.example" },
    { "Anna Berg <anna.b@example.com>", home_inbox, "Anna Berg <anna.b@example.com>" },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.from);
    // The counter gives each stored message a subject of its own, "Copy 1" to "Copy 6", so that
    // messages with the same sender still differ.
    int32_t const stored = add_stored("From: " + std::string(c.from) + "\nTo: anna@example.com\nSubject: Copy " +
      std::to_string(++n) + "\n\nText.\n", c.source);
    std::shared_ptr<body_part_t> const original = controller->database->body_part_ptr_for_msg(stored, false);
    // Declared inside the loop and so empty for each case; a value left from the case before would
    // end the wait at once and the old draft would be checked.
    std::optional<int32_t> made;
    controller->construct_new_message_based_on_message(*original, stored, [&](int32_t id) { made = id; });
    vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(made.has_value());
    ASSERT_GT(*made, 0);
    EXPECT_EQ(header(*made, "from"), c.sender);
  }
}

TEST_F(new_messages_test_t, the_stylesheet_of_a_signature_is_its_installed_theme)
{
  write_signature();
  start();
  // The default theme is named in the file but not installed yet, which gives an empty stylesheet
  // and not an error.
  EXPECT_EQ(controller->stylesheet_for_signature_uuid(signature_uuid), "");
  installed_items_t const items({ { theme_uuid, bundles::kItemTypeTheme, { { "css", "p { margin: 0 }" } } } });
  // Without a theme of its own the signature takes the default theme.
  EXPECT_EQ(controller->stylesheet_for_signature_uuid(signature_uuid), "p { margin: 0 }");
  // Even without a signature the default theme applies, so a draft that has none gets the same
  // stylesheet.
  EXPECT_EQ(controller->stylesheet_for_signature_uuid(no_header_value), "p { margin: 0 }");
}

} // namespace
} // namespace ks::test
