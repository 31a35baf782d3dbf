#include "part_helpers.h"

#include <VezMIME/encoded_words.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/utf8_strict.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vez::error::handler_t;
using vez::error::map_t;

namespace {

using ks::test::descriptions;

std::string passed_through(std::size_t count)
{
  return "Passed through " + std::to_string(count) + " unexpected characters during base64 decoding.";
}

} // namespace

TEST(Base64Decoding, LenientAndStrictModes)
{
  struct row_t { std::string input; bool strict; std::string output; std::size_t passed; };
  std::vector<row_t> const rows = {
    { "", false, "", 0 },
    { "SGVs bG8=", false, "Hello", 0 },
    { "SGVsbG8", false, "Hello", 0 },
    { "YQ==Yg==", false, "ab", 0 },
    { "SGVs\nbG8=", false, "Hel\nlo", 0 },
    { "\n\nSGVsbG8=", false, "Hello", 0 },
    { "QU*JD", false, "QU*JD", 5 },
    { "\n\nQU*J", false, "\n\nQU*J", 6 },
    { "=SGVs", false, "=SGVs", 5 },
    { "SGVs\n*\nbG8=", false, "Hel\n*\nlo", 1 },
    { "SGVs\r\nbG8=", false, "Hel\r\nlo", 1 },
    { "QUJ\nD", true, "ABC", 0 },
    { "QU\nJD\n", true, "ABC", 0 },
    { "SGVsbG8=\n", true, "Hello", 0 },
    { "SGVs\n  bG8=  \n", true, "Hello", 0 },
    { "QQ==\nQg==\n", true, "AB", 0 },
    { "QUJD\r\nRUY=\r\n", true, "ABCEF", 0 },
    { "QUJD\n\n\r\n  \nRUY=\n\n", true, "ABCEF", 0 },
    { "\r\nQUJD\r", true, "ABC", 0 },
    { "SGVs bG8=", true, "SGVs bG8=", 9 },
    { "QUJD\n\xC3\xA9\n", true, "ABC\xC3\xA9\n", 2 },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input + (row.strict ? " (strict)" : " (lenient)"));
    handler_t handler;
    std::vector<char> const data = decode_base_64_data(row.input.data(), row.input.data() + row.input.size(), row.strict, &handler);
    EXPECT_EQ(std::string(data.begin(), data.end()), row.output);
    if(row.passed == 0)
    {
      EXPECT_TRUE(handler.empty());
    }
    else
    {
      EXPECT_EQ(handler.entries(), (std::vector<map_t>{ { { "description", passed_through(row.passed) } } }));
    }
    if(!row.strict)
    {
      EXPECT_EQ(decode_base_64(row.input), row.output);
    }
  }
}

TEST(Base64Decoding, ReadsWhatTheEncoderWrites)
{
  std::string bytes;
  for(int i = 0; i < 300; ++i)
    bytes += static_cast<char>(i * 7 % 256);
  for(std::size_t length : { 0, 1, 2, 3, 4, 5, 299, 300 })
  {
    std::string encoded;
    encode_base64(bytes.begin(), bytes.begin() + length, encoded);
    // Cut into lines the way a body part carries it.
    std::string lines;
    for(std::size_t i = 0; i < encoded.size(); i += 76)
      lines += encoded.substr(i, 76) + "\n";
    std::vector<char> const data = decode_base_64_data(lines.data(), lines.data() + lines.size(), true);
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes.substr(0, length));
    EXPECT_EQ(decode_base_64(encoded), bytes.substr(0, length));
  }
}

