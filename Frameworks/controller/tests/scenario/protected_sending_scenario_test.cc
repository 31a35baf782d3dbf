// Replies to encrypted mail, sent by the headless core through the
// account's submission server: the reply quotes the decrypted text, and a
// draft whose "#security" asks for signing and encryption leaves signed and
// encrypted, made when it is sent, on every path that sends it (send,
// send-later at its date, send-now), or stays a draft with the reason said;
// what the peer receives is never the clear text. A redirection passes the encrypted original on as it came.
//
// The keys are the S/MIME test identities (openssl): the account's identity
// is "me@example.org", the correspondent with a certificate
// "you@example.net"; the openssl command decrypts and verifies what the
// peer received.
#include "scenario_fixture.h"

#include "smime_identities.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <test_support/certificates.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ks::test {
namespace {

std::string const me = "me@example.org";

std::string with_crlf(std::string const& text)
{
  return text::replace_all(text::replace_all(text, "\r\n", "\n"), "\n", "\r\n");
}

class protected_sending_scenario_t : public scenario_t {
protected:
  // An account with the identity "me@example.org" whose certificate store
  // (the support folder's "Security") holds the run's root as anchor, the
  // identity's key and certificate and the certificate of you@example.net;
  // in its INBOX one message from `sender` encrypted to the identity,
  // synchronised. Its id.
  int32_t set_up(dovecot_t* imap, smtp_peer_t* submission, std::string const& name, std::string const& subject,
    std::string const& sender = "you@example.net")
  {
    keys = smime_identities();
    EXPECT_NE(keys, nullptr) << "openssl could not make the test certificates";
    if(!keys)
      return 0;
    set_up_account(imap, submission, name, smtp_peer_t::users().at("alice"), me, "alice");
    if(HasFatalFailure())
      return 0;
    std::string const security = support + "Security/";
    for(char const* folder : { "anchors", "identities", "certificates" })
      std::filesystem::create_directories(security + folder);
    EXPECT_TRUE(path::set_content(security + "anchors/root.pem", read_text_file(keys->root)));
    EXPECT_TRUE(path::set_content(security + "identities/me.pem",
      read_text_file(keys->me_certificate) + read_text_file(keys->me_key)));
    std::filesystem::permissions(security + "identities/me.pem",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(path::set_content(security + "certificates/you.pem", read_text_file(keys->you_certificate)));

    server->add_message(user, "INBOX", encrypted_to_me(subject, sender));
    step_t const synchronized = run({ "sync", "60" });
    EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
    return id_of(subject);
  }

  // A message from `sender` whose text ("The secret plan of SUBJECT.") is
  // encrypted to the identity by the openssl command.
  std::string encrypted_to_me(std::string const& subject, std::string const& sender)
  {
    std::string const content = support + "content.txt";
    std::string const encrypted = support + "encrypted.eml";
    EXPECT_TRUE(path::set_content(content, "Content-Type: text/plain; charset=us-ascii\r\n\r\nThe secret plan of " + subject + ".\r\n"));
    EXPECT_TRUE(run_program({ openssl, "cms", "-encrypt", "-aes256", "-in", content, "-out", encrypted, keys->me_certificate }));
    std::string const id = text::ascii_lowercase(text::join(text::split(subject, " "), "-"));
    return with_crlf("From: " + sender + "\nTo: " + me + "\nSubject: " + subject + "\nMessage-ID: <" + id +
      "@example.net>\nDate: Mon, 14 Dec 2026 10:00:00 +0000\n" + read_text_file(encrypted));
  }

  // The reply the core builds with S/MIME switched on; its id.
  int32_t reply_to(int32_t parent)
  {
    std::string const made = must({ "-KsSMIMEEnabled", "YES", "reply", std::to_string(parent) }, 30);
    EXPECT_TRUE(made.starts_with("draft ")) << made;
    int32_t const draft = made.starts_with("draft ") ? std::atoi(made.c_str() + 6) : 0;
    std::map<std::string, std::string> const fields = show(draft);
    EXPECT_EQ(fields.count("#security") ? fields.at("#security") : "(none)", "signAndEncrypt");
    EXPECT_EQ(fields.count("#security-protocol") ? fields.at("#security-protocol") : "(none)", "S/MIME");
    return draft;
  }

  // What the peer holds from the identity with the subject.
  std::vector<received_message_t> at_peer(std::string const& subject)
  {
    std::vector<received_message_t> found;
    for(received_message_t const& message : smtp->messages_from(me))
    {
      if(message.data.find("Subject: " + subject + "\r\n") != std::string::npos)
        found.push_back(message);
    }
    return found;
  }

  // The message the peer received is S/MIME encrypted for the recipient
  // (and nothing of `secret` is in it), and inside it the text is signed
  // by the identity; returns the signed content.
  std::string expect_signed_and_encrypted(received_message_t const& message, std::string const& secret)
  {
    std::string const& data = message.data;
    EXPECT_NE(data.find("Content-Type: application/pkcs7-mime"), std::string::npos) << data;
    EXPECT_EQ(data.find(secret), std::string::npos) << "sent in clear:\n" << data;
    EXPECT_EQ(data.find("text/plain"), std::string::npos) << data;

    std::string const received = support + "received.eml";
    std::string const decrypted = support + "decrypted.eml";
    std::string const content = support + "content.eml";
    EXPECT_TRUE(path::set_content(received, data));
    EXPECT_TRUE(run_program({ openssl, "cms", "-decrypt", "-in", received, "-recip", keys->you_certificate, "-inkey", keys->you_key,
      "-out", decrypted })) << "the recipient cannot decrypt it";
    std::string const inner = read_text_file(decrypted);
    EXPECT_NE(inner.find("multipart/signed"), std::string::npos) << inner;
    EXPECT_TRUE(run_program({ openssl, "cms", "-verify", "-in", decrypted, "-CAfile", keys->root, "-purpose", "smimesign", "-out",
      content })) << "the signature does not verify:\n" << inner;
    return read_text_file(content);
  }

  std::string field(int32_t id, char const* name)
  {
    std::map<std::string, std::string> const fields = show(id);
    return fields.count(name) ? fields.at(name) : std::string("(none)");
  }

  smime_identities_t const* keys = nullptr;
};

TEST_F(protected_sending_scenario_t, a_reply_to_encrypted_mail_goes_out_signed_and_encrypted)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "protected-send", "Plan A");
  ASSERT_NE(parent, 0);
  int32_t const draft = reply_to(parent);
  ASSERT_NE(draft, 0);

