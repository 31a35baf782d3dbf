// Connections cut in the middle of an upload and of a body fetch, between
// the client and a real Dovecot (a loopback proxy injects the fault): after
// the client connects again and the account runs the rest once more, every
// message is there exactly once, checked with doveadm.
#include "dovecot_account.h"
#include <test_support/fault_proxy.h>

#include <VezMIME/body_part.h>
#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace ks {
namespace {

using direction_t = test::fault_proxy_t::direction_t;
using testing::ElementsAre;

class FaultsDovecot : public test::dovecot_account_t {
protected:
  FaultsDovecot() { _user_prefix = "faults-"; }

  // A client through the proxy, without TLS (the proxy must see the bytes).
  std::shared_ptr<imap_t> proxied_client(test::fault_proxy_t const& proxy)
  {
    auto c = client();
    c->tls_required = false;
    c->set_port(std::to_string(proxy.port()));
    return c;
  }

  static std::shared_ptr<body_part_t> message(std::string const& id)
  {
    std::string const text = "From: a@example.org\nSubject: " + id + "\nMessage-ID: <" + id + "@example.org>\n\n"
      + std::string(300, 'x') + "\nBody of " + id + "\n";
    byte_vector_t bytes(text.begin(), text.end());
    return create_body_part(bytes, false);
  }
};

TEST_F(FaultsDovecot, AnUploadCutOffIsNeitherLostNorDuplicated)
{
  struct case_t {
    char const* name;
    direction_t direction;
    std::string trigger; // "%s" stands for the case's mailbox
    int occurrence;
    std::size_t offset;
    bool without_uidplus;
  };
  // Cut inside the second message's text (the server drops the unfinished
  // APPEND), or right before its completion (the server keeps the message and
  // the client never learns it).
  std::vector<case_t> const cases = {
    { "in the text", direction_t::from_client, "Subject: %s-2", 1, 40, false },
    { "in the text, without UIDPLUS", direction_t::from_client, "Subject: %s-2", 1, 40, true },
    { "before the completion", direction_t::from_server, "Append completed", 2, 0, false },
    { "before the completion, without UIDPLUS", direction_t::from_server, "Append completed", 2, 0, true },
  };
  int number = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const mailbox = "Cut" + std::to_string(++number);
    std::string trigger = c.trigger;
    if(std::size_t const at = trigger.find("%s"); at != std::string::npos)
      trigger.replace(at, 2, mailbox);
    test::fault_proxy_t proxy(_server->imap_port());
    if(c.without_uidplus)
      proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
    proxy.cut(c.direction, trigger, c.occurrence, c.offset);

    auto session = proxied_client(proxy);
    std::vector<std::shared_ptr<body_part_t>> messages;
    for(int i = 1; i <= 3; ++i)
      messages.push_back(message(mailbox + "-" + std::to_string(i)));
    auto first = std::make_shared<imap_action_t>(action_kind::append_messages, mailbox);
    first->messages_to_append = messages;
    first->destination_known = true;
    session->set_action(first);
    // The first message is on the server: the result is a success that names
    // the messages left.
    EXPECT_EQ(session->run_action(), 0) << diagnostics(*session);
    auto const cut_result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
    ASSERT_EQ(proxy.cuts(), 1) << diagnostics(*session);
    ASSERT_EQ(cut_result->destination_uids.size(), 1u) << diagnostics(*session);
    EXPECT_EQ(cut_result->messages_not_uploaded, 2u);

    // The account keeps the first UID and runs the rest again.
    auto retry = std::make_shared<imap_action_t>(action_kind::append_messages, mailbox);
    retry->messages_to_append.assign(messages.begin() + 1, messages.end());
    retry->destination_known = true;
    retry->retry_count = 1;
    retry->last_seen_uid = first->last_seen_uid;
    retry->uidvalidity = first->uidvalidity;
    session->set_action(retry);
    ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
    auto const result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
    ASSERT_EQ(result->destination_uids.size(), 2u);

    auto const stored = message_ids(mailbox);
    ASSERT_EQ(stored.size(), 3u) << "a message was lost or uploaded twice\n" << diagnostics(*session);
    std::vector<std::uint32_t> const uids = { cut_result->destination_uids[0], result->destination_uids[0],
      result->destination_uids[1] };
    for(std::size_t i = 0; i < uids.size(); ++i)
    {
      ASSERT_EQ(stored.count(uids[i]), 1u) << uids[i];
      EXPECT_EQ(stored.at(uids[i]), "<" + mailbox + "-" + std::to_string(i + 1) + "@example.org>");
    }
  }
}

