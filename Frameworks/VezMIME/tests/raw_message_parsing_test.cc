// Building parts from raw text: the header block and its problems, stored
// generation details, MIME-Version, placeholder messages, multipart splitting
// and the charset guess for 8-bit header text.
#include "part_helpers.h"

#include <VezMIME/body_part.h>
#include <VezMIME/charset_guess.h>
#include <VezMIME/multipart.h>
#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::descriptions;

using ks::test::message;

TEST(RawMessageParsing, HeadersAreDecodedAndTheBodyFound)
{
  // The encoded word in From names its own charset. The bare byte E9 in Subject has none, and it
  // is "é" only once the charset named one line further down, windows-1252, is applied to it.
  std::string const text =
    "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\n"
    "Subject: caf\xE9\n"
    "Content-Type: text/plain; charset=windows-1252\n"
    "\n"
    "body\n";
  auto const part = message(text);
  EXPECT_EQ(part->get_header("from", ""), "Jörg <j@example.org>");
  EXPECT_EQ(part->get_header("subject", ""), "café");
  EXPECT_EQ(part->guessed_charset, "windows-1252");
  EXPECT_EQ(std::string(part->body_begin, part->body_end), "body\n");
  // The part's pointers run into the buffer it holds in raw_data, not into `text`, so they are
  // good only while that buffer lives.
  EXPECT_EQ(part->header_begin, part->raw_data->data());
  // The undeclared 8-bit text is noted, with the field it was found in.
  auto const& entries = part->details[details::header_parsing];
  ASSERT_EQ(entries.size(), 1u);
  // The note spells the charset in capitals while guessed_charset holds it in lower case, so the
  // case of this search matters.
  EXPECT_NE(entries[0].at("description").find("WINDOWS-1252 is assumed"), std::string::npos);
  EXPECT_EQ(entries[0].at("header"), "Subject");
}

TEST(RawMessageParsing, CarriageReturnLineEndsEndTheHeaderBlock)
{
  // The blank line here is CR LF too. The carriage return must not end up in a field's value, yet
  // the body keeps its own line ends unchanged.
  auto const part = message("Subject: one\r\nTo: a@b.example\r\n\r\nbody\r\n");
  EXPECT_EQ(part->get_header("subject", ""), "one");
  EXPECT_EQ(part->get_header("to", ""), "a@b.example");
  EXPECT_EQ(std::string(part->body_begin, part->body_end), "body\r\n");
}

TEST(RawMessageParsing, MalformedHeaderLinesBecomeDetails)
{
  auto const part = message("Subject: fine\nthis is no header\n\nbody\n");
  auto const& entries = part->details[details::header_parsing];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("description"), "Warning: Skipping malformed header line");
  EXPECT_EQ(entries[0].at("context"), "this is no header");
}

TEST(RawMessageParsing, MimeVersion)
{
  // A null context marks a value that is accepted without a note; otherwise it is the version the
  // note must report.
  struct case_t { char const* value; char const* context; };
  // Comments in parentheses are skipped before or after the number. When no major and minor pair
  // can be read, both halves are reported as -1: "1" has no minor half, and 99999999999 is beyond
  // a 32-bit int (at most 2147483647).
  case_t const cases[] = {
    { "1.0", nullptr },
    { "1.0 (produced by a mailer)", nullptr },
    { "(comment) 1.0", nullptr },
    { "1.1", "1.1" },
    { "2.0", "2.0" },
    { "one point oh", "-1.-1" },
    { "1", "-1.-1" },
    { "99999999999.0", "-1.-1" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.value);
    auto const part = message(std::string("MIME-Version: ") + c.value + "\n\nbody\n");
    if(!c.context)
    {
      EXPECT_FALSE(part->has_details(details::header_parsing));
      continue;
    }
    auto const& entries = part->details[details::header_parsing];
    ASSERT_EQ(entries.size(), 1u);
    // The comparison is exact, so the line feed that ends this description is part of it.
    EXPECT_EQ(entries[0].at("description"), "Unknown MIME version. Trying to handle it as version 1.0\n");
    EXPECT_EQ(entries[0].at("context"), c.context);
  }
}

