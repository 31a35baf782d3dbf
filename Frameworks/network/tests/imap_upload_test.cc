// Uploading messages with APPEND against recorded server answers: literal
// kinds, flags, servers without UIDPLUS, uploads that stop halfway, refusals
// and the rewriting of refused messages, and the look for a message whose
// upload was cut off.
#include "imap_test_support.h"

#include <VezMIME/body_part.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ks {
namespace {

using test::message_id_answer;

using test::log_has;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Dates of the APPEND commands are local: the tests read them in UTC.
class ImapUpload : public testing::Test {
protected:
  void SetUp() override
  {
    char const* const tz = std::getenv("TZ");
    _saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override
  {
    if(_saved_tz)
      ::setenv("TZ", _saved_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> _saved_tz;
};

std::shared_ptr<body_part_t> message(std::string const& text, std::string const& keywords = "")
{
  byte_vector_t bytes(text.begin(), text.end());
  auto part = create_body_part(bytes, false);
  part->set_header("#date-received", "2024-01-02 15:04:05");
  part->set_header("#imap-keywords", keywords);
  return part;
}

// A message whose size on the wire (line feeds counted twice) is `size`.
std::shared_ptr<body_part_t> message_of_size(std::size_t size)
{
  std::string const head = "Message-ID: <s@x>\n\n";
  return message(head + std::string(size - head.size() - 2, 'a'));
}

std::shared_ptr<imap_action_t> upload(std::vector<std::shared_ptr<body_part_t>> messages,
  std::string const& mailbox = "INBOX")
{
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, mailbox);
  action->messages_to_append = std::move(messages);
  action->destination_known = true;
  return action;
}

std::string const date = "\" 2-Jan-2024 15:04:05 +0000\"";

// The commands the client wrote, without their tags and without the lines of
// the messages it sent.
std::vector<std::string> commands_of(imap_t const& c)
{
  std::vector<std::string> commands;
  for(std::string const& line : c.get_log())
  {
    // "HH:MM:SS C: G<n> <command>"
    std::size_t const space = line.find(' ', 13);
    if(line.size() < 14 || line.compare(8, 5, " C: G") != 0 || space == std::string::npos
      || line.find_first_not_of("0123456789", 13) != space)
      continue;
    std::string command = line.substr(space + 1);
    while(!command.empty() && (command.back() == '\n' || command.back() == '\r'))
      command.pop_back();
    commands.push_back(command);
  }
  return commands;
}

TEST_F(ImapUpload, LiteralKindFollowsTheCountedSize)
{
  struct case_t {
    std::size_t size;
    char const* capabilities;
    bool synchronizing;
  };
  for(case_t const& c : std::vector<case_t>{ { 4095, "IMAP4rev1 UIDPLUS LITERAL+", false },
        { 4096, "IMAP4rev1 UIDPLUS LITERAL+", true }, { 100, "IMAP4rev1 UIDPLUS LITERAL-", false },
        { 100, "IMAP4rev1 UIDPLUS", true } })
  {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.capabilities);
    // Without the go-ahead a waiting client would take the completion for an
    // answer before the message.
    std::string const answers = std::string(c.synchronizing ? "+ go ahead\r\n" : "") + "G0 OK [APPENDUID 7 20] done\r\n";
    auto session = test::replaying_session(answers, upload({ message_of_size(c.size) }), c.capabilities);
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    std::string const expected = "APPEND INBOX () " + date + " {" + std::to_string(c.size)
      + (c.synchronizing ? "}" : "+}");
    EXPECT_EQ(commands_of(*session).at(0), expected);
    EXPECT_FALSE(log_has(*session, "Unexpected continuation"));
    EXPECT_THAT(session->result().destination_uids, ElementsAre(20u));
    // The size is not known yet; the account learns it later.
    auto const& records = session->result().message_updates.at(20);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->get_size(), 0u);
  }
}

// A server that offers LITERAL+ (or LITERAL-) and refuses the literal that
// goes without its go-ahead: with BAD, the message goes again at once
// waiting for it; with the connection closed or a BYE, the next attempt
// does. Sent the same way again, it was refused again at every retry of the
// account, and the message never reached the server. Once a synchronising
// literal gets the go-ahead, the session keeps them; a BAD to that one too
// was about something else, and the session goes on as before.
TEST_F(ImapUpload, ANonSynchronizingLiteralRefusedGoesAgainWithTheGoAhead)
{
  std::string const non_synchronizing = "APPEND INBOX () " + date + " {24+}";
  std::string const synchronizing = "APPEND INBOX () " + date + " {24}";
  struct case_t {
    char const* name;
    char const* capabilities;
    std::string first_run;  // the server's answers to the first run
    int first_code;
    std::string second_run; // to an upload on the same session, connected again when the first lost it
    std::vector<std::string> commands;
    std::vector<std::uint32_t> uids; // of the second run
  };
  std::vector<case_t> const cases = {
    { "BAD", "IMAP4rev1 UIDPLUS LITERAL+",
      "G0 BAD Error in IMAP command: Unknown command.\r\n+ go ahead\r\nG1 OK [APPENDUID 7 20] done\r\n", 0,
      "+ go ahead\r\nG2 OK [APPENDUID 7 21] done\r\n", { non_synchronizing, synchronizing, synchronizing }, { 21 } },
    { "BAD, LITERAL-", "IMAP4rev1 UIDPLUS LITERAL-",
      "G0 BAD Unknown literal\r\n+ go ahead\r\nG1 OK [APPENDUID 7 20] done\r\n", 0,
      "+ go ahead\r\nG2 OK [APPENDUID 7 21] done\r\n", { non_synchronizing, synchronizing, synchronizing }, { 21 } },
    { "connection closed", "IMAP4rev1 UIDPLUS LITERAL+", "", result_code::connection_failed,
      "+ go ahead\r\nG1 OK [APPENDUID 7 21] done\r\n+ go ahead\r\nG2 OK [APPENDUID 7 22] done\r\n",
      { non_synchronizing, synchronizing, synchronizing }, { 21, 22 } },
    { "BYE", "IMAP4rev1 UIDPLUS LITERAL+", "* BYE Unknown literal\r\n", result_code::connection_failed,
      "+ go ahead\r\nG1 OK [APPENDUID 7 21] done\r\n+ go ahead\r\nG2 OK [APPENDUID 7 22] done\r\n",
      { non_synchronizing, synchronizing, synchronizing }, { 21, 22 } },
    // Refused with the go-ahead too: the literal was not the matter.
    { "BAD twice", "IMAP4rev1 UIDPLUS LITERAL+", "G0 BAD no\r\n+ go ahead\r\nG1 BAD no\r\n", imap_code::bad,
      "G2 OK [APPENDUID 7 21] done\r\n", { non_synchronizing, synchronizing, non_synchronizing }, { 21 } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = test::replaying_session(c.first_run, upload({ message("Message-ID: <a@x>\n\nA\n") }), c.capabilities);
    EXPECT_EQ(session->run_action(), c.first_code) << session->get_error_string();
    std::size_t const messages = c.uids.size();
    std::vector<std::shared_ptr<body_part_t>> second;
    for(std::size_t i = 0; i < messages; ++i)
      second.push_back(message("Message-ID: <" + std::to_string(i) + "@x>\n\nA\n"));
    session->set_action(upload(second));
    session->replay_for_testing(c.second_run);
    if(c.first_code == result_code::connection_failed)
    {
      EXPECT_THAT(session->result().destination_uids, IsEmpty());
      session->set_connected(true);
      connection_test_access::set_authenticated(*session);
    }
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string() << "\n" << test::log_text(*session);
    EXPECT_EQ(session->result().destination_uids, c.uids) << test::log_text(*session);
    EXPECT_THAT(commands_of(*session), testing::ElementsAreArray(c.commands));
    EXPECT_EQ(log_has(*session, "Warning: The server refused a message sent without waiting for its go-ahead"),
      c.first_code != imap_code::bad);
  }
}

// The answers to SELECT and the full synchronisation of an empty INBOX.
std::string empty_inbox(int tag, char const* permanent_flags)
{
  return std::string("* 0 EXISTS\r\n* OK [PERMANENTFLAGS (") + permanent_flags + ")]\r\nG" + std::to_string(tag)
    + " OK [READ-WRITE]\r\nG" + std::to_string(tag + 1) + " OK\r\n";
}

TEST_F(ImapUpload, FlagsBeyondSeenAndDraftAreCheckedAgainstTheMailbox)
{
  // Seen and Draft go as they are, without looking at the mailbox; a keyword
  // makes the client select it, and one the mailbox cannot keep is dropped,
  // as is one that is no atom.
  auto session = test::replaying_session("G0 OK [APPENDUID 7 20] a\r\n" + empty_inbox(1, "\\Seen \\Flagged")
      + "* 1 EXISTS\r\nG3 OK [APPENDUID 7 21] b\r\n* 1 FETCH (UID 21 RFC822.SIZE 77)\r\nG4 OK\r\n",
    upload({ message("Message-ID: <a@x>\n\nA\n", "\\Seen \\Draft"),
      message("Message-ID: <b@x>\n\nB\n", "\\Seen $Work bad(word \\Flagged") }),
    "IMAP4rev1 UIDPLUS LITERAL+");
  test::stderr_capture_t capture;
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
  EXPECT_THAT(commands_of(*session),
    ElementsAre("APPEND INBOX (\\Seen \\Draft) " + date + " {24+}", "SELECT INBOX", "NOOP",
      "APPEND INBOX (\\Seen \\Flagged) " + date + " {24+}", "UID FETCH 20:* (RFC822.SIZE)"));
  EXPECT_THAT(capture.text(), HasSubstr("“bad(word” is no legal IMAP keyword"));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(20u, 21u));
  EXPECT_EQ(session->result().message_updates.at(21).back()->get_size(), 77u);
  EXPECT_EQ(session->result().message_updates.at(20).back()->get_size(), 0u);
}

// An upload refused for a keyword it carries (NO [LIMIT] of a mailbox full
// of keywords) goes again with the system flags alone; the keywords are then
// stored on the new message one at a time, and the one the mailbox still
// refuses is reported. A keyword the mailbox refused before never goes.
TEST_F(ImapUpload, AKeywordTheMailboxRefusesDoesNotKeepTheMessageOff)
{
  auto session = test::replaying_session(empty_inbox(0, "\\Seen \\*") + "G2 NO [LIMIT] Too many keywords\r\n"
      + "* 1 EXISTS\r\nG3 OK [APPENDUID 7 20] done\r\nG4 NO [LIMIT] Too many keywords\r\nG5 OK\r\n"
      + "* 1 FETCH (UID 20 RFC822.SIZE 24)\r\nG6 OK\r\n",
    upload({ message("Message-ID: <a@x>\n\nA\n", "\\Seen Big Old") }), "IMAP4rev1 UIDPLUS LITERAL+");
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
  EXPECT_THAT(commands_of(*session),
    ElementsAre("SELECT INBOX", "NOOP", "APPEND INBOX (\\Seen Big Old) " + date + " {24+}",
      "APPEND INBOX (\\Seen) " + date + " {24+}", "UID STORE 20 +FLAGS.SILENT (Big)", "UID STORE 20 +FLAGS.SILENT (Old)",
      "UID FETCH 20:* (RFC822.SIZE)"));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(20u));
  EXPECT_THAT(session->result().refused_keywords, ElementsAre("Big"));