TEST(EncodedWords, FindsTheFirstAcceptableWord)
{
  struct row_t { std::string input; std::size_t start; std::string charset; char encoding; std::string text; std::vector<map_t> notes; };
  std::size_t const none = std::string::npos;
  std::vector<row_t> const rows = {
    { "=?UTF-8?Q?caf=C3=A9?=", 0, "utf-8", 'q', "caf=C3=A9", {} },
    { "a=b=?iso-8859-1?B?YQ==?= rest", 3, "iso-8859-1", 'b', "YQ==", {} },
    { "=??q?abc?=", 0, "utf8", 'q', "abc", { { { "description", "Non-existing charset (UTF-8 assumed)" }, { "context", "utf8" } } } },
    { "=?'ISO-8859-1'?q?abc?=", 0, "iso-8859-1", 'q', "abc", { { { "description", "Single quotes around charset ignored" }, { "context", "'iso-8859-1'" } } } },
    { "=?utf-8?q?caf\xE9\t?=", 0, "utf-8", 'q', "caf\xE9\t",
      { { { "description", "Quoted-printable encoded word contains one or more illegal characters" }, { "context", "=?utf-8?q?caf{E9}\\t?=" } } } },
    { "=?utf-8?b?Y2Fm\xE9?= =?utf-8?b?YQ==?=", 18, "utf-8", 'b', "YQ==", {} },
    { "=?ut\xC3\xA9?q?a?= =?x-mac.roman_1:2?q?b?=", 13, "x-mac.roman_1:2", 'q', "b", {} },
    // A candidate that is no word leaves no note about its charset.
    { "=??x?=?utf-8?q?a?=", 5, "utf-8", 'q', "a", {} },
    // An RFC 2231 language after the charset is dropped.
    { "=?US-ASCII*EN?Q?Keith_Moore?=", 0, "us-ascii", 'q', "Keith_Moore", {} },
    { "=?*de?q?a?=", 0, "utf8", 'q', "a", { { { "description", "Non-existing charset (UTF-8 assumed)" }, { "context", "utf8" } } } },
    { "=?utf-8*?q?a?=", none, "", 0, "", {} },
    { "=?utf-8*e_n?q?a?=", none, "", 0, "", {} },
    { "=?utf-8*en*de?q?a?=", none, "", 0, "", {} },
    { "=?utf 8?q?a?=", none, "", 0, "", {} },
    { "=?utf-8?x?a?=", none, "", 0, "", {} },
    { "=?utf-8?qq?a?=", none, "", 0, "", {} },
    { "=?utf-8?q?a?b?=", none, "", 0, "", {} },
    { "=?utf-8?q?abc", none, "", 0, "", {} },
    { "=?utf-8?q?abc?", none, "", 0, "", {} },
    { "=?utf-8?q", none, "", 0, "", {} },
    { "=?utf-8", none, "", 0, "", {} },
    { "=", none, "", 0, "", {} },
    { "", none, "", 0, "", {} },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    handler_t handler;
    char const* first = row.input.data();
    encoded_word_t const word = find_encoded_word(first, first + row.input.size(), &handler);
    EXPECT_EQ(handler.entries(), row.notes);
    if(row.start == none)
    {
      EXPECT_FALSE(word);
      continue;
    }
    ASSERT_TRUE(word);
    EXPECT_EQ(word.start - first, static_cast<std::ptrdiff_t>(row.start));
    EXPECT_EQ(std::string(word.start, word.end), "=?" + std::string(word.start + 2, word.text_start) + std::string(word.text_start, word.text_end) + "?=");
    EXPECT_EQ(std::string(word.text_start, word.text_end), row.text);
    EXPECT_EQ(word.charset, row.charset);
    EXPECT_EQ(word.encoding, row.encoding);
  }
}

TEST(EncodedWords, MergesNeighboursOfTheSameCharsetAndEncoding)
{
  struct row_t { std::string input; bool merged; std::string output; };
  std::vector<row_t> const rows = {
    { "=?utf-8?q?=C3?= =?utf-8?q?=A9?=", true, "=?utf-8?q?=C3=A9?=" },
    { "x =?UTF-8?B?YQ==?=\r\n\t=?utf-8?b?Yg==?= y", true, "x =?UTF-8?B?YQ==Yg==?= y" },
    { "=?utf-8?q?a?= =?utf-8?q?b?=  =?utf-8?q?c?= tail =?utf-8?q?d?=", true, "=?utf-8?q?abc?= tail =?utf-8?q?d?=" },
    { "=?utf-8?q?a?= =?iso-8859-1?q?b?= =?iso-8859-1?q?c?=", true, "=?utf-8?q?a?= =?iso-8859-1?q?bc?=" },
    { "=?utf-8?q?a?= =?iso-8859-1?q?b?=", false, "" },
    { "=?utf-8?q?a?= =?utf-8?b?Yg==?=", false, "" },
    // A base64 word that ends inside a group keeps its own text.
    { "=?utf-8?b?YQ?= =?utf-8?b?Yg?=", false, "" },
    { "=?utf-8?b?YWI=?= =?utf-8?b?Yw?= =?utf-8?b?ZA==?=", true, "=?utf-8?b?YWI=Yw?= =?utf-8?b?ZA==?=" },
    { "=?utf-8?q?a?= b =?utf-8?q?c?=", false, "" },
    { "no words at all", false, "" },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    std::string out;
    EXPECT_EQ(merge_encoded_words(row.input.data(), row.input.data() + row.input.size(), out), row.merged);
    EXPECT_EQ(out, row.output);
  }
}

