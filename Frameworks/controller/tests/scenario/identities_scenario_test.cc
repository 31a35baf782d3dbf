// Two accounts of one user, each with its submission server and identities
// (an alias, a retired address), through the headless core against Dovecot
// and the submission peer: a reply goes out from the identity the message
// was delivered to, or of the account it lies in, through that identity's
// server, with that address as envelope sender, and its Sent copy lands in
// that account's Sent mailbox on the server; a Bcc reaches its reader but
// no copy's header, and the user's Sent copy keeps it.
#include "scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ks::test {
namespace {

struct account_t {
  std::string user;
  std::string url;
  std::string smtp;
};

class identities_scenario_t : public scenario_t {
protected:
  // Alpha sends through "smtp://alice@localhost", Beta through
  // "smtp://alice@127.0.0.1": one login of the peer, two servers of the
  // core, told apart by the server each message was relayed through.
  void set_up(dovecot_t* imap, smtp_peer_t* submission)
  {
    std::string const password = smtp_peer_t::users().at("alice");
    set_up_account(imap, submission, alpha.user, password, "ident.alpha@example.org", "alice");
    if(HasFatalFailure())
      return;
    server->add_user(beta.user, password);
    plist::array_t sources, servers;
    for(account_t const* account : { &alpha, &beta })
    {
      sources.push_back(plist::dictionary_t{ { "serverURL", account->url }, { "portSelection", "manual" },
        { "port", std::to_string(server->imap_port()) }, { "smtp", account->smtp } });
      servers.push_back(plist::dictionary_t{ { "serverURL", account->smtp }, { "portSelection", "manual" },
        { "port", std::to_string(smtp->submission_port()) } });
    }
    plist::dictionary_t const first{ { "serverURL", alpha.url }, { "name", "Alpha User" }, { "emailAddresses", "ident.alpha@example.org" } };
    plist::dictionary_t const second{ { "serverURL", beta.url }, { "name", "Beta User" },
      { "emailAddresses", "ident.beta@example.org, Beta Alias <ident.alias@example.org>" },
      { "retiredAddressPattern", "ident\\.old@example\\.org" } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
    ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", servers } }, plist::plist_format_xml));
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", plist::array_t{ first, second } } },
      plist::plist_format_xml));
  }

  static std::string received(std::string const& subject, std::string const& fields)
  {
    return "From: Bob <bob@example.org>\r\n" + fields + "Subject: " + subject + "\r\nMessage-ID: <" +
      text::ascii_lowercase(text::join(text::split(subject, " "), "-")) + "@example.org>\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nAbout " + subject + ".\r\n";
  }

  int32_t draft_from(std::vector<std::string> const& words)
  {
    std::string const made = must(words, 30);
    EXPECT_TRUE(made.starts_with("draft ")) << made;
    return made.starts_with("draft ") ? std::atoi(made.c_str() + 6) : 0;
  }

  // The message the peer received from `sender` under `subject`; null when
  // there is not exactly one.
  std::optional<received_message_t> at_peer(std::string const& sender, std::string const& subject)
  {
    std::vector<received_message_t> found;
    for(received_message_t const& message : smtp->messages_from(sender))
    {
      if(message.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos || message.data.starts_with("Subject: " + subject + "\r\n"))
        found.push_back(message);
    }
    EXPECT_EQ(found.size(), 1u) << sender << " " << subject;
    return found.size() == 1 ? std::optional(found[0]) : std::nullopt;
  }

  std::string server_subjects(account_t const& account, char const* mailbox)
  {
    return doveadm({ "-f", "flow", "fetch", "-u", account.user, "hdr.subject", "mailbox", mailbox, "undeleted" });
  }

  account_t alpha{ "ident-alpha", "imap://ident-alpha@127.0.0.1", "smtp://alice@localhost" };
  account_t beta{ "ident-beta", "imap://ident-beta@127.0.0.1", "smtp://alice@127.0.0.1" };
};

