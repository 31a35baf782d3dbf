// The grammar pieces of the IMAP client on response texts of their own.
#include "imap_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::log_has;
using testing::ElementsAre;
using testing::IsEmpty;

// Feeds short response texts straight to the client's parse functions, without a command or a
// connection's transcript in most tests. A test loads its input with text(), calls one parser,
// then checks three things: the return value, the output and, through rest(), where reading
// stopped. A parser that fails is mostly expected to leave its text unread, so that a caller could
// try another form at the same place. Each test starts with a fresh client, but within one test
// the log, capabilities and namespaces outlive a new text(), so tests that look for a warning per
// case replace the client first.
class ImapLexer : public testing::Test {
protected:
  std::shared_ptr<imap_t> c = test::replaying_client("");

  // Literal bytes travel apart from the text: the response keeps only the marker, such as "{5}\n",
  // and the list holds the contents in the order of their markers.
  void text(std::string response, std::vector<std::vector<char>> literals = {})
  {
    c->set_response(std::move(response), std::move(literals));
  }
  std::string rest() const { return c->remaining_text(); }
};

TEST_F(ImapLexer, UnsignedNumbersFitIn32Bits)
{
  // The two failures differ in what they leave behind: a number too large sets the output to all
  // ones, while text without a digit does not touch it. As 4294967295 is also a valid value, only
  // the return value tells it from an overflow.
  struct case_t {
    char const* text;
    bool parsed;
    std::uint32_t value;
    char const* rest;
  } const cases[] = {
    { "4294967295 x", true, 4294967295u, " x" },
    { "4294967296 x", false, 0xFFFFFFFFu, "4294967296 x" },
    { "99999999999999999999999", false, 0xFFFFFFFFu, "99999999999999999999999" },
    { "007)", true, 7, ")" },
    { "x1", false, 12345, "x1" }, // no digit: the output stays
    { "", false, 12345, "" },
  };
  for(case_t const& each : cases)
  {
    text(each.text);
    // A start value that no case parses to, so an untouched output can be told from one that was
    // written.
    std::uint32_t value = 12345;
    EXPECT_EQ(c->parse_unsigned(value), each.parsed) << each.text;
    EXPECT_EQ(value, each.value) << each.text;
    EXPECT_EQ(rest(), each.rest) << each.text;
  }
}

TEST_F(ImapLexer, SixtyFourBitNumbersStopBelowAllOnes)
{
  std::uint64_t value = 0;
  // The largest value accepted, 2^64 - 2. All ones would fit the type but is refused below,
  // because it is what a failed parse leaves in the output.
  text("18446744073709551614]");
  EXPECT_TRUE(c->parse_uint64_t(value));
  EXPECT_EQ(value, 18446744073709551614ull);
  EXPECT_EQ(rest(), "]");

  for(char const* failing : { "18446744073709551615", "18446744073709551616" })
  {
    text(failing);
    EXPECT_FALSE(c->parse_uint64_t(value)) << failing;
    EXPECT_EQ(value, ~std::uint64_t(0));
    EXPECT_EQ(rest(), failing);
  }
}

