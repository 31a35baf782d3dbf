/*
 * Feeds raw header blocks to parse_headers_func and compares what comes out: the fields in order,
 * the text from the returned position on, and the notes left in an error collector. Most block
 * tests go through parse(), and the table-driven ones through check(), which runs one row after
 * another under a pinned time zone. Later tests call the helpers directly: cleanup_header_body is
 * held against fixed rows and against a slow byte-wise model on random input, and strip_comments
 * against a table. The last test parses parameters that spell line breaks and writes the fields
 * out again with construct_header_line.
 */
#include "part_helpers.h"

#include <VezMIME/header_block.h>
#include <VezMIME/header_line.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

using vez::error::handler_t;
using vez::error::map_t;

namespace {

using ks::test::descriptions;

// Handed to the parser as a callable, not as a string; each parse in these tests passes it.
std::string latin1() { return "iso-8859-1"; }

// Notes are compared by their whole description, so a change of wording in the parser must be
// repeated in these three texts.
char const* const malformed = "Warning: Skipping malformed header line";
char const* const boundary = "Warning: Unexpected boundary string within headers";
char const* const virtual_header = "Warning: Raw message contained virtual header (it has been skipped since Kestrion cannot handle it)";

// Holds copies only, so a result stays valid after the block it was parsed from is gone.
struct parsed_t {
  header_list_t headers;
  std::string body;         // the text from the returned position on
  std::vector<map_t> notes;
};

// The parser returns a pointer into the block itself. The range check accepts the end position,
// since a block without a blank line, such as "Subject: Hi", leaves an empty body.
parsed_t parse(std::string const& block, bool disable_return_path_check = false)
{
  parsed_t result;
  handler_t collector;
  char const* const first = block.data();
  char const* const body = parse_headers_func(first, first + block.size(), result.headers, &collector, "", latin1,
    disable_return_path_check);
  EXPECT_TRUE(body >= first && body <= first + block.size());
  result.body.assign(body, first + block.size());
  result.notes = collector.entries();
  return result;
}

// One row: the input, then the exact fields, remaining text and note descriptions expected. An
// empty notes list is a check too: the row fails if the parser reports anything.
struct block_case_t {
  std::string block;
  header_list_t headers;
  std::string body;
  std::vector<std::string> notes;
};

// Compares whole lists, so order and duplicates count. It parses with the Return-Path check in
// force; DatePseudoHeaders covers the other setting.
void check(std::vector<block_case_t> const& cases)
{
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.block);
    parsed_t const parsed = parse(c.block);
    EXPECT_EQ(parsed.headers, c.headers);
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(descriptions(parsed.notes), c.notes);
  }
}

// This zone is not a whole number of hours from UTC, so a date wrongly read or written in local
// time would show: 08:00 UTC in July would come out as 05:30.
class HeaderBlock : public ::testing::Test {
protected:
  ks::test::tz_pin_t _zone{ "America/St_Johns" };
};

