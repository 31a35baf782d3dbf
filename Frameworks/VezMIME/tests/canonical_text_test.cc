// Canonical text: the fixed and flowed line rules, the canonical text of
// parts (line ends, charsets, types that need none), text outside parts,
// hand-wrapped lines, HTML rendered as Markdown and HTML clean-up.
#include "part_helpers.h"

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <VezMIME/sanitized_markdown.h>
#include <VezMIME/tidy_html.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using ks::test::descriptions;

using ks::test::message;

std::string canonical(body_part_t& part)
{
  char const* const first = part.canonical_begin();
  return first ? std::string(first, part.canonical_end()) : std::string();
}

std::string lines(std::string const& text, std::string const& subtype, bool flowed, bool delsp,
  vez::error::handler_t* collector = nullptr)
{
  byte_vector_t out;
  decode_to_canonical_format(text.data(), text.data() + text.size(), subtype, flowed, delsp, out, collector);
  std::string through_iterator;
  decode_to_canonical_format(text.data(), text.data() + text.size(), subtype, flowed, delsp, std::back_inserter(through_iterator), nullptr);
  EXPECT_EQ(through_iterator, std::string(out.begin(), out.end()));
  return std::string(out.begin(), out.end());
}

struct line_case_t {
  char const* name;
  std::string in;
  std::string out;
};