TEST(RawMessageParsing, ArrivalDateOfMessagesWithoutOne)
{
  // The clock has to be fixed before the message is built. 1700000000 seconds after the epoch is
  // 2023-11-14 22:13:20 UTC, the arrival date expected below.
  ks::test::fixed_clock_t clock(1700000000);
  auto const undated = message("Subject: x\n\nbody\n");
  EXPECT_EQ(undated->get_header("#date-received", ""), "2023-11-14 22:13:20");
  EXPECT_TRUE(undated->has_changed);

  // A Date field wins over the clock, which is still fixed, and is converted to UTC: 10:52:37 at
  // +0200 becomes 08:52:37. Here has_changed stays false, whereas a date taken from the clock sets
  // it.
  auto const dated = message("Date: Tue, 1 Jul 2003 10:52:37 +0200\nSubject: x\n\nbody\n");
  EXPECT_EQ(dated->get_header("#date-received", ""), "2003-07-01 08:52:37");
  EXPECT_FALSE(dated->has_changed);

  body_part_t subpart;
  std::string const text = "Subject: x\n\nbody\n";
  // With false as the last argument no arrival date is added, though this text has no Date field
  // either. The field is counted because get_header with an empty default could not tell a missing
  // field from an empty one.
  subpart.init(text.data(), text.data() + text.size(), false);
  EXPECT_EQ(subpart.headers.count("#date-received"), 0u);
}

TEST(RawMessageParsing, StoredGenerationDetailsComeBack)
{
  auto const part = message(
    "Security-Generation-Detail: [ { \"#priority\": \"high\", \"description\": \"Not signed\" }, 7, { \"description\": \"Second\", \"n\": 3 } ]\n"
    "HTML-Generation-Details: [ { \"description\": \"Math\" } ]\n"
    "\n");
  auto const& security = part->details[details::security_generation];
  // Three array elements give two entries: the bare 7 is no object and is passed over without
  // spoiling its neighbours.
  ASSERT_EQ(security.size(), 2u);
  EXPECT_EQ(security[0], (details::entry_t{ { "#priority", "high" }, { "description", "Not signed" } }));
  // Entries hold strings only, so the JSON number 3 comes back as "3".
  EXPECT_EQ(security[1], (details::entry_t{ { "description", "Second" }, { "n", "3" } }));
  ASSERT_EQ(part->details[details::html_generation].size(), 1u);
  EXPECT_EQ(part->max_details_level(details::details_t(0)), "high");

  // The value must be a complete JSON array. An object at the top level, an array cut short and
  // plain text each leave no entry at all.
  for(char const* value : { "{ \"description\": \"an object\" }", "[ { \"description\": ", "not json" })
  {
    SCOPED_TRACE(value);
    auto const ignored = message(std::string("Security-Generation-Detail: ") + value + "\n\n");
    EXPECT_FALSE(ignored->has_details(details::security_generation));
  }
}

TEST(RawMessageParsing, PlaceholderOfAMessageTheServerKeptBack)
{
  auto const full = message("X-Kestrion-Dummy-Message: full\nSubject: x\n\n");
  auto const& entries = full->details[details::fetch_problems];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("description"), "Unable to fully retrieve message from IMAP server");
  EXPECT_EQ(entries[0].at("#priority"), "medium");
  // The button list is stored as JSON text within one string, so key order and spacing count in
  // this comparison.
  EXPECT_EQ(entries[0].at("#buttons"), R"([{"action":"resetMessageNow:","title":"Refetch Message"}])");
  // Only the presence of this key is checked; its text may change freely.
  EXPECT_EQ(entries[0].count("0:Risk analysis"), 1u);

  EXPECT_FALSE(message("X-Kestrion-Dummy-Message: missing\n\n")->has_details(details::fetch_problems));
  body_part_t subpart;
  std::string const text = "X-Kestrion-Dummy-Message: full\n\n";
  // The field says "full" as above, but a part set up with false as the last argument gets no note
  // from it.
  subpart.init(text.data(), text.data() + text.size(), false);
  EXPECT_FALSE(subpart.has_details(details::fetch_problems));
}

