// Sending through a real submission server (Debian's aiosmtpd with the
// network tests' peer script): a queued message goes out once and is
// archived, and the faults the peer plays on demand (4xx and 5xx replies,
// connections dropped before or after the data) end in the account's
// result classes.
#include "../smtp_test_support.h"

#include <test_support/smtp_peer.h>

#include <accounts/smtp_account_manager.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>

#include <gmock/gmock.h>

#include <map>

namespace ks::test {
namespace {

using testing::HasSubstr;

class smtp_sending : public sending_fixture_t {
protected:
  void SetUp() override
  {
    sending_fixture_t::SetUp();
    KS_REQUIRE_SMTP_PEER(peer);
    _peer = peer;
    net::set_extra_ca_file_for_testing(peer->ca_file());
    _old_requester = set_password_requester([](password_request_t const& request, password_reply_t reply) {
      if(request.previous_password == "secret")
        reply("", "The password was refused.");
      else
        reply("secret", no_header_value);
    });
  }
  void TearDown() override
  {
    sending_fixture_t::TearDown();
    if(_peer)
    {
      set_password_requester(std::move(_old_requester));
      net::set_extra_ca_file_for_testing(std::nullopt);
    }
  }

  std::shared_ptr<smtp_account_t> make_account(int retries = 0)
  {
    plist::dictionary_t settings = { { "serverURL", "smtp://" + server }, { "portSelection", "manual" },
      { "port", std::to_string(_peer->submission_port()) } };
    if(retries)
      settings["maxNumberOfRetries"] = retries;
    auto account = std::make_shared<smtp_account_t>(counting, store, settings);
    account->callbacks = manager.get();
    manager->accounts[server] = account;
    return account;
  }
  // The account file (the peer's account, `retries` per message, and one
  // more) and the manager that reads it, sending through the archiver (or
  // the controller given).
  std::shared_ptr<smtp_account_manager_t> start_manager(int retries, send_controller_t* controller = nullptr)
  {
    plist::dictionary_t const file = { { "smtpServers",
      plist::array_t { plist::dictionary_t { { "serverURL", "smtp://" + server }, { "portSelection", "manual" },
                         { "port", std::to_string(_peer->submission_port()) }, { "maxNumberOfRetries", retries } },
        plist::dictionary_t { { "serverURL", "smtp://bob@smtp.example.net" } } } } };
    EXPECT_TRUE(path::set_content(support + "Submission.plist", plist::to_s(file)));
    store->query_manager.implementation().set_alias("AllMessages", "$Msgs");
    auto smtp = std::make_shared<smtp_account_manager_t>();
    smtp->set_changes_callback_info(store->callback_info);
    smtp->controller = controller ? controller : archiver.get();
    smtp->init(store);
    return smtp;
  }
  // Saves and lets the manager go once its jobs have reported.
  void stop_manager(std::shared_ptr<smtp_account_manager_t>& smtp)
  {
    vez::dispatch::main_loop::pump_until([] { return connection::pending_callbacks().empty(); }, std::chrono::seconds(30));
    save();
    smtp.reset();
  }
  // Whether every queued message settled within 90 s: sent (its "#relay"
  // gone) or failed for good (its "#smtp-protocol-error" set), and nothing is
  // being sent any more.
  bool all_settled(smtp_account_manager_t& smtp, std::vector<std::int32_t> const& ids)
  {
    return pump_until([&] {
      for(std::int32_t id : ids)
      {
        if(value(id, "#relay") != no_header_value && value(id, "#smtp-protocol-error") == no_header_value)
          return false;
      }
      return smtp.sending.empty();
    }, std::chrono::seconds(90));
  }
  bool finished(std::int32_t id)
  {
    std::string const event = "finished " + std::to_string(id);
    return pump_until([&] { return std::find(manager->events.begin(), manager->events.end(), event) != manager->events.end(); },
      std::chrono::seconds(60));
  }