  step_t const sent = run({ "send", std::to_string(draft), "--wait", "60" });
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  std::vector<received_message_t> const received = at_peer("Re: Plan A");
  ASSERT_EQ(received.size(), 1u);
  std::string const content = expect_signed_and_encrypted(received[0], "secret plan");
  EXPECT_NE(content.find("Content-Type: text/plain"), std::string::npos) << "the reply's text is inside:\n" << content;
  // The reply quotes what the user can read: the decrypted text.
  EXPECT_NE(content.find("> The secret plan of Plan A."), std::string::npos) << "the reply quotes the decrypted text:\n" << content;
  ASSERT_EQ(received[0].recipients.size(), 1u);
  EXPECT_TRUE(received[0].recipients[0].starts_with("you@example.net")) << received[0].recipients[0];

  // The store keeps what went out, filed in the Sent mailbox.
  std::map<std::string, std::string> const fields = show(draft);
  EXPECT_EQ(fields.count("#relayed") ? fields.at("#relayed") : "(none)", "smtp://alice@localhost");
  EXPECT_EQ(fields.count("#source") ? fields.at("#source") : "", mailbox_url("Sent"));
  EXPECT_NE((fields.count("content-type") ? fields.at("content-type") : "").find("application/pkcs7-mime"), std::string::npos);
}