TEST(RawMessageParsing, HeadersOnlyTreesKeepEmbeddedMessagesWhole)
{
  std::string const text = "Content-Type: message/rfc822\n\nSubject: inner\n\ntext\n";
  byte_vector_t raw(text.begin(), text.end());
  auto const headers_only = create_body_part_from_headers(raw);
  EXPECT_TRUE(headers_only->headers_only);
  EXPECT_EQ(headers_only->num_subparts(), 0u);
  // The same text read in full does yield the inner message as a subpart, so the zero above comes
  // from the headers-only reading.
  EXPECT_EQ(message(text)->num_subparts(), 1u);
}

// ---------------------------------------------------------------------------
// Multipart splitting

struct split_t {
  // The preamble comes first and the epilogue last, each an empty string if there is none, with
  // the parts in between. An empty body gives just these two.
  std::vector<std::string> ranges;
  std::vector<std::string> notes;
  vez::error::handler_t handler;
};

split_t split(std::string const& body, std::string const& boundary)
{
  split_t result;
  // The ranges point into `body`, which may be a temporary of the caller, so they are copied into
  // strings before this function returns.
  for(auto const& range : parse_subparts(body.data(), body.data() + body.size(), boundary, &result.handler))
  {
    // Empty ranges must lie within the body as well, so a pointer to some other empty string would
    // fail here.
    EXPECT_GE(range.data(), body.data());
    EXPECT_LE(range.data() + range.size(), body.data() + body.size());
    result.ranges.emplace_back(range);
  }
  result.notes = descriptions(result.handler.entries());
  return result;
}

TEST(MultipartSplit, Table)
{
  struct case_t {
    char const* name;
    std::string body;
    std::string boundary;
    std::vector<std::string> ranges;
    std::vector<std::string> notes;
  };
  std::string const no_close = "No closing MIME boundary found";
  std::string const missing = "Missing boundary string in multipart";
  std::string const single = "Non-empty body found in multipart with no subparts. Treated as if it was message/*";
  // The line end before a delimiter belongs to the delimiter: "B\n\n--b--" leaves "B\n", and
  // "A\r\n\r\n--b" leaves "A\r\n". Blank preambles and epilogues become empty without a note. If
  // no delimiter is found, the whole text, final line feed included, is the one part between an
  // empty preamble and epilogue.
  case_t const cases[] = {
    { "plain", "--b\nA\n--b--\n", "b", { "", "A", "" }, {} },
    { "two parts and a preamble", "pre\n--b\nA\n--b\nB\n\n--b--\n", "b", { "pre", "A", "B\n", "" }, {} },
    { "no line end after closing", "x\n--b\nA\n--b--", "b", { "x", "A", "" }, { "Missing newline after boundary string at end of body part" } },
    { "closing with blanks at the end", "--b\nA\n--b--  ", "b", { "", "A", "" }, { "Missing newline after boundary string at end of body part" } },
    { "no delimiter", "hello\n", "b", { "", "hello\n", "" }, { no_close, missing, single } },
    { "no boundary", "hello\n--x\n", "", { "", "hello\n--x\n", "" },
      { "No boundary string provided for multipart. Treated as if message/*", no_close } },
    { "blank epilogue", "--b\nA\n--b--\n\n \n", "b", { "", "A", "" }, {} },
    { "epilogue", "--b\nA\n--b--\ntrailer\n", "b", { "", "A", "trailer\n" }, { "Non-empty epilogue in MIME multipart" } },
    { "blank preamble", " \n\n--b\nA\n--b--\n", "b", { "", "A", "" }, {} },
    { "blanks after the delimiter", "--b \t\nA\n--b-- \n", "b", { "", "A", "" }, {} },
    { "longer boundary is no delimiter", "--b\nA\n--bx\n--b--\n", "b", { "", "A\n--bx", "" }, {} },
    { "text after the delimiter", "--b\nA\n--b text\n--b--\n", "b", { "", "A\n--b text", "" }, {} },
    { "first line of a part is no delimiter", "--b\n--b\nA\n--b--\n", "b", { "", "--b\nA", "" }, {} },
    { "unclosed last part", "--b\nA\n--b\nB\n", "b", { "", "A", "B\n", "" }, { no_close, missing } },
    { "CR LF", "pre\r\n--b\r\nA\r\n\r\n--b\r\nB\r\n--b--\r\n", "b", { "pre", "A\r\n", "B", "" }, {} },
    { "empty body", "", "b", { "", "" }, { no_close, missing } },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const result = split(c.body, c.boundary);
    EXPECT_EQ(result.ranges, c.ranges);
    // Whole lists are compared, so an extra note or a different order fails the row too.
    EXPECT_EQ(result.notes, c.notes);
  }
}