TEST(EncodedWords, EncodesNonAsciiTextAsWords)
{
  struct row_t { std::string input; std::string output; };
  std::vector<row_t> const rows = {
    { "", "" },
    { "Hello", "Hello" },
    { "Gr\xC3\xBC\xC3\x9F" "e", "=?utf-8?b?R3LDvMOfZQ==?=" },
    { "Hello W\xC3\xB6rld", "=?utf-8?q?Hello_W=C3=B6rld?=" },
    { "a=b?c_d (\xC3\xA9)", "=?utf-8?q?a=3Db=3Fc=5Fd_=28=C3=A9=29?=" },
  };
  for(auto const& row : rows)
  {
    std::string out = ">";
    encode_words(row.input, out);
    EXPECT_EQ(out, ">" + row.output);
  }

  std::string out;
  EXPECT_EQ(utf8_to_encoded_ascii("plain", "plain" + 5, out), "us-ascii");
  std::string const umlaut = "K\xC3\xB6ln";
  EXPECT_EQ(utf8_to_encoded_ascii(umlaut.data(), umlaut.data() + umlaut.size(), out), "utf-8");
  EXPECT_EQ(out, "plain" + umlaut);
}

TEST(EncodedWords, LimitedWordsNeverSplitACharacter)
{
  std::string const latin = "Dies ist eine sehr lange Betreffzeile mit Umlauten wie \xC3\xA4, \xC3\xB6 und \xC3\xBC, die geteilt werden muss, weil sie lang ist";
  std::string const cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80, \xD1\x8D\xD1\x82\xD0\xBE \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xB0\xD1\x8F \xD1\x82\xD0\xB5\xD0\xBC\xD0\xB0 \xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0\xB0 \xD0\xB4\xD0\xBB\xD1\x8F \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB8";
  for(auto const& [text, letter] : { std::pair{ latin, 'q' }, std::pair{ cyrillic, 'b' } })
  {
    SCOPED_TRACE(text);
    std::string out;
    encode_words(text, out, 76);
    EXPECT_EQ(out.find('\n'), std::string::npos);

    std::string const prefix = std::string("=?utf-8?") + letter + "?";
    std::string joined;
    std::size_t words = 0;
    for(std::size_t pos = 0; pos < out.size(); ++words)
    {
      ASSERT_LT(words, 20u);
      ASSERT_EQ(out.compare(pos, prefix.size(), prefix), 0) << out;
      std::size_t const end = out.find("?=", pos + prefix.size());
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end + 2 - pos, longest_encoded_word) << out;
      std::string const encoded = out.substr(pos + prefix.size(), end - pos - prefix.size());
      std::string piece;
      if(letter == 'b')
        piece = decode_base_64(encoded);
      else
      {
        std::string spaced = encoded;
        std::replace(spaced.begin(), spaced.end(), '_', ' ');
        decode_quoted_printable(spaced.begin(), spaced.end(), piece);
      }
      EXPECT_TRUE(utf8::is_well_formed(piece)) << piece;
      joined += piece;
      pos = end + 2;
      if(pos < out.size())
      {
        ASSERT_EQ(out[pos], ' ');
        ++pos;
      }
    }
    EXPECT_GT(words, 1u);
    EXPECT_EQ(joined, text);
  }
}

