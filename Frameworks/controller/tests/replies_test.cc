// Replies, forwards and redirections of stored messages, built by the real
// composition over a controller with two IMAP accounts and their identities.
#include "test_accounts.h"

#include "controller_fixture.h"
#include "gpg_home.h"
#include "identities_fixture.h"

#include <accounts/imap_account_manager.h>
#include <composition/construct_reply.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/header_oracle.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <algorithm>
#include <optional>

namespace ks::test {
namespace {

// SetUp stores one signature under this uuid, and a full reply is expected to name it in
// "#signature-uuid". The setting up and the expectation have to share the constant, or the
// comparison with the bare reply loses its reference.
char const* const reply_signature_uuid = "0A1B2C3D-0000-4000-8000-000000000002";

// The tests look at the protection proposed for an answer to this message, never at its clear
// text, so the body need not decrypt. What matters is the declared type, enveloped-data.
std::string const smime_enveloped =
  "From: Carl <carl@example.org>\nTo: Anna Berg <anna@example.com>\nSubject: Secret\nMessage-ID: <secret@example.org>\n"
  "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
  "Content-Transfer-Encoding: base64\n\n"
  "MIAGCSqGSIb3DQEHA6CAMIACAQAxggEwMIIBLAIBADAUMA8xDTALBgNVBAMMBFRlc3QCAQEw\n";
// The signature part holds just the word "sig", so no expectation may depend on a signature that
// verifies: being signed has to follow from the multipart/signed structure.
std::string const pgp_signed =
  "From: Carl <carl@example.org>\nTo: Anna Berg <anna@example.com>\nSubject: Signed\nMessage-ID: <signed@example.org>\n"
  "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"s\"\n\n"
  "--s\nContent-Type: text/plain\n\nSigned words\n--s\nContent-Type: application/pgp-signature\n\nsig\n--s--\n";
// Used for the proposed protection alone. Tests that need readable text behind the encryption
// build their message with encrypted_to_anna() instead.
std::string const pgp_encrypted =
  "From: Carl <carl@example.org>\nTo: Anna Berg <anna@example.com>\nSubject: Sealed\nMessage-ID: <sealed@example.org>\n"
  "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\n\n"
  "--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
  "--enc\nContent-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\n\nhQEMA0000\n-----END PGP MESSAGE-----\n--enc--\n";
std::string const plain =
  "From: Carl <carl@example.org>\nTo: Anna Berg <anna@example.com>\nSubject: Plain\nMessage-ID: <plain@example.org>\n\nOpen words\n";

// Runs the controller over two accounts and turns its callback interface into plain return values:
// the helpers start a request, run the main loop until the callback has delivered, and hand back
// the built message or the id of the stored one. A time-out is reported as a test failure inside
// the helper, and the value returned then is one that success never gives.
class replies_test_t : public controller_test_t {
protected:
  // The accounts, identities and signatures are written before start(), so that they are on disk
  // when the controller comes up. A test that needs another identity adds it to the running
  // identities manager instead.
  void SetUp() override
  {
    // Home alone names a sent mailbox. That is why the tests put messages sent from either
    // identity into home_sent.
    plist::array_t const sources = {
      plist::dictionary_t{ { "serverURL", home_account }, { "name", "Home" }, { "sent", home_sent } },
      plist::dictionary_t{ { "serverURL", work_account }, { "name", "Work" } },
    };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
    plist::array_t const identities = { identity(home_account, "anna@example.com", "Anna Berg"),
                                        identity(work_account, "anna.berg@work.example", "Anna Berg") };
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
    plist::array_t const signatures = { plist::dictionary_t{ { "uuid", reply_signature_uuid }, { "name", "Short" }, { "string", "-- \nAnna" } } };
    ASSERT_TRUE(plist::save(support + "Signatures.plist", plist::dictionary_t{ { "signatures", signatures } }, plist::plist_format_xml));
    start();
  }

  // Parses the text and stores it as one message in the given mailbox. "#source" is set on the
  // parsed message before it is added, so the mailbox is stored with it. A message added this way
  // has its thread id when the call returns, which the forwarding loop test relies on; one added
  // inside an open batch does not have it yet.
  int32_t add_stored(std::string const& text, std::string const& source = home_inbox)
  {
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    return controller->database->add_message(message, database::add_none);
  }

