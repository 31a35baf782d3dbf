// FETCH responses into message-update records.
#include "imap_test_support.h"

#include <VezMIME/body_part.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace ks {
namespace {

using test::action_of;
using test::log_has;
using test::replaying_client;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using updates_t = std::vector<std::shared_ptr<message_update_t>>;

// A client whose mailbox has `exists` messages with UIDs not yet known,
// reading `responses` and the completion "C1 OK".
std::shared_ptr<imap_t> fetching(std::size_t exists, std::string const& responses,
  std::int32_t kind = action_kind::synchronize_mailbox)
{
  std::string transcript = "* " + std::to_string(exists) + " EXISTS\r\n" + responses + "C1 OK\r\n";
  return replaying_client(transcript, kind);
}

int run(imap_t& c)
{
  return c.read_and_parse_responses("C1", false);
}

updates_t const& updates_of(imap_t& c, std::uint32_t uid)
{
  static updates_t const none;
  auto const& updates = c.result().message_updates;
  auto const found = updates.find(uid);
  return found == updates.end() ? none : found->second;
}

TEST(ImapFetch, FlagsSizesAndUidsFillTheTableAndTheResult)
{
  auto c = fetching(3, "* 1 FETCH (UID 7 FLAGS (\\Seen $Junk) RFC822.SIZE 1234 MODSEQ (12))\r\n"
                       "* 2 FETCH (UID 9 FLAGS () MODSEQ (40))\r\n"
                       "* 3 FETCH (FLAGS (\\Flagged) UID 11)\r\n");
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(7u, 9u, 11u));
  EXPECT_EQ(action_of(*c).last_seen_uid, 11u);
  EXPECT_EQ(c->result().highest_fetched_modseq, 40u);
  EXPECT_EQ(c->result().highest_modseq, 0u) << "the answer alone covers no mailbox";

  updates_t const& first = updates_of(*c, 7);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_THAT(first[0]->get_flags(), ElementsAre("$Junk", "\\Seen"));
  EXPECT_EQ(first[1]->get_size(), 1234u);

  updates_t const& empty = updates_of(*c, 9);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0]->has_flags()) << "an empty list: the message has no flags";
  EXPECT_THAT(empty[0]->get_flags(), IsEmpty());

  // FLAGS before the UID of a message whose UID was not known yet.
  updates_t const& late = updates_of(*c, 11);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_THAT(late[0]->get_flags(), ElementsAre("\\Flagged"));
}

// Data for a message the server never announced names no message of the
// table: it is dropped with one line per command, however much of it comes,
// and the command goes on.
TEST(ImapFetch, SequenceNumbersBeyondExistsAreIgnored)
{
  std::string flood;
  for(std::uint32_t n = 6; n < 2'006; ++n) // within the log's length, so the one line can be seen
    flood += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (\\Seen) BODY[] {5}\r\nX: y\r\n)\r\n";
  auto c = fetching(5, "* 1 FETCH (UID 10 FLAGS ())\r\n" + flood + "* 9 FETCH (FLAGS ())\r\n* 2 FETCH (UID 11)\r\n");
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(10u, 11u, 0u, 0u, 0u));
  EXPECT_THAT(c->result().message_updates, testing::SizeIs(2)) << "records for the announced messages only";
  EXPECT_EQ(updates_of(*c, 10).size(), 1u);
  std::string const log = test::log_text(*c);
  std::string const warning = "Warning: Ignoring FETCH responses for messages the server never announced";
  ASSERT_NE(log.find(warning), std::string::npos);
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "one line for the command";
  EXPECT_TRUE(log_has(*c, "(sequence number 6, 5 announced)"));
  EXPECT_TRUE(c->is_connected());

  // An upload to a server without UIDPLUS learns the message it added this
  // way, one per command; a second one is ignored all the same.
  auto upload = fetching(1, "* 2 FETCH (UID 5)\r\n* 3 FETCH (UID 6)\r\n", action_kind::append_messages);
  ASSERT_EQ(run(*upload), 0);
  EXPECT_THAT(upload->get_sequence_numbers(), ElementsAre(0u, 5u));
  EXPECT_TRUE(log_has(*upload, "(sequence number 3, 2 announced)"));
}

TEST(ImapFetch, ContradictingUidFails)
{
  auto c = fetching(1, "* 1 FETCH (UID 5)\r\n* 1 FETCH (UID 6 FLAGS ())\r\n");
  EXPECT_EQ(run(*c), imap_code::uid_mismatch);
  EXPECT_EQ(c->get_error_string(), "Detected mismatch in UIDs received from server (previous value: 5, new value: 6).");
}

