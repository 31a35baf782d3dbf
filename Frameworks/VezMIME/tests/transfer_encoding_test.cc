// Choosing and writing transfer encodings: the text analysis at its limits,
// the choice by MIME type, flowing plain text, quoted-printable and base64
// lines, and encoded sizes.
#include <VezMIME/body_part.h>
#include <VezMIME/format_flow.h>
#include <VezMIME/transfer_encode.h>
#include <VezMIME/which_mime_encoding.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace encoding_options;

std::string flowed(std::string const& text)
{
  std::string out;
  format_flow(text.data(), text.data() + text.size(), out);
  return out;
}

std::string quoted_printable(std::string const& text)
{
  std::string out;
  encode_quoted_printable(text.data(), text.data() + text.size(), out);
  return out;
}

std::string encoded(std::string const& text, std::string const& encoding)
{
  std::string out;
  encode_transfer_encoding(text.data(), text.data() + text.size(), out, encoding);
  return out;
}

// Returns the reference it gets, not a copy, so that ResultsAreProcessWideConstants can compare
// addresses.
std::string const& analysis(std::string const& text, unsigned options = 0)
{
  return which_mime_encoding(text.data(), text.data() + text.size(), options);
}

std::string const& by_type(std::string const& text, std::string const& type, std::string const& subtype)
{
  return which_mime_encoding(text.data(), text.data() + text.size(), type, subtype, 0);
}