TEST(EncodedWords, SegmentsConsumeAtLeastOneWholeCharacter)
{
  std::string const text = "\xC3\xA9" "ab";
  char const* first = text.data();
  char const* last = first + text.size();
  std::string out;
  EXPECT_EQ(encode_quoted_printable_segment(first, last, out, 0), first + 2);
  EXPECT_EQ(out, "=C3=A9");
  out.clear();
  EXPECT_EQ(encode_quoted_printable_segment(first + 2, last, out, 0), first + 3);
  EXPECT_EQ(out, "a");
  out.clear();
  EXPECT_EQ(encode_base64_segment(first, last, out, 1), first + 2);
  EXPECT_EQ(out, "w6k=");

  std::string const mixed = "a\xC3\xA9" "b";
  out.clear();
  EXPECT_EQ(encode_base64_segment(mixed.data(), mixed.data() + 4, out, 2), mixed.data() + 1);
  EXPECT_EQ(out, "YQ==");
  out.clear();
  EXPECT_EQ(encode_base64_segment(mixed.data(), mixed.data() + 4, out, 3), mixed.data() + 3);
  EXPECT_EQ(out, "YcOp");
}

TEST(EncodedWords, EncodesOnlyTheNonAsciiWords)
{
  struct row_t { std::string input; std::string output; };
  std::vector<row_t> const rows = {
    { "Re: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", "Re: =?utf-8?b?R3LDvMOfZQ==?= aus =?utf-8?q?K=C3=B6ln?=" },
    { "Gr\xC3\xBC\xC3\x9F" "e K\xC3\xB6ln", "=?utf-8?b?R3LDvMOfZSBLw7Zsbg==?=" },
    { "  K\xC3\xB6ln  end ", "  =?utf-8?q?K=C3=B6ln?=  end " },
    // A tab between two encoded words would be dropped by every reader.
    { "K\xC3\xB6ln \t K\xC3\xB6ln \t x", "=?utf-8?b?S8O2bG4gCSBLw7Zsbg==?= \t x" },
    { "plain  text", "plain  text" },
    { "", "" },
  };
  for(auto const& row : rows)
  {
    std::string out;
    encode_single_words(row.input, out);
    EXPECT_EQ(out, row.output);
  }
}

namespace {

std::string decode_header(std::string const& value, handler_t* handler, std::string const& charset = "")
{
  std::string out = ">";
  decode_header_line(value, out, handler, charset, [] { return std::string("iso-8859-1"); });
  return out.substr(1);
}

} // namespace