TEST_F(ImapLexer, UidValidityToleratesSixtyFourBitsAndAMinusSign)
{
  std::uint32_t value = 0;
  text("-17]");
  EXPECT_TRUE(c->parse_uidvalidity(value));
  EXPECT_EQ(value, 17u);
  EXPECT_TRUE(log_has(*c, "Warning: Negative UIDVALIDITY value parsed (handled by skipping the minus sign)."));

  // Only the low 32 bits remain: 8589934593 - 2 * 4294967296 = 1.
  text("8589934593]"); // 2^33 + 1
  EXPECT_TRUE(c->parse_uidvalidity(value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(log_has(*c, "Warning: Unexpected 64 bit UIDVALIDITY value. Truncated to 32 bit."));

  // The minus sign is skipped only when digits follow; otherwise it stays unread with the rest.
  text("-x");
  EXPECT_FALSE(c->parse_uidvalidity(value));
  EXPECT_EQ(rest(), "-x");
}

TEST_F(ImapLexer, SequenceSets)
{
  // Numbers keep the order of the text, but a reversed range is expanded upwards: "9:7" gives 7,
  // 8, 9. Reading stops before the first piece that cannot be taken, and what came earlier is
  // kept: "5,1:16777216" yields 5 and leaves even the comma. The range from 4294967295 to itself
  // matters because a 32-bit counter running up to and including that value would wrap and never
  // end.
  struct case_t {
    char const* text;
    std::vector<std::uint32_t> numbers;
    char const* rest;
  } const cases[] = {
    { "3,5:7,2 x", { 3, 5, 6, 7, 2 }, " x" },
    { "9:7]", { 7, 8, 9 }, "]" },
    { "1:*", { 1 }, ":*" },
    { "*", {}, "*" },
    { "4294967295:4294967295", { 4294967295u }, "" },
    // A range no mailbox can hold is refused whole, not expanded.
    { "1:4294967295", {}, "1:4294967295" },
    { "5,1:16777216", { 5 }, "5,1:16777216" },
  };
  for(case_t const& each : cases)
  {
    text(each.text);
    std::vector<std::uint32_t> numbers;
    c->parse_sequence_set(numbers);
    EXPECT_EQ(numbers, each.numbers) << each.text;
    EXPECT_EQ(rest(), each.rest) << each.text;
  }
}

TEST_F(ImapLexer, QuotedStrings)
{
  std::vector<char> out;
  text(R"("say \"hi\" \\ bye" tail)");
  ASSERT_TRUE(c->parse_quoted_string(out));
  EXPECT_EQ(std::string(out.begin(), out.end()), R"(say "hi" \ bye)");
  EXPECT_EQ(rest(), " tail");

  // In turn: a byte outside ASCII, no closing quote, a backslash before something other than a
  // quote or backslash, and no opening quote.
  for(char const* failing : { "\"caf\xC3\xA9\"", "\"open", "\"a\\b\"", "plain" })
  {
    text(failing);
    out.clear();
    EXPECT_FALSE(c->parse_quoted_string(out)) << failing;
    EXPECT_EQ(rest(), failing);
  }
}

TEST_F(ImapLexer, StringsTakeTheNextLiteral)
{
  std::vector<char> out;
  // Two markers in one text show that each parse takes the next literal in the list, not the first
  // one again.
  text("{5}\n {3}\n", { { 'h', 'e', 'l', 'l', 'o' }, { 'a', 'b', 'c' } });
  ASSERT_TRUE(c->parse_string(out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  c->skip_spaces();
  std::string second;
  ASSERT_TRUE(c->parse_string(second));
  EXPECT_EQ(second, "abc");

  // A marker for which nothing was read fails instead of reading past the list.
  text("{5}\n");
  out.clear();
  EXPECT_FALSE(c->parse_string(out));
  EXPECT_EQ(rest(), "{5}\n");

  // A literal is at hand here, so it is the "+" in the marker that makes the parse fail.
  text("{5+}\n", { { 'x' } });
  EXPECT_FALSE(c->parse_string(out));

  // NIL is a success with an empty output, not a failure.
  text("NIL");
  EXPECT_TRUE(c->parse_nstring(out));
  EXPECT_TRUE(out.empty());
}

TEST_F(ImapLexer, AtomsAndAstrings)
{
  std::string out;
  text("abc]def ghi");
  ASSERT_TRUE(c->parse_atom(out, false));
  EXPECT_EQ(out, "abc");
  // Needed before each parse: success is judged by the output holding characters, so leftovers
  // would hide a failure.
  out.clear();
  // The same text read both ways: an atom ends before "]", which closes response codes, while an
  // astring may contain it.
  text("abc]def ghi");
  ASSERT_TRUE(c->parse_astring(out));
  EXPECT_EQ(out, "abc]def");

  out.clear();
  text("(x)");
  EXPECT_FALSE(c->parse_atom(out, true));
  EXPECT_EQ(rest(), "(x)");

  out = "kept";
  text(" next");
  EXPECT_TRUE(c->parse_atom(out, false)) << "an output that already holds characters counts";

  out.clear();
  // An empty quoted string succeeds although the output stays empty, unlike an atom, which needs a
  // character.
  text("\"\" rest");
  EXPECT_TRUE(c->parse_astring(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(rest(), " rest");
}

TEST_F(ImapLexer, Delimiters)
{
  char delimiter = 'x';
  // NIL means a mailbox name without hierarchy, reported as a zero character.
  text("NIL ");
  ASSERT_TRUE(c->parse_delimiter(delimiter));
  EXPECT_EQ(delimiter, '\0');
  // Within the quotes stand two backslashes, an escaped one, which give a single character.
  text(R"("\\" ")");
  ASSERT_TRUE(c->parse_delimiter(delimiter));
  EXPECT_EQ(delimiter, '\\');
  text(R"("." )");
  ASSERT_TRUE(c->parse_delimiter(delimiter));
  EXPECT_EQ(delimiter, '.');
  text(R"(".." )");
  EXPECT_FALSE(c->parse_delimiter(delimiter));
  EXPECT_EQ(rest(), R"(".." )");
}

TEST_F(ImapLexer, FlagLists)
{
  name_set_t flags;
  // The set compares names without regard to case, so \SEEN adds nothing and the first spelling
  // stays.
  text(R"((\Seen \* $Junk \SEEN) rest)");
  ASSERT_TRUE(c->parse_flags(flags, false));
  EXPECT_THAT(flags, ElementsAre("$Junk", "\\*", "\\Seen"));
  EXPECT_EQ(rest(), " rest");

  // The set still holds the flags of the list before; finding it empty afterwards shows that a
  // parse replaces the contents instead of adding to them.
  text("()");
  ASSERT_TRUE(c->parse_flags(flags, false));
  EXPECT_THAT(flags, IsEmpty());

  text(R"((\Seen "quoted" odd]name))");
  ASSERT_TRUE(c->parse_flags(flags, false));
  EXPECT_THAT(flags, ElementsAre("\\Seen", "odd]name", "quoted"));
  EXPECT_TRUE(log_has(*c, "Warning: Parsed unexpectedly quoted IMAP keyword (quoted)"));
  EXPECT_TRUE(log_has(*c, "Warning: Parsed IMAP keyword with non-standard name (odd]name)"));

  text(R"((\Seen)");
  EXPECT_FALSE(c->parse_flags(flags, false));
  EXPECT_EQ(c->get_error_string(), "Missing ')' at end of flag group.");
  EXPECT_EQ(rest(), R"((\Seen)");

  text(R"(\Seen)");
  EXPECT_FALSE(c->parse_flags(flags, false));
  EXPECT_EQ(c->get_error_string(), "Missing '(' at beginning of flag group.");
}

// A server may send a list of a million keywords, or one keyword of
// megabytes, for every message: what one list keeps is bounded, in count
// and in bytes, with a warning, and the rest of the response is still read.
// The same keyword again takes nothing more.
TEST_F(ImapLexer, AFlagListKeepsABoundedShare)
{
  std::size_t const most = imap_limit::max_flags_per_list;
  std::string many = "(\\Seen";
  // Every name comes twice, in lower and upper case. If repeats counted towards the bound, only
  // about half as many distinct keywords would be kept as the first case expects.
  for(std::size_t i = 0; i < most + 1000; ++i)
    many += " k" + std::to_string(i) + " K" + std::to_string(i);
  std::string const huge(imap_limit::max_flag_bytes_per_list + 1, 'h');
  // The kept counts include \Seen. In the second case the oversized keyword is passed over and
  // $Junk behind it is still taken, so 2 remain. In the third, the 5 bytes of \Seen and a keyword
  // of the limit minus 5 add up to exactly the limit, which draws no warning.
  struct {
    char const* what;
    std::string list;
    std::size_t kept;
    bool warned;
  } const cases[] = {
    { "more keywords than a list keeps", many + ")", most, true },
    { "one keyword larger than a list keeps", "(\\Seen " + huge + " $Junk)", 2, true },
    { "the bound itself", "(\\Seen " + std::string(imap_limit::max_flag_bytes_per_list - 5, 'h') + ")", 2, false },
  };
  for(auto const& each : cases)
  {
    SCOPED_TRACE(each.what);
    // A warning logged for an earlier case would otherwise satisfy or spoil the check of this one.
    c = test::replaying_client("");
    name_set_t flags;
    text(each.list + " rest");
    ASSERT_TRUE(c->parse_flags(flags, false)) << c->get_error_string();
    EXPECT_EQ(flags.size(), each.kept);
    EXPECT_EQ(flags.count("\\Seen"), 1u);
    EXPECT_EQ(rest(), " rest");
    EXPECT_EQ(log_has(*c, "Warning: Ignoring flags beyond"), each.warned) << test::log_text(*c).substr(0, 300);
  }
}

// Other clients set keywords through servers that take more than atoms:
// 8-bit text, DEL. One such keyword made the whole list, and with it the
// FETCH and the mailbox's synchronisation, fail. A keyword that could not
// be kept apart from the others among the stored flags (quoted with a
// space, or empty) is left out instead of being read as other keywords.
TEST_F(ImapLexer, OddKeywordsOfOtherClientsAreTakenAsTheyAre)
{
  // The DEL keyword is written "\x7f\x62" because b is a hexadecimal digit: "\x7fb" would be read
  // as one escape, too large for a char.
  struct case_t {
    char const* text;
    std::vector<std::string> flags;
    char const* warning;
  } const cases[] = {
    { "(\\Seen caf\xc3\xa9 Work) rest", { "\\Seen", "caf\xc3\xa9", "Work" }, "non-standard name (caf\xc3\xa9)" },
    { "(\xe6\x97\xa5\xe6\x9c\xac) rest", { "\xe6\x97\xa5\xe6\x9c\xac" }, "non-standard name (\xe6\x97\xa5\xe6\x9c\xac)" },
    { "(a\x7f\x62 $Label1) rest", { "a\x7f\x62", "$Label1" }, "non-standard name (a\x7f\x62)" },
    { "(\\Seen\xc3\xa9 x]y\xc3\xa9) rest", { "\\Seen\xc3\xa9", "x]y\xc3\xa9" }, "non-standard name (x]y\xc3\xa9)" },
    { "(\\Seen \"two words\" \"\" Work) rest", { "\\Seen", "Work" }, "(two words)" },
  };
  for(case_t const& each : cases)
  {
    name_set_t flags;
    c = test::replaying_client("");
    text(each.text);
    ASSERT_TRUE(c->parse_flags(flags, false)) << each.text << ": " << c->get_error_string();
    EXPECT_THAT(flags, testing::UnorderedElementsAreArray(each.flags)) << each.text;
    EXPECT_EQ(rest(), " rest") << each.text;
    EXPECT_TRUE(log_has(*c, each.warning)) << each.text << "\n" << test::log_text(*c);
  }

  // In a FETCH of a synchronisation.
  c = test::replaying_client("* 1 EXISTS\r\n* 1 FETCH (UID 7 FLAGS (\\Seen caf\xc3\xa9))\r\nC1 OK\r\n");
  ASSERT_EQ(c->read_and_parse_responses("C1", false), 0) << c->get_error_string();
  auto const& updates = c->result().message_updates.at(7);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(updates[0]->get_flags(), testing::UnorderedElementsAre("\\Seen", "caf\xc3\xa9"));
}

TEST_F(ImapLexer, GmailLabelsAreDecodedAndMayBeSystemLabels)
{
  name_set_t labels;
  // Labels may come as atoms, quoted strings or literals in one list. Atoms are decoded from
  // IMAP's modified UTF-7: "&AMQ-" holds the bits of U+00C4, so "&AMQ-nderung" becomes "Änderung".
  // Unlike a flag, a quoted label with a space is kept whole.
  text("(\\Inbox \\Important Work \"Muy importante\" &AMQ-nderung {4}\n)", { { 'T', 'i', 'p', 'p' } });
  ASSERT_TRUE(c->parse_flags(labels, true));
  EXPECT_THAT(labels, ElementsAre("\\Important", "\\Inbox", "Muy importante", "Tipp", "Work", "Änderung"));
}

TEST_F(ImapLexer, Namespaces)
{
  namespace_list_t list;
  text(R"( (("INBOX." ".")("" "/")) NIL)");
  ASSERT_TRUE(c->parse_namespaces(list));
  EXPECT_THAT(list, ElementsAre(std::pair<std::string, char>("INBOX", '.'), std::pair<std::string, char>("", '/')));

  // The three lists are personal, other users' and shared namespaces, in that order. A prefix
  // loses its trailing delimiter, so "#shared/" becomes "#shared", but "#public/" keeps its slash
  // because NIL names no delimiter to remove.
  text(R"((("" "/")) NIL (("#shared/" "/")("#public/" NIL)))");
  ASSERT_TRUE(c->parse_namespace_response());
  EXPECT_EQ(c->get_personal_namespaces().size(), 1u);
  EXPECT_TRUE(c->get_other_users_namespaces().empty());
  EXPECT_THAT(c->get_shared_namespaces(),
    ElementsAre(std::pair<std::string, char>("#shared", '/'), std::pair<std::string, char>("#public/", '\0')));

  list.clear();
  // Extension data after the delimiter fails the whole list and leaves all of the text unread.
  text(R"((("" "/" "X-PARAM" ("A"))))");
  EXPECT_FALSE(c->parse_namespaces(list));
  EXPECT_EQ(rest(), R"((("" "/" "X-PARAM" ("A"))))");
}

TEST_F(ImapLexer, CapabilitiesAreUpperCasedAndAdjusted)
{
  text("IMAP4rev1 APPENDLIMIT=5000 idle MOVE AUTH=PLAIN AUTH=CRAM-MD5] rest");
  c->parse_capabilities();
  EXPECT_THAT(c->get_capabilities(),
    ElementsAre("APPENDLIMIT=5000", "AUTH=CRAM-MD5", "AUTH=PLAIN", "IDLE", "IMAP4REV1", "MOVE"));
  EXPECT_EQ(c->get_append_limit(), 5000u);
  EXPECT_EQ(rest(), "] rest");

  // A forced mechanism replaces the offered ones.
  c->auth_mechanism = "LOGIN";
  text("IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2 APPENDLIMIT=99999999999999999999999");
  c->parse_capabilities();
  EXPECT_THAT(c->get_capabilities(), ElementsAre("APPENDLIMIT=99999999999999999999999", "AUTH=LOGIN", "IMAP4REV1"));
  // A limit too large to parse counts as 0, and the 5000 of the earlier response does not survive;
  // the capability itself stays listed as sent.
  EXPECT_EQ(c->get_append_limit(), 0u);
}

TEST_F(ImapLexer, MoveIsNotUsedWithYandex)
{
  // The host name has to be known before the capabilities are parsed, since MOVE is taken out
  // during that parse.
  c->set_hostname("imap.yandex.com");
  text("IMAP4rev1 MOVE UIDPLUS");
  c->parse_capabilities();
  EXPECT_THAT(c->get_capabilities(), ElementsAre("IMAP4REV1", "UIDPLUS"));
}

TEST_F(ImapLexer, QuotaResponses)
{
  // The empty root is stored under "-" and resource names in lower case; each pair holds the
  // usage, then the limit.
  text(R"("" (STORAGE 10 512 Message 3 1000))");
  ASSERT_TRUE(c->parse_quota_response());
  auto const& quotas = c->result().quotas;
  ASSERT_EQ(quotas.size(), 2u);
  EXPECT_EQ(quotas.at({ "-", "storage" }), std::make_pair(std::uint64_t(10), std::uint64_t(512)));
  EXPECT_EQ(quotas.at({ "-", "message" }), std::make_pair(std::uint64_t(3), std::uint64_t(1000)));

  text("User");
  EXPECT_TRUE(c->parse_quota_response()) << "a root without resources";
  // A resource needs both numbers; here the limit is absent.
  text("User (STORAGE 10)");
  EXPECT_FALSE(c->parse_quota_response());
}

TEST_F(ImapLexer, NocaseLiterals)
{
  // Letter case is ignored but quotes are not. The failed first try consumes nothing, so the
  // second starts at the same place; the FETCH tests contain both spellings of this field list.
  text(R"(("message-id")] {0})");
  EXPECT_FALSE(c->parse_nocase_literal("(MESSAGE-ID)]"));
  EXPECT_TRUE(c->parse_nocase_literal("(\"MESSAGE-ID\")]"));
  EXPECT_EQ(rest(), " {0}");
}

} // namespace
} // namespace ks
