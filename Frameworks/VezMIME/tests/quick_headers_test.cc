// Reading chosen fields straight from raw text: where the scan stops, which
// occurrence wins, the derived type, charset, boundary, encoding and
// disposition, dates, and the parameter reader's quoting rules.
#include <VezMIME/quick_headers.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the parser over a whole string. If `stop` is given, it receives the offset where reading
// ended.
quick_headers_t scan(std::string const& text, std::set<std::string> const& wanted, std::size_t* stop = nullptr)
{
  // The parser moves `position` forward as it reads, so its distance from the start of the text is
  // the stop offset.
  char const* position = text.data();
  quick_headers_t result = quick_parse_headers(position, text.data() + text.size(), wanted);
  if(stop)
    *stop = static_cast<std::size_t>(position - text.data());
  return result;
}

TEST(QuickHeaders, StopsAfterTheBlockAndKeepsOnlyWantedFields)
{
  // The second "To" replaces the first, the encoded word becomes "café", and the fold before
  // "folded" turns into one space. The "To: c@x" after the blank line belongs to the body and must
  // not win over "b@x".
  std::string const text = "To: a@x\nSubject: =?utf-8?q?caf=C3=A9?=\n folded\nTo: b@x\nX-Other: 1\n\nbody\nTo: c@x\n";
  std::size_t stop = 0;
  quick_headers_t const result = scan(text, { "to", "subject" }, &stop);
  EXPECT_EQ(result, (quick_headers_t{ { "to", "b@x" }, { "subject", "café folded" } }));
  EXPECT_EQ(text.substr(stop), "body\nTo: c@x\n");

  // Without a blank line the scan runs to the end of the text. A wanted name on a line with no
  // colon still gets an entry, with an empty value.
  std::string const unended = "Subject: s\nX-No-Colon-Line";
  EXPECT_EQ(scan(unended, { "subject", "x-no-colon-line" }, &stop),
    (quick_headers_t{ { "subject", "s" }, { "x-no-colon-line", "" } }));
  EXPECT_EQ(stop, unended.size());

  // "content-" fields other than the two structured ones stay raw.
  EXPECT_EQ(scan("Content-ID: <a@\n b>\nLatin: caf\xE9\n\n", { "content-id", "latin" }),
    (quick_headers_t{ { "content-id", "<a@\n b>" }, { "latin", "café" } }));
}

// The keys starting with "#" are computed from the MIME fields and are filled with defaults when a
// field is absent or can't be used.
TEST(QuickHeaders, DerivedValues)
{
  std::set<std::string> const mime = { "content-type", "content-transfer-encoding", "content-disposition" };
  struct case_t {
    std::string headers;
    std::string type, subtype, charset, boundary, encoding, disposition;
  };
  // "texthtml" has no slash, so the type falls back to text/plain, and an empty charset falls back
  // to us-ascii. "8 BIT" loses its blank and its capitals, whereas a boundary keeps its case. The
  // numbered pieces "ab" and "cd" join to "abcd".
  case_t const cases[] = {
    { "", "text", "plain", "us-ascii", "", "7bit", "inline" },
    { "Content-Type: Text/HTML; Charset=UTF-8\n", "text", "html", "utf-8", "", "7bit", "inline" },
    { "Content-Type: texthtml\n", "text", "plain", "us-ascii", "", "7bit", "inline" },
    { "Content-Type: text/plain; charset=\"\"\n", "text", "plain", "us-ascii", "", "7bit", "inline" },
    { "Content-Type: multipart/mixed; boundary=\"a;b\"\nContent-Transfer-Encoding: 8 BIT\n", "multipart", "mixed",
      "us-ascii", "a;b", "8bit", "inline" },
    { "Content-Type: multipart/mixed; x=\"1;2\"; boundary=b\n", "multipart", "mixed", "us-ascii", "", "7bit", "inline" },
    { "Content-Type: multipart/mixed;\n boundary=CaseKept\n", "multipart", "mixed", "us-ascii", "CaseKept", "7bit", "inline" },
    { "Content-Type: multipart/mixed; boundary*0=ab; boundary*1=cd\n", "multipart", "mixed", "us-ascii", "abcd", "7bit", "inline" },
    { "Content-Transfer-Encoding: \nContent-Disposition: Attachment ; filename=x\n", "text", "plain", "us-ascii", "",
      "7bit", "attachment" },
    // A structure field given twice keeps its first value, as the reader
    // takes it; an empty first value gives way.
    { "Content-Type: multipart/mixed; boundary=d\nContent-Type: text/plain\nContent-Transfer-Encoding: 7bit\n"
      "Content-Transfer-Encoding: base64\nContent-Disposition: inline\nContent-Disposition: attachment\n",
      "multipart", "mixed", "us-ascii", "d", "7bit", "inline" },
    { "Content-Type:\nContent-Type: text/html\nContent-Transfer-Encoding:\nContent-Transfer-Encoding: base64\n", "text", "html",
      "us-ascii", "", "base64", "inline" },
  };
  for(case_t const& c : cases)
  {
    // The added newline is the blank line that closes the header block. For the first case it is
    // the whole input, and the defaults must still be there, since `at` fails on a missing key.
    quick_headers_t const result = scan(c.headers + "\n", mime);
    EXPECT_EQ(result.at("#type"), c.type) << c.headers;
    EXPECT_EQ(result.at("#subtype"), c.subtype) << c.headers;
    EXPECT_EQ(result.at("#charset"), c.charset) << c.headers;
    EXPECT_EQ(result.at("#boundary"), c.boundary) << c.headers;
    EXPECT_EQ(result.at("#encoding"), c.encoding) << c.headers;
    EXPECT_EQ(result.at("#disposition"), c.disposition) << c.headers;
  }
  // Derived keys only for wanted fields.
  EXPECT_EQ(scan("Content-Type: text/html\n\n", { "subject" }), quick_headers_t{});
}