TEST(HeaderLineDecoding, DecodesWordsAndConvertsTheTextAroundThem)
{
  std::string const cafe = "caf\xC3\xA9";
  std::string const not_utf8 = "Non-ASCII detected in string with no charset defined. It is not valid UTF-8. Instead ISO-8859-1 is assumed.";
  struct row_t { std::string input; std::string charset; std::string output; std::vector<std::string> notes; };
  std::vector<row_t> const rows = {
    { "=?UTF-8?Q?caf=C3=A9?=", "", cafe, {} },
    { "=?utf-8?b?Y2Fmw6k=?=", "", cafe, {} },
    { "=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "", "\xC3\xA9", {} },
    { "=?utf-8?b?w6k=?=\n =?utf-8?b?w6k=?=", "", "\xC3\xA9\xC3\xA9", {} },
    { "=?utf-8?q?a?= =?iso-8859-1?q?=E9?=", "", "a\xC3\xA9", {} },
    { "Re: =?utf-8?q?a?= und =?utf-8?q?b?= !", "", "Re: a und b !", {} },
    { "=?US-ASCII*EN?Q?Keith_Moore?=", "", "Keith Moore", {} },
    { "=?iso-8859-1*fr?q?caf=E9?=", "", cafe, {} },
    // Each word is decoded on its own and the bytes of one charset are joined
    // before conversion, whatever the encodings.
    { "=?utf-8?b?YQ?= =?utf-8?b?Yg?=", "", "ab", {} },
    { "=?utf-8?b?w6k?= =?utf-8?b?w6k?=", "", "\xC3\xA9\xC3\xA9", {} },
    { "=?utf-8?q?=C3?= =?utf-8?b?qQ==?=", "", "\xC3\xA9", {} },
    { "=?utf-8?b?4oI?= =?utf-8?q?=AC?=", "", "\xE2\x82\xAC", {} },
    { "=?windows-1255?q?=F9=EC=E5=ED?=", "", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", {} },
    { "=??q?caf=C3=A9?=", "", cafe, { "Non-existing charset (UTF-8 assumed)" } },
    { "=?'iso-8859-1'?q?caf=E9?=", "", cafe, { "Single quotes around charset ignored" } },
    { "=?utf-8?q?caf\xC3\xA9?=", "", cafe, { "Quoted-printable encoded word contains one or more illegal characters" } },
    { "=?utf-8?q?a_b c?=", "", "a b c", { "Quoted-printable encoded word contains one or more spaces" } },
    { "=?utf-8?q?a=G1?=", "", "a=G1", { "Quoted-printable text contains 1 illegal use(s) of '='. They have been passed through." } },
    { "=?utf-8?b?Y2Fm*?=", "", "Y2Fm*", { "Passed through 5 unexpected characters during base64 decoding." } },
    { "=?utf-8?q?a?b?= rest", "", "=?utf-8?q?a?b?= rest", {} },
    { "=?utf-8?b?Y2Fm\xE9?=", "", "=?utf-8?b?Y2Fm\xC3\xA9?=", { not_utf8 } },
    { "Gr\xFC\xDF" "e =?utf-8?q?x?=", "iso-8859-1", "Gr\xC3\xBC\xC3\x9F" "e x", {} },
    { "Caf\xE9", "", "Caf\xC3\xA9", { not_utf8 } },
    { "", "", "", {} },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    handler_t handler;
    EXPECT_EQ(decode_header(row.input, &handler, row.charset), row.output);
    EXPECT_EQ(descriptions(handler), row.notes);
    EXPECT_EQ(decode_header(row.input, nullptr, row.charset), row.output);
  }
}

// In a structured field what an encoded word decodes to stays one phrase,
// comment, quoted string or parameter value; elsewhere it is text as it is.
TEST(HeaderLineDecoding, EncodedWordsNeverCreateStructure)
{
  using enum value_syntax_t;
  struct row_t { value_syntax_t syntax; std::string input, output; };
  std::vector<row_t> const rows = {
    { addresses, "=?utf-8?q?boss=40corp=2Eexample=2C?= <x@example.org>", "\"boss@corp.example,\" <x@example.org>" },
    { addresses, "=?utf-8?q?Team=3A?= a@example.org;", "\"Team:\" a@example.org;" },
    { addresses, "=?utf-8?q?a?= =?utf-8?q?=3Cb=40c=3E?= <x@y>", "\"a<b@c>\" <x@y>" },
    { addresses, "=?utf-8?q?Say_=22hi=22=5C?= <x@y>", "\"Say \\\"hi\\\"\\\\\" <x@y>" },
    { addresses, "=?utf-8?q?O'Brien?= <x@y>", "O'Brien <x@y>" },
    // Quotes would cut a word it is glued to: such a word stays as written.
    { addresses, "Dr.=?utf-8?q?a=2Cb?= <x@y>", "Dr.=?utf-8?q?a=2Cb?= <x@y>" },
    { addresses, "=?utf-8?q?a=2Cb?=x@y", "=?utf-8?q?a=2Cb?=x@y" },
    { addresses, "=?utf-8?q?J=C3=B6rg_M._M=C3=BCller?= <x@y>", "J\xC3\xB6rg M. M\xC3\xBCller <x@y>" },
    // In a quoted string only what would end it takes a backslash.
    { addresses, "\"Ann =?utf-8?q?=22=2C_b=40c?=\" <x@y>", "\"Ann \\\", b@c\" <x@y>" },
    { addresses, "\"Ann \\=?utf-8?q?=22x?=\" <x@y>", "\"Ann \\\"x\" <x@y>" },
    // In a comment nested pairs stay; a parenthesis that would end it early
    // does not, and an "@" that would make it an address is a quoted pair.
    { addresses, "x@y (=?utf-8?q?a=29_b=40c=2C_d?=)", "x@y (a\\) b\\@c, d)" },
    { addresses, "x@y (=?utf-8?q?a_=28b=29_=28c?=)", "x@y (a (b) \\(c)" },
    // A quoted string or comment that never closes runs to the end.
    { addresses, "\"a =?utf-8?q?=29_d=40e?=", "\"a ) d@e" },
    { addresses, "x@y (a =?utf-8?q?b=40c?=", "x@y (a b\\@c" },
    // An address is never encoded: inside angle brackets words stay as written.
    { addresses, "Ann <=?utf-8?q?a=40b?=@example.org>", "Ann <=?utf-8?q?a=40b?=@example.org>" },
    { addresses, "<a@b> =?utf-8?q?x=2Cy?=", "<a@b> \"x,y\"" },
    // Before the first ";" decoded text could only add parameters.
    { parameters, "text/=?utf-8?q?plain;_charset=3Dutf-7?=", "text/=?utf-8?q?plain;_charset=3Dutf-7?=" },
    { parameters, "attachment; filename=\"=?utf-8?q?a=22;_b=3Dc?=\"", "attachment; filename=\"a\\\"; b=c\"" },
    { parameters, "attachment; filename==?utf-8?q?a;_size=3D1?=", "attachment; filename=\"a; size=1\"" },
    { parameters, "attachment; filename==?utf-8?q?r=C3=A9sum=C3=A9_1.pdf?=", "attachment; filename=r\xC3\xA9sum\xC3\xA9 1.pdf" },
    // Text right after the word stays in the quoted value.
    { parameters, "attachment; filename==?utf-8?q?a(b)?=\".pdf ; size=1", "attachment; filename=\"a(b)\\\".pdf\" ; size=1" },
    // Within an unquoted value or in a name no form would hold a ";" or "=".
    { parameters, "attachment; filename=x=?utf-8?q?a;_b=3D1?=", "attachment; filename=x=?utf-8?q?a;_b=3D1?=" },
    { parameters, "attachment; =?utf-8?q?size=3D1?=", "attachment; =?utf-8?q?size=3D1?=" },
    { parameters, "attachment; filename=x=?utf-8?q?_1.pdf?=", "attachment; filename=x 1.pdf" },
    { text, "=?utf-8?q?boss=40corp=2Eexample=2C?= <x@example.org>", "boss@corp.example, <x@example.org>" },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    std::string out;
    decode_header_line(row.input, out, nullptr, "", [] { return std::string("iso-8859-1"); }, row.syntax);
    EXPECT_EQ(out, row.output);
  }

  EXPECT_EQ(value_syntax_of("cc"), addresses);
  EXPECT_EQ(value_syntax_of("resent-sender"), addresses);
  EXPECT_EQ(value_syntax_of("content-disposition"), parameters);
  EXPECT_EQ(value_syntax_of("subject"), text);
  EXPECT_EQ(value_syntax_of("message-id"), text);
}

TEST(HeaderLineDecoding, HostileValuesComeOutAsValidUtf8)
{
  std::vector<std::string> const inputs = {
    "=?utf-8?q?=C3?=",
    "=?utf-8?b?7aC97biA?=",
    "=?utf-8?q?=C0=AF=ED=A0=80=F4=90=80=80?=",
    "=?iso-2022-jp?b?GyRCJDMkcyRLJEEkTxsoQg==?= =?unknown-x?q?=FF?=",
    "=?utf-8?q?=FF=FE?= \xFF\xFE =?shift_jis?b?gqCCog==?=\x1B$B",
    "=?utf-16?b?2D3eAA==?= =?utf-32?q?=00?=",
    std::string("=?\x00?q?\x00?=\x00", 10),
  };
  for(auto const& input : inputs)
  {
    SCOPED_TRACE(input);
    handler_t handler;
    std::string const out = decode_header(input, &handler);
    EXPECT_TRUE(utf8::is_well_formed(out)) << out;
    for(auto const& entry : handler.entries())
      for(auto const& [key, value] : entry)
        EXPECT_TRUE(utf8::is_well_formed(value)) << key << ": " << value;
  }
}