TEST_F(HeaderBlock, FieldsValuesAndBody)
{
  // One name at the length limit and one just past it. The longer one costs only its own field:
  // the To line after it is still read.
  std::string const name200(200, 'x');
  std::string const name201(201, 'x');
  // Names come out in lower case and values without blanks at either end; the blank line that ends
  // the headers belongs to neither headers nor body. Domain decoding looks for the lower-case
  // prefix, so "a@XN--CAF-DMA.example" stays as it is.
  check({
    { "Subject: Hi\n\nBody", { { "subject", "Hi" } }, "Body", {} },
    { "SUBJECT: Hi\nX-Mailer:  a tool  \n\n", { { "subject", "Hi" }, { "x-mailer", "a tool" } }, "", {} },
    { "Subject: Hi", { { "subject", "Hi" } }, "", {} },
    { "", {}, "", {} },
    { "\nBody", {}, "Body", {} },
    // Folding: a continuation line is joined with one blank; a value may
    // start on the continuation line.
    { "Subject: one\n two\n\tthree\n\n", { { "subject", "one two three" } }, "", {} },
    { "Subject:\n  late start\nTo: a@b\n\n", { { "subject", "late start" }, { "to", "a@b" } }, "", {} },
    // A value of blanks only drops the field, silently.
    { "Subject:   \n \nTo: a@b\n\n", { { "to", "a@b" } }, "", {} },
    // Encoded words and undeclared 8-bit text are decoded.
    { "Subject: =?iso-8859-1?q?caf=E9?= au lait\n\n", { { "subject", "caf\xC3\xA9 au lait" } }, "", {} },
    { "Subject: =?utf-8?b?w6k=?=\n =?utf-8?b?w6k=?=\n\n", { { "subject", "\xC3\xA9\xC3\xA9" } }, "", {} },
    // Domains of address fields are shown in Unicode; other fields keep theirs.
    { "From: =?iso-8859-1?q?Andr=E9?= <andre@xn--caf-dma.example>\nTo: a@XN--CAF-DMA.example\n"
      "X-Link: http://xn--caf-dma.example/\n\n",
      { { "from", "Andr\xC3\xA9 <andre@caf\xC3\xA9.example>" }, { "to", "a@XN--CAF-DMA.example" },
        { "x-link", "http://xn--caf-dma.example/" } }, "", {} },
    // Parameters given in RFC 2231 sections come out joined and decoded.
    { "Content-Disposition: attachment;\n filename*0*=utf-8''caf%C3%A9;\n filename*1=\".txt\"\n\n",
      { { "content-disposition", "attachment; filename=\"caf\xC3\xA9.txt\"" } }, "", {} },
    { "Content-Type: text/plain; name*=iso-8859-1'fr'%E9t%E9\n\n",
      { { "content-type", "text/plain; name=\"\xC3\xA9t\xC3\xA9\"" } }, "", {} },
    { "Subject: a*b; c*=utf-8''%C3%A9\n\n", { { "subject", "a*b; c*=utf-8''%C3%A9" } }, "", {} },
    // Names: up to 200 characters, any printable ASCII but the colon.
    { name200 + ": v\n\n", { { name200, "v" } }, "", {} },
    { name201 + ": v\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
    { "Subject : v\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
    { "X-Odd_name.1!~: v\n\n", { { "x-odd_name.1!~", "v" } }, "", {} },
    { "no colon here\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
    { " leading blank: v\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
  });
}

// A boundary line ends the headers without a blank line and stays in the remaining text, so
// whoever reads on still finds it. "--abc" counts only once a Content-Type has named abc; without
// one it is a malformed line and parsing goes on. A bare "--" stops the headers even with no
// Content-Type before it.
TEST_F(HeaderBlock, BoundaryInsideTheHeaders)
{
  check({
    { "Content-Type: multipart/mixed; boundary=abc\n--abc\nContent-Type: text/plain\n\nx",
      { { "content-type", "multipart/mixed; boundary=abc" } }, "--abc\nContent-Type: text/plain\n\nx", { boundary } },
    { "Subject: s\n--\nTo: a@b\n\n", { { "subject", "s" } }, "--\nTo: a@b\n\n", { boundary } },
    { "--\n\n", {}, "--\n\n", { boundary } },
    // A dash line that is not the boundary is just a bad line.
    { "Content-Type: multipart/mixed; boundary=abc\n--xyz\nTo: a@b\n\n",
      { { "content-type", "multipart/mixed; boundary=abc" }, { "to", "a@b" } }, "", { malformed } },
    { "Subject: s\n--abc\nTo: a@b\n\n", { { "subject", "s" }, { "to", "a@b" } }, "", { malformed } },
  });
}

// Received mail must never set the store's own pseudo-headers (the relay, the
// file path, the source...): every field whose name starts with "#" is dropped.
TEST_F(HeaderBlock, PseudoHeadersInRawMailAreSkipped)
{
  std::string const block =
    "#flags: 1\n"
    "##filepath: /etc/passwd\n"
    "#relay: evil.example\n"
    "  folded on\n"
    "#Date-Received: 1999-01-01 00:00:00\n"
    "#source:\n"
    "Subject: ok\n"
    "\n";
  parsed_t const parsed = parse(block);
  EXPECT_EQ(parsed.headers, (header_list_t{ { "subject", "ok" } }));
  // Five fields start with "#" but only four are noted: "#source:" has no value, and an empty
  // field is dropped silently before its name matters.
  ASSERT_EQ(parsed.notes.size(), 4u);
  // The context quotes the raw text: the capitals of "#Date-Received" and the line break of the
  // folded "#relay" are kept, though parsed names are lowered and values unfolded.
  std::vector<std::string> const contexts = {
    "#flags: 1", "##filepath: /etc/passwd", "#relay: evil.example\n  folded on", "#Date-Received: 1999-01-01 00:00:00" };
  for(std::size_t i = 0; i < contexts.size(); ++i)
  {
    EXPECT_EQ(parsed.notes[i].at("description"), virtual_header);
    EXPECT_EQ(parsed.notes[i].at("context"), contexts[i]);
  }

  // A raw block cannot fake the date columns either: only the parser's own
  // pseudo-headers come out.
  parsed_t const dated = parse("#date-sent: 1970-01-01 00:00:00\n#date: x\nDate: Tue, 1 Jul 2003 10:00:00 +0000\n\n");
  // The forged 1970 date and "x" are gone. With no Received field, the Date gives the arrival time
  // as well; "#date" alone carries the offset.
  EXPECT_EQ(dated.headers, (header_list_t{
    { "date", "Tue, 1 Jul 2003 10:00:00 +0000" },
    { "#date-received", "2003-07-01 10:00:00" },
    { "#date-sent", "2003-07-01 10:00:00" },
    { "#date", "2003-07-01 10:00:00 +0000" } }));
}

// Strings with a NUL are built with an explicit length, since a plain literal would end at the
// first one. The carriage return in "a\rBcc: evil@x" is removed and the text joined, so no Bcc
// field arises. A value of NULs and blanks counts as empty and is dropped without a note.
TEST_F(HeaderBlock, BadBytesAreNotedAndParsingGoesOn)
{
  check({
    // A carriage return starts no field and ends no line.
    { "\rX: y\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
    { "Subject: a\rBcc: evil@x\nTo: a@b\n\n", { { "subject", "aBcc: evil@x" }, { "to", "a@b" } }, "", {} },
    { "Subject: a \r\n b\r\n\n", { { "subject", "a b" } }, "", {} },
    // NUL bytes: not part of a name, removed from a value.
    { std::string("Sub\0ject: x\nTo: a@b\n\n", 21), { { "to", "a@b" } }, "", { malformed } },
    { std::string("Subject: a\0b\0\n\n", 15), { { "subject", "ab" } }, "", {} },
    { std::string("Subject: \0 \0\nTo: a@b\n\n", 22), { { "to", "a@b" } }, "", {} },
    { "\xFF\xFE: x\nTo: a@b\n\n", { { "to", "a@b" } }, "", { malformed } },
    { ":\n\n", {}, "", { malformed } },
  });
}

TEST_F(HeaderBlock, NotesNameTheFieldAndQuoteTheLine)
{
  std::string const long_line = "this line has no colon and runs on well past fifty characters";
  parsed_t const parsed = parse(long_line + "\nSubject: caf\xE9\nDate: 1 Jul 03 10:00 EDT\n\n");
  // One note for the line without a colon, one for the 8-bit Subject and two for the Date.
  ASSERT_EQ(parsed.notes.size(), 4u);
  EXPECT_EQ(parsed.notes[0].at("context"), long_line.substr(0, 50));
  // A malformed line has no field name, so the key is absent rather than empty. Where there is a
  // name, it is given as received, "Subject" and not "subject".
  EXPECT_EQ(parsed.notes[0].count("header"), 0u);
  EXPECT_EQ(parsed.notes[1].at("header"), "Subject");
  for(std::size_t i = 2; i < 4; ++i)
  {
    EXPECT_EQ(parsed.notes[i].at("header"), "Date");
    EXPECT_EQ(parsed.notes[i].at("context"), "1 Jul 03 10:00 EDT");
  }

  // Fifty characters, not fifty bytes: a UTF-8 character is never cut.
  std::string const accented = std::string(49, 'a') + "\xC3\xA9\xC3\xA9 and more";
  // Forty-nine letters and one accented letter are 50 characters but 51 bytes; a cut at 50 bytes
  // would leave half of that letter.
  parsed_t const utf8 = parse(accented + "\n\n");
  ASSERT_EQ(utf8.notes.size(), 1u);
  EXPECT_EQ(utf8.notes[0].at("context"), std::string(49, 'a') + "\xC3\xA9");
}

TEST_F(HeaderBlock, DatePseudoHeaders)
{
  // The semicolon inside the parentheses is there to mislead: the date follows the later one.
  // 10:00 +0200 is 08:00 UTC while the Date below says 09:00, so each result shows which field it
  // came from.
  std::string const received = "Received: from a.example (a [192.0.2.1]; x) by b.example;\n\tTue, 1 Jul 2003 10:00:00 +0200\n";
  std::string const date = "Date: Tue, 1 Jul 2003 09:00:00 +0000\n";
  // The received and sent times are in UTC, the local one keeps the offset of the Date field. An
  // empty string means that the pseudo-header must be missing.
  struct date_case_t {
    std::string block;
    bool disable_return_path_check;
    std::string received, sent, local;
  };
  // Without a Return-Path, the Received field is passed over for the Date (09:00, second row)
  // unless the check is disabled (08:00, third row). With no Date at all it is used even so, and
  // gives the sent time too, but no "#date". In the row with two Dates, 09:00 -0300 becomes 12:00
  // UTC for both times.
  std::vector<date_case_t> const cases = {
    { "Return-Path: <a@b>\n" + received + date, false, "2003-07-01 08:00:00", "2003-07-01 09:00:00", "2003-07-01 09:00:00 +0000" },
    { received + date, false, "2003-07-01 09:00:00", "2003-07-01 09:00:00", "2003-07-01 09:00:00 +0000" },
    { received + date, true, "2003-07-01 08:00:00", "2003-07-01 09:00:00", "2003-07-01 09:00:00 +0000" },
    { received, false, "2003-07-01 08:00:00", "2003-07-01 08:00:00", "" },
    { date, false, "2003-07-01 09:00:00", "2003-07-01 09:00:00", "2003-07-01 09:00:00 +0000" },
    { "Subject: none\n", false, "", "", "" },
    // The topmost Received below the Return-Path is the arrival.
    { "Received: x; Wed, 2 Jul 2003 00:00:00 +0000\nReturn-Path: <a@b>\n" + received
        + "Received: y; Mon, 30 Jun 2003 00:00:00 +0000\n" + date,
      false, "2003-07-01 08:00:00", "2003-07-01 09:00:00", "2003-07-01 09:00:00 +0000" },
    // Received fields above the Return-Path are used only when none is below.
    { "Received: x; Wed, 2 Jul 2003 00:00:00 +0000\nReturn-Path: <a@b>\n", false,
      "2003-07-02 00:00:00", "2003-07-02 00:00:00", "" },
    // A Received after the Date is not read; a later Date wins.
    { "Return-Path: <a@b>\n" + date + received + "Date: Wed, 2 Jul 2003 09:00:00 -0300\n", false,
      "2003-07-02 12:00:00", "2003-07-02 12:00:00", "2003-07-02 09:00:00 -0300" },
    // Dates that do not parse, and a Received without a date part, give nothing.
    { "Return-Path: <a@b>\nReceived: from a by b\nDate: someday\n", false, "", "", "" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.block);
    parsed_t const parsed = parse(c.block, c.disable_return_path_check);
    header_list_t pseudo;
    bool seen_pseudo = false;
    for(auto const& pair : parsed.headers)
    {
      // front() needs a name that is not empty; the parser grants that by refusing a line that
      // starts with its colon.
      if(pair.name.front() == '#')
      {
        pseudo.push_back(pair);
        seen_pseudo = true;
      }
      else
      {
        EXPECT_FALSE(seen_pseudo) << "pseudo-headers come last";
      }
    }
    // Built in the order the parser must append them, since comparing the lists checks order as
    // well as content.
    header_list_t expected;
    if(!c.received.empty())
      expected.emplace_back("#date-received", c.received);
    if(!c.sent.empty())
      expected.emplace_back("#date-sent", c.sent);
    if(!c.local.empty())
      expected.emplace_back("#date", c.local);
    EXPECT_EQ(pseudo, expected);
  }
}

// Passes no collector, which the parser must accept, and expects both containers to stop at the
// same position in the block.
TEST_F(HeaderBlock, MultimapHoldsTheSameFields)
{
  std::string const block = "To: b@x\nReceived: 2; x\nSubject: s\nReceived: 1; y\nDate: 1 Jul 2003 10:00 +0000\n\nbody";
  header_map_t map;
  header_list_t list;
  char const* const first = block.data();
  char const* const map_body = parse_headers_func(first, first + block.size(), map, nullptr, "", latin1);
  char const* const list_body = parse_headers_func(first, first + block.size(), list, nullptr, "", latin1);
  EXPECT_EQ(map_body, list_body);
  EXPECT_EQ(std::string(map_body), "body");
  ASSERT_EQ(map.size(), list.size());
  // A multimap keeps equal names in the order of insertion, so this comparison also proves that
  // the two Received fields keep their order, topmost first.
  header_map_t from_list;
  for(auto const& pair : list)
    from_list.emplace(pair.name, pair.value);
  EXPECT_EQ(map, from_list);
  auto const received = map.equal_range("received");
  ASSERT_EQ(std::distance(received.first, received.second), 2);
  EXPECT_EQ(received.first->second, "2; x");
  EXPECT_EQ(map.find("#date-sent")->second, "2003-07-01 10:00:00");
}

TEST(HeaderValueCleanup, UnfoldsAndTrims)
{
  struct row_t { std::string in, out; };
  // A break vanishes, and what remains depends on the blanks around it: "a\nb" joins to "ab",
  // "a\n\tb" gets one space for the tab, and "a \n b" keeps the blank before the break and drops
  // the one after. Blanks at the start stay; those at the end go.
  std::vector<row_t> const rows = {
    { "a\n b", "a b" },
    { "a \n b", "a b" },
    { "a\n\tb", "a b" },
    { "a\nb", "ab" },
    { "a\n  b", "a  b" },
    { "a \r\n\tb", "a b" },
    { "a\rb", "ab" },
    { "a  b", "a  b" },
    { std::string("a\0b \t\n", 6), "ab" },
    { "  lead stays", "  lead stays" },
    { "", "" },
    { "a\n\n b", "a b" },
    { "\n b", " b" },
    { "a \n \n b", "a b" },
    { "a\t\n\tb\r\n", "a\tb" },
    { "a\r\n  \r\n b", "a  b" },
    { "\n", "" },
  };
  for(auto const& row : rows)
  {
    std::string value = row.in;
    cleanup_header_body(value);
    EXPECT_EQ(value, row.out) << row.in;
  }
}

// The rule one byte at a time, as the cleanup was first written: the
// cleanup copies runs between breaks, and must agree with it everywhere.
std::string cleaned_byte_by_byte(std::string body)
{
  // The two break states differ in whether a blank was already written before the break:
  // after_break has one, after_break_without_blank still owes one. Starting as plain makes a
  // leading break owe one too, so "\n b" gives " b".
  enum class state_t { plain, after_blank, after_break, after_break_without_blank };
  state_t state = state_t::plain;
  std::string unfolded;
  for(char const c : body)
  {
    // A run of breaks keeps the state of its first, so "\r\n" acts as a single break.
    if(c == '\n' || c == '\r')
      state = state == state_t::after_blank || state == state_t::after_break ? state_t::after_break : state_t::after_break_without_blank;
    else if(c == ' ' || c == '\t')
    {
      // An owed blank is written as a space even if it was a tab. After a blank and a break, the
      // next blank is dropped; further ones are copied.
      if(state == state_t::after_break_without_blank)
        unfolded += ' ';
      else if(state != state_t::after_break)
        unfolded += c;
      // Set even when the blank was dropped, so that in "a \n \n b" the second break still counts
      // as following a blank and the result is "a b".
      state = state_t::after_blank;
    }
    else
    {
      unfolded += c;
      state = state_t::plain;
    }
  }
  // NULs must go before the trimming: in "a \0" the NUL would otherwise shield the blank before
  // it.
  std::erase(unfolded, '\0');
  while(!unfolded.empty() && (unfolded.back() == ' ' || unfolded.back() == '\t'))
    unfolded.pop_back();
  return unfolded;
}

TEST(HeaderValueCleanup, AgreesWithTheRuleForEveryMixOfBreaksAndBlanks)
{
  // A fixed seed makes each run try the same strings, so a failure can be repeated.
  std::mt19937 random(7);
  // The length of 7 takes in the NUL at the end, which the literal alone would lose.
  std::string const alphabet("ab \t\r\n\0", 7);
  for(int round = 0; round != 20000; ++round)
  {
    std::string value;
    // Lengths run from 0 to 11, so the empty string is tried as well.
    for(int length = int(random() % 12); length-- > 0;)
      value += alphabet[random() % alphabet.size()];
    std::string cleaned = value;
    cleanup_header_body(cleaned);
    ASSERT_EQ(cleaned, cleaned_byte_by_byte(value)) << testing::PrintToString(value);
  }
}

TEST(HeaderComments, StripComments)
{
  struct row_t { std::string in, out; };
  // Nested comments go as a whole, but the blanks on both sides stay: "a (b (c) d) e" becomes "a
  // e". Parentheses in quotes are text. An unmatched closing one is kept and ends the value, so
  // "1.0) rest" gives "1.0)".
  std::vector<row_t> const rows = {
    { "1.0 (produced by a tool)  ", "1.0 " },
    { "  1.0", "1.0" },
    { "a (b (c) d) e", "a  e" },
    { "\"a (not a comment)\" b", "\"a (not a comment)\" b" },
    { "1.0) rest", "1.0)" },
    { "(all comment)", "" },
    { " \t ", "" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(strip_comments(row.in), row.out) << row.in;
}

} // namespace

TEST_F(HeaderBlock, DecodedParametersStayOnOneLine)
{
  // Percent escapes and quoted sections can spell line breaks; a value that
  // kept them would add a field of its own when the message is written again.
  for(std::string const& block : {
    std::string("Content-Disposition: attachment; filename*=utf-8''evil%0D%0ABcc:%20x@example.com\n\n"),
    std::string("Content-Type: text/plain; name*0*=utf-8''caf%C3%A9; name*1=\".txt\rX: \"\n\n"),
  })
  {
    SCOPED_TRACE(block);
    parsed_t const parsed = parse(block);
    // Stops the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(parsed.headers.empty());
    std::string const& value = parsed.headers.front().value;
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << value;
    // Both ways of writing are tried. If no line is constructed, the substitute "\n" makes the
    // check fail, so a missing result cannot pass for a good one.
    for(bool const encode : { true, false })
      EXPECT_EQ(construct_header_line(parsed.headers.front().name, value, encode).value_or("\n").find_first_of("\r\n"), std::string::npos);
  }
}