  std::string const server = "alice@localhost";
  smtp_peer_t* _peer = nullptr;
  password_requester_t _old_requester;
};

TEST_F(smtp_sending, a_queued_message_goes_out_once_and_is_archived)
{
  auto account = make_account();
  std::int32_t const id = queue_message("relay-once@example.org", server);
  account->send_message(id);
  ASSERT_TRUE(finished(id));
  save();

  std::vector<received_message_t> const copies = _peer->messages_from("relay-once@example.org");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].data, HasSubstr("Subject: queued 1\r\n"));
  EXPECT_TRUE(copies[0].tls);
  EXPECT_THAT(manager->events, testing::ElementsAre("sent " + std::to_string(id), "finished " + std::to_string(id)));
  EXPECT_EQ(value(id, "#relay"), no_header_value);
  EXPECT_EQ(value(id, "#relayed"), "smtp://" + server);
  EXPECT_EQ(value(id, "#source"), sent_mailbox);
  EXPECT_EQ(value(id, "#smtp-protocol-error"), no_header_value);
  EXPECT_FALSE(path::exists(marker_of(server, id))) << "deleted by the save that archived the message";
  EXPECT_TRUE(account->active_connections.empty());
  EXPECT_THAT(counting->problems, testing::IsEmpty());
}

TEST_F(smtp_sending, faults_of_the_peer_end_in_their_result_classes)
{
  struct case_t {
    char const* sender;
    int retries;
    bool sent;
    std::size_t copies; // at the peer
    char const* error;  // part of "#smtp-protocol-error"; null: none
  };
  std::vector<case_t> const cases = {
    { "tempdata-2-a@example.org", 3, true, 1, nullptr },
    { "tempdata-9-b@example.org", 1, false, 0, "Unexpected return code 451 (expected 250):\n\u201C4.3.0 Queue full, try again later" },
    { "permdata-c@example.org", 3, false, 0, "Unexpected return code 554 (expected 250):\n\u201C5.6.0 Message refused by policy" },
    // The peer has the message but never said so: not sent again on its own.
    { "dropdata-d@example.org", 3, false, 1, "It is unknown whether or not the message was sent." },
    { "dropmail-1-e@example.org", 1, true, 1, nullptr },
    // Refused for now, or cut off, before any data: nothing is with the
    // server, so the message goes again, within the account's limit.
    { "tempmail-2-f@example.org", 3, true, 1, nullptr },
    { "tempmail-9-g@example.org", 1, false, 0, "Unexpected return code 451 (expected 250):\n\u201C4.3.2 System not accepting" },
    { "droprcpt-1-h@example.org", 1, true, 1, nullptr },
    { "cutdatacmd-1-i@example.org", 1, true, 1, nullptr },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.sender);
    auto account = make_account(c.retries);
    std::int32_t const id = queue_message(c.sender, server);
    manager->events.clear();
    account->send_message(id);
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(_peer->messages_from(c.sender).size(), c.copies);
    EXPECT_EQ(sent_messages().count(id), c.sent ? 1u : 0u);
    std::string const error = value(id, "#smtp-protocol-error");
    if(c.error)
      EXPECT_THAT(error, HasSubstr(c.error));
    else
      EXPECT_EQ(error, no_header_value);
    EXPECT_EQ(value(id, "#relay") == no_header_value, c.sent);
    // Only the send of unknown outcome leaves its marker, until the save
    // that records its error.
    std::string const unconfirmed = unconfirmed_marker_path(support, server, id);
    EXPECT_EQ(path::exists(unconfirmed), c.copies == 1 && !c.sent);
    save();
    EXPECT_FALSE(path::exists(unconfirmed));
    EXPECT_TRUE(account->active_connections.empty()) << "every outcome gives the connection back";
    manager->accounts.erase(server);
  }
  EXPECT_THAT(counting->problems, testing::IsEmpty());
}