// Without APPENDUID the new copy is found by its Message-ID, which is the
// sender's choice: a list's second sending, or any message under that id,
// may come in while an upload goes. Given that message's UID, the uploaded
// one would hide it (the UID is known) and come back from the server as a
// message of its own.
TEST_F(FaultsDovecot, AnUploadWithoutAppenduidIsNotGivenTheUidOfAnotherMessageWithItsMessageId)
{
  struct case_t {
    char const* name;
    bool during; // the other message comes in after the first upload, else before both
  };
  std::vector<case_t> const cases = {
    { "delivered between the uploads", true },
    { "there before", false },
  };
  int number = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const mailbox = "Clash" + std::to_string(++number);
    ASSERT_TRUE(_server->create_mailbox(_user, mailbox));
    _server->add_message(_user, mailbox, "From: a@example.org\nSubject: known\nMessage-ID: <known@example.org>\n\nKnown\n");
    std::string const other =
      "From: list@example.org\nSubject: other\nMessage-ID: <" + mailbox + "-2@example.org>\n\nAnother text\n";
    if(!c.during)
      _server->add_message(_user, mailbox, other);

    test::fault_proxy_t proxy(_server->imap_port());
    proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
    bool delivered = false; // on the proxy's thread until it stops
    if(c.during)
    {
      // Written while the first upload's copy is looked for, the server
      // numbers it with the command before the second APPEND.
      proxy.rewrite_client([&](std::string const& line) {
        if(!delivered && line.find("HEADER.FIELDS (MESSAGE-ID)") != std::string::npos)
        {
          delivered = true;
          _server->add_message(_user, mailbox, other);
        }
        return line;
      });
    }
    auto session = proxied_client(proxy);
    auto upload = std::make_shared<imap_action_t>(action_kind::append_messages, mailbox);
    upload->messages_to_append = { message(mailbox + "-1"), message(mailbox + "-2") };
    upload->destination_known = true;
    session->set_action(upload);
    ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
    auto const result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
    proxy.rewrite_client(nullptr);

    std::map<std::uint32_t, std::string> subjects;
    for(auto const& row : fetched("uid hdr.subject", mailbox))
    {
      if(row.size() >= 2)
        subjects[std::uint32_t(std::stoul(row[0]))] = row[1];
    }
    ASSERT_EQ(subjects.size(), 4u);
    ASSERT_EQ(result->destination_uids.size(), 2u);
    for(std::size_t i = 0; i < 2; ++i)
    {
      std::uint32_t const uid = result->destination_uids[i];
      EXPECT_NE(subjects[uid], "other") << "upload " << i + 1 << " was given the other message's UID " << uid;
      EXPECT_EQ(subjects[uid], mailbox + "-" + std::to_string(i + 1)) << uid;
    }
  }
}

// The same for copies: a message under the copied one's Message-ID that
// came into the destination while the copy went, on the same day, was taken
// for the copy. Two copied messages that share a Message-ID (a text sent
// again under its id) each get their own copy.
TEST_F(FaultsDovecot, CopiesWithoutCopyuidAreNotGivenTheUidsOfOtherMessagesWithTheirMessageIds)
{
  std::string const shared = "From: a@example.org\nSubject: first\nMessage-ID: <twice@example.org>\n\nFirst\n";
  std::string const again = "From: a@example.org\nSubject: again\nMessage-ID: <twice@example.org>\n\nCorrected text\n";
  _server->add_message(_user, "INBOX", shared);
  _server->add_message(_user, "INBOX", again);
  ASSERT_TRUE(_server->create_mailbox(_user, "Archive"));
  _server->add_message(_user, "Archive", "From: a@example.org\nSubject: known\nMessage-ID: <known@example.org>\n\nKnown\n");

  test::fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
  bool delivered = false; // on the proxy's thread until it stops
  proxy.rewrite_client([&](std::string const& line) {
    if(!delivered && line.find("UID COPY") != std::string::npos)
    {
      delivered = true;
      _server->add_message(_user, "Archive",
        "From: list@example.org\nSubject: other\nMessage-ID: <twice@example.org>\n\nAnother text\n");
      // Numbered now, before the copies.
      _server->doveadm({ "mailbox", "status", "-u", _user, "messages", "Archive" });
    }
    return line;
  });
  auto session = proxied_client(proxy);
  ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
  session->retrieve_and_reset_data();

  std::map<std::uint32_t, std::uint32_t> sizes;
  for(auto const& row : fetched("uid size.virtual", "INBOX"))
  {
    if(row.size() >= 2)
      sizes[std::uint32_t(std::stoul(row[0]))] = std::uint32_t(std::stoul(row[1]));
  }
  ASSERT_EQ(sizes.size(), 2u);
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, _key);
  for(auto const& [uid, size] : sizes)
  {
    copy->uid_sizes.emplace_back(uid, size);
    copy->message_id_by_old_uid[uid] = "twice@example.org";
  }
  copy->destination_mailbox = "Archive";
  copy->destination_last_seen_uid = 1;
  auto const status = _server->doveadm({ "-f", "tab", "mailbox", "status", "-u", _user, "uidvalidity", "Archive" });
  ASSERT_TRUE(status.has_value());
  // A header line, then the mailbox and its value.
  copy->destination_uidvalidity = std::uint32_t(std::stoul(text::split(text::trim(*status, "\n"), "\t").back()));
  session->set_action(copy);
  ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
  auto const result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
  proxy.rewrite_client(nullptr);
  ASSERT_TRUE(delivered);

  std::map<std::uint32_t, std::string> subjects;
  for(auto const& row : fetched("uid hdr.subject", "Archive"))
  {
    if(row.size() >= 2)
      subjects[std::uint32_t(std::stoul(row[0]))] = row[1];
  }
  ASSERT_EQ(subjects.size(), 4u);
  ASSERT_EQ(result->source_uids.size(), 2u);
  ASSERT_EQ(result->destination_uids.size(), 2u);
  std::map<std::uint32_t, std::string> const copied = { { sizes.begin()->first, "first" },
    { std::next(sizes.begin())->first, "again" } };
  for(std::size_t i = 0; i < 2; ++i)
  {
    std::uint32_t const uid = result->destination_uids[i];
    EXPECT_NE(subjects[uid], "other") << "copy " << i + 1 << " was given the other message's UID " << uid;
    EXPECT_EQ(subjects[uid], copied.at(result->source_uids[i])) << uid;
  }
}