  // The reply as built (not stored), waited for.
  std::shared_ptr<body_part_t> reply(std::vector<int32_t> const& ids, reply::options options,
    std::optional<composition::headers_t> const& parameters = std::nullopt)
  {
    // Two levels tell two outcomes apart: an empty optional means that the callback has not come,
    // a null pointer in it means that it came without a message. The return value merges them into
    // null, but the first has already failed the expectation.
    std::optional<std::shared_ptr<body_part_t>> built;
    std::optional<reply::parameters_t> request;
    if(parameters)
      request = reply::parameters_t::from_application(*parameters);
    // The callback may come during this call or later from the main loop. The wait that follows
    // covers both, since it looks at the optional and not at the way it was filled.
    controller->reply_to_messages(ids, options, request, [&](std::shared_ptr<body_part_t> const& message) { built = message; });
    vez::dispatch::main_loop::pump_until([&] { return built.has_value(); }, std::chrono::seconds(10));
    EXPECT_TRUE(built.has_value());
    return built.value_or(nullptr);
  }
  // Takes the caller's optional by reference because the callback fills it while the loop runs
  // here. The result -1 means that nothing came in ten seconds; it differs from 0, which the
  // controller reports when it made no message, so a refusal is not mistaken for a time-out.
  int32_t wait_for(std::optional<int32_t> const& made)
  {
    vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(10));
    EXPECT_TRUE(made.has_value());
    return made.value_or(-1);
  }
  // The default recipient, no_header_value, asks for a forward for the user to complete. With an
  // address the result is stored among the ordinary messages, and the loop guard may refuse it,
  // which shows as id 0.
  int32_t forward(std::vector<int32_t> const& ids, std::string const& recipient = no_header_value)
  {
    std::optional<int32_t> made;
    controller->construct_forwarding_of_messages(ids, 0, recipient, [&](int32_t id) { made = id; });
    return wait_for(made);
  }
  // Unlike forward(), this does not run the main loop: waiting here would hide a redirection that
  // had become asynchronous.
  int32_t redirect(int32_t id, std::string const& recipient = no_header_value)
  {
    std::optional<int32_t> made;
    controller->construct_redirection_of_message(id, recipient, [&](int32_t new_id) { made = new_id; });
    // A redirection is stored before the call returns.
    EXPECT_TRUE(made.has_value());
    return made.value_or(-1);
  }