  auto action = upload({ message("Message-ID: <a@x>\n\nA\n", "\\Seen Big Old") });
  action->refused_keywords = { "BIG" };
  auto again = test::replaying_session(empty_inbox(0, "\\Seen \\*") + "* 1 EXISTS\r\nG2 OK [APPENDUID 7 20] done\r\n"
      + "* 1 FETCH (UID 20 RFC822.SIZE 24)\r\nG3 OK\r\n",
    action, "IMAP4rev1 UIDPLUS LITERAL+");
  ASSERT_EQ(again->run_action(), 0) << again->get_error_string();
  EXPECT_THAT(commands_of(*again), ElementsAre("SELECT INBOX", "NOOP", "APPEND INBOX (\\Seen Old) " + date + " {24+}",
                                     "UID FETCH 20:* (RFC822.SIZE)"));
  EXPECT_TRUE(again->result().refused_keywords.empty());
}

TEST_F(ImapUpload, WithoutUidplusEachUidComesFromAMessageIdSearch)
{
  auto session = test::replaying_session(empty_inbox(0, "\\Seen \\*") + "* 1 EXISTS\r\nG2 OK\r\n"
      // The first message is looked for ...
      + "G3 OK\r\n" + message_id_answer(1, 5, "a@x") + "G4 OK\r\n"
      // ... and taken when it has the size sent ...
      + "* 1 FETCH (UID 5 RFC822.SIZE 24)\r\nG5 OK\r\n"
      // ... and a NOOP comes before every later APPEND.
      + "G6 OK\r\n* 2 EXISTS\r\nG7 OK\r\nG8 OK\r\n" + message_id_answer(2, 6, "b@x")
      + "G9 OK\r\n* 2 FETCH (UID 6 RFC822.SIZE 24)\r\nG10 OK\r\nG11 OK\r\n",
    upload({ message("Message-ID: <a@x>\n\nA\n"), message("Message-ID: <b@x>\n\nB\n") }), "IMAP4rev1 LITERAL+");
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
  // The second search starts above the UID the first one found.
  std::string const search = "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE)";
  EXPECT_THAT(commands_of(*session),
    ElementsAre("SELECT INBOX", "NOOP", "APPEND INBOX () " + date + " {24+}", "NOOP", "UID FETCH 1:* " + search,
      "UID FETCH 5 (RFC822.SIZE)", "NOOP", "APPEND INBOX () " + date + " {24+}", "NOOP", "UID FETCH 6:* " + search,
      "UID FETCH 6 (RFC822.SIZE)", "UID FETCH 5:* (RFC822.SIZE)"));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(5u, 6u));
}