TEST_F(identities_scenario_t, each_reply_goes_out_from_its_identity_through_its_server_into_its_sent_mailbox)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  set_up(imap, submission);
  ASSERT_FALSE(HasFatalFailure());

  struct case_t {
    char const* subject;
    account_t const* lies_in;
    std::string fields;
    char const* from;
    account_t const* sends;
  };
  case_t const cases[] = {
    { "For Alpha", &alpha, "To: ident.alpha@example.org\r\nCc: Other <other@example.net>\r\n", "Alpha User <ident.alpha@example.org>", &alpha },
    { "For The Alias", &beta, "To: =?utf-8?q?Beta_Alias?= <IDENT.Alias@Example.org>\r\n", "Beta Alias <ident.alias@example.org>", &beta },
    { "For A Plus Address", &beta, "To: list@lists.example\r\nDelivered-To: ident.beta+lists@example.org\r\n",
      "Beta User <ident.beta@example.org>", &beta },
    { "For A Forward", &alpha, "To: list@lists.example\r\nX-Original-To: ident.alias@example.org\r\n",
      "Beta Alias <ident.alias@example.org>", &beta },
    { "For The Old Address", &alpha, "To: Ident.Old@example.org\r\n", "Beta User <ident.beta@example.org>", &beta },
  };
  for(case_t const& c : cases)
    server->add_message(c.lies_in->user, "INBOX", received(c.subject, c.fields));
  step_t const synchronized = run({ "sync", "60" });
  ASSERT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;

  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.subject);
    int32_t const draft = draft_from({ "reply", std::to_string(id_of(c.subject)) });
    ASSERT_NE(draft, 0);
    std::map<std::string, std::string> const made = show(draft);
    EXPECT_EQ(made.count("from") ? made.at("from") : "", c.from);
    EXPECT_EQ(made.count("#source") ? made.at("#source") : "", c.sends->url + "/Drafts");

    EXPECT_EQ(must({ "send", std::to_string(draft), "--wait", "60" }),
      "queued " + c.sends->smtp + "\nsent " + c.sends->url + "/Sent\ndisconnected\n");
    std::string const address = text::split(text::split(c.from, "<").back(), ">").front();
    std::optional<received_message_t> const sent = at_peer(address, "Re: " + std::string(c.subject));
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->data.find("From: " + std::string(c.from) + "\r\n"), std::string::npos) << sent->data;
    ASSERT_EQ(sent->recipients.size(), 1u);
    EXPECT_TRUE(sent->recipients[0].starts_with("bob@example.org")) << sent->recipients[0];

    std::map<std::string, std::string> const filed = show(draft);
    EXPECT_EQ(filed.count("#relayed") ? filed.at("#relayed") : "", c.sends->smtp);
    EXPECT_EQ(filed.count("#source") ? filed.at("#source") : "", c.sends->url + "/Sent");
    account_t const& other = c.sends == &alpha ? beta : alpha;
    EXPECT_NE(server_subjects(*c.sends, "Sent").find("Re: " + std::string(c.subject)), std::string::npos);
    EXPECT_EQ(server_subjects(other, "Sent").find("Re: " + std::string(c.subject)), std::string::npos);
  }
}

// A new message with a chosen sender and a blind copy: the alias's server
// sends it to both readers, neither finds the Bcc in the text, and the
// user's copy in the Sent mailbox still names it.
TEST_F(identities_scenario_t, a_new_message_with_a_bcc_goes_from_the_chosen_alias_and_keeps_the_bcc_to_itself)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  set_up(imap, submission);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  int32_t const draft = draft_from({ "new-draft",
    "mailto:dave@example.org?subject=Blind%20Copy&from=ident.alias%40example.org&bcc=hidden%40example.net&body=Hello" });
  ASSERT_NE(draft, 0);
  EXPECT_EQ(must({ "send", std::to_string(draft), "--wait", "60" }),
    "queued " + beta.smtp + "\nsent " + beta.url + "/Sent\ndisconnected\n");

  std::optional<received_message_t> const sent = at_peer("ident.alias@example.org", "Blind Copy");
  ASSERT_TRUE(sent);
  std::vector<std::string> recipients;
  for(std::string const& recipient : sent->recipients)
    recipients.push_back(recipient.substr(0, recipient.find(' ')));
  EXPECT_EQ(recipients, (std::vector<std::string>{ "dave@example.org", "hidden@example.net" }));
  EXPECT_EQ(text::ascii_lowercase("\r\n" + sent->data).find("\r\nbcc:"), std::string::npos) << sent->data;
  EXPECT_EQ(sent->data.find("hidden@example.net"), std::string::npos) << sent->data;

  std::string const kept = doveadm({ "-f", "flow", "fetch", "-u", beta.user, "hdr.bcc", "mailbox", "Sent", "header", "Subject", "Blind Copy" });
  EXPECT_NE(kept.find("hidden@example.net"), std::string::npos) << kept;
}

} // namespace
} // namespace ks::test