// A server that offers CRAM-MD5 and refuses it (504: its administrator
// turned it off): over STARTTLS the message goes with PLAIN, the password
// asked for once; on a port without TLS nothing else keeps the password
// secret, so the message fails at once with the reason, and the password
// goes out in no form. Before, the refusal ended the sign-in on either, and
// the message failed with the server's 504 alone.
TEST_F(smtp_sending, a_refused_cram_md5_gives_way_to_plain_over_tls_and_to_nothing_without)
{
  ASSERT_TRUE(_peer->refuse_mechanisms({ "CRAM-MD5" }));
  struct peer_reset_t {
    smtp_peer_t* peer;
    ~peer_reset_t() { peer->refuse_mechanisms({}); }
  } const reset{ _peer };
  struct case_t {
    char const* sender;
    bool tls;
    std::vector<std::string> auth_log; // what the peer logged of the sign-in
    char const* error;                 // part of "#smtp-protocol-error"; null: sent
  };
  std::vector<case_t> const cases = {
    { "cram-refused-tls@example.org", true, { "1 CRAM-MD5 (command)", "1 PLAIN (command)", "1 PLAIN alice" }, nullptr },
    { "cram-refused-plain@example.org", false, { "0 CRAM-MD5 (command)" }, "Turn on SSL for this account" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.sender);
    plist::dictionary_t const settings = { { "serverURL", "smtp://" + server }, { "portSelection", "manual" },
      { "port", std::to_string(c.tls ? _peer->submission_port() : _peer->plain_port()) }, { "requireSSL", c.tls } };
    auto account = std::make_shared<smtp_account_t>(counting, store, settings);
    account->callbacks = manager.get();
    manager->accounts[server] = account;
    std::size_t const logged = _peer->auth_log().size();
    std::int32_t const id = queue_message(c.sender, server);
    manager->events.clear();
    account->send_message(id);
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(_peer->auth_log(logged), c.auth_log);
    std::string const error = value(id, "#smtp-protocol-error");
    if(c.error)
    {
      EXPECT_THAT(error, HasSubstr(c.error));
      EXPECT_THAT(error, HasSubstr("CRAM-MD5"));
      EXPECT_TRUE(_peer->messages_from(c.sender).empty());
    }
    else
    {
      EXPECT_EQ(error, no_header_value);
      ASSERT_EQ(_peer->messages_from(c.sender).size(), 1u);
      EXPECT_EQ(_peer->messages_from(c.sender)[0].auth, "PLAIN alice");
    }
    manager->accounts.erase(server);
  }
}

// A recipient the server refuses, for now or for good, fails the whole
// message before its data: the user learns which addresses were refused,
// nobody gets a copy (so a later send reaches the others once), and the
// account does not try again on its own.
TEST_F(smtp_sending, refused_recipients_fail_the_message_for_everyone_and_are_named)
{
  struct case_t {
    char const* sender;
    char const* to;
    char const* listed; // the refused addresses as the error lists them
  };
  std::vector<case_t> const cases = {
    { "partly-refused@example.org", "dora@example.net, reject-one@example.net, tempfail-two@example.net",
      "\treject-one@example.net\n\ttempfail-two@example.net\n" },
    { "all-refused@example.org", "reject-a@example.net, reject-b@example.net",
      "\treject-a@example.net\n\treject-b@example.net\n" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.sender);
    auto account = make_account(3);
    std::int32_t const id = queue_message(c.sender, server, {}, c.to);
    manager->events.clear();
    account->send_message(id);
    ASSERT_TRUE(finished(id));
    EXPECT_TRUE(_peer->messages_from(c.sender).empty());
    EXPECT_EQ(sent_messages().count(id), 0u);
    std::string const error = value(id, "#smtp-protocol-error");
    EXPECT_THAT(error, HasSubstr(std::string("The following recipients were rejected by the SMTP server:\n") + c.listed));
    EXPECT_THAT(error, testing::Not(HasSubstr("dora@")));
    EXPECT_EQ(value(id, "#relay"), "smtp://" + server) << "it stays queued, for the user to correct";
    EXPECT_THAT(manager->events, testing::ElementsAre("finished " + std::to_string(id))) << "never reported sent";
    save();
    EXPECT_FALSE(path::exists(unconfirmed_marker_path(support, server, id))) << "no data went out: nothing in doubt";
    EXPECT_TRUE(account->active_connections.empty());
    manager->accounts.erase(server);
  }
  EXPECT_THAT(counting->problems, testing::IsEmpty());
}