// Of several messages with the Message-ID the copy is the one of the size
// sent; a server that changed the text on its way in leaves none of that
// size, and the newest is the copy.
TEST_F(ImapUpload, WithoutUidplusTheCopyIsTheMessageOfItsSizeElseTheNewest)
{
  struct case_t {
    char const* name;
    std::string sizes; // the answer to the size fetch of UIDs 5 and 6
    std::uint32_t expected;
  };
  std::vector<case_t> const cases = {
    { "the older of the size sent", "* 1 FETCH (UID 5 RFC822.SIZE 24)\r\n* 2 FETCH (UID 6 RFC822.SIZE 90)\r\n", 5 },
    { "the newer of the size sent", "* 1 FETCH (UID 5 RFC822.SIZE 90)\r\n* 2 FETCH (UID 6 RFC822.SIZE 24)\r\n", 6 },
    { "none of the size sent", "* 1 FETCH (UID 5 RFC822.SIZE 90)\r\n* 2 FETCH (UID 6 RFC822.SIZE 31)\r\n", 6 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = test::replaying_session(empty_inbox(0, "\\Seen \\*") + "* 2 EXISTS\r\nG2 OK\r\n" + "G3 OK\r\n"
        + message_id_answer(1, 5, "a@x") + message_id_answer(2, 6, "a@x") + "G4 OK\r\n" + c.sizes + "G5 OK\r\nG6 OK\r\n",
      upload({ message("Message-ID: <a@x>\n\nA\n") }), "IMAP4rev1 LITERAL+");
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    EXPECT_THAT(commands_of(*session), testing::Contains("UID FETCH 5,6 (RFC822.SIZE)"));
    EXPECT_THAT(session->result().destination_uids, ElementsAre(c.expected));
  }
}

TEST_F(ImapUpload, AnUploadThatStopsShowsWhichMessagesAreLeft)
{
  std::string const small = "Message-ID: <a@x>\n\nA\n";
  struct case_t {
    char const* name;
    std::shared_ptr<body_part_t> second;
    char const* error;
  };
  std::vector<case_t> const cases = {
    { "beyond APPENDLIMIT", message_of_size(301),
      "Cannot upload message with size larger than allowed by the server (301 > 300)." },
    { "placeholder", message("X-Kestrion-Dummy-Message: full\nMessage-ID: <p@x>\n\nLost\n"),
      "Message 2 of the upload is a placeholder" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = test::replaying_session("G0 OK [APPENDUID 7 20] a\r\n",
      upload({ message(small), c.second, message(small) }), "IMAP4rev1 UIDPLUS LITERAL+ APPENDLIMIT=300");
    // The first message is on the server: the account must get its UID.
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    EXPECT_EQ(commands_of(*session).size(), 1u);
    EXPECT_THAT(session->result().destination_uids, ElementsAre(20u));
    EXPECT_EQ(session->result().messages_not_uploaded, 2u);
    EXPECT_THAT(session->get_error_string(), HasSubstr("2 of 3 messages were not uploaded to “INBOX”"));
    EXPECT_THAT(session->get_error_string(), HasSubstr(c.error));
  }
  // Stopped at the first message, the upload fails.
  auto session = test::replaying_session("G0 NO [OVERQUOTA] full\r\n", upload({ message(small) }),
    "IMAP4rev1 UIDPLUS LITERAL+");
  EXPECT_EQ(session->run_action(), imap_code::over_quota);
  EXPECT_EQ(session->result().messages_not_uploaded, 1u);
}

// The record of what goes up could not be written: nothing is sent, and the
// upload fails for a later run, as a move or copy does (imap_copy_test).
TEST_F(ImapUpload, NothingGoesUpWithoutItsRecordOnTheDisk)
{
  auto action = upload({ message("Message-ID: <a@x>\n\nA\n") });
  action->before_upload = [] { return false; };
  auto session = test::replaying_session("", action, "IMAP4rev1 UIDPLUS LITERAL+");
  EXPECT_EQ(session->run_action(), imap_code::temporary);
  EXPECT_THAT(commands_of(*session), IsEmpty());
  EXPECT_EQ(session->result().messages_not_uploaded, 1u);
  EXPECT_THAT(session->get_error_string(), HasSubstr("could not be written to the disk; nothing was sent"));
}

TEST_F(ImapUpload, RefusalsAreExplainedByTheNamespaces)
{
  std::string const namespaces = "* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n";
  struct case_t {
    char const* key;
    std::string answers;
    int code;
  };
  std::vector<case_t> const cases = {
    { "Archive", "G0 NO refused\r\n" + namespaces + "G1 OK\r\n", imap_code::outside_namespaces },
    { "INBOX/Archive", "* LIST () \".\" INBOX\r\nG0 OK\r\nG1 NO refused\r\n" + namespaces + "G2 OK\r\n",
      imap_code::refused },
  };
  for(case_t const& c : cases)
  {
    auto session = test::replaying_session(c.answers, upload({ message("Message-ID: <a@x>\n\nA\n") }, c.key),
      "IMAP4rev1 UIDPLUS LITERAL+ NAMESPACE");
    EXPECT_EQ(session->run_action(), c.code) << c.key << "\n" << test::log_text(*session);
    EXPECT_EQ(session->result().messages_not_uploaded, 1u) << c.key;
  }
}

TEST_F(ImapUpload, TryCreateCreatesTheMailboxOnce)
{
  std::string const missing = "NO [TRYCREATE] no such mailbox\r\n";
  struct case_t {
    std::string answers;
    int code;
  };
  for(case_t const& c : std::vector<case_t>{ { "G0 " + missing + "G1 OK\r\nG2 OK\r\nG3 OK [APPENDUID 1 1] ok\r\n", 0 },
        { "G0 " + missing + "G1 OK\r\nG2 OK\r\nG3 " + missing, imap_code::try_create } })
  {
    auto session = test::replaying_session(c.answers, upload({ message("Message-ID: <a@x>\n\nA\n") }, "Archive"),
      "IMAP4rev1 UIDPLUS LITERAL+");
    EXPECT_EQ(session->run_action(), c.code) << session->get_error_string();
    std::string const append = "APPEND Archive () " + date + " {24+}";
    EXPECT_THAT(commands_of(*session), ElementsAre(append, "CREATE Archive", "SUBSCRIBE Archive", append));
  }
}

TEST_F(ImapUpload, ARewritingIsForTheRefusedMessageOnly)
{
  // Refused for its NUL byte, the message is re-encoded when it is uploaded
  // again, and no other message is.
  std::string const long_line(300, 'x');
  std::string const refused_text = "Subject: nul\n\n" + long_line + "\n" + std::string(1, '\0') + "\n";
  std::string const other_text = "Subject: other\n\n" + long_line + "\n";
  auto session = test::replaying_session("G0 NO bad literal\r\nG1 OK [APPENDUID 1 5] ok\r\nG2 OK [APPENDUID 1 6] ok\r\n",
    upload({ message(refused_text) }), "IMAP4rev1 UIDPLUS LITERAL+");
  EXPECT_EQ(session->run_action(), imap_code::bad);
  EXPECT_TRUE(log_has(*session, "rejected literal with NUL character"));

  session->set_action(upload({ message(other_text) }));
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
  auto retry = upload({ message(refused_text) });
  retry->retry_count = 1;
  session->set_action(retry);
  ASSERT_EQ(session->run_action(), 0) << session->get_error_string();

  auto const commands = commands_of(*session);
  ASSERT_EQ(commands.size(), 3u);
  auto const size_of = [](std::string const& text) {
    return "{" + std::to_string(text.size() + std::count(text.begin(), text.end(), '\n')) + "+}";
  };
  EXPECT_THAT(commands[0], testing::EndsWith(size_of(refused_text)));
  EXPECT_THAT(commands[1], testing::EndsWith(size_of(other_text)));
  EXPECT_THAT(commands[2], testing::Not(testing::EndsWith(size_of(refused_text))));
  EXPECT_EQ(test::log_text(*session).find("Attempting to reencode"),
    test::log_text(*session).rfind("Attempting to reencode"));
  EXPECT_THAT(session->result().destination_uids, ElementsAre(6u));
}

TEST_F(ImapUpload, ARetryLooksForTheMessageBeforeSendingItAgain)
{
  // The run before was cut off after the message went out (a retry), or an
  // upload before this one never learnt its UID (the account asks): whether
  // it arrived shows a message with its Message-ID and its size.
  std::string const selected = "* 1 EXISTS\r\nG0 OK\r\nG1 OK\r\n* 1 FETCH (UID 7 INTERNALDATE \"02-Jan-2024 15:04:05 +0000\")\r\n"
                               "G2 OK\r\n* SEARCH 7\r\nG3 OK\r\n";
  std::string const search = "UID SEARCH HEADER MESSAGE-ID \"d@x\"";
  for(auto const [retried, arrived] : { std::pair(true, true), std::pair(true, false), std::pair(false, true),
         std::pair(false, false) })
  {
    SCOPED_TRACE(std::string(retried ? "retry, " : "asked by the account, ") + (arrived ? "arrived" : "did not arrive"));
    std::string const size = arrived ? "24" : "99";
    std::string answers = selected + "* 1 FETCH (UID 7 RFC822.SIZE " + size + ")\r\nG4 OK\r\n";
    answers += arrived ? "* 1 FETCH (UID 7 RFC822.SIZE 24)\r\nG5 OK\r\n"
                       : "* 2 EXISTS\r\nG5 OK [APPENDUID 1 8] ok\r\n* 2 FETCH (UID 8 RFC822.SIZE 24)\r\nG6 OK\r\n";
    auto action = upload({ message("Message-ID: <d@x>\n\nD\n") });
    action->retry_count = retried ? 1 : 0;
    action->look_for_earlier_uploads = !retried;
    auto session = test::replaying_session(answers, action, "IMAP4rev1 UIDPLUS LITERAL+");
    ASSERT_EQ(session->run_action(), 0) << session->get_error_string();
    auto const commands = commands_of(*session);
    ASSERT_GE(commands.size(), 6u);
    EXPECT_EQ(commands[3], search);
    EXPECT_EQ(commands[4], "UID FETCH 7 (RFC822.SIZE)");
    std::uint32_t const uid = arrived ? 7 : 8;
    EXPECT_EQ(commands[5], arrived ? "UID FETCH 7:* (RFC822.SIZE)" : "APPEND INBOX () " + date + " {24+}");
    EXPECT_THAT(session->result().destination_uids, ElementsAre(uid));
    // The size seen while looking is not handed over twice.
    auto const& records = session->result().message_updates.at(uid);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto const& r) { return r->has_size(); }), 1);
  }
}

} // namespace
} // namespace ks