  // Reads the database's column, so it works for stored messages. built_header() reads the message
  // object in memory, which is where the headers of a reply that was not stored are found.
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  static std::string built_header(std::shared_ptr<body_part_t> const& message, char const* field)
  {
    // A null message gives a text different from no_header_value. Otherwise a check that a header
    // is absent would pass when there was no message at all.
    return message ? message->get_header(field, no_header_value) : "no message";
  }
};

// Whom a reply goes to and from which identity: a message the user sent is
// answered to its recipients (the follow-up form) from the identity that
// sent it, unless the caller gave a "to" or the recipients are all the
// user's own.
TEST_F(replies_test_t, a_reply_to_a_message_the_user_sent_goes_to_its_recipients)
{
  int32_t const sent_home = add_stored("From: Anna Berg <anna@example.com>\nTo: Bob <bob@example.org>\nSubject: Plans\n\nHi Bob\n", home_sent);
  // Written from the work identity but kept in the home account's sent mailbox. The expected
  // answer comes from the work address and goes to the work drafts, so the sender's address has to
  // decide the identity, not the mailbox the message lies in.
  int32_t const sent_work = add_stored("From: Anna Berg <anna.berg@work.example>\nTo: Bob <bob@example.org>\nSubject: Budget\n\nHi\n", home_sent);
  // Both recipients are the user's own addresses, so there is nobody to follow up to and the
  // answer goes to Carl. Of the two identities, the expected one is the first address in To.
  int32_t const to_self = add_stored("From: Carl <carl@example.org>\nTo: anna@example.com, anna.berg@work.example\nSubject: Both\n\nx\n");
  int32_t const received = add_stored(plain);
  struct case_t {
    char const* name;
    int32_t id;
    std::optional<composition::headers_t> parameters;
    char const* to;
    char const* from;
    char const* source;
  };
  case_t const cases[] = {
    { "own message", sent_home, std::nullopt, "Bob <bob@example.org>", "Anna Berg <anna@example.com>", home_drafts },
    { "own message of the other identity", sent_work, std::nullopt, "Bob <bob@example.org>", "Anna Berg <anna.berg@work.example>", work_drafts },
    { "own message with a given to", sent_home, composition::headers_t{ { "to", "Dora <dora@example.net>" } },
      "Dora <dora@example.net>", "Anna Berg <anna@example.com>", home_drafts },
    { "recipients all own", to_self, std::nullopt, "Carl <carl@example.org>", "Anna Berg <anna@example.com>", home_drafts },
    { "received message", received, std::nullopt, "Carl <carl@example.org>", "Anna Berg <anna@example.com>", home_drafts },
    { "a from of an identity", received, composition::headers_t{ { "from", "anna.berg@work.example" } },
      "Carl <carl@example.org>", "Anna Berg <anna.berg@work.example>", work_drafts },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::shared_ptr<body_part_t> const built = reply({ c.id }, reply::kReplySender, c.parameters);
    ASSERT_TRUE(built);
    EXPECT_EQ(built_header(built, "to"), c.to);
    EXPECT_EQ(built_header(built, "from"), c.from);
    EXPECT_EQ(built_header(built, "#source"), c.source);
    EXPECT_EQ(built_header(built, "#flags"), "\\Draft \\Seen");
  }
}

// A reply to all leaves out every address of the user, as the sender wrote
// it: those of the identities and those a retired pattern still knows as
// the user's (a retired address written with capitals once stayed in Cc).
TEST_F(replies_test_t, a_reply_to_all_leaves_out_every_address_of_the_user)
{
  plist::dictionary_t retired = identity(work_account, "anna.b@work.example", "Anna Berg");
  retired["retiredAddressPattern"] = "old-anna@example\\.com";
  controller->identities_manager->add_identity(retired);
  // Of the three To addresses, the first is an identity's and the second a retired one, so bob
  // remains and moves to Cc. The work address goes from Cc and Dora stays. The expected order is
  // the rest of To followed by the rest of Cc.
  int32_t const received = add_stored("From: Carl <carl@example.org>\n"
    "To: Anna Berg <ANNA@Example.com>, Old <Old-Anna@Example.com>, bob@example.org\n"
    "Cc: anna.berg@WORK.example, Dora <dora@example.net>\nSubject: All\nMessage-ID: <all@example.org>\n\nx\n");
  std::shared_ptr<body_part_t> const built = reply({ received }, reply::kReplyAll);
  ASSERT_TRUE(built);
  EXPECT_EQ(built_header(built, "to"), "Carl <carl@example.org>");
  EXPECT_EQ(built_header(built, "cc"), "bob@example.org, Dora <dora@example.net>");
}

// "##subpart" answers a part inside each parent; a path that leads nowhere
// stops where it got, and one that is not a number answers the message.
TEST_F(replies_test_t, a_subpart_path_picks_the_part_answered)
{
  // Part 1 is the text and part 2 the enclosed message. The path "2.1" goes into part 2 and on to
  // what it encloses, so the answer has to take its recipient and subject from the inner headers.
  int32_t const outer = add_stored(
    "From: Carl <carl@example.org>\nTo: anna@example.com\nSubject: Outer\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
    "--m\nContent-Type: text/plain\n\nOuter words\n"
    "--m\nContent-Type: message/rfc822\n\n"
    "From: Dora <dora@example.net>\nTo: carl@example.org\nSubject: Inner\n\nInner words\n"
    "--m--\n");
  struct case_t {
    char const* path;
    char const* to;
    char const* subject;
  };
  // Parts are counted from 1. "2.1." shows that a closing dot changes nothing. "9" is past the
  // last part and "0" before the first, so both stop at the outer message, and the ".1" after the
  // 0 leads no further.
  case_t const cases[] = {
    { "2.1", "Dora <dora@example.net>", "Re: Inner" },
    { "2.1.", "Dora <dora@example.net>", "Re: Inner" },
    { "9", "Carl <carl@example.org>", "Re: Outer" },
    { "0.1", "Carl <carl@example.org>", "Re: Outer" },
    { "x", "Carl <carl@example.org>", "Re: Outer" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.path);
    // No assertion guards against a null reply here: built_header() turns it into "no message",
    // which matches none of the expected values.
    std::shared_ptr<body_part_t> const built = reply({ outer }, reply::kReplySender, composition::headers_t{ { "##subpart", c.path } });
    EXPECT_EQ(built_header(built, "to"), c.to);
    EXPECT_EQ(built_header(built, "subject"), c.subject);
  }
}

// The message list's preliminary reply: only headers, built before the call
// returns, without the settings a full reply gets.
TEST_F(replies_test_t, a_headers_only_reply_is_synchronous_and_bare)
{
  // With no protection enabled a full reply has no "#security" either, and its absence from the
  // bare reply would prove nothing.
  ASSERT_TRUE(vez::defaults::set("KsSMIMEEnabled", true));
  int32_t const received = add_stored(plain);

  // The full reply is the reference: it must carry the signature and security headers that the
  // bare one is expected to lack.
  std::shared_ptr<body_part_t> const full = reply({ received }, reply::kReplySender);
  EXPECT_EQ(built_header(full, "#signature-uuid"), reply_signature_uuid);
  EXPECT_NE(built_header(full, "#security"), no_header_value);

  std::optional<std::shared_ptr<body_part_t>> bare;
  // The main loop is deliberately not run after this call, so a callback that comes later fails
  // the next assertion.
  controller->reply_to_messages({ received }, reply::kReplyAll | reply::kHeadersOnly, std::nullopt,
    [&](std::shared_ptr<body_part_t> const& message) { bare = message; });
  // First that the callback has run, then that it brought a message; the second check reads the
  // optional and needs the first.
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(*bare);
  EXPECT_EQ(built_header(*bare, "to"), "Carl <carl@example.org>");
  EXPECT_EQ(built_header(*bare, "subject"), "Re: Plain");
  for(char const* field : { "#quoted-markup", "#signature-uuid", "#security", "#security-protocol" })
    EXPECT_EQ(built_header(*bare, field), no_header_value) << field;
}

// Goes through the storing path, which reports an id in place of the message. With two parents the
// draft remembers both, in the order in which they were given, and the expected vector checks that
// order too.
TEST_F(replies_test_t, a_stored_reply_is_a_new_draft_that_remembers_its_parents)
{
  int32_t const first = add_stored(plain);
  int32_t const second = add_stored("From: Dora <dora@example.net>\nTo: anna@example.com\nSubject: Other\n\nx\n");
  std::optional<int32_t> made;
  controller->construct_reply_to_messages({ first, second }, reply::kReplyAll, std::nullopt, [&](int32_t id) { made = id; });
  int32_t const id = wait_for(made);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(controller->database->is_part_of_new_msgs(id));
  EXPECT_EQ(header(id, "#source"), home_drafts);
  EXPECT_EQ(header(id, "#flags"), "\\Draft \\Seen");
  EXPECT_NE(header(id, "#quoted-markup"), no_header_value);
  EXPECT_EQ(controller->database->draft_dependencies[id], (std::vector<int32_t>{ first, second }));

  // Nothing stored answers nothing, and says so.
  std::optional<int32_t> none;
  stderr_capture_t const captured;
  // The completion has to come even when no parent is stored, or the caller would wait for good.
  // It reports 0, which wait_for() keeps apart from its own -1.
  controller->construct_reply_to_messages({ 999999 }, reply::kReplySender, std::nullopt, [&](int32_t id) { none = id; });
  EXPECT_EQ(wait_for(none), 0);
  EXPECT_NE(captured.text().find("Warning: Message 999999 is not stored"), std::string::npos);
}

// Replies for rules: one per message, stored together in one batch with the
// send-later text, reported once; no parents are remembered.
TEST_F(replies_test_t, replying_to_each_message_stores_all_replies_in_one_batch)
{
  id_set_t ids;
  for(char const* sender : { "carl@example.org", "dora@example.net", "erik@example.com" })
    ids.insert(add_stored("From: " + std::string(sender) + "\nTo: anna@example.com\nSubject: Question\n\nx\n"));
  ids.insert(999999); // not stored: no reply, but the completion still comes

  // The watcher on the send-later column is how the test sees batches: a notification carries the
  // set of messages that changed. Three replies stored one by one would give three sets; stored
  // together they give one set of three.
  header_oracle_t* const column = controller->database->oracle_manager.oracle_for_field_string("#send-later-string");
  std::vector<id_set_t> notified;
  // The set of changed messages can be null, so it is checked before it is copied.
  auto const watcher = column->add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& changed) {
    if(changed)
      notified.push_back(*changed);
  });
  int completions = 0;
  id_set_t made;
  controller->reply_messages(ids, reply::kReplySender,
    reply::parameters_t::from_application({ { "#send-later-string", "in 1 hour" } }), [&](id_set_t const& replies) {
      ++completions;
      made = replies;
    });
  vez::dispatch::main_loop::pump_until([&] { return completions > 0; }, std::chrono::seconds(20));
  // The wait above ends with the first completion. Running the loop once more gives a second
  // completion or a late notification the chance to arrive, without which the counts of one below
  // would say little.
  pump();
  // The callback writes into a local vector, so it has to be removed before the test returns and
  // the vector is gone.
  column->remove_callback(watcher);

  EXPECT_EQ(completions, 1);
  ASSERT_EQ(made.size(), 3u);
  // The order in which the replies received their ids is no part of the promise, so the recipients
  // are compared as a set.
  std::set<std::string> recipients;
  for(int32_t const id : made)
  {
    EXPECT_EQ(header(id, "#send-later-string"), "in 1 hour");
    EXPECT_TRUE(controller->database->is_part_of_new_msgs(id));
    EXPECT_FALSE(controller->database->draft_dependencies.count(id));
    recipients.insert(header(id, "to"));
  }
  EXPECT_EQ(recipients, (std::set<std::string>{ "carl@example.org", "dora@example.net", "erik@example.com" }));
  // All three reached the column's watchers in one batch.
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified.front(), made);
}