TEST(MultipartSplit, NotesCarryTheirContext)
{
  auto const result = split("--b\nA\n--b--\nsig\n", "b");
  ASSERT_EQ(result.handler.entries().size(), 1u);
  EXPECT_EQ(result.handler.entries()[0].at("epilogue"), "sig\n");

  auto const unclosed = split("text\n", "frontier");
  auto const& entries = unclosed.handler.entries();
  ASSERT_EQ(entries.size(), 3u);
  // The closing line is looked for with its leading dashes, and this context shows them; the other
  // two notes give the bare boundary.
  EXPECT_EQ(entries[0].at("context"), "--frontier");
  EXPECT_EQ(entries[1].at("context"), "frontier");
  EXPECT_EQ(entries[2].at("context"), "frontier");

  // Without a handler nothing is noted, and the result is the same.
  std::string const body = "text\n";
  // Three ranges: the empty preamble, "text\n" as the only part, and the empty epilogue.
  EXPECT_EQ(parse_subparts(body.data(), body.data() + body.size(), "frontier", nullptr).size(), 3u);
}

// ---------------------------------------------------------------------------
// Charset guess

TEST(CharsetGuess, FirstNameInTheFirst3000Bytes)
{
  struct case_t { std::string text; char const* charset; };
  // An empty result means no guess. The escape sequence ESC $ B is enough for iso-2022-jp without
  // any name, and windows-1260 is passed over for the later windows-874. A name must end within
  // the limit: "iso-8859-2" has 10 characters, so after 2990 bytes it just fits, and after 3000 it
  // is not seen.
  case_t const cases[] = {
    { "Content-Type: text/plain; charset=Windows-1252\n", "windows-1252" },
    { "charset=\"ISO-8859-15\" and later koi8-r", "iso-8859-1" },
    { "Subject: \x1b$B$3$s\x1b(B\n", "iso-2022-jp" },
    { "SHIFT_JIS", "shift_jis" },
    { "EUC-KR, GB2312", "euc-kr" },
    { "windows-1260 windows-874", "windows-874" },
    { "utf-8 only", "" },
    { std::string(3000, 'x') + "iso-8859-2", "" },
    { std::string(2990, 'x') + "iso-8859-2", "iso-8859-2" },
    { "", "" },
  };
  for(auto const& c : cases)
  {
    // Cutting the text keeps the rows of about 3000 bytes from flooding a failure message.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(guess_charset(c.text.data(), c.text.data() + c.text.size()), c.charset);
  }
}

TEST(CharsetGuess, EightBitHeaderTextIsReadWithTheGuess)
{
  // The subpart's charset names the charset of the undeclared Subject.
  auto const part = message(
    "Subject: \xC0\xC1\xC2\n"
    "Content-Type: multipart/mixed; boundary=b\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain; charset=koi8-r\n"
    "\n"
    "x\n"
    "--b--\n");
  // The name stands only in the subpart, so the guess has to look beyond the top header block
  // before Subject can be decoded.
  EXPECT_EQ(part->guessed_charset, "koi8-r");
  // C0, C1 and C2 are these three letters in KOI8-R; read as Latin-1 they would be "ÀÁÂ".
  EXPECT_EQ(part->get_header("subject", ""), "юаб");
  // Without any name, Latin-1 is assumed.
  EXPECT_EQ(message("Subject: caf\xE9\n\n")->get_header("subject", ""), "café");
}

} // namespace