TEST_F(protected_sending_scenario_t, a_reply_sent_later_or_now_goes_out_signed_and_encrypted)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const later = set_up(imap, submission, "protected-later", "Plan B");
  ASSERT_NE(later, 0);
  server->add_message(user, "INBOX", encrypted_to_me("Plan C", "you@example.net"));
  ASSERT_EQ(run({ "sync", "60" }).status, 0);
  int32_t const now = id_of("Plan C");
  ASSERT_NE(now, 0);
  int32_t const waiting = reply_to(later);
  int32_t const hurried = reply_to(now);
  ASSERT_TRUE(waiting != 0 && hurried != 0);

  // Both wait for a date an hour away.
  for(int32_t const draft : { waiting, hurried })
    EXPECT_EQ(must({ "send", std::to_string(draft), "--later", send_later_date(3600) }), "queued smtp://alice@localhost\n");
  EXPECT_TRUE(at_peer("Re: Plan B").empty());
  EXPECT_TRUE(at_peer("Re: Plan C").empty());

  // One goes now, the other at its date.
  step_t const hurry = run({ "send-now", std::to_string(hurried), "--wait", "60" });
  EXPECT_EQ(hurry.status, 0) << hurry.out << hurry.err;
  step_t const due = run({ "--clock-offset", "7200", "wait-sent", std::to_string(waiting), "60" });
  EXPECT_EQ(due.status, 0) << due.out << due.err;

  for(char const* subject : { "Re: Plan B", "Re: Plan C" })
  {
    SCOPED_TRACE(subject);
    std::vector<received_message_t> const received = at_peer(subject);
    ASSERT_EQ(received.size(), 1u);
    expect_signed_and_encrypted(received[0], "secret plan");
  }
  EXPECT_EQ(field(waiting, "#relayed"), "smtp://alice@localhost");
  EXPECT_EQ(field(hurried, "#relayed"), "smtp://alice@localhost");
}

// No certificate for the recipient: nothing leaves, the reply stays a draft
// and the user is told why.
TEST_F(protected_sending_scenario_t, a_reply_that_cannot_be_encrypted_stays_a_draft)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "protected-refused", "Plan D", "stranger@nowhere.example");
  ASSERT_NE(parent, 0);
  int32_t const draft = reply_to(parent);
  ASSERT_NE(draft, 0);

  for(std::vector<std::string> const& words : { std::vector<std::string>{ "send", std::to_string(draft), "--wait", "20" },
        std::vector<std::string>{ "send", std::to_string(draft), "--later", send_later_date(60) } })
  {
    SCOPED_TRACE(words.size() == 4 && words[2] == "--wait" ? "send" : "send later");
    step_t const refused = run(words);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out.find("queued"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("Error: Message " + std::to_string(draft) + " was not sent"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("stranger@nowhere.example"), std::string::npos) << "the reason names the recipient:\n"
                                                                               << refused.err;
    std::map<std::string, std::string> const fields = show(draft);
    EXPECT_NE((fields.count("#flags") ? fields.at("#flags") : "").find("\\Draft"), std::string::npos);
    EXPECT_EQ(fields.count("#relay"), 0u);
    EXPECT_EQ(fields.count("#relay-date"), 0u);
    EXPECT_EQ(fields.count("security-generation-detail"), 0u);
    EXPECT_EQ(fields.count("#source") ? fields.at("#source") : "", mailbox_url("Drafts"));
  }
  // Nothing goes out later either.
  step_t const later = run({ "--clock-offset", "7200", "sync", "60" });
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_TRUE(at_peer("Re: Plan D").empty());
}

// A redirection passes the original on as it came: still encrypted, never
// decrypted on the way.
TEST_F(protected_sending_scenario_t, a_redirected_encrypted_message_goes_on_encrypted)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const original = set_up(imap, submission, "protected-redirect", "Plan E");
  ASSERT_NE(original, 0);
  std::string const made = must({ "-KsSMIMEEnabled", "YES", "redirect", std::to_string(original), "--to", "dave@example.org" }, 30);
  ASSERT_TRUE(made.starts_with("draft ")) << made;
  int32_t const draft = std::atoi(made.c_str() + 6);

  step_t const sent = run({ "send", std::to_string(draft), "--wait", "60" });
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  std::vector<received_message_t> const received = at_peer("Plan E");
  ASSERT_EQ(received.size(), 1u);
  std::string const& data = received[0].data;
  EXPECT_NE(data.find("Resent-To: dave@example.org\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("application/pkcs7-mime"), std::string::npos) << data;
  EXPECT_EQ(data.find("secret plan"), std::string::npos) << data;

  std::string const forwarded = support + "forwarded.eml";
  std::string const decrypted = support + "decrypted.eml";
  ASSERT_TRUE(path::set_content(forwarded, data));
  EXPECT_TRUE(run_program({ openssl, "cms", "-decrypt", "-in", forwarded, "-recip", keys->me_certificate, "-inkey", keys->me_key,
    "-out", decrypted }));
  EXPECT_NE(read_text_file(decrypted).find("The secret plan of Plan E."), std::string::npos);
}

} // namespace
} // namespace ks::test