// The protection a reply or forward proposes, from its parents: one
// encrypted parent among several is enough; forwards keep only encryption.
TEST_F(replies_test_t, protected_parents_keep_replies_and_forwards_protected)
{
  // The parents cover the kinds that matter: encrypted with S/MIME, encrypted and signed with
  // OpenPGP, and open. They are stored once, and the cases vary the settings over them.
  int32_t const enveloped = add_stored(smime_enveloped);
  int32_t const pgp = add_stored(pgp_encrypted);
  int32_t const signed_pgp = add_stored(pgp_signed);
  int32_t const open = add_stored(plain);
  struct case_t {
    char const* name;
    std::vector<int32_t> ids;
    bool forwarding;
    plist::dictionary_t settings;
    char const* security;
    char const* protocol;
  };
  plist::dictionary_t const smime{ { "KsSMIMEEnabled", true } };
  // With KsSMIMEEnabled alone an encrypted parent gives "signAndEncrypt", so an unset
  // KsSignAndEncryptIfRepliedMessageEncrypted counts as on; set to false, the same parent gives
  // "sign". The protocol follows the parent if that protocol is enabled: with both on, a forward
  // of an OpenPGP message proposes OpenPGP, while a signed OpenPGP parent with S/MIME alone gets
  // S/MIME. "none" means that a protocol is enabled but no protection proposed; with nothing
  // enabled the headers are missing altogether.
  case_t const cases[] = {
    { "reply to S/MIME encrypted", { enveloped }, false, smime, "signAndEncrypt", "S/MIME" },
    { "reply with signing only asked", { enveloped }, false,
      { { "KsSMIMEEnabled", true }, { "KsSignIfRepliedMessageSigned", true }, { "KsSignAndEncryptIfRepliedMessageEncrypted", false } },
      "sign", "S/MIME" },
    { "reply to OpenPGP with only S/MIME enabled", { signed_pgp }, false,
      { { "KsSMIMEEnabled", true }, { "KsSignIfRepliedMessageSigned", true } }, "sign", "S/MIME" },
    { "reply to OpenPGP encrypted", { pgp }, false, { { "KsOpenPGPEnabled", true } }, "signAndEncrypt", "OpenPGP" },
    { "reply to an open message", { open }, false, smime, "none", "S/MIME" },
    { "reply to several, one encrypted", { open, enveloped }, false, smime, "signAndEncrypt", "S/MIME" },
    { "nothing enabled", { enveloped }, false, { }, no_header_value, no_header_value },
    { "forward of S/MIME encrypted", { enveloped }, true, smime, "signAndEncrypt", "S/MIME" },
    { "forward of several, one encrypted", { open, pgp }, true, { { "KsSMIMEEnabled", true }, { "KsOpenPGPEnabled", true } },
      "signAndEncrypt", "OpenPGP" },
    { "forward of a signed message", { signed_pgp }, true,
      { { "KsOpenPGPEnabled", true }, { "KsSignIfRepliedMessageSigned", true } }, "none", "OpenPGP" },
    { "forward of an open message", { open }, true, smime, "none", "S/MIME" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The keys are removed, not set to false, because unset is a state of its own that several
    // cases rely on. Without this a case would inherit the settings of the one before it.
    for(char const* key : { "KsSMIMEEnabled", "KsOpenPGPEnabled", "KsSignIfRepliedMessageSigned", "KsSignAndEncryptIfRepliedMessageEncrypted" })
      vez::defaults::remove(key);
    for(auto const& [key, value] : c.settings)
      ASSERT_TRUE(vez::defaults::set(key, value));
    // Forwards are stored first and their headers read back from the database; replies are checked
    // as built. Both have to arrive at the same two headers.
    if(c.forwarding)
    {
      int32_t const id = forward(c.ids);
      ASSERT_GT(id, 0);
      EXPECT_EQ(header(id, "#security"), c.security);
      EXPECT_EQ(header(id, "#security-protocol"), c.protocol);
    }
    else
    {
      std::shared_ptr<body_part_t> const built = reply(c.ids, reply::kReplySender);
      EXPECT_EQ(built_header(built, "#security"), c.security);
      EXPECT_EQ(built_header(built, "#security-protocol"), c.protocol);
    }
  }
}

// What the composer learns from a forward or a redirection, and where each
// is stored: in the set of new messages for the user, ready to send when a
// rule gave the recipient.
TEST_F(replies_test_t, forwards_and_redirections_carry_their_marks)
{
  int32_t const original = add_stored(plain);

  // Without a recipient the forward is a draft for the user: it is in the set of new messages,
  // remembers its parent, and carries the marks that let the sender identity and Bcc be derived
  // later.
  int32_t const forwarded = forward({ original });
  ASSERT_GT(forwarded, 0);
  EXPECT_TRUE(controller->database->is_part_of_new_msgs(forwarded));
  EXPECT_EQ(header(forwarded, "#forwarding"), "yes");
  EXPECT_EQ(header(forwarded, "#derive-bcc"), "yes");
  EXPECT_EQ(header(forwarded, "#derive-identity"), "yes");
  EXPECT_EQ(header(forwarded, "#source"), home_drafts);
  EXPECT_EQ(header(forwarded, "subject"), "Fwd: Plain");
  EXPECT_EQ(controller->database->draft_dependencies[forwarded], std::vector<int32_t>{ original });

  // With a recipient the result is found among the ordinary messages, where the one for the user
  // was found among the new ones.
  int32_t const addressed = forward({ original }, "dora@example.net");
  ASSERT_GT(addressed, 0);
  EXPECT_TRUE(controller->database->is_part_of_msgs(addressed));
  EXPECT_EQ(header(addressed, "to"), "dora@example.net");

  // A redirection passes the message on as it is: the subject gets no prefix and the user appears
  // in Resent-From. It carries the identity mark, but neither the forwarding nor the Bcc mark.
  int32_t const redirected = redirect(original);
  ASSERT_GT(redirected, 0);
  EXPECT_TRUE(controller->database->is_part_of_new_msgs(redirected));
  EXPECT_EQ(header(redirected, "#derive-identity"), "yes");
  EXPECT_EQ(header(redirected, "#derive-bcc"), no_header_value);
  EXPECT_EQ(header(redirected, "#forwarding"), no_header_value);
  EXPECT_EQ(header(redirected, "resent-from"), "Anna Berg <anna@example.com>");
  EXPECT_EQ(header(redirected, "subject"), "Plain");
  EXPECT_EQ(controller->database->draft_dependencies[redirected], std::vector<int32_t>{ original });

  int32_t const resent = redirect(original, "dora@example.net");
  EXPECT_TRUE(controller->database->is_part_of_msgs(resent));
  EXPECT_EQ(header(resent, "resent-to"), "dora@example.net");

  ASSERT_TRUE(vez::defaults::set("KsForwardingDeriveIdentityFromRecipient", false));
  EXPECT_EQ(header(forward({ original }), "#derive-identity"), no_header_value);
  EXPECT_EQ(header(redirect(original), "#derive-identity"), no_header_value);
  // Switched back on before the next setting is tried, so that the missing mark below can be put
  // down to KsNeverDeriveSenderBasedOnRecipient alone.
  ASSERT_TRUE(vez::defaults::set("KsForwardingDeriveIdentityFromRecipient", true));
  ASSERT_TRUE(vez::defaults::set("KsNeverDeriveSenderBasedOnRecipient", true));
  EXPECT_EQ(header(forward({ original }), "#derive-identity"), no_header_value);
}

// A rule forwarding within one conversation: six go out, the seventh is
// refused, until half an hour after the last counted forward. Forwards
// without a recipient count but are never refused.
TEST_F(replies_test_t, the_seventh_addressed_forward_of_a_conversation_is_refused)
{
  // The clock has to be fixed before the first forward, because the guard's window is measured
  // from the times at which forwards were counted.
  fixed_clock_t clock(1'900'000'000);
  int32_t const original = add_stored(plain);
  // The warning is expected to name the thread id. The check that there is one matters, because
  // without it the guard would count under another key.
  std::string const thread = header(original, "##thread-id");
  ASSERT_NE(thread, no_header_value);
  for(int i = 0; i < 6; ++i)
    EXPECT_GT(forward({ original }, "loop@example.net"), 0) << i;
  {
    stderr_capture_t const captured;
    EXPECT_EQ(forward({ original }, "loop@example.net"), 0);
    EXPECT_NE(captured.text().find("Warning: Forwarding loop detected (" + thread + ")\n"), std::string::npos);
  }
  // Timeline, from the six forwards at 0: the user's own forward at 1000 is counted and becomes
  // the last one. At 2800 exactly 1800 seconds have passed and the conversation is still refused;
  // at 2801 it is admitted. The attempts refused in between must not move the window, or the last
  // one would fail.
  clock.advance(1000);
  EXPECT_GT(forward({ original }), 0); // counted: the window starts again here
  clock.advance(1800);
  EXPECT_EQ(forward({ original }, "loop@example.net"), 0);
  clock.advance(1);
  // This forward starts a new count at 1. If the forwards of two messages below were counted as
  // well, five would bring it to 6 and the sixth of the seven would be refused.
  EXPECT_GT(forward({ original }, "loop@example.net"), 0);
  // Several messages at once are not counted.
  for(int i = 0; i < 7; ++i)
    EXPECT_GT(forward({ original, original }, "loop@example.net"), 0);
}

// The half hour is counted from the last forward even when the clock is set
// back after it: a clock corrected from a year ahead must not refuse the
// conversation's forwards for that year.
TEST_F(replies_test_t, a_clock_set_back_does_not_prolong_a_refusal)
{
  fixed_clock_t clock(1'900'000'000);
  // The guard is tried directly, without the controller, so the answers depend on the clock and
  // the key alone.
  loop_guard_t guard;
  for(int i = 0; i < 6; ++i)
    EXPECT_TRUE(guard.admit("thread 1", true)) << i;
  EXPECT_FALSE(guard.admit("thread 1", true));
  // The clock goes from 1900000000 to 1868464000, before the last counted forward. A plain
  // comparison with that forward's time would refuse for another 31536000 seconds on top of the
  // half hour.
  clock.set(1'900'000'000 - 365 * 86400);
  EXPECT_FALSE(guard.admit("thread 1", true)) << "still within the half hour";
  // Exactly 1800 seconds after the step back is still inside the window; one second more is
  // outside, the same limit as with a clock that runs normally.
  clock.advance(1800);
  EXPECT_FALSE(guard.admit("thread 1", true));
  clock.advance(1);
  EXPECT_TRUE(guard.admit("thread 1", true));
  // The count is 1, not 7: once the window has passed, the old six are forgotten and the admitted
  // forward is the first of a new count.
  EXPECT_EQ(guard.count("thread 1"), 1u);
}

// Messages that have no thread id yet (a rule acting in the batch that
// stored them) or no Message-ID are counted each on its own, never under
// one shared "missing" key.
TEST_F(replies_test_t, messages_without_a_thread_or_message_id_are_counted_apart)
{
  fixed_clock_t clock(1'900'000'000);
  database_t& store = *controller->database;
  int32_t first = 0;
  int32_t second = 0;
  {
    // While this scope is open the messages added have no thread id yet, as for a rule that acts
    // within the batch. The scope ends with the block, and the checks after it rely on the id
    // being there by then.
    database::coalesce_t const scope(store, "a rule's batch");
    // Does what add_stored() does, but adds through the call that belongs to an open batch.
    auto const add_in_scope = [&](std::string const& text) {
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      message->set_header("#source", home_inbox);
      return store.coalesced_add_message(message, database::add_none);
    };
    first = add_in_scope(plain);
    second = add_in_scope("From: Dora <dora@example.net>\nTo: anna@example.com\nSubject: No id\n\nx\n");
    // Without this precondition the keys could come from thread ids, and the fallback under test
    // would not be reached.
    ASSERT_EQ(header(first, "##thread-id"), no_header_value);
    ASSERT_EQ(header(second, "##thread-id"), no_header_value);
    std::string shown_first;
    std::string shown_second;
    // The function returns the key to count under and fills in the text that a warning shows. That
    // text is the Message-ID if there is one, otherwise the message's number in the store.
    std::string const key_first = forwarding_loop_key(store, first, shown_first);
    std::string const key_second = forwarding_loop_key(store, second, shown_second);
    EXPECT_NE(key_first, key_second);
    EXPECT_EQ(shown_first, "<plain@example.org>");
    EXPECT_EQ(shown_second, std::to_string(second));

    loop_guard_t guard;
    // Six admissions use up the first key. If both messages shared a key, the admission of the
    // second one would be the seventh and fail.
    for(int i = 0; i < 6; ++i)
      EXPECT_TRUE(guard.admit(key_first, true)) << i;
    EXPECT_TRUE(guard.admit(key_second, true));
    EXPECT_FALSE(guard.admit(key_first, true));
    // Still 6 after the refusal: a refused attempt is not added to the count.
    EXPECT_EQ(guard.count(key_first), 6u);
  }
  // Once threaded, the conversation is the key.
  std::string shown;
  forwarding_loop_key(store, first, shown);
  EXPECT_EQ(shown, header(first, "##thread-id"));

  // Two messages from the same sender, both without a Message-ID. Using up the redirections of one
  // must leave the other free, and the warning names the message by its number.
  int32_t const lone = add_stored("From: Carl <carl@example.org>\nTo: anna@example.com\nSubject: No id\n\nx\n");
  int32_t const other_lone = add_stored("From: Carl <carl@example.org>\nTo: anna@example.com\nSubject: No id either\n\nx\n");
  ASSERT_EQ(header(lone, "message-id"), no_header_value);
  for(int i = 0; i < 6; ++i)
    EXPECT_GT(redirect(lone, "loop@example.net"), 0) << i;
  EXPECT_GT(redirect(other_lone, "loop@example.net"), 0);
  stderr_capture_t const captured;
  EXPECT_EQ(redirect(lone, "loop@example.net"), 0);
  EXPECT_NE(captured.text().find("Warning: Redirection loop detected (" + std::to_string(lone) + ")\n"), std::string::npos);
  EXPECT_GT(redirect(lone), 0); // for the user: never refused
}

// The key a loop is counted under is the sender's Message-ID when there is
// no thread: its control bytes reach the warning written visibly, so an
// escape sequence in it is no command to the terminal that reads it.
TEST_F(replies_test_t, a_loop_warning_shows_a_senders_message_id_without_its_control_bytes)
{
  fixed_clock_t clock(1'900'000'000);
  // A hexadecimal escape in a C++ literal runs on for as long as hex digits follow. Here "]" and
  // "@" end the two escapes; a letter from a to f in their place would be drawn into the byte.
  int32_t const id = add_stored(
    "From: Carl <carl@example.org>\nTo: anna@example.com\nSubject: Id\nMessage-ID: <\x1b]0;owned\x07@example.org>\n\nx\n");
  // The stored header keeps the raw bytes, so making them visible has to happen when the warning
  // is written.
  ASSERT_EQ(header(id, "message-id"), "<\x1b]0;owned\x07@example.org>");
  for(int i = 0; i < 6; ++i)
    EXPECT_GT(redirect(id, "loop@example.net"), 0) << i;
  stderr_capture_t const captured;
  EXPECT_EQ(redirect(id, "loop@example.net"), 0);
  // The doubled backslashes stand for one printed backslash: the warning shows the four characters
  // \x1B where the header has one byte.
  EXPECT_NE(captured.text().find("Warning: Redirection loop detected (<\\x1B]0;owned\\x07@example.org>)\n"),
    std::string::npos) << captured.text();
  // Looks through all the captured output, so a raw control byte in another line than the warning
  // fails as well.
  EXPECT_EQ(captured.text().find_first_of("\x1b\x07"), std::string::npos);
}

// One part is HTML and the other plain text, so the order has to hold although the two are
// converted differently.
TEST_F(replies_test_t, the_html_of_several_parts_follows_their_order)
{
  int32_t const first = add_stored("From: Carl <carl@example.org>\nSubject: One\nContent-Type: text/html\n\n<p>First body</p>\n");
  int32_t const second = add_stored("From: Dora <dora@example.net>\nSubject: Two\nContent-Type: text/plain\n\nSecond body\n");
  std::shared_ptr<body_part_t> const one = controller->database->body_part_ptr_for_msg(first, false);
  std::shared_ptr<body_part_t> const two = controller->database->body_part_ptr_for_msg(second, false);
  std::string html;
  // The call gets raw pointers. The shared pointers above keep both messages alive while it runs.
  controller->generate_html({ one.get(), two.get() }, std::back_inserter(html));
  size_t const at_first = html.find("First body");
  size_t const at_second = html.find("Second body");
  // Both texts must be found before their positions are compared: npos is the largest size_t, so a
  // missing second body would otherwise count as coming after the first.
  ASSERT_NE(at_first, std::string::npos) << html;
  ASSERT_NE(at_second, std::string::npos) << html;
  EXPECT_LT(at_first, at_second);
}

// The replies to mail encrypted to the user's OpenPGP key (a throw-away
// gpg home). Nothing showed the message first: the reply decrypts it, as
// the viewer would have.
class replies_to_openpgp_test_t : public replies_test_t {
protected:
  // One gpg home serves the whole suite, so its key is made once and not for each test. It is
  // released in TearDownTestSuite, before the program's static objects are destroyed.
  static void SetUpTestSuite() { _gpg = std::make_unique<gpg_home_t>("ks-replies", std::vector<std::string>{ "Anna Berg <anna@example.com>" }); }
  static void TearDownTestSuite() { _gpg.reset(); }
  // The generated key is checked and the gpg home put in use before the base class starts the
  // controller. If the key is missing, the fatal failure ends the setup and the test body is not
  // run.
  void SetUp() override
  {
    ASSERT_TRUE(_gpg->keys_made) << "gpg could not make the test key";
    _gpg->use_gpg();
    replies_test_t::SetUp();
  }

  // Builds a PGP/MIME message whose encrypted part gpg really made. The subject also serves as the
  // left side of the Message-ID, so it has to be a single word, and a different one for each
  // message that should count as separate.
  static std::string encrypted_to_anna(std::string const& subject, std::string const& words)
  {
    // What is encrypted is a MIME part of its own, with a Content-Type, an empty line and CRLF
    // line ends, because the decrypted bytes are parsed as one. The trust model "always" lets gpg
    // encrypt to the key without asking whether it is valid.
    std::string const ciphertext = _gpg->made_by_gpg({ "--encrypt", "--recipient", "anna@example.com", "--trust-model", "always" },
      "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + words + "\r\n");
    return "From: Carl <carl@example.org>\nTo: Anna Berg <anna@example.com>\nSubject: " + subject + "\nMessage-ID: <"
      + subject + "@example.org>\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\n\n"
      "--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
      "--enc\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n" + ciphertext + "\n--enc--\n";
  }
  // Writes out the complete message, headers and parts, so a search finds the quoted text in
  // whichever part holds it.
  static std::string text_of(std::shared_ptr<body_part_t> const& message)
  {
    if(!message)
      return "no message";
    byte_vector_t out;
    message->generate_rfc822(generate::none, out);
    return std::string(out.begin(), out.end());
  }

  static inline std::unique_ptr<gpg_home_t> _gpg;
};

TEST_F(replies_to_openpgp_test_t, a_reply_and_a_forward_quote_the_decrypted_text)
{
  // The message goes straight from the store into the reply, with nothing having opened it first.
  // The "> " in the expected text shows that the decrypted words were quoted, not merely attached.
  int32_t const sealed = add_stored(encrypted_to_anna("sealed", "Meet me at the old mill."));
  std::shared_ptr<body_part_t> const answer = reply({ sealed }, reply::kReplySender);
  EXPECT_THAT(text_of(answer), testing::HasSubstr("> Meet me at the old mill.")) << text_of(answer);

  int32_t const passed_on = forward({ add_stored(encrypted_to_anna("passed", "The key is under the mat.")) });
  ASSERT_GT(passed_on, 0);
  // The forward is read back from the database, so the decrypted words have to be in the stored
  // draft and not just in the object that was built.
  std::string const forwarded = text_of(controller->database->body_part_ptr_for_msg(passed_on, false));
  EXPECT_THAT(forwarded, testing::HasSubstr("The key is under the mat.")) << forwarded;
}

// An expanded copy is analysed as the viewer would, so it holds the
// decrypted text in memory; the store keeps the copy as it keeps the
// message: its file and its parts as sent, never the clear text in its
// columns or its paragraph index, which are saved unprotected.
TEST_F(replies_to_openpgp_test_t, an_expanded_copy_keeps_the_decrypted_text_out_of_the_store)
{
  int32_t const sealed = add_stored(encrypted_to_anna("sealed", "Meet me at the old mill."));
  std::vector<id_set_t> completions;
  controller->copy_and_expand_messages(id_set_t{ sealed }, std::string(), { { "name", "Bob" } },
    [&](id_set_t const& ids) { completions.push_back(ids); });
  pump();
  // Exactly one completion with one id is needed before the copy's id is taken from the set, which
  // would be undefined for an empty one.
  ASSERT_EQ(completions.size(), 1u);
  ASSERT_EQ(completions[0].size(), 1u);
  int32_t const copy = *completions[0].begin();
  std::vector<int32_t> copied, original;
  controller->database->get_all_subpart_ids(copy, copied);
  controller->database->get_all_subpart_ids(sealed, original);
  // Parts that exist only after decryption would show up as additional subparts of the copy, so
  // equal numbers mean that the encrypted structure was stored.
  EXPECT_EQ(copied.size(), original.size());
  // Goes through all the parts, since clear text could end up in the column of any of them.
  for(int32_t const part : copied)
    EXPECT_THAT(controller->database->get_header_string(part, "#unquoted"), testing::Not(testing::HasSubstr("old mill"))) << part;
  // The copy still reads as the message does.
  std::shared_ptr<body_part_t> const answer = reply({ copy }, reply::kReplySender);
  EXPECT_THAT(text_of(answer), testing::HasSubstr("> Meet me at the old mill.")) << text_of(answer);
}

} // namespace
} // namespace ks::test
