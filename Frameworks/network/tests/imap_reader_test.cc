// The response reader on recorded server transcripts: what each response
// does to the client's state and result, the result codes of completions,
// and what a broken or hostile server cannot make it do.
#include "imap_test_support.h"

#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::action_of;
using test::log_has;
using test::replaying_client;
using testing::ElementsAre;
using testing::HasSubstr;

int read_command(imap_t& c, std::string const& tag = "C1")
{
  return c.read_and_parse_responses(tag, false);
}

std::string literal_text(std::vector<char> const& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

struct completion_t {
  char const* transcript;
  int code;
  char const* error; // a part of the error text; empty: none expected
  bool stays_connected;
};

TEST(ImapReader, CompletionsGiveTheirResultCodes)
{
  completion_t const cases[] = {
    { "C1 OK done\r\n", 0, "", true },
    { "* OK [ALERT] Mind the gap\r\nC1 OK done\r\n", 0, "", true },
    { "C1 NO [TRYCREATE] No such mailbox\r\n", imap_code::try_create, "", true },
    { "C1 NO [ALERT] Account locked\r\n", imap_code::alert, "Server response: “C1 NO [ALERT] Account locked”", true },
    { "C1 NO [OVERQUOTA] Full\r\n", imap_code::over_quota, "Full", true },
    { "C1 NO [TOOBIG] Too large\r\n", imap_code::too_big, "Too large", true },
    { "C1 NO [UNAVAILABLE] Later\r\n", imap_code::temporary, "Later", true },
    { "C1 NO Backend temporarily down\r\n", imap_code::temporary, "temporarily", true },
    { "C1 NO Nope\r\n", imap_code::no, "Command attempted: “", true },
    { "C1 BAD [TOOBIG] Line too long\r\n", imap_code::too_big, "Too big for the server to handle.", true },
    { "C1 BAD Syntax\r\n", imap_code::bad, "Server response: “C1 BAD Syntax”.", true },
    { "C1 BAD User is authenticated but not connected.\r\n", imap_code::temporary, "", true },
    { "C1 NO [NONEXISTENT] Gone\r\n", imap_code::nonexistent, "Mailbox unexpectedly does not exist.", true },
    { "C1 NO [ALREADYEXISTS] There\r\n", imap_code::already_exists, "Mailbox unexpectedly already exists.", true },
    // Whatever is not the command's own completion leaves the responses out
    // of step: the connection is closed so they cannot pass for the next
    // command's.
    { "* NO [ALERT] Disk almost full\r\nC1 OK done\r\n", 0, "", true },
    { "-ERR Wrong protocol\r\n", imap_code::no, "Non-standard response treated like NO", false },
    { "* BYE [UNAVAILABLE] Maintenance\r\n", imap_code::temporary, "Maintenance", false },
    { "C0 OK late\r\nC1 OK done\r\n", imap_code::unexpected_tag, "Unexpected end tag, 'C0', while expecting 'C1'", false },
    { "X9 NO other\r\nC1 OK done\r\n", imap_code::no, "X9 NO other", false },
    { "X9 BAD other\r\nC1 OK done\r\n", imap_code::bad, "X9 BAD other", false },
    { "* OK [UIDNEXT x] bad\r\nC1 OK\r\n", imap_code::unparsable, "UIDNEXT could not be parsed.", false },
    { "* OK still talking\r\n", result_code::connection_failed, "", false },
  };
  for(completion_t const& each : cases)
  {
    auto c = replaying_client(each.transcript);
    EXPECT_EQ(read_command(*c), each.code) << each.transcript;
    if(*each.error)
      EXPECT_THAT(c->get_error_string(), HasSubstr(each.error)) << each.transcript;
    EXPECT_EQ(c->is_connected(), each.stays_connected) << each.transcript;
  }
}

TEST(ImapReader, UntaggedNoWithAlertIsOnlyLogged)
{
  auto c = replaying_client("* NO [ALERT] Disk almost full\r\nC1 OK done\r\n");
  EXPECT_EQ(read_command(*c), 0);
  EXPECT_TRUE(log_has(*c, "Warning: NO response with * tag: 'Disk almost full'."));
}

TEST(ImapReader, ExistsGrowsTheTableAndNeverShrinksIt)
{
  auto c = replaying_client("* 5 EXISTS\r\nC1 OK\r\n* 5 EXISTS\r\nC2 OK\r\n* 3 EXISTS\r\nC3 OK\r\n");
  ASSERT_EQ(read_command(*c, "C1"), 0);
  EXPECT_EQ(c->get_sequence_numbers(), std::vector<std::uint32_t>(5, 0));

  ASSERT_EQ(read_command(*c, "C2"), 0);
  EXPECT_TRUE(c->saw_untagged_ok());
  EXPECT_TRUE(log_has(*c, "Warning: Unnecessary EXISTS response received."));

  EXPECT_EQ(read_command(*c, "C3"), result_code::internal);
  EXPECT_EQ(c->get_error_string(), "An EXISTS response decreased the number of messages. This should never happen.");
  EXPECT_FALSE(c->is_connected());
}

TEST(ImapReader, ExistsEdgeCases)
{
  auto zero = replaying_client("* 0 EXISTS\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*zero), 0);
  EXPECT_TRUE(zero->saw_untagged_ok());
  EXPECT_FALSE(log_has(*zero, "Unnecessary EXISTS"));

  auto tolerated = replaying_client("* 4 EXISTS\r\nC1 OK\r\n* 2 EXISTS EXPUNGE\r\nC2 OK\r\n");
  ASSERT_EQ(read_command(*tolerated, "C1"), 0);
  EXPECT_EQ(read_command(*tolerated, "C2"), 0);
  EXPECT_TRUE(log_has(*tolerated, "Warning: EXISTS response before EXPUNGE tolerated (widespread server bug)."));
  EXPECT_EQ(tolerated->get_sequence_numbers().size(), 4u);

  // A table the size of the server's claim is never made.
  auto huge = replaying_client("* 4000000000 EXISTS\r\nC1 OK\r\n");
  EXPECT_EQ(read_command(*huge), imap_code::unparsable);
  EXPECT_EQ(huge->get_error_string(), "Invalid number for EXISTS (4000000000).");
  EXPECT_TRUE(huge->get_sequence_numbers().empty());

  auto destination = replaying_client("* 7 EXISTS\r\nC1 OK\r\n");
  destination->set_destination_mailbox(true);
  ASSERT_EQ(read_command(*destination), 0);
  EXPECT_TRUE(destination->get_sequence_numbers().empty());
}

TEST(ImapReader, ExpungeReplacesTheRecordsOfItsUid)
{
  auto c = replaying_client("* 3 EXISTS\r\n"
                            "* 1 FETCH (UID 10 FLAGS (\\Seen))\r\n"
                            "* 2 FETCH (UID 20 FLAGS () RFC822.SIZE 99)\r\n"
                            "* 3 FETCH (UID 30 FLAGS ())\r\n"
                            "* 2 EXPUNGE\r\n"
                            "* 2 EXPUNGE\r\n"
                            "C1 OK\r\n");
  c->set_selected_mailbox("INBOX", "INBOX", "\"INBOX\"");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  EXPECT_EQ(c->get_sequence_numbers(), std::vector<std::uint32_t>{ 10 });
  auto const& updates = c->result().message_updates;
  ASSERT_EQ(updates.at(20).size(), 1u);
  EXPECT_TRUE(updates.at(20)[0]->is_expunged());
  ASSERT_EQ(updates.at(30).size(), 1u);
  EXPECT_TRUE(updates.at(30)[0]->is_expunged());
  EXPECT_TRUE(updates.at(10)[0]->has_flags());

  auto unselected = replaying_client("* 1 EXISTS\r\n* 1 EXPUNGE\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*unselected), 0);
  EXPECT_EQ(unselected->get_sequence_numbers().size(), 1u) << "no mailbox selected: EXPUNGE is ignored";

  auto out_of_range = replaying_client("* 1 EXISTS\r\n* 2 EXPUNGE\r\nC1 OK\r\n");
  out_of_range->set_selected_mailbox("INBOX", "INBOX", "\"INBOX\"");
  EXPECT_EQ(read_command(*out_of_range), result_code::internal);
  EXPECT_EQ(out_of_range->get_error_string(), "Sequence number 2 is out of range [1,1]");
}

TEST(ImapReader, LiteralsKeepTheirLinesAndContinueTheResponse)
{
  auto c = replaying_client("* 1 FETCH (X {0}\r\n Y {10}\r\nab\r\ncd\r\nef Z)\r\nC1 OK\r\n");
  ASSERT_EQ(c->read_response(), 0);
  EXPECT_EQ(c->response_text(), "* 1 FETCH (X {0}\n Y {10}\n Z)");
  std::string skipped;
  for(int i = 0; i < 4; ++i) // "*", "1", "FETCH", "(X"
    c->parse_until(skipped);
  std::vector<char> empty;
  ASSERT_TRUE(c->parse_string(empty));
  EXPECT_TRUE(empty.empty());
  c->skip_spaces();
  c->parse_until(skipped); // "Y"
  std::vector<char> lines;
  ASSERT_TRUE(c->parse_string(lines));
  EXPECT_EQ(literal_text(lines), "ab\ncd\nef") << "CR bytes count towards the length but are not kept";
  EXPECT_EQ(c->remaining_text(), " Z)");
}

TEST(ImapReader, BracesThatAreNotLiteralsEndTheResponse)
{
  for(char const* line : { "* OK {5+}", "* OK {}", "* OK x}" })
  {
    auto c = replaying_client(std::string(line) + "\r\nC1 OK\r\n");
    ASSERT_EQ(c->read_response(), 0) << line;
    EXPECT_EQ(c->response_text(), line);
  }
}

TEST(ImapReader, HostileSizesTakeNoMemory)
{
  // A literal beyond what one response may hold is refused before any byte
  // of it is read, and the connection is closed.
  auto literal = replaying_client("* 1 FETCH (BODY[] {999999999999}\r\nabc");
  EXPECT_EQ(read_command(*literal), result_code::internal);
  EXPECT_THAT(literal->get_error_string(), HasSubstr("literal of 999999999999 bytes"));
  EXPECT_FALSE(literal->is_connected());

  // Tiny literals cost their buffers: their number is bounded too.
  std::string tiny = "* OK";
  tiny.reserve(6 * (imap_limit::max_literals_per_response + 1) + 8);
  for(std::size_t i = 0; i <= imap_limit::max_literals_per_response; ++i)
    tiny += " {0}\r\n";
  auto many = replaying_client(tiny + "\r\nC1 OK\r\n");
  many->logging_enabled = false;
  EXPECT_EQ(read_command(*many), result_code::internal);
  EXPECT_THAT(many->get_error_string(), HasSubstr("more than 4194304 literals"));
  EXPECT_FALSE(many->is_connected());

  // A length that does not fit 64 bits is no literal: the next line continues the text.
  auto overflow = replaying_client("* OK {99999999999999999999999}\r\n more\r\nC1 OK\r\n");
  ASSERT_EQ(overflow->read_response(), 0);
  EXPECT_EQ(overflow->response_text(), "* OK {99999999999999999999999} more");

  // A line without end: read up to the limit and no further.
  std::string endless = "* OK ";
  endless.append(imap_limit::max_response_text + 10, 'x');
  auto line = replaying_client(endless);
  EXPECT_EQ(read_command(*line), result_code::internal);
  EXPECT_THAT(line->get_error_string(), HasSubstr("longer than"));
  EXPECT_FALSE(line->is_connected());
}

TEST(ImapReader, ListAndLsubBuildTheMailboxes)
{
  auto c = replaying_client("* LIST (\\HasNoChildren) \".\" INBOX.Sent\r\n"
                            "* LIST (\\HasChildren \\Noselect) \".\" \"INBOX\"\r\n"
                            "* LIST () \".\" Entw&APw-rfe\r\n"
                            "* LIST () \"/\" \"a/b\"\r\n"
                            "* LIST () \".\" \"odd/name\"\r\n"
                            "* LIST () NIL Flat\r\n"
                            "* LIST () \".\" {5}\r\nTo.Do\r\n"
                            "* LSUB (\\Marked) \".\" INBOX.Sent\r\n"
                            "* LIST garbage\r\n"
                            "C1 OK\r\n");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  auto const& mailboxes = c->result().mailboxes;
  std::vector<std::string> names;
  for(auto const& entry : mailboxes)
    names.push_back(entry.first);
  EXPECT_THAT(names, ElementsAre("Entwürfe", "Flat", "INBOX", "INBOX/Sent", "To/Do", "a/b"));
  mailbox_info_t const& sent = mailboxes.at("INBOX/Sent");
  EXPECT_EQ(sent.delimiter, '.');
  EXPECT_TRUE(sent.subscribed);
  EXPECT_THAT(sent.attributes, ElementsAre("\\HasNoChildren", "\\Marked"));
  EXPECT_EQ(mailboxes.at("Flat").delimiter, '\0');
  EXPECT_TRUE(log_has(*c, "Warning: Kestrion is currently unable to handle non-hierarchial use of '/' in mailbox names."));
  EXPECT_TRUE(log_has(*c, "Warning: Failed to parse LIST/LSUB response: * LIST garbage."));
}

// A mailbox's attributes are kept in the account's state file: a server
// that names ever more of them, in one response or in many, must not make
// that file grow with them.
TEST(ImapReader, MailboxAttributesAreBounded)
{
  auto const attributes = [](char letter, std::size_t count) {
    std::string text;
    for(std::size_t i = 0; i < count; ++i)
      text += text::format("%s\\%c%03zu", text.empty() ? "" : " ", letter, i);
    return text;
  };
  std::size_t const most = imap_limit::max_mailbox_attributes;
  auto c = replaying_client("* LIST (" + attributes('A', most + 1) + ") \"/\" INBOX\r\n"
    + "* LIST (" + attributes('B', most) + ") \"/\" INBOX\r\n* LSUB (\\Marked) \"/\" INBOX\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  mailbox_info_t const& inbox = c->result().mailboxes.at("INBOX");
  EXPECT_EQ(inbox.attributes.size(), most);
  EXPECT_EQ(inbox.attributes.count("\\A000"), 1u);
  EXPECT_EQ(inbox.attributes.count("\\B000"), 0u) << "those known are kept";
  EXPECT_TRUE(inbox.subscribed);
  EXPECT_TRUE(log_has(*c, "Warning: Ignoring attributes of the mailbox “INBOX” beyond 64."));
}

// A NUL in a name ("&AAA-" decodes to U+0000, a literal may hold the byte
// itself) has no place in a file name: its folder was the one of the name
// spelled with "%00", so two mailboxes shared one. Such a name is ignored
// with a warning; the list goes on.
TEST(ImapReader, ANameWithANulIsIgnored)
{
  auto c = replaying_client("* LIST () \"/\" \"&AAA-x\"\r\n* LIST () \"/\" \"%00x\"\r\n* LIST () \"/\" {5}\r\nA/b" + std::string(1, '\0')
    + "c\r\n* LIST () \"/\" A\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  std::vector<std::string> names;
  for(auto const& entry : c->result().mailboxes)
    names.push_back(entry.first);
  EXPECT_THAT(names, ElementsAre("%00x", "A"));
  EXPECT_TRUE(log_has(*c, "Warning: The mailbox “&AAA-x” is ignored: a NUL character in its name has no place in a folder name."));
  EXPECT_TRUE(log_has(*c, "Warning: The mailbox “A/b\\0c” is ignored: a NUL character in its name has no place in a folder name."));
}

// A name that ends in the hierarchy delimiter ("Foo/" in answer to "Foo/%",
// a namespace root such as "#news.", Dovecot's listing of a Maildir folder
// ".Qux.") names the level without it. Kept as a mailbox of its own, "Foo/"
// became an unnamed child of "Foo", and a server that reads "Foo/" as "Foo"
// had its messages stored a second time there. The level's own listing, in
// either order, says what it is; the hint's attributes and status only stand
// when the level is not listed.
TEST(ImapReader, ANameEndingInTheDelimiterIsTheMailboxWithoutIt)
{
  struct {
    char const* what;
    std::string transcript;
    std::vector<std::string> keys;
    char const* key;
    std::vector<std::string> attributes;
    std::uint32_t messages; // 0: no status
  } const cases[] = {
    { "the hint alone", "* LIST (\\Noselect) \"/\" Foo/\r\n", { "Foo" }, "Foo", { "\\Noselect" }, 0 },
    { "after the level", "* LIST (\\Marked) \"/\" Foo\r\n* LIST (\\Noselect) \"/\" Foo/\r\n", { "Foo" }, "Foo",
      { "\\Marked" }, 0 },
    { "before the level", "* LIST (\\Noselect) \"/\" Foo/\r\n* LIST (\\Marked) \"/\" Foo\r\n", { "Foo" }, "Foo",
      { "\\Marked" }, 0 },
    { "as Dovecot lists a Maildir folder \".Qux.\"",
      "* LIST (\\HasNoChildren) \".\" Qux.\r\n* LIST (\\Noselect \\HasChildren) \".\" Qux\r\n", { "Qux" }, "Qux",
      { "\\HasChildren", "\\Noselect" }, 0 },
    { "nested, with more than one delimiter", "* LIST () \"/\" a/b//\r\n* LIST () \"/\" a\r\n", { "a", "a/b" }, "a/b",
      {}, 0 },
    { "in modified UTF-7", "* LIST () \".\" Entw&APw-rfe.\r\n", { "Entwürfe" }, "Entwürfe", {}, 0 },
    { "subscribed", "* LSUB (\\Noselect) \"/\" Foo/\r\n* LSUB () \"/\" Foo/Bar\r\n", { "Foo", "Foo/Bar" }, "Foo",
      { "\\Noselect" }, 0 },
    { "the hint's status after the level's",
      "* LIST () \"/\" Foo\r\n* STATUS Foo (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\n"
      "* LIST () \"/\" Foo/\r\n* STATUS Foo/ (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8 HIGHESTMODSEQ 9)\r\n",
      { "Foo" }, "Foo", {}, 3 },
    { "the hint's status before the level's",
      "* LIST () \"/\" Foo/\r\n* STATUS Foo/ (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8 HIGHESTMODSEQ 9)\r\n"
      "* LIST () \"/\" Foo\r\n* STATUS Foo (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\n"
      "* STATUS Foo/ (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8 HIGHESTMODSEQ 9)\r\n",
      { "Foo" }, "Foo", {}, 3 },
    { "the hint's status when the level has none",
      "* LIST () \"/\" Foo/\r\n* STATUS Foo/ (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8 HIGHESTMODSEQ 9)\r\n"
      "* LIST () \"/\" Foo\r\n",
      { "Foo" }, "Foo", {}, 0 },
    { "another delimiter's character is part of the name", "* LIST () \"/\" Foo.\r\n* LIST () NIL Bar.\r\n",
      { "Bar.", "Foo." }, "Foo.", {}, 0 },
  };
  for(auto const& each : cases)
  {
    SCOPED_TRACE(each.what);
    auto c = replaying_client(each.transcript + "C1 OK\r\n");
    ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
    std::vector<std::string> keys;
    for(auto const& entry : c->result().mailboxes)
      keys.push_back(entry.first);
    EXPECT_EQ(keys, each.keys);
    auto const found = c->result().mailboxes.find(each.key);
    if(found == c->result().mailboxes.end())
    {
      ADD_FAILURE() << "no mailbox " << each.key;
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(found->second.attributes.begin(), found->second.attributes.end()), each.attributes);
    EXPECT_EQ(found->second.status ? found->second.status->messages : 0u, each.messages);
  }

  auto c = replaying_client("* LIST (\\Noselect) \"/\" Foo/\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  EXPECT_TRUE(log_has(*c, "Note: The mailbox “Foo/” is taken for “Foo”: a hierarchy delimiter at the end of a name "
                          "only says that mailboxes may lie below it."));
  EXPECT_EQ(c->result().mailboxes.at("Foo").delimiter, '/');
}

// A list longer than the limit is not cut short (the rest would pass for
// mailboxes gone from the server): it fails, and says why.
TEST(ImapReader, AListBeyondTheMailboxLimitFails)
{
  std::string transcript;
  for(std::size_t i = 0; i <= imap_limit::max_mailboxes; ++i)
    transcript += "* LIST () \"/\" box" + std::to_string(i) + "\r\n";
  auto c = replaying_client(transcript + "C1 OK\r\n");
  c->logging_enabled = false; // a protocol log of the whole list is not what this is about
  EXPECT_EQ(read_command(*c), result_code::internal);
  EXPECT_EQ(c->get_error_string(), "The server listed more than " + std::to_string(imap_limit::max_mailboxes) + " mailboxes.");
  EXPECT_FALSE(c->is_connected());
}

// A server with tens of thousands of mailboxes (a folder per day of an
// archive) lists them in time in proportion to the list: each name is looked
// at once, not against every name listed before it.
TEST(ImapReader, ALongListIsReadInTimeInProportionToIt)
{
  double seconds[2] = { 1e9, 1e9 };
  std::size_t const small = 5000;
  for(int const round : { 0, 1, 0, 1 })
  {
    std::size_t const count = round == 0 ? small : 4 * small;
    std::string transcript = "* LIST () \"/\" INBOX\r\n";
    for(std::size_t i = 0; i < count; ++i)
      transcript += "* LIST () \"/\" Archive/day" + std::to_string(i) + "\r\n";
    auto c = replaying_client(transcript + "* LIST () \"/\" inbox\r\nC1 OK\r\n");
    c->logging_enabled = false;
    double const start = ks::test::thread_seconds();
    ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
    seconds[round] = std::min(seconds[round], ks::test::thread_seconds() - start);
    EXPECT_EQ(c->result().mailboxes.size(), count + 1) << "INBOX and the days";
    EXPECT_EQ(c->result().mailboxes.count("inbox"), 0u) << "the inbox listed again in another case is the inbox";
  }
  // Four times the mailboxes: about four times the time, sixteen when each
  // name is compared with all those before it.
  EXPECT_LT(seconds[1], 10 * seconds[0]) << seconds[0] << " s for " << small << " mailboxes, " << seconds[1] << " s for four times";
}

// Two namespaces of other delimiters can name one mailbox here: "Shared/x" of
// the personal namespace ("/") and "Shared.x" of a shared one ("."). Only one
// can be that mailbox; the first listed keeps it, and the other is named in a
// warning instead of failing the list, which failed every later list too:
// the account's mailboxes were never brought up to date again.
TEST(ImapReader, ListDelimitersMustAgree)
{
  auto conflict = replaying_client("* LIST () \"/\" a/b\r\n* LIST (\\Marked) \".\" a.b\r\n"
                                   "* STATUS a.b (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 500)\r\n* LIST () \"/\" c\r\nC1 OK\r\n");
  EXPECT_EQ(read_command(*conflict), 0) << conflict->get_error_string();
  EXPECT_TRUE(log_has(*conflict, "Warning: Duplicate mailbox found (a/b) – and with a different hierarchy delimiter (/ != .). "
                                 "The mailbox “a.b” is ignored."));
  ASSERT_EQ(conflict->result().mailboxes.count("a/b"), 1u);
  EXPECT_EQ(conflict->result().mailboxes.at("a/b").delimiter, '/');
  EXPECT_THAT(conflict->result().mailboxes.at("a/b").attributes, testing::IsEmpty()) << "the other mailbox's attributes";
  EXPECT_FALSE(conflict->result().mailboxes.at("a/b").status) << "the other mailbox's status";
  EXPECT_EQ(conflict->result().mailboxes.count("c"), 1u) << "the list goes on";

  auto nil = replaying_client("* LIST () NIL Box\r\n* LIST (\\Marked) \"/\" Box\r\nC1 OK\r\n");
  EXPECT_EQ(read_command(*nil), 0);
  EXPECT_TRUE(log_has(*nil, "Warning: Duplicate mailbox found (Box) – and with a different hierarchy delimiter (- != /).."));
  EXPECT_THAT(nil->result().mailboxes.at("Box").attributes, ElementsAre("\\Marked"));
}

TEST(ImapReader, SelectResponsesFillTheMailboxState)
{
  auto c = replaying_client("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk)\r\n"
                            "* OK [PERMANENTFLAGS (\\Deleted \\Seen)] Limited\r\n"
                            "* 3 EXISTS\r\n"
                            "* 0 RECENT\r\n"
                            "* OK [UNSEEN 2] First unseen\r\n"
                            "* OK [UIDVALIDITY 1234] UIDs valid\r\n"
                            "* OK [UIDNEXT 44] Predicted next UID\r\n"
                            "* OK [HIGHESTMODSEQ 900] Highest\r\n"
                            "C1 OK [READ-ONLY] Examine completed\r\n");
  imap_action_t& action = action_of(*c);
  action.ignore_permanent_flags = true;
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  EXPECT_EQ(c->get_flags().size(), 6u);
  EXPECT_THAT(c->get_permanent_flags(), ElementsAre("\\*", "\\Deleted", "\\Seen"));
  EXPECT_EQ(c->get_sequence_numbers().size(), 3u);
  EXPECT_EQ(action.uidvalidity, 1234u);
  EXPECT_EQ(action.uidnext, 44u);
  EXPECT_TRUE(c->did_uidnext_change());
  EXPECT_EQ(c->result().highest_modseq, 900u);
  EXPECT_TRUE(c->is_read_only());

  // Without PERMANENTFLAGS the flags are the permanent ones.
  auto plain = replaying_client("* FLAGS (\\Seen $Label1)\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*plain), 0);
  EXPECT_THAT(plain->get_permanent_flags(), ElementsAre("$Label1", "\\Seen"));
}

TEST(ImapReader, UidValidityThatChangedUnderKnownUids)
{
  auto fresh = replaying_client("* OK [UIDVALIDITY 7] x\r\nC1 OK\r\n");
  action_of(*fresh).uidvalidity = 5;
  ASSERT_EQ(read_command(*fresh), 0);
  EXPECT_EQ(action_of(*fresh).uidvalidity, 7u) << "nothing known yet: the new value is taken";

  auto known = replaying_client("* OK [UIDVALIDITY 7] x\r\nC1 OK\r\n");
  action_of(*known).uidvalidity = 5;
  action_of(*known).last_seen_uid = 100;
  EXPECT_EQ(read_command(*known), imap_code::uidvalidity_changed);
  EXPECT_EQ(known->get_error_string(), "UIDVALIDITY (7) did not match known value (5).");

  // No last seen UID, but messages stored with UIDs there (moved or
  // uploaded in): those UIDs are known too.
  auto stored = replaying_client("* OK [UIDVALIDITY 7] x\r\nC1 OK\r\n");
  action_of(*stored).uidvalidity = 5;
  action_of(*stored).mailbox_size = 2;
  EXPECT_EQ(read_command(*stored), imap_code::uidvalidity_changed);
  // Stored UIDs under no known UIDVALIDITY (the state was lost): nothing to
  // compare with, the new value is taken.
  auto unknown = replaying_client("* OK [UIDVALIDITY 7] x\r\nC1 OK\r\n");
  action_of(*unknown).mailbox_size = 2;
  ASSERT_EQ(read_command(*unknown), 0);
  EXPECT_EQ(action_of(*unknown).uidvalidity, 7u);

  auto destination = replaying_client("* OK [UIDVALIDITY 7] x\r\nC1 OK\r\n");
  action_of(*destination).destination_uidvalidity = 6;
  destination->set_destination_mailbox(true);
  EXPECT_EQ(read_command(*destination), imap_code::destination_uidvalidity_changed);
}

TEST(ImapReader, UidplusCodesReportTheNewUids)
{
  auto append = replaying_client("C1 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  ASSERT_EQ(read_command(*append), 0);
  EXPECT_THAT(append->result().destination_uids, ElementsAre(3955u));
  EXPECT_EQ(action_of(*append).uidvalidity, 38505u);

  auto copy = replaying_client("C1 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n", action_kind::copy_messages);
  ASSERT_EQ(read_command(*copy), 0);
  EXPECT_THAT(copy->result().source_uids, ElementsAre(304u, 319u, 320u));
  EXPECT_THAT(copy->result().destination_uids, ElementsAre(3956u, 3957u, 3958u));
  EXPECT_EQ(action_of(*copy).destination_uidvalidity, 38505u);

  auto moved = replaying_client("* OK [COPYUID 1 5:6 8] Moved\r\n* 2 EXPUNGE\r\nC1 OK\r\n", action_kind::copy_messages);
  ASSERT_EQ(read_command(*moved), 0);
  EXPECT_TRUE(log_has(*moved, "Warning: Number of UIDs reported in COPYUID response does not match (2 != 1)."));

  auto twice = replaying_client("C1 OK [APPENDUID 1 9] a\r\nC2 OK [APPENDUID 1 9] b\r\n", action_kind::append_messages);
  ASSERT_EQ(read_command(*twice, "C1"), 0);
  ASSERT_EQ(read_command(*twice, "C2"), 0);
  EXPECT_THAT(twice->result().destination_uids, ElementsAre(9u));
  EXPECT_TRUE(log_has(*twice, "Warning: Duplicate UID (9) returned by APPEND."));

  auto changed = replaying_client("C1 OK [APPENDUID 2 9] a\r\n");
  action_of(*changed).uidvalidity = 1;
  EXPECT_EQ(read_command(*changed), imap_code::uidvalidity_changed);

  auto zero = replaying_client("C1 OK [APPENDUID 0 9] a\r\n");
  ASSERT_EQ(read_command(*zero), 0);
  EXPECT_TRUE(zero->result().destination_uids.empty());
  EXPECT_TRUE(log_has(*zero, "Warning: Ignoring part of server response since UIDVALIDITY is 0."));

  // A copy whose codes come without the "*" prefix.
  auto bare = replaying_client("[COPYUID 4 1 2] x\r\nC1 OK\r\n", action_kind::copy_messages);
  ASSERT_EQ(read_command(*bare), 0);
  EXPECT_THAT(bare->result().destination_uids, ElementsAre(2u));
  EXPECT_TRUE(log_has(*bare, "Warning: Detected missing prefix for response code."));
}

TEST(ImapReader, ClosedForgetsTheSelectedMailbox)
{
  auto c = replaying_client("* OK [CLOSED] Previous mailbox closed\r\nC1 OK\r\n");
  c->set_selected_mailbox("INBOX", "INBOX", "\"INBOX\"");
  ASSERT_EQ(read_command(*c), 0);
  EXPECT_EQ(c->get_selected_mailbox(), "");
  EXPECT_EQ(c->get_selected_mailbox_server_name(), "");
}

TEST(ImapReader, OtherUntaggedResponses)
{
  auto c = replaying_client("* CAPABILITY IMAP4rev1 IDLE\r\n"
                            "* SEARCH 2 84 882\r\n"
                            "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n"
                            "* QUOTAROOT INBOX \"\"\r\n"
                            "* QUOTA \"\" (STORAGE 10 512)\r\n"
                            "* QUOTA broken (\r\n"
                            "* ID (\"name\" \"Dovecot\")\r\n"
                            "* XAPPLEPUSHSERVICE whatever\r\n"
                            "C1 OK [THROTTLED] slow down\r\n");
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_capabilities(), ElementsAre("IDLE", "IMAP4REV1"));
  EXPECT_THAT(c->get_search_results(), ElementsAre(2u, 84u, 882u));
  EXPECT_EQ(c->get_personal_namespaces().size(), 1u);
  EXPECT_EQ(c->result().quotas.size(), 1u);
  EXPECT_TRUE(log_has(*c, "Warning: Unable to parse QUOTA response."));
  EXPECT_TRUE(log_has(*c, "Warning: Unknown response ignored: '* XAPPLEPUSHSERVICE whatever' (status: 'XAPPLEPUSHSERVICE')."));
  EXPECT_TRUE(c->result().throttled);
}

// A mailbox has at most so many messages, so a search finds at most so many:
// a server that keeps sending SEARCH responses to one command, each within
// the limit of one response, ends the command instead of filling memory.
TEST(ImapReader, SearchResultsOfOneCommandAreBounded)
{
  std::string line = "* SEARCH";
  for(int i = 0; i < 4096; ++i)
    line += " 1";
  line += "\r\n";
  std::size_t const lines = imap_limit::max_messages / 4096 + 1;
  std::string transcript;
  transcript.reserve(line.size() * lines + 8);
  for(std::size_t i = 0; i < lines; ++i)
    transcript += line;
  transcript += "C1 OK\r\n";
  auto c = replaying_client(transcript);
  c->logging_enabled = false;
  EXPECT_EQ(read_command(*c), result_code::internal);
  EXPECT_THAT(c->get_error_string(), HasSubstr("more than 16777216 search results"));
  EXPECT_LE(c->get_search_results().size(), std::size_t(imap_limit::max_messages));
  EXPECT_FALSE(c->is_connected());
}

// Each NAMESPACE response is the server's whole answer: a server that
// repeats it must not grow the lists (every namespace is listed on its own),
// and one that breaks off leaves the lists of the last good answer.
TEST(ImapReader, EachNamespaceResponseReplacesTheLists)
{
  std::string transcript;
  for(int i = 0; i < 3; ++i)
    transcript += "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n";
  transcript += "* NAMESPACE ((\"INBOX.\" \".\")) ((\"~\" \"/\")) NIL\r\n"
                "* NAMESPACE ((\"x\" \"/\")) broken\r\n"
                "C1 OK\r\n";
  auto c = replaying_client(transcript);
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  EXPECT_THAT(c->get_personal_namespaces(), ElementsAre(testing::Pair("INBOX", '.')));
  EXPECT_THAT(c->get_other_users_namespaces(), ElementsAre(testing::Pair("~", '/')));
  EXPECT_TRUE(c->get_shared_namespaces().empty());
  EXPECT_TRUE(log_has(*c, "Warning: Unable to parse NAMESPACE response."));
}

// The Message-IDs read to find a copy or an upload on the server stay with
// the connection: a server that repeats them, or names messages of the other
// mailbox by any number, must not make it hold more than a mailbox's worth.
TEST(ImapReader, MessageIdLookUpsHoldABoundedAmount)
{
  std::string const id = "Message-ID: <" + std::string(64 << 10, 'a') + "@example.org>\r\n\r\n";
  std::string const response =
    "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(id.size()) + "}\r\n" + id + ")\r\n";
  std::size_t const repeats = imap_limit::max_response_text / id.size() + 2;
  std::string transcript = "* 1 EXISTS\r\n";
  transcript.reserve(response.size() * repeats + 32);
  for(std::size_t i = 0; i < repeats; ++i)
    transcript += response;
  transcript += "C1 OK\r\n";
  auto repeated = replaying_client(transcript);
  repeated->logging_enabled = false;
  EXPECT_EQ(read_command(*repeated), result_code::internal);
  EXPECT_THAT(repeated->get_error_string(), HasSubstr("Message-IDs"));
  EXPECT_LT(repeated->get_message_ids().size(), repeats);
  EXPECT_FALSE(repeated->is_connected());

  // Sequence numbers of the other mailbox beyond any mailbox's size name no
  // message there; one within it is kept.
  auto destination = replaying_client("* 4000000000 FETCH (UID 5)\r\n* 3 FETCH (UID 9)\r\nC1 OK\r\n");
  destination->set_destination_mailbox(true);
  ASSERT_EQ(read_command(*destination), 0) << destination->get_error_string();
  EXPECT_THAT(destination->get_early_sequence_map(), ElementsAre(testing::Pair(3u, 9u)));
}

// The quotas are kept in the account's state file: a server that reports
// quota roots without end must not make that file, or the memory for it,
// grow with them. Known entries are still brought up to date.
TEST(ImapReader, QuotaEntriesAreBounded)
{
  std::string transcript = "* QUOTA \"\" (STORAGE 10 512)\r\n";
  for(std::size_t i = 0; i <= imap_limit::max_quota_entries; ++i)
    transcript += "* QUOTA root" + std::to_string(i) + " (STORAGE 1 2)\r\n";
  transcript += "* QUOTA \"\" (STORAGE 11 512)\r\nC1 OK\r\n";
  auto c = replaying_client(transcript);
  c->logging_enabled = true;
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  auto const& quotas = c->result().quotas;
  EXPECT_EQ(quotas.size(), imap_limit::max_quota_entries);
  EXPECT_EQ(quotas.count({ "root" + std::to_string(imap_limit::max_quota_entries - 1), "storage" }), 0u);
  EXPECT_EQ(quotas.count({ "root" + std::to_string(imap_limit::max_quota_entries - 2), "storage" }), 1u);
  ASSERT_EQ(quotas.count({ "-", "storage" }), 1u);
  EXPECT_EQ(quotas.at({ "-", "storage" }).first, 11u);
  EXPECT_TRUE(log_has(*c, "Warning: Ignoring quotas beyond"));
}

// With the protocol log on (the user's setting, or a fetch that failed
// repeatedly), every line the server sends is logged: the log keeps its
// number of entries whatever the server sends, and a line of megabytes
// enters it shortened like a literal.
TEST(ImapReader, TheProtocolLogStaysBounded)
{
  std::string transcript;
  for(int i = 0; i < 20'000; ++i)
    transcript += "* OK still here\r\n";
  transcript += "* OK " + std::string(1 << 20, 'x') + "\r\nC1 OK\r\n";
  auto c = replaying_client(transcript);
  ASSERT_EQ(read_command(*c), 0) << c->get_error_string();
  std::vector<std::string> const log = c->get_log();
  EXPECT_LE(log.size(), 10'001u);
  std::size_t bytes = 0;
  for(std::string const& line : log)
    bytes += line.size();
  EXPECT_LT(bytes, std::size_t(1) << 20) << "the long line is not kept whole";
  EXPECT_TRUE(log_has(*c, "<1048581 bytes>"));
  EXPECT_TRUE(log_has(*c, "S: C1 OK"));
}

// A server may flood the log with lines (keep-alives, a long FETCH); once
// the log holds its limit, each new line must cost what it costs in an
// empty log. Processor time of this thread, not wall time.
TEST(ImapReader, AFullProtocolLogTakesEachLineAsCheaplyAsAnEmptyOne)
{
  auto const flood = [](std::string const& tag) {
    std::string text;
    for(int i = 0; i < 10'000; ++i)
      text += "* OK still here\r\n";
    return text + tag + " OK\r\n";
  };
  auto c = replaying_client(flood("C1") + flood("C2"));
  double const start = test::thread_seconds();
  ASSERT_EQ(read_command(*c, "C1"), 0) << c->get_error_string();
  double const into_empty = test::thread_seconds() - start;
  ASSERT_GE(c->get_log().size(), 10'000u) << "the first flood fills the log";
  double const middle = test::thread_seconds();
  ASSERT_EQ(read_command(*c, "C2"), 0) << c->get_error_string();
  double const into_full = test::thread_seconds() - middle;
  EXPECT_LE(c->get_log().size(), 10'001u);
  EXPECT_TRUE(log_has(*c, "S: C2 OK"));
  // Moving the whole log up by one entry for each line is some fifty
  // times the cost of the line itself.
  EXPECT_LT(into_full, 4 * into_empty + 0.01) << into_empty << " s into an empty log, " << into_full << " s into a full one";
}

TEST(ImapReader, ContinuationRequestsOnlyWhenExpected)
{
  auto unexpected = replaying_client("+ go ahead\r\nC1 OK\r\n");
  ASSERT_EQ(read_command(*unexpected), 0);
  EXPECT_FALSE(unexpected->saw_continuation());
  EXPECT_TRUE(log_has(*unexpected, "Warning: Unexpected continuation requested (response: “go ahead”"));

  auto expected = replaying_client("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n");
  expected->set_continuation_expected(true);
  ASSERT_EQ(read_command(*expected), 0);
  EXPECT_TRUE(expected->saw_continuation());
  EXPECT_EQ(expected->get_continuation_text(), "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");

  auto bare = replaying_client("+\r\n");
  bare->set_continuation_expected(true);
  ASSERT_EQ(read_command(*bare), 0);
  EXPECT_EQ(bare->get_continuation_text(), "");
}

TEST(ImapReader, IgnoreModeWaitsForTheTaggedOk)
{
  auto c = replaying_client("* BYE Logging out\r\nC1 NO not now\r\nC1 OK Logout completed\r\n");
  EXPECT_EQ(c->read_and_parse_responses("C1", true), 0);
  EXPECT_EQ(c->get_error_string(), "") << "nothing is handled";

  auto never = replaying_client("* BYE Logging out\r\nC1 NO not now\r\n");
  EXPECT_EQ(never->read_and_parse_responses("C1", true), result_code::connection_failed);
}

TEST(ImapReader, LongStreamsAreLoggedAtTheirEnds)
{
  std::string transcript = "* 100 EXISTS\r\n";
  for(int i = 1; i <= 100; ++i)
    transcript += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(1000 + i) + ")\r\n";
  transcript += "C0 OK\r\n";
  auto c = replaying_client(transcript);
  ASSERT_EQ(c->truncated_write_command_and_read_responses("UID FETCH 1:* (UID)"), 0) << c->get_error_string();
  EXPECT_TRUE(log_has(*c, "S: * 5 FETCH (UID 1005)"));
  EXPECT_FALSE(log_has(*c, "S: * 50 FETCH (UID 1050)"));
  EXPECT_TRUE(log_has(*c, "S: * 100 FETCH (UID 1100)"));
  EXPECT_TRUE(c->logging_enabled);
  EXPECT_EQ(c->get_sequence_numbers().back(), 1100u);
}

} // namespace
} // namespace ks