// Unlike "To", "Received" takes the first occurrence whose date can be read: "not a date" is
// passed over, and 10:00 +0100 gives 09:00 in UTC. The later ones change nothing.
TEST(QuickHeaders, Dates)
{
  std::string const text =
    "Received: from x by y; not a date\n"
    "Received: from x by y; Tue, 2 Jan 2024 10:00:00 +0100\n"
    "Received: from x by y; Wed, 3 Jan 2024 10:00:00 +0000\n"
    "Date: Mon, 1 Jan 2024 12:00:00 +0200\n"
    "Received: from z; Thu, 4 Jan 2024 10:00:00 +0000\n\n";
  EXPECT_EQ(scan(text, { "received", "date" }),
    (quick_headers_t{ { "received", "2024-01-02 09:00:00" }, { "date", "2024-01-01 10:00:00" } }));
  // A date that can't be read leaves its key out altogether; there is no empty entry.
  EXPECT_EQ(scan("Date: garbage\n\n", { "date" }), quick_headers_t{});
  EXPECT_EQ(scan("Received: no semicolon\n\n", { "received" }), quick_headers_t{});
}

TEST(QuickHeaders, ParameterReader)
{
  struct case_t {
    std::string list, name, found;
  };
  // A parameter counts only after a semicolon, so "charset=x" at the very start is not found.
  // Names match in any case, a bare value ends at a blank, and an unclosed quote stays in the
  // value.
  case_t const cases[] = {
    { "; charset=utf-8; format=flowed", "format", "flowed" },
    { ";charset = \"a \\\"q\\\" b\"", "charset", "a \"q\" b" },
    { "; CHARSET=x y", "charset", "x" },
    { "; name=\"unclosed", "name", "\"unclosed" },
    { "; a=\"1;2\"; b=3", "b", "" },
    { "charset=x", "charset", "" },
    { "; other", "charset", "" },
  };
  for(case_t const& c : cases)
  {
    // Fresh for each case, so a parameter that is not found can't show the value of the case
    // before.
    std::string out;
    parse_parameter(c.list.data(), c.list.data() + c.list.size(), c.name, out);
    EXPECT_EQ(out, c.found) << c.list;
  }

  std::string out = "kept";
  // The text ends in a lone backslash, with no character to escape and no closing quote. The call
  // must return false and leave `out` as it was.
  std::string const bad = "\"ends in \\";
  EXPECT_FALSE(parse_quoted_string(bad.data(), bad.data() + bad.size(), out));
  EXPECT_EQ(out, "kept");
}

} // namespace