// Every search of the table relies on UIDs ascending with the sequence
// numbers; a server that breaks the order is refused, not believed.
TEST(ImapFetch, UidsOutOfOrderAreRefused)
{
  char const* const cases[] = {
    "* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 5)\r\n",
    "* 2 FETCH (UID 10)\r\n* 1 FETCH (UID 12)\r\n",
    "* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 10)\r\n",
    "* 1 FETCH (UID 0)\r\n",
  };
  for(char const* responses : cases)
  {
    auto c = fetching(3, responses);
    EXPECT_EQ(run(*c), imap_code::uid_mismatch) << responses;
    EXPECT_THAT(c->get_error_string(), HasSubstr("out of the order of UIDs")) << responses;
  }
  // Behind unknown neighbours the order is checked when the answers end; the
  // mailbox is forgotten.
  auto behind = fetching(3, "* 1 FETCH (UID 10)\r\n* 3 FETCH (UID 5)\r\n");
  EXPECT_EQ(run(*behind), imap_code::uid_mismatch);
  EXPECT_EQ(behind->get_error_string(), "The server reported UIDs out of order (5 after 10).");
  EXPECT_THAT(behind->get_sequence_numbers(), IsEmpty());

  auto in_order = fetching(3, "* 3 FETCH (UID 30)\r\n* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 20)\r\n");
  ASSERT_EQ(run(*in_order), 0) << in_order->get_error_string();
  EXPECT_THAT(in_order->get_sequence_numbers(), ElementsAre(10u, 20u, 30u));
}

TEST(ImapFetch, FlagsAndLabelsShareOneRecord)
{
  vez::defaults::set("KsGmailLabelsEnabled", true);
  for(char const* response : { "* 1 FETCH (UID 3 FLAGS (\\Seen) X-GM-LABELS (\\Inbox Work))\r\n",
         "* 1 FETCH (UID 3 X-GM-LABELS (\\Inbox Work) FLAGS (\\Seen))\r\n" })
  {
    auto c = fetching(1, response);
    c->set_gmail(true);
    ASSERT_EQ(run(*c), 0) << c->get_error_string();
    updates_t const& updates = updates_of(*c, 3);
    ASSERT_EQ(updates.size(), 1u) << response;
    EXPECT_TRUE(updates[0]->has_flags());
    EXPECT_TRUE(updates[0]->has_gm_labels());
    EXPECT_THAT(updates[0]->get_flags(), ElementsAre("\\Seen"));
    EXPECT_THAT(updates[0]->get_gm_labels(), ElementsAre("\\Inbox", "Work"));
  }
  vez::defaults::remove("KsGmailLabelsEnabled");

  // Labels nobody asked for are read and dropped.
  auto c = fetching(1, "* 1 FETCH (UID 3 X-GM-LABELS (Work))\r\n");
  ASSERT_EQ(run(*c), 0);
  EXPECT_THAT(updates_of(*c, 3), IsEmpty());
  EXPECT_TRUE(log_has(*c, "Warning: Unexpected X-GM-LABELS response which was never requested."));
}

TEST(ImapFetch, BodiesBecomeMessages)
{
  std::string const message = "Subject: Hi\r\nMessage-ID: <a@b>\r\n\r\nHello\r\n";
  auto c = fetching(2, "* 1 FETCH (UID 4 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message + ")\r\n"
                         "* 2 FETCH (UID 5 BODY[] {0}\r\n)\r\n");
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  updates_t const& first = updates_of(*c, 4);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0]->has_body_part());
  EXPECT_EQ(first[0]->get_body_part()->get_header("subject", ""), "Hi");

  updates_t const& empty = updates_of(*c, 5);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0]->has_body_part()) << "parsed from a single line feed";
  EXPECT_TRUE(log_has(*c, "Warning: Unexpected empty message body retrieved for message with UID 5."));

  auto missing = fetching(1, "* 1 FETCH (UID 4 BODY[] NIL)\r\n");
  ASSERT_EQ(run(*missing), 0);
  EXPECT_THAT(updates_of(*missing, 4), IsEmpty());
  EXPECT_TRUE(log_has(*missing, "Warning: Unexpected missing message body for message with UID 4."));
}