TEST(CanonicalText, FixedReading)
{
  line_case_t const cases[] = {
    { "markers with a space between count apart", "> > a", ">> a" },
    { "markers without spaces", ">>b", ">> b" },
    { "markers with two spaces between", ">  > c", ">> c" },
    { "three spaces end the markers", ">   > d", ">   > d" },
    { "one space before the first marker", " >e", "> e" },
    { "unquoted text gets no space in front", "plain text", "plain text" },
    { "unquoted text keeps its own indent", "  indented", "  indented" },
    { "a lone space is no quote", " ", "" },
    { "trailing spaces go", "trailing   \n> quoted  ", "trailing\n> quoted" },
    { "the signature separator keeps its space", "-- \n> -- ", "-- \n> -- " },
    { "only markers", ">>\n> \n>", ">>\n>\n>" },
    { "line feeds as they were", "a\n\nb\n", "a\n\nb\n" },
    { "no final line feed stays so", "a\nb", "a\nb" },
    { "empty text", "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(lines(c.in, "plain", false, false), c.out) << c.name;
}

// Canonical text read again (a reply quoting it, the text read back) is
// left as it is: a quoted line keeps the indentation of its own text beyond
// the one blank that follows the markers, at every reading, and markers
// apart by more than two blanks stay text.
TEST(CanonicalText, QuotedIndentationSurvivesEveryReading)
{
  line_case_t const cases[] = {
    { "one blank after the marker", "> a", "> a" },
    { "two blanks", ">  two", ">  two" },
    { "three blanks", ">   indented code", ">   indented code" },
    { "no blank, then a tab", ">\ttab", "> \ttab" },
    { "a blank, then a tab", "> \ttab", "> \ttab" },
    { "a blank and a tab, then blanks", ">  \t  x", ">  \t  x" },
    { "a marker run", ">>   deep", ">>   deep" },
    { "markers apart", "> >   deep", ">>   deep" },
    { "markers two blanks apart", ">  >  x", ">>  x" },
    { "a blank before the first marker", " >   x", ">   x" },
    { "a marker after three blanks is text", ">   > d", ">   > d" },
    { "a marker after four blanks is text", ">    > e", ">    > e" },
    { "an indented separator", ">  -- ", ">  --" },
    { "several lines", ">   a\n>\n>    b\n", ">   a\n>\n>    b\n" },
  };
  for(auto const& c : cases)
  {
    std::string const once = lines(c.in, "plain", false, false);
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_EQ(lines(once, "plain", false, false), once) << c.name;
    EXPECT_EQ(canonicalize_plain_text(c.in), c.out) << c.name;
    EXPECT_EQ(canonicalize_plain_text(canonicalize_plain_text(c.in)), c.out) << c.name;
  }

  // A flowed quoted line reads with its indentation too, into text the
  // fixed reading leaves as it is.
  std::string const flowed = lines(">   code\n>> \tmore\n", "plain", true, false);
  EXPECT_EQ(flowed, ">   code\n>> \tmore\n");
  EXPECT_EQ(lines(flowed, "plain", false, false), flowed);
}

TEST(CanonicalText, FlowedReading)
{
  line_case_t const cases[] = {
    { "soft breaks join a paragraph", "one \ntwo \nthree\nnext", "one two three\nnext" },
    { "a change of depth ends the paragraph", "> a \n>> b\n", "> a \n>> b\n" },
    { "a quoted paragraph gets its prefix once", "> a \n> b\n", "> a b\n" },
    { "space-stuffing loses one space", "  two spaces\n", " two spaces\n" },
    { "a space before a marker is kept", " >not a quote\n", " >not a quote\n" },
    { "the signature separator is a hard break", "-- \nsig", "-- \nsig" },
    { "a quoted separator too", "> -- \n> sig", "> -- \n> sig" },
    { "text before the separator makes it soft", "end -- \nmore", "end -- more" },
    { "an empty line ends the paragraph", "a \n\nb", "a \nb" },
    { "a paragraph may end the text", "a \nb ", "a b " },
    { "quoted empty line", ">\n> a", ">\n> a" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(lines(c.in, "plain", true, false), c.out) << c.name;

  EXPECT_EQ(lines("one \ntwo \nthree", "plain", true, true), "onetwothree");
  std::string deflowed;
  format_deflow("> a \n> b\n", nullptr, deflowed, false);
  EXPECT_EQ(deflowed, "");
  std::string const text = "> a \n> b\n";
  format_deflow(text.data(), text.data() + text.size(), deflowed, false);
  EXPECT_EQ(deflowed, "> a b\n");
  std::string through_iterator;
  format_deflow(text.data(), text.data() + text.size(), std::back_inserter(through_iterator), false, false, false);
  EXPECT_EQ(through_iterator, "> a b\n");
}

TEST(CanonicalText, ParametersThatMakeNoSenseAreNoted)
{
  vez::error::handler_t collector;
  EXPECT_EQ(lines("a \nb", "plain", false, true, &collector), "a\nb");
  EXPECT_EQ(lines("<p>a \nb</p>", "html", true, true, &collector), "<p>a \nb</p>");
  EXPECT_EQ(lines("a ", "enriched", true, false, &collector), "a ");
  EXPECT_EQ(descriptions(collector.entries()), (std::vector<std::string>{
    "Ignoring 'delsp=yes' since 'format!=flowed",
    "Ignoring 'format=flowed' which should not be used for text/html",
    "Ignoring 'delsp=yes' which should not be used for text/html",
  }));
}

TEST(CanonicalText, OfParts)
{
  struct case_t {
    char const* name;
    std::string message;
    std::string canonical;
  };
  case_t const cases[] = {
    { "CR LF and a lone CR", "Content-Type: text/plain\r\n\r\nline one\r\nli\rne two\r\n", "line one\nline two\n" },
    { "declared charset", "Content-Type: text/plain; charset=iso-8859-1\n\ncaf\xE9\n", "caf\xC3\xA9\n" },
    { "guessed charset", "Content-Type: text/plain\nX-Note: koi8-r\n\n\xF0\xD2\xC9\xD7\xC5\xD4\n", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n" },
    { "UTF-16 without a byte order mark", "Content-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64\n\nAGMAYQBmAOkACg==\n", "caf\xC3\xA9\n" },
    // A CR is a byte of such text's code units (of its line ends and of
    // U+4E0D, 0D 4E): taken out before the conversion, it set every
    // following character off by one byte.
    { "UTF-16 with CR LF line ends", "Content-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64\n\n//5hAA0ACgBiAA0ACgA=\n", "a\nb\n" },
    { "UTF-16 with a CR byte in a character", "Content-Type: text/plain; charset=utf-16le\nContent-Transfer-Encoding: base64\n\nDU4KAA==\n", "\xE4\xB8\x8D\n" },
    { "a comment after the charset", "Content-Type: text/plain; charset=utf-8 (webmail)\n\ncaf\xC3\xA9\n", "caf\xC3\xA9\n" },
    { "undeclared and unguessed", "Subject: x\n\ncaf\xE9\n", "caf\xC3\xA9\n" },
    { "quoted-printable flowed with delsp",
      "Content-Type: text/plain; format=flowed; delsp=yes\nContent-Transfer-Encoding: quoted-printable\n\n> a=20\n> b=20\n> c\n",
      "> abc\n" },
    { "base64", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nPiA+IHF1b3RlZCAgCg==\n", ">> quoted\n" },
    { "no Content-Type", "Subject: x\n\n> > a\n", ">> a\n" },
    { "HTML is only converted", "Content-Type: text/html; charset=iso-8859-1\n\n<p>caf\xE9 </p>\n", "<p>caf\xC3\xA9 </p>\n" },
    { "a type that is not text, not UTF-8", "Content-Type: application/octet-stream; charset=iso-8859-1\n\ncaf\xE9", "caf\xC3\xA9" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const part = message(c.message);
    EXPECT_EQ(canonical(*part), c.canonical);
    EXPECT_TRUE(part->has_canonical_text);
  }
}

TEST(CanonicalText, WhatNeedsNoCanonicalTextOfItsOwn)
{
  auto const json = message("Content-Type: application/json\n\n{\"a\": \"\xC3\xA9\"}\n");
  char const* const first = json->canonical_begin();
  EXPECT_FALSE(json->has_canonical_text);
  EXPECT_TRUE(json->is_canonicalized);
  EXPECT_EQ(first, json->decoded_body.data());
  EXPECT_EQ(json->canonical_end(), json->decoded_body.data() + json->decoded_body.size());

  auto const empty = message("Content-Type: text/plain\n\n");
  EXPECT_EQ(empty->canonical_begin(), nullptr);
  EXPECT_EQ(empty->canonical_end(), nullptr);
}

TEST(CanonicalText, ProblemsBecomeEntriesOfTheirKind)
{
  auto const html = message("Content-Type: text/html; format=flowed\n\n<p>x</p>\n");
  EXPECT_EQ(canonical(*html), "<p>x</p>\n");
  ASSERT_EQ(html->details.count(details::canonicalization), 1u);
  auto const& entries = html->details.at(details::canonicalization);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("description"), "Ignoring 'format=flowed' which should not be used for text/html");
  EXPECT_EQ(entries[0].at("content-type"), "text/html");
  EXPECT_EQ(entries[0].at("charset"), "");

  auto const clean = message("Content-Type: text/plain\n\nfine\n");
  clean->canonicalize_body();
  EXPECT_EQ(clean->details.count(details::canonicalization), 0u);

  // A multipart keeps no entries of this kind: its subparts hold their own.
  auto const multipart = message("Content-Type: multipart/mixed; boundary=b; charset=x-unknown\n\n--b\n\nA\n--b--\n\xFF");
  multipart->canonicalize_body();
  EXPECT_EQ(multipart->details.count(details::canonicalization), 0u);
}

TEST(CanonicalText, FormatParameters)
{
  EXPECT_TRUE(message("Content-Type: text/plain; Format=Flowed\n\nx")->is_format_flowed());
  EXPECT_TRUE(message("Content-Type: text/plain; format=fixed\n\nx")->is_format_fixed());
  EXPECT_FALSE(message("Content-Type: application/x-thing; format=flowed\n\nx")->is_format_flowed());
  EXPECT_FALSE(message("Subject: x\n\nx")->is_format_fixed());
}

TEST(CanonicalText, TextOutsideParts)
{
  EXPECT_EQ(canonicalize_plain_text("a\xE2\x80\xA8" "b"), "a\nb");
  EXPECT_EQ(canonicalize_plain_text("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(canonicalize_plain_text(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(canonicalize_plain_text("> > quoted  \r\n-- \r\n"), ">> quoted\n-- \n");
  // NUL bytes go before U+2028 is read, so none is left in the canonical
  // form (which is then its own); a CR before them is a line break of its own.
  EXPECT_EQ(canonicalize_plain_text(std::string("a\xE2\0\x80\xA8" "b", 6)), "a\nb");
  EXPECT_EQ(canonicalize_plain_text(std::string("a\r\0\nb", 5)), "a\n\nb");
}

// Text that grows by pieces (the parts a reply quotes) is made canonical
// piece by piece from how far it was canonical: the result is the canonical
// form of the whole every time, however the pieces split lines, quote
// prefixes, trailing spaces, "-- " and line breaks.
TEST(CanonicalText, TextCanonicalAsItGrows)
{
  struct case_t {
    std::vector<std::string> pieces;
    std::string whole;
  };
  case_t const cases[] = {
    { { "Line one.", "Line two.\n" }, "Line one.Line two.\n" },
    { { "abc", ">>x\r\n" }, "abc>>x\n" },
    { { ">", " > x" }, ">> x" },
    { { "> x", " >y" }, "> x >y" },
    { { "a ", "b" }, "ab" },
    { { "line  ", "   " , "\nnext" }, "line\nnext" },
    { { "--", " ", "\n" }, "-- \n" },
    { { "x\n-", "- \n" }, "x\n-- \n" },
    { { "a\r", "\nb" }, "a\n\nb" },
    { { "a\xE2", "\x80\xA8" "b" }, "a\nb" },
    { { "a\xE2\x80", "\xA8" "b" }, "a\nb" },
    { { std::string("a\xE2", 2), std::string("\0\x80\xA8", 3) }, "a\n" },
    { { "quoted line\n", "> > more\n", "", ">  > deep  " }, "quoted line\n>> more\n>> deep" },
  };
  for(case_t const& c : cases)
  {
    std::string text;
    canonical_extent_t extent;
    for(std::string const& piece : c.pieces)
    {
      text += piece;
      canonicalize_plain_text(text, extent);
    }
    EXPECT_EQ(text, c.whole) << testing::PrintToString(c.pieces);
    EXPECT_EQ(extent.size, text.size());
  }

  // Against the whole text made canonical again after every piece, over
  // random pieces of the bytes that matter.
  std::mt19937 random(2028);
  std::string const bytes[] = { ">", " ", "a", "-", "\n", "\r", std::string(1, '\0'), "\xE2", "\x80", "\xA8", "\t" };
  for(int round = 0; round < 20000; ++round)
  {
    std::string text;
    std::string expected;
    canonical_extent_t extent;
    std::vector<std::string> pieces;
    int const count = 1 + int(random() % 4);
    for(int i = 0; i < count; ++i)
    {
      std::string piece;
      for(unsigned n = random() % 9; n > 0; --n)
        piece += bytes[random() % std::size(bytes)];
      pieces.push_back(piece);
      text += piece;
      canonicalize_plain_text(text, extent);
      expected = canonicalize_plain_text(expected + piece);
      ASSERT_EQ(text, expected) << testing::PrintToString(pieces);
      ASSERT_EQ(canonicalize_plain_text(expected), expected) << testing::PrintToString(pieces);
    }
  }
}

TEST(CanonicalText, Unwrap)
{
  std::string const seventy_letters = "This line was wrapped by hand at about seventy characters by its sender";
  ASSERT_GE(seventy_letters.size(), 60u);
  std::string const eighty_five(85, 'x');
  struct case_t {
    char const* name;
    std::string in;
    std::string out;
  };
  case_t const cases[] = {
    { "joined with a space", seventy_letters + "\nword\n", seventy_letters + " word\n\n" },
    { "a full stop ends the line", seventy_letters + ".\nword", seventy_letters + ".\nword\n" },
    { "a comma does not", seventy_letters + ",\nword", seventy_letters + ", word\n" },
    { "a long line without links: not wrapped", seventy_letters + "\nword\n" + eighty_five, seventy_letters + "\nword\n" + eighty_five + "\n" },
    { "a long link does not count", seventy_letters + "\nword\nhttps://" + eighty_five, seventy_letters + " word\nhttps://" + eighty_five + "\n" },
    { "quotes and empty lines are not joined", seventy_letters + "\n> q\n" + seventy_letters + "\n\nx", seventy_letters + "\n> q\n" + seventy_letters + "\n\nx\n" },
    { "a list item does not take the next line", "- " + seventy_letters + "\nword", "- " + seventy_letters + "\nword\n" },
    { "a line starting with a space adds no second one", seventy_letters + "\n word", seventy_letters + " word\n" },
    { "a letter beyond ASCII", seventy_letters + "\xC3\xA9\nword", seventy_letters + "\xC3\xA9 word\n" },
    { "a symbol beyond ASCII", seventy_letters + "\xE2\x82\xAC\nword", seventy_letters + "\xE2\x82\xAC\nword\n" },
  };
  for(auto const& c : cases)
  {
    std::string out;
    unwrap(c.in.data(), c.in.data() + c.in.size(), out);
    EXPECT_EQ(out, c.out) << c.name;
    std::vector<char> through_iterator;
    unwrap(c.in.data(), c.in.data() + c.in.size(), std::back_inserter(through_iterator));
    EXPECT_EQ(std::string(through_iterator.begin(), through_iterator.end()), c.out) << c.name;
  }
}

TEST(CanonicalText, SanitizedMarkdown)
{
  std::string markdown = "old";
  ASSERT_TRUE(non_async_html_to_sanitized_markdown(-1, "<p>a&nbsp;b   <br>c</p><blockquote><p>q</p></blockquote>", markdown));
  EXPECT_EQ(markdown, "a b\nc\n\n> q");
  markdown = "old";
  EXPECT_FALSE(non_async_html_to_sanitized_markdown(-1, "", markdown));
  EXPECT_EQ(markdown, "old");
}

// An empty HTML body has no text, which is no failure worth a line; a line
// about a part names the message it belongs to.
TEST(CanonicalText, HtmlDiagnosticsNameTheirMessage)
{
  auto const parsed = [](std::string const& text) {
    byte_vector_t raw(text.begin(), text.end());
    return create_body_part(raw, true);
  };
  {
    ks::test::stderr_capture_t capture;
    auto const empty = parsed("Message-ID: <empty@example.org>\nContent-Type: text/html\n\n");
    EXPECT_EQ(empty->html_as_markdown, "");
    EXPECT_EQ(capture.text(), "");
  }
  struct {
    char const* raw;
    char const* expected;
  } const cases[] = {
    { "Message-ID: <a@example.org>\nSubject: Hi\nContent-Type: text/html\n\n<p>x</p>\n", "message <a@example.org>" },
    { "Subject: Hi\nContent-Type: text/html\n\n<p>x</p>\n", "message without Message-ID, subject \"Hi\"" },
    { "Content-Type: text/html\n\n<p>x</p>\n", "message without Message-ID" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(message_for_diagnostics(*parsed(c.raw)), c.expected) << c.raw;
  // A part of a forwarded message belongs to that message; a stored part
  // says which.
  auto const outer = parsed("Message-ID: <outer@example.org>\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "--b\nContent-Type: message/rfc822\n\n"
                            "Message-ID: <inner@example.org>\nContent-Type: text/html\n\n<p>x</p>\n--b--\n");
  outer->update_parent_pointers(nullptr);
  body_part_t* inner = outer.get();
  while(!inner->subparts.empty())
    inner = &inner->subparts.front();
  inner->unique_id = 7;
  EXPECT_EQ(message_for_diagnostics(*inner), "message <inner@example.org>, part 7");
  // The part that holds the forwarded message is a part of the outer one.
  outer->subparts.front().unique_id = 5;
  EXPECT_EQ(message_for_diagnostics(outer->subparts.front()), "message <outer@example.org>, part 5");
}

// The HTML of an alternative is rendered as Markdown when it says more than
// the plain text beside it.
TEST(CanonicalText, HtmlAsMarkdownWhenItSaysMore)
{
  auto const alternative = [](std::string const& plain_headers, std::string const& plain, std::string const& html) {
    return "Content-Type: multipart/alternative; boundary=b\n\n"
           "--b\nContent-Type: text/plain" + plain_headers + "\n\n" + plain + "\n"
           "--b\nContent-Type: text/html; charset=iso-8859-1\n\n" + html + "\n--b--\n";
  };
  auto html_of = [](std::string const& text) {
    byte_vector_t raw(text.begin(), text.end());
    auto root = create_body_part(raw, true);
    return std::make_pair(root, &root->subparts.back());
  };

  std::string const words = "one two three four five six seven eight nine ten";
  auto [same_root, same] = html_of(alternative("", words, "<p>" + words + "</p>"));
  EXPECT_EQ(same->html_as_markdown, no_header_value);

  // Two new words are not more than a fifth of ten.
  auto [few_root, few] = html_of(alternative("", words, "<p>" + words + " eleven twelve</p>"));
  EXPECT_EQ(few->html_as_markdown, no_header_value);

  auto [more_root, more] = html_of(alternative("", words, "<p>" + words + " eleven twelve caf\xE9</p>"));
  EXPECT_EQ(more->html_as_markdown, words + " eleven twelve caf\xC3\xA9");

  auto [markdown_root, markdown] = html_of(alternative("; markup=markdown", "*a*", "<p><em>a</em> and much more text</p>"));
  EXPECT_EQ(markdown->html_as_markdown, no_header_value);

  std::string const lone = "Content-Type: text/html\n\n<p>only <b>html</b></p>\n";
  byte_vector_t raw(lone.begin(), lone.end());
  auto const root = create_body_part(raw, true);
  EXPECT_EQ(root->html_as_markdown, "only html");
}

TEST(CanonicalText, TidyHtml)
{
  std::string html = "<p>unclosed <b>bold\xC3\xA9";
  vez::error::handler_t collector;
  tidy_html(html, &collector);
  EXPECT_THAT(html, testing::HasSubstr("<html>"));
  EXPECT_THAT(html, testing::HasSubstr("<p>unclosed <b>bold\xC3\xA9</b></p>"));
  ASSERT_EQ(collector.entries().size(), 1u);
  EXPECT_EQ(collector.entries()[0].at("description"), "HTML validation failed");
  EXPECT_THAT(collector.entries()[0].at("output"), testing::HasSubstr("missing </b>"));
  EXPECT_THAT(collector.entries()[0].at("output"), testing::Not(testing::HasSubstr("title")));

  std::string with_nul("<p>a\0b</p>", 10);
  tidy_html(with_nul, nullptr);
  EXPECT_THAT(with_nul, testing::HasSubstr("</html>"));
}

// tidy recurses once per level of nesting, and its time grows with the
// square of list items outside a list in table cells: markup a sender nested
// far deeper than any real mail, or thousands of such items, is left as it
// came; long flat markup, elements that close themselves and long lists are
// cleaned as before.
TEST(CanonicalText, TidyLeavesMarkupTooDeepOrTooCostlyAlone)
{
  std::string repeated_cells;
  for(int i = 0; i < 1000; ++i)
    repeated_cells += "<tr><td>cell<td><img src=x><br><p>para";
  struct { std::string html; bool cleaned; } const cases[] = {
    { [] { std::string t; for(int i = 0; i < 200'000; ++i) t += "<div>"; return t + "deep"; }(), false },
    { [] { std::string t; for(int i = 0; i < 100'000; ++i) t += "<FONT color=red>"; return t + "deep"; }(), false },
    { [] { std::string t; for(int i = 0; i < 20'000; ++i) t += "<td><li>x"; return t; }(), false },
    { "<table>" + repeated_cells + "</table>", true },
    { [] { std::string t = "<ul>"; for(int i = 0; i < 5000; ++i) t += "<li>item"; return t + "</ul><dl><dt>a<dd>b</dl>"; }(), true },
    { [] { std::string t; for(int i = 0; i < 5000; ++i) t += "<b>x</b><!-- <div> --><script>'<div>'</script>"; return t; }(), true },
  };
  for(auto const& c : cases)
  {
    std::string html = c.html;
    ks::test::stderr_capture_t capture;
    tidy_html(html, nullptr);
    std::string const warnings = capture.text();
    EXPECT_EQ(html.find("<html>") != std::string::npos, c.cleaned) << c.html.substr(0, 40);
    EXPECT_EQ(warnings.find("Failed to clean up HTML") != std::string::npos, !c.cleaned) << warnings;
    if(!c.cleaned)
      EXPECT_EQ(html, c.html);
  }
}

// tidy compares each attribute of a tag with all before it: a tag of a
// hundred thousand took it over a minute. It gets the first ones only.
TEST(CanonicalText, TidyGetsTheFirstAttributesOfATagWithTooMany)
{
  std::string html = "<p";
  for(int i = 0; i < 100'000; ++i)
    html += " a" + std::to_string(i) + "=x";
  html += ">text</p>";
  ks::test::stderr_capture_t capture;
  tidy_html(html, nullptr);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Left out the attributes after the first 256 of 1 HTML tags"));
  EXPECT_THAT(html, testing::HasSubstr("<html>"));
  EXPECT_THAT(html, testing::HasSubstr(" a255=\"x\""));
  EXPECT_THAT(html, testing::Not(testing::HasSubstr(" a256=")));
  EXPECT_THAT(html, testing::HasSubstr(">text</p>"));
}

// "KsShowParserDetails" is read once per process, so a child process sets it.
TEST(CanonicalTextDeathTest, ParserDetailsRunTidyOverHtml)
{
  EXPECT_EXIT(
    {
      vez::defaults::register_defaults({ { "KsShowParserDetails", true } });
      auto const part = message("Content-Type: text/html\n\n<p>a <b>b</p>\n");
      bool const kept = canonical(*part) == "<p>a <b>b</p>\n";
      auto const& entries = part->details[details::canonicalization];
      bool const noted = entries.size() == 1 && entries[0].at("description") == "HTML validation failed";
      std::exit(kept && noted ? 0 : 1);
    },
    testing::ExitedWithCode(0), testing::_);
}

} // namespace