TEST_F(smtp_sending, a_message_waits_without_error_while_the_network_is_away_and_goes_when_it_is_back)
{
  network->up = false;
  std::int32_t const id = queue_message("network-away@example.org", server);
  auto smtp = start_manager(3);
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(_peer->messages_from("network-away@example.org").empty());
  EXPECT_EQ(value(id, "#smtp-protocol-error"), no_header_value);
  EXPECT_EQ(value(id, "#relay"), "smtp://" + server);

  network->flip(true);
  ASSERT_TRUE(pump_until([&] { return value(id, "#relay") == no_header_value; }, std::chrono::seconds(60)));
  ASSERT_TRUE(pump_until([&] { return smtp->sending.empty(); }));
  stop_manager(smtp);
  EXPECT_EQ(_peer->messages_from("network-away@example.org").size(), 1u);
  EXPECT_EQ(value(id, "#smtp-protocol-error"), no_header_value);
  EXPECT_FALSE(path::exists(marker_of(server, id)));
  EXPECT_THAT(account_urls_in_file(support + "Submission.plist", "smtpServers"),
    testing::ElementsAre("smtp://" + server, "smtp://bob@smtp.example.net"))
    << "the account file keeps every account";
}

TEST_F(smtp_sending, the_manager_sends_each_queued_message_once_whatever_the_peer_does)
{
  struct case_t {
    char const* sender;
    std::size_t copies; // at the peer
    bool sent;
  };
  std::vector<case_t> const cases = {
    { "tempdata-1-m@example.org", 1, true },
    { "permdata-m@example.org", 0, false },
    { "dropdata-m@example.org", 1, false },
    { "dropmail-1-m@example.org", 1, true },
    { "plain-m@example.org", 1, true },
  };
  std::vector<std::int32_t> ids;
  for(case_t const& c : cases)
    ids.push_back(queue_message(c.sender, server));
  auto smtp = start_manager(1);
  ASSERT_TRUE(all_settled(*smtp, ids));
  // Another pass changes nothing: what failed stays failed, what went out is gone.
  smtp->send_messages(true);
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(pump_until([&] { return smtp->sending.empty(); }));
  stop_manager(smtp);

  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].sender);
    EXPECT_EQ(_peer->messages_from(cases[i].sender).size(), cases[i].copies);
    EXPECT_EQ(value(ids[i], "#relay") == no_header_value, cases[i].sent);
    EXPECT_EQ(value(ids[i], "#smtp-protocol-error") == no_header_value, cases[i].sent);
  }
  EXPECT_THAT(account_urls_in_file(support + "Submission.plist", "smtpServers"),
    testing::ElementsAre("smtp://" + server, "smtp://bob@smtp.example.net"))
    << "the account file keeps every account after the faults";
}