TEST(TextAnalysis, LimitsOfLinesControlBytesAndRatios)
{
  std::string const letters80(80, 'a');
  // Comes to 118 bytes, 79 letters and 39 spaces, and still counts as 7bit, so the line limit is
  // not one on raw bytes; 80 letters in a row are over it.
  std::string spaced79;
  for(int i = 0; i < 79; ++i)
    spaced79 += i % 2 ? " b" : "a";
  std::string const controls(10, '\x01');
  struct row_t { std::string name; std::string text; unsigned options; std::string expected; };
  // The ratio is body length to bytes needing an escape: 10 control bytes in 80 give 8 and base64,
  // in 81 give 8.1 and quoted-printable. A CR before LF counts as well: two in 41 bytes stay
  // quoted-printable, four in 12 make base64. The ratio is not the whole rule, since one DEL among
  // four bytes is still quoted-printable.
  std::vector<row_t> const rows = {
    { "empty", "", 0, "7bit" },
    { "line of 80 letters", "ok\n" + letters80 + "\nok\n", 0, "quoted-printable" },
    { "79 letters with spaces between", spaced79 + "\n", 0, "7bit" },
    { "last line of 80 without LF", letters80, 0, "quoted-printable" },
    { "three control bytes", "\x01\x02\x03" + std::string(500, 'a'), 0, "quoted-printable" },
    { "ratio exactly 8", controls + std::string(70, 'a'), 0, "base64" },
    { "ratio above 8", controls + std::string(71, 'a'), 0, "quoted-printable" },
    { "CR before each LF", "first line of text\r\nsecond line of text\r\n", 0, "quoted-printable" },
    { "CR LF with many lines", "a\r\nb\r\nc\r\nd\r\n", 0, "base64" },
    { "trailing space", "text \nmore\n", 0, "quoted-printable" },
    { "trailing space allowed", "text \nmore\n", allow_trailing_whitespace, "7bit" },
    { "trailing spaces of a last line without LF", "text\nend   ", 0, "7bit" },
    { "signature separator", "text\n-- \nme\n", allow_sig_line, "7bit" },
    { "quoted signature separator", "text\n> -- \n>>> -- \n", allow_sig_line, "7bit" },
    { "separator with two spaces", "text\n--  \n", allow_sig_line, "quoted-printable" },
    { "space between quote marks", "text\n> > -- \n", allow_sig_line, "quoted-printable" },
    { "separator without the option", "text\n-- \n", 0, "quoted-printable" },
    { "UTF-8 allowed", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n", allow_8bit, "8bit" },
    { "UTF-8 few bytes", std::string(40, 'a') + "\xC3\xBC", 0, "quoted-printable" },
    { "UTF-8 dense", "\xC3\xBC\xC3\xB6\xC3\xA4\xC3\x9F", 0, "base64" },
    { "tab alone is no control byte", "a\tb\n", 0, "7bit" },
    { "DEL", "a\x7F" "b\n", 0, "quoted-printable" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(analysis(row.text, row.options), row.expected) << row.name;
}

TEST(TextAnalysis, ScanEndsAtTheFirstDecidedLineEndFromOffset1001)
{
  // A long first line decides; the 8-bit tail after it would make the body
  // base64 if it were counted.
  std::string const tail(3000, '\xE9');
  // The control byte and 999 letters put the LF at offset 1000, one too early to stop, so the 3000
  // tail bytes are counted and give base64. With the LF at 1001 the scan ends there, having seen
  // one control byte in about a thousand.
  std::string const line_end_at_1000 = "\x01" + std::string(999, 'a') + "\n";
  std::string const line_end_at_1001 = "\x01" + std::string(1000, 'a') + "\n";
  EXPECT_EQ(analysis(line_end_at_1000 + tail), "base64");
  EXPECT_EQ(analysis(line_end_at_1001 + tail), "quoted-printable");

  // 8-bit bytes alone never stop the scan, allowed or not.
  std::string eight_bit_lines;
  // Each line is 47 bytes, two of them 8-bit, so the loop stops at 26 lines and 1222 bytes, with
  // many line ends past offset 1001.
  while(eight_bit_lines.size() < 1200)
    eight_bit_lines += "caf\xC3\xA9 " + std::string(40, 'x') + "\n";
  EXPECT_EQ(analysis(eight_bit_lines, allow_8bit), "8bit");
  EXPECT_EQ(analysis(eight_bit_lines + std::string(80, 'y'), allow_8bit), "quoted-printable");
  // Alone, the lines have 52 8-bit bytes in 1222, a ratio of 23; the tail makes it 352 in 1522,
  // about 4. Base64 therefore shows that the tail was reached.
  EXPECT_EQ(analysis(eight_bit_lines + std::string(300, '\xE9')), "base64");
}

TEST(TextAnalysis, ResultsAreProcessWideConstants)
{
  // Compares addresses, not texts: equal results must be one object, whatever body was analysed.
  EXPECT_EQ(&analysis("a"), &analysis("b"));
  EXPECT_EQ(&analysis("a\x01"), &analysis("b\x01"));
}

TEST(TypeChoice, MediaAndApplicationDataAreBase64AndMessagesNeverEncoded)
{
  std::string const ascii = "plain text\n";
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and the
  // "e" would become part of \x9F.
  std::string const utf8 = "Gr\xC3\xBC\xC3\x9F" "e\n";
  EXPECT_EQ(by_type(ascii, "image", "png"), "base64");
  EXPECT_EQ(by_type(ascii, "audio", "ogg"), "base64");
  EXPECT_EQ(by_type(ascii, "video", "mp4"), "base64");
  EXPECT_EQ(by_type(ascii, "application", "pdf"), "base64");
  EXPECT_EQ(by_type(ascii, "application", "pgp-encrypted"), "7bit");
  EXPECT_EQ(by_type("Version: 1\n", "application", "pgp-signature"), "7bit");
  EXPECT_EQ(by_type(utf8, "message", "rfc822"), "8bit");
  // As text, this line of 200 letters with a control byte would need quoted-printable. MIME allows
  // no such encoding on message/rfc822, so only 7bit or 8bit can come out.
  EXPECT_EQ(by_type(std::string(200, 'x') + "\x01", "message", "rfc822"), "7bit");
  // 8-bit text is sent as it is unless the user forbids it.
  EXPECT_EQ(by_type(utf8, "text", "plain"), "8bit");
  EXPECT_EQ(by_type(utf8, "multipart", "mixed"), "8bit");
}

// "KsNeverAllow8Bit" is read once per process, so a child process sets it.
TEST(TypeChoiceDeathTest, NeverAllow8BitEncodesTextButNotMessages)
{
  // GoogleTest runs suites named DeathTest before the others. That order matters when the child is
  // forked: it inherits the parent's memory, and a preference already read there would hide the
  // one registered here. The sample line is long on purpose: 6 of its 55 bytes are 8-bit, a ratio
  // above 9, which gives quoted-printable and not base64. The exit code is the only result that
  // reaches the parent.
  EXPECT_EXIT(
    {
      vez::defaults::register_defaults({ { "KsNeverAllow8Bit", true } });
      std::string const utf8 = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, eine lange Zeile mit viel mehr Text\n";
      bool const text = by_type(utf8, "text", "plain") == "quoted-printable";
      bool const message = by_type(utf8, "message", "rfc822") == "8bit";
      std::exit(text && message ? 0 : 1);
    },
    testing::ExitedWithCode(0), testing::_);
}

TEST(FormatFlow, WhetherToFlow)
{
  // Starts as true so that the false found afterwards must have been written by the call.
  bool delsp = true;
  std::string const short_lines = std::string(78, 'a') + "\n" + std::string(77, 'b') + "\n> " + std::string(75, 'c') + "\n";
  EXPECT_FALSE(should_format_flow(short_lines.data(), short_lines.data() + short_lines.size(), delsp));
  EXPECT_FALSE(delsp);
  // The second and third texts are only 78 columns long, the length that passes above, but
  // stuffing adds a space after the quote mark or before the leading space and takes them to 79.
  for(std::string const& text : { std::string(79, 'a'), ">" + std::string(77, 'a'), " " + std::string(77, 'a'),
                                 "short\n\n" + std::string(79, 'a') + "\nshort" })
  {
    delsp = true;
    EXPECT_TRUE(should_format_flow(text.data(), text.data() + text.size(), delsp)) << text;
    EXPECT_FALSE(delsp);
  }
}

TEST(FormatFlow, LinesAsTheyAreWritten)
{
  std::string const words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq";
  struct row_t { std::string name; std::string text; std::string expected; };
  // A space at the end of a line marks a soft break in flowed text, so trailing spaces of the
  // input must go, or the reader would join lines; "-- " is the exception. Pieces stay within 72
  // columns, marks and final space included: fourteen words of "aaaa " make 70, and with "> " in
  // front exactly 72.
  std::vector<row_t> const rows = {
    { "empty", "", "" },
    { "no LF gains none", "text", "text" },
    { "LF kept", "text\n", "text\n" },
    { "trailing spaces removed", "text   \n", "text\n" },
    { "only spaces", "    \nx\n", "\nx\n" },
    { "tab kept at end", "text\t\n", "text\t\n" },
    { "one space after quote marks", ">>  text\n", ">> " " text\n" },
    { "quote mark gains a space", ">text\n", "> text\n" },
    { "empty quote line", ">  \n", ">\n" },
    { "From stuffed", "From me\nFromage\nfrom\n", " From me\n Fromage\nfrom\n" },
    { "leading space stuffed", " x\n", "  x\n" },
    { "spaces before a quote mark stuffed", "  > x\n", "   > x\n" },
    { "signature separator", "-- \n", "-- \n" },
    { "quoted signature separator", "> -- \n", "> -- \n" },
    { "not a separator", "--  \n", "--\n" },
    { "long word whole", std::string(100, 'w') + "\n", std::string(100, 'w') + "\n" },
    { "broken after 72 columns",
      words + "\n",
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn \noooo pppp qqqq\n" },
    { "long word broken at the space after it",
      std::string(80, 'w') + " next word\n",
      std::string(80, 'w') + " \nnext word\n" },
    { "quoted pieces keep their marks",
      "> " + words + "\n",
      "> aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn \n> oooo pppp qqqq\n" },
    { "quote mark after a break stuffed",
      std::string(60, 'a') + " b >c\n" + std::string(71, 'x') + " >y\n",
      std::string(60, 'a') + " b >c\n" + std::string(71, 'x') + " \n >y\n" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(flowed(row.text), row.expected) << row.name;
}

TEST(QuotedPrintable, EscapesAndLineBreaks)
{
  struct row_t { std::string name; std::string text; std::string expected; };
  // A blank before LF is kept by a soft break after it, while at the very end, with no LF to
  // follow, it is escaped. A full stop at line start is escaped since a lone one ends an SMTP
  // message, and "From " since mbox files use it as a separator. Lines stay under the limit of 76:
  // 73 letters and "=" make 74, 71 letters with "=3D" and "=" make 75, and an escape is not split.
  std::vector<row_t> const rows = {
    { "equals sign", "a=b", "a=3Db" },
    { "full stop at line start", ".\na.\n.b", "=2E\na.\n=2Eb" },
    { "From at line start", "From me\nx From\n", "=46rom me\nx From\n" },
    { "short From is plain", "From", "From" },
    { "space before LF", "a \nb\t\n", "a =\n\nb\t=\n\n" },
    { "blank at the very end", "a ", "a=20" },
    { "tab at the very end", "a\t", "a=09" },
    { "control bytes and CR", "\x01\r\n\x7F", "=01=0D\n=7F" },
    { "UTF-8", "\xC3\xBC", "=C3=BC" },
    { "tab kept inside", "a\tb", "a\tb" },
    { "100 letters", std::string(100, 'l'), std::string(73, 'l') + "=\n" + std::string(27, 'l') },
    { "escapes at the limit", std::string(71, 'l') + "==", std::string(71, 'l') + "=3D=\n=3D" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(quoted_printable(row.text), row.expected) << row.name;
  EXPECT_EQ(encoded("a=b", "quoted-printable"), "a=3Db");
}

TEST(Base64, LinesOf76)
{
  EXPECT_EQ(encoded("", "base64"), "");
  std::string const fifty_seven(57, 'x'), fifty_eight(58, 'x');
  // 57 bytes are 19 groups of three, so 76 characters, and a full line gets its LF even when
  // nothing follows. The unfinished line of the 58th byte gets none.
  std::string const line = encoded(fifty_seven, "base64");
  ASSERT_EQ(line.size(), 77u);
  EXPECT_EQ(line.back(), '\n');
  std::string const two = encoded(fifty_eight, "base64");
  EXPECT_EQ(two.size(), 76u + 1 + 4);
  EXPECT_EQ(two.substr(0, 77), line);
  EXPECT_EQ(two.substr(77), "eA==");
}

TEST(Encode, PlainCopiesAndUnknownNames)
{
  // Contains bytes that 7bit does not permit: the encoder copies under that name without checking,
  // so the choice must be right beforehand.
  std::string const text = "caf\xC3\xA9\n\x01";
  EXPECT_EQ(encoded(text, "7bit"), text);
  EXPECT_EQ(encoded(text, "8bit"), text);
  EXPECT_EQ(encoded(text, "x-uuencode"), "");
  // Output goes after what the container already holds, and a vector serves as well as a string.
  std::vector<char> appended = { '>' };
  encode_transfer_encoding(text.data(), text.data() + text.size(), appended, "8bit");
  EXPECT_EQ(std::string(appended.begin(), appended.end()), ">" + text);
}

TEST(EncodedSize, EstimatesAndParts)
{
  EXPECT_EQ(encoded_size_for_size("base64", 0), 0u);
  // An estimate on the high side: 57 bytes are really written as 77 characters and a single byte
  // as 4.
  EXPECT_EQ(encoded_size_for_size("base64", 57), 80u);
  EXPECT_EQ(encoded_size_for_size("base64", 1), 6u);
  EXPECT_EQ(encoded_size_for_size("8bit", 10), 10u);
  EXPECT_EQ(encoded_size_for_size("7bit", 10), 10u);
  // The length of quoted-printable depends on the bytes themselves, so a size alone yields 0, the
  // same as for an unknown name.
  EXPECT_EQ(encoded_size_for_size("quoted-printable", 10), 0u);
  EXPECT_EQ(encoded_size_for_size("x-other", 10), 0u);

  auto part_of = [](std::string const& headers, std::string const& body) {
    // The headers passed in must end with LF; the one added here makes the blank line before the
    // body.
    std::string const text = headers + "\n" + body;
    byte_vector_t bytes(text.begin(), text.end());
    return create_body_part(bytes, false);
  };
  EXPECT_EQ(part_of("Content-Type: image/png\nContent-Transfer-Encoding: base64\n", "")->encoded_size(), 0u);
  // Counts the encoded body as it stands, six bytes, where the estimate by size would give 0.
  EXPECT_EQ(part_of("Content-Transfer-Encoding: quoted-printable\n", "a=3Db\n")->encoded_size(), 6u);
  auto const base64 = part_of("Content-Transfer-Encoding: base64\n", "eHh4\n");
  // After decoding, the part holds the three bytes "xxx", and its encoded size is the estimate for
  // 3.
  base64->decode_body();
  EXPECT_EQ(base64->encoded_size(), encoded_size_for_size("base64", 3));

  ks::test::stderr_capture_t capture;
  EXPECT_EQ(part_of("Content-Transfer-Encoding: x-gzip\n", "zzz")->encoded_size(), 0u);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Unexpectedly asked for unknown encoded size of attachment.\n"));
}

} // namespace