// The bytes a fetched message tree holds, without decoding anything: its
// raw text (once per buffer, however many parts read it) and every decoded,
// canonical or rebuilt copy of its parts.
std::size_t held_body_bytes(body_part_t const& part, std::set<byte_vector_t const*>& buffers)
{
  std::size_t bytes = part.decoded_body.size() + part.canonical_text.size() + part.temporary_body.size()
    + part.text_body_buffer.size();
  if(part.raw_data && buffers.insert(part.raw_data.get()).second)
    bytes += part.raw_data->size();
  for(body_part_t const& subpart : part.subparts)
    bytes += held_body_bytes(subpart, buffers);
  return bytes;
}

// A body fetch holds each fetched body once, the literal's own bytes, until
// the account takes it: no decoded copy beside it, whatever the message's
// structure and encodings (a copy per body doubles what the bodies of one
// command make the client hold).
TEST(ImapFetch, FetchedBodiesAreHeldOnce)
{
  std::string const line = "A line of the body that fills it up, seventy bytes or so.\r\n";
  std::string text;
  while(text.size() < (64u << 10))
    text += line;
  std::string const base64_line = "QSBsaW5lIG9mIHRoZSBib2R5IHRoYXQgZmlsbHMgaXQgdXAsIHNldmVudHkgYnl0ZXMgb3Igc28uDQo=\r\n";
  std::string base64;
  while(base64.size() < (64u << 10))
    base64 += base64_line;
  std::string const head = "Subject: Big\r\nMessage-ID: <big@example.org>\r\nMIME-Version: 1.0\r\n";
  std::string const messages[] = {
    head + "\r\n" + text, // text/plain by default, 7bit
    head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + text,
    head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64,
    head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + text
      + "--b\r\nContent-Type: text/html\r\n\r\n<p>" + text + "</p>\r\n--b--\r\n",
    head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
      + "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64 + "--m--\r\n",
  };
  std::string responses;
  std::size_t literals = 0;
  std::uint32_t uid = 0;
  for(std::string const& message : messages)
  {
    ++uid;
    responses += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {"
      + std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
    literals += message.size();
  }
  auto c = fetching(uid, responses, action_kind::fetch_bodies);
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  std::set<byte_vector_t const*> buffers;
  std::size_t held = 0;
  for(std::uint32_t each = 1; each <= uid; ++each)
  {
    updates_t const& records = updates_of(*c, each);
    ASSERT_EQ(records.size(), 1u) << "UID " << each;
    std::shared_ptr<body_part_t> const body = records.front()->get_body_part();
    ASSERT_TRUE(body) << "UID " << each;
    EXPECT_EQ(body->get_header("message-id", ""), "<big@example.org>") << "UID " << each;
    held += held_body_bytes(*body, buffers);
  }
  // The connection turns the server's CRLF into LF: the raw texts are a
  // little smaller than the literals, never larger.
  EXPECT_LE(held, literals) << "the fetched messages hold more than their literals";
  EXPECT_GT(held, literals * 9 / 10);

  // Taken apart when asked, as before: the alternative's two parts.
  std::shared_ptr<body_part_t> const alternative = updates_of(*c, 4).front()->get_body_part();
  ASSERT_EQ(alternative->num_subparts(), 2u);
  EXPECT_EQ(alternative->subpart(1).get_header_lowercased("content-type.subtype", ""), "html");
}

TEST(ImapFetch, DataReturnedTwiceIsDropped)
{
  auto c = fetching(1, "* 1 FETCH (UID 4 FLAGS (\\Seen) RFC822.SIZE 10 RFC822.SIZE 11)\r\n");
  ASSERT_EQ(run(*c), 0);
  EXPECT_THAT(updates_of(*c, 4), IsEmpty());
  EXPECT_TRUE(log_has(*c, "Data returned twice for UID 4 (data ignored)."));

  // A size before the UID that repeats an earlier one is dropped as well.
  auto before = fetching(1, "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n* 1 FETCH (RFC822.SIZE 11 UID 4)\r\n");
  ASSERT_EQ(run(*before), 0);
  EXPECT_THAT(updates_of(*before, 4), IsEmpty());

  // A response that breaks off after a second size never leaves two.
  auto broken = fetching(1, "* 1 FETCH (UID 4 RFC822.SIZE 10)\r\n* 1 FETCH (UID 4 RFC822.SIZE 11 FLAGS x)\r\n");
  EXPECT_EQ(run(*broken), imap_code::unparsable);
  ASSERT_EQ(updates_of(*broken, 4).size(), 1u);
  EXPECT_EQ(updates_of(*broken, 4).front()->get_size(), 10u);
}

TEST(ImapFetch, MessageIdsAndInternalDates)
{
  auto c = fetching(2, "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                       "BODY[HEADER.FIELDS (MESSAGE-ID)] {25}\r\nMessage-ID: <x@y.org>\r\n\r\n)\r\n"
                       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (\"MESSAGE-ID\")] \"\")\r\n");
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_message_ids(), ElementsAre(std::pair<std::uint32_t, std::string>(4, "x@y.org")))
    << "with the UID of its response";
  EXPECT_TRUE(log_has(*c, "Warning: Parsed empty Message-ID."));
  EXPECT_EQ(c->get_internal_dates().at(4), "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(c->result().internal_dates.at(4), "17-Jul-1996 02:44:25 -0700");

  test::stderr_capture_t capture;
  auto again = fetching(1, "* 1 FETCH (UID 4 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
                           "* 1 FETCH (UID 4 INTERNALDATE \"18-Jul-1996 02:44:25 -0700\")\r\n");
  ASSERT_EQ(run(*again), 0);
  EXPECT_THAT(capture.text(), HasSubstr("INTERNALDATE mismatch for UID 4: 18-Jul-1996 02:44:25 -0700 != 17-Jul"));
  EXPECT_EQ(again->result().internal_dates.at(4), "18-Jul-1996 02:44:25 -0700");
}

// A date the server does not know stays unknown: "now" would put an old
// message inside any download window.
TEST(ImapFetch, NilInternalDateIsLeftUnknown)
{
  auto c = fetching(2, "* 1 FETCH (UID 4 INTERNALDATE NIL)\r\n"
                       "* 2 FETCH (UID 5 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n");
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  EXPECT_TRUE(log_has(*c, "Warning: INTERNALDATE is NIL (date left unknown)."));
  EXPECT_THAT(c->result().internal_dates, ElementsAre(std::pair<std::uint32_t const, std::string>(5, "17-Jul-1996 02:44:25 -0700")));
  EXPECT_EQ(c->get_internal_dates().count(4), 0u);
  EXPECT_EQ(c->result().message_updates.count(4), 1u) << "the message itself is known";
}

TEST(ImapFetch, DestinationMailboxUidsGoToTheEarlyMap)
{
  auto c = fetching(0, "* 3 FETCH (UID 30 FLAGS (\\Seen))\r\n");
  c->set_destination_mailbox(true);
  ASSERT_EQ(run(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_early_sequence_map(), ElementsAre(std::pair<std::uint32_t const, std::uint32_t>(3, 30)));
  EXPECT_TRUE(c->result().message_updates.empty());
  EXPECT_TRUE(c->get_sequence_numbers().empty());
}

TEST(ImapFetch, MalformedItems)
{
  struct case_t {
    char const* response;
    int code;
    char const* error;
  } const cases[] = {
    { "* 1 FETCH (UID 4 BODYSTRUCTURE (\"text\" \"plain\"))\r\n", imap_code::unparsable, "Unknown FETCH response (BODYSTRUCTURE)." },
    { "* 1 FETCH (UID 4 FLAGS (\\Seen)\r\n", result_code::internal, "does not end with ')'" },
    { "* 1 FETCH (UID x)\r\n", imap_code::unparsable, "Unable to parse UID (x))." },
    { "* 1 FETCH (UID 4 RFC822.SIZE big)\r\n", result_code::internal, "RFC822.SIZE" },
    { "* 1 FETCH (UID 4 FLAGS \\Seen)\r\n", imap_code::unparsable, "Missing '(' at beginning of flag group." },
    { "* 1 FETCH (UID 4 MODSEQ 5)\r\n", imap_code::unparsable, "Failed to parse MODSEQ value." },
    { "* 1 FETCH (UID 4 INTERNALDATE \"\")\r\n", imap_code::unparsable, "Failed to parse INTERNALDATE." },
    { "* 1 FETCH (UID 4 X-GM-MSGID abc)\r\n", imap_code::unparsable, "Failed to parse X-GM-MSGID value." },
    { "* 1 FETCH (UID 4 BODY[] (x))\r\n", imap_code::unparsable, "Unable to parse fetched BODY[]." },
    { "* 1 FETCH (UID 4 BODY[HEADER.FIELDS (DATE)] NIL)\r\n", imap_code::unparsable, "Unable to parse literal (“(DATE)] NIL)”)" },
  };
  for(case_t const& each : cases)
  {
    auto c = fetching(1, each.response);
    EXPECT_EQ(run(*c), each.code) << each.response;
    EXPECT_THAT(c->get_error_string(), HasSubstr(each.error)) << each.response;
  }
}

} // namespace
} // namespace ks