// A message deleted from the outbox leaves the queue ("#relay" goes): one
// that waited for a free connection meanwhile must not go when its turn
// comes. Before, the copy taken when it was queued went out all the same,
// and the deleted message was reported sent and archived.
TEST_F(smtp_sending, a_message_taken_out_of_the_queue_while_it_waits_its_turn_is_not_sent)
{
  plist::dictionary_t const settings = { { "serverURL", "smtp://" + server }, { "portSelection", "manual" },
    { "port", std::to_string(_peer->submission_port()) }, { "maxNumberOfConnections", 1 } };
  auto account = std::make_shared<smtp_account_t>(counting, store, settings);
  account->callbacks = manager.get();
  manager->accounts[server] = account;
  std::int32_t const first = queue_message("turn-first@example.org", server);
  std::int32_t const second = queue_message("turn-second@example.org", server);
  account->send_message(first);
  account->send_message(second);
  ASSERT_EQ(account->waiting_actions.size(), 1u) << "the second waits for the only connection";
  {
    // As deleting the message does.
    database::coalesce_t const scope(*store, "test");
    store->set_column_value(second, "#imap-expunge", "yes");
    store->clear_header(second, "#relay");
  }
  ASSERT_TRUE(finished(first));
  ASSERT_TRUE(finished(second));
  save();

  EXPECT_EQ(_peer->messages_from("turn-first@example.org").size(), 1u);
  EXPECT_TRUE(_peer->messages_from("turn-second@example.org").empty());
  EXPECT_THAT(manager->events, testing::Not(testing::Contains("sent " + std::to_string(second))));
  EXPECT_EQ(value(second, "#relayed"), no_header_value);
  EXPECT_EQ(value(second, "#smtp-protocol-error"), no_header_value) << "nothing failed";
  EXPECT_EQ(value(second, "#source"), outbox);
  EXPECT_TRUE(find_unconfirmed_markers(support).empty());
  EXPECT_TRUE(find_sent_markers(support).empty());
  EXPECT_TRUE(account->active_connections.empty());
  EXPECT_THAT(counting->problems, testing::IsEmpty());
}

// What the manager tells the controller: sent messages go to the archiver,
// refused ones are recorded with their reason.
struct refusal_recorder_t : send_controller_t {
  void did_send_message(std::int32_t id, std::string const& server_name) override { archiver->did_send_message(id, server_name); }
  void did_refuse_message(std::int32_t id, std::string const& reason) override { refused[id] = reason; }
  send_controller_t* archiver = nullptr;
  std::map<std::int32_t, std::string> refused;
};