TEST_F(FaultsDovecot, ABodyFetchCutOffLosesAndDuplicatesNothing)
{
  // The texts by Message-ID (Dovecot numbers the files in its own order).
  std::map<std::string, std::string> texts;
  for(int i = 1; i <= 30; ++i)
  {
    std::string const id = "<f" + std::to_string(i) + "@example.org>";
    texts[id] = "From: a@example.org\nMessage-ID: " + id + "\n\n" + std::string(1000 + i, char('a' + i % 26)) + "\n";
    _server->add_message(_user, "INBOX", texts[id]);
  }
  auto const stored = message_ids("INBOX");
  ASSERT_EQ(stored.size(), texts.size());
  test::fault_proxy_t proxy(_server->imap_port());
  auto session = proxied_client(proxy);
  ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
  session->retrieve_and_reset_data();
  // Inside the text of the twelfth message sent.
  proxy.cut(direction_t::from_server, "BODY[] {", 12, 300);

  std::map<std::string, int> bodies;
  std::set<std::uint32_t> missing;
  for(auto const& entry : stored)
    missing.insert(entry.first);
  int runs = 0;
  for(; runs < 40 && !missing.empty(); ++runs)
  {
    auto fetch = std::make_shared<imap_action_t>(action_kind::fetch_bodies, _key);
    for(std::uint32_t const uid : missing)
      fetch->uid_sizes.emplace_back(uid, 0);
    session->set_action(fetch);
    session->run_action();
    auto const result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
    // What the result holds is taken, also from a run that failed.
    for(auto const& [uid, records] : result->message_updates)
    {
      for(auto const& record : records)
      {
        if(!record->has_body_part())
          continue;
        auto const body = record->get_body_part();
        std::string raw(body->header_begin, body->body_end);
        raw.erase(std::remove(raw.begin(), raw.end(), '\r'), raw.end());
        ASSERT_EQ(stored.count(uid), 1u) << uid;
        std::string const& id = stored.at(uid);
        EXPECT_EQ(raw, texts[id]) << "UID " << uid << " came back incomplete or as another message";
        ++bodies[id];
        missing.erase(uid);
      }
    }
  }
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_GE(runs, 2);
  EXPECT_TRUE(missing.empty());
  for(auto const& [id, count] : bodies)
    EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(bodies.size(), texts.size());
  EXPECT_EQ(message_ids("INBOX").size(), texts.size());
}

TEST_F(FaultsDovecot, CopiesWithoutCopyuidAreFoundByMessageId)
{
  for(int i = 1; i <= 4; ++i)
    _server->add_message(_user, "INBOX", "From: a@example.org\nMessage-ID: <k" + std::to_string(i)
        + "@example.org>\n\nBody " + std::to_string(i) + "\n");
  auto const sources = message_ids("INBOX");
  test::fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
  auto session = proxied_client(proxy);
  ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
  session->retrieve_and_reset_data();

  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, _key);
  for(std::uint32_t const uid : { 2u, 4u })
  {
    copy->uid_sizes.emplace_back(uid, 0);
    std::string const& id = sources.at(uid);
    copy->message_id_by_old_uid[uid] = id.substr(1, id.size() - 2);
  }
  copy->destination_mailbox = "Archive";
  session->set_action(copy);
  ASSERT_EQ(session->run_action(), 0) << diagnostics(*session);
  auto const result = std::static_pointer_cast<imap_result_t>(session->retrieve_and_reset_data());
  EXPECT_THAT(test::log_text(*session), testing::HasSubstr("UID COPY"));
  EXPECT_THAT(test::log_text(*session), testing::HasSubstr("SELECT Archive")) << "the copies were not looked for";
  EXPECT_THAT(result->source_uids, ElementsAre(2u, 4u));
  auto const archived = message_ids("Archive");
  ASSERT_EQ(archived.size(), 2u);
  ASSERT_EQ(result->destination_uids.size(), 2u);
  for(std::size_t i = 0; i < 2; ++i)
  {
    ASSERT_EQ(archived.count(result->destination_uids[i]), 1u) << result->destination_uids[i];
    EXPECT_EQ(archived.at(result->destination_uids[i]), sources.at(result->source_uids[i]));
  }
}

} // namespace
} // namespace ks