// A message whose "#security" asks for signing or encryption leaves only
// with that structure complete at its root; any other text, whatever path
// queued it, is refused by the account before the wire: nothing reaches
// the peer, the reason is in "#smtp-protocol-error" and the controller
// hears it.
TEST_F(smtp_sending, a_queued_message_asking_for_protection_goes_only_with_its_structure)
{
  std::string const plain = "Content-Type: text/plain\n\nThe secret.\n";
  std::string const smime_type = "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
                                 "Content-Transfer-Encoding: base64\n\n";
  // The first bytes of CMS enveloped and signed data (DER).
  std::string const enveloped = smime_type + "MIAGCSqGSIb3DQEHA6CAMIAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYn\n";
  // What a failed encryption writes: the content in clear in place of the ciphertext.
  std::string const clear_in_envelope = smime_type + "Q29udGVudC1UeXBlOiB0ZXh0L3BsYWluDQoNClRoZSBzZWNyZXQuDQo=\n";
  auto const smime_signed = [](std::string const& signature) {
    return "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=\"b\"\n\n"
           "--b\nContent-Type: text/plain\n\nThe secret.\n"
           "--b\nContent-Type: application/pkcs7-signature; name=smime.p7s\nContent-Transfer-Encoding: base64\n\n" + signature + "\n--b--\n";
  };
  auto const pgp_encrypted = [](std::string const& data) {
    return "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"b\"\n\n"
           "--b\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
           "--b\nContent-Type: application/octet-stream\n\n" + data + "\n--b--\n";
  };
  std::string const pgp_signed = "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"b\"\n\n"
                                 "--b\nContent-Type: text/plain\n\nThe secret.\n"
                                 "--b\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n\niQEz\n-----END PGP SIGNATURE-----\n--b--\n";
  std::string const armoured = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----";

  struct case_t {
    char const* sender;
    char const* security; // null: none stored
    char const* protocol; // null: none stored
    std::string text;     // after the address fields
    bool sent;
    char const* reason; // part of the refusal
  };
  std::vector<case_t> const cases = {
    { "clear-smime-m@example.org", "signAndEncrypt", "S/MIME", plain, false, "to be signed and encrypted with S/MIME" },
    { "clear-pgp-m@example.org", "sign", "OpenPGP", plain, false, "to be signed with OpenPGP" },
    { "clear-envelope-m@example.org", "encrypt", "S/MIME", clear_in_envelope, false, "its text is not" },
    { "empty-signature-m@example.org", "sign", "S/MIME", smime_signed(""), false, "its text is not" },
    { "clear-pgp-data-m@example.org", "encrypt", "OpenPGP", pgp_encrypted("The secret."), false, "its text is not" },
    { "signed-only-m@example.org", "signAndEncrypt", "OpenPGP", pgp_signed, false, "its text is not" },
    { "other-protocol-m@example.org", "encrypt", "S/MIME", pgp_encrypted(armoured), false, "its text is not" },
    { "no-protocol-m@example.org", "encrypt", nullptr, plain, false, "cannot be applied" },
    { "unknown-level-m@example.org", "seal", "S/MIME", enveloped, false, "cannot be applied" },
    { "enveloped-m@example.org", "signAndEncrypt", "S/MIME", enveloped, true, nullptr },
    { "smime-signed-m@example.org", "sign", "S/MIME",
      smime_signed("MIAGCSqGSIb3DQEHAqCAMIAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYn"), true, nullptr },
    { "pgp-encrypted-m@example.org", "encrypt", "OpenPGP", pgp_encrypted(armoured), true, nullptr },
    { "pgp-signed-m@example.org", "sign", "OpenPGP", pgp_signed, true, nullptr },
    { "asks-nothing-m@example.org", "none", "S/MIME", plain, true, nullptr },
    { "no-security-m@example.org", nullptr, nullptr, plain, true, nullptr },
  };
  std::vector<std::int32_t> ids;
  for(case_t const& c : cases)
  {
    std::string const text = "From: " + std::string(c.sender) + "\nTo: dora@example.net\nSubject: protected " +
      std::to_string(ids.size()) + "\nMessage-ID: <protected-" + std::to_string(ids.size()) + "@example.org>\n" + c.text;
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", outbox);
    std::int32_t const id = store->add_message(message, database::add_none);
    database::coalesce_t const scope(*store, "test");
    store->set_column_value(id, "#relay", "smtp://" + server);
    if(c.security)
      store->set_column_value(id, "#security", c.security);
    if(c.protocol)
      store->set_column_value(id, "#security-protocol", c.protocol);
    ids.push_back(id);
  }
  refusal_recorder_t recorder;
  recorder.archiver = archiver.get();
  auto smtp = start_manager(1, &recorder);
  ASSERT_TRUE(all_settled(*smtp, ids));
  stop_manager(smtp);

  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    case_t const& c = cases[i];
    SCOPED_TRACE(c.sender);
    std::vector<received_message_t> const copies = _peer->messages_from(c.sender);
    EXPECT_EQ(copies.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(value(ids[i], "#relay") == no_header_value, c.sent);
    std::string const error = value(ids[i], "#smtp-protocol-error");
    if(c.sent)
    {
      EXPECT_EQ(error, no_header_value);
      EXPECT_EQ(recorder.refused.count(ids[i]), 0u);
      continue;
    }
    EXPECT_THAT(error, HasSubstr(c.reason));
    EXPECT_THAT(error, HasSubstr("It was not sent."));
    EXPECT_EQ(recorder.refused.count(ids[i]) ? recorder.refused.at(ids[i]) : "(not told)", error);
  }
}

} // namespace
} // namespace ks::test
