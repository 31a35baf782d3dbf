#include "part_helpers.h"

#include <VezMIME/transfer_codecs.h>
#include <VezMIME/which_mime_encoding.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using vez::error::handler_t;
using vez::error::map_t;

namespace {

using ks::test::descriptions;

std::string const lf_description_1 = "Quoted-printable binary body part contains 1 unencoded linefeed(s) (LF). CR characters have been inserted.";

std::string illegal_description(std::size_t count)
{
  return "Quoted-printable text contains " + std::to_string(count) + " illegal use(s) of '='. They have been passed through.";
}

std::string decode_qp(std::string const& input, handler_t* handler = nullptr, bool binary = false)
{
  std::string out;
  decode_quoted_printable(input.begin(), input.end(), out, handler, binary);
  return out;
}

} // namespace

TEST(QuotedPrintable, DecodesAndReportsEachKindOfInput)
{
  struct row_t { std::string input; bool binary; std::string output; std::vector<std::string> notes; };
  std::vector<row_t> const rows = {
    { "=41", false, "A", {} },
    { "=4a=4A", false, "JJ", {} },
    { "caf=C3=A9", false, "caf\xC3\xA9", {} },
    { "a=\nb", false, "ab", {} },
    { "a= \t\nb", false, "ab", {} },
    { "abc=", false, "abc", {} },
    { "abc= \t", false, "abc", {} },
    { "a  \nb\t\n", false, "a  \nb\t\n", {} },
    { "=G1", false, "=G1", { illegal_description(1) } },
    { "x=4", false, "x=4", { illegal_description(1) } },
    { "a=\r\nb=\r", false, "ab", {} },
    { "=\rx", false, "=\rx", { illegal_description(1) } },
    { "= x", false, "= x", { illegal_description(1) } },
    { "a=b=c", false, "a=b=c", { illegal_description(2) } },
    { "a\nb", false, "a\nb", {} },
    { "a\nb", true, "a\r\nb", { lf_description_1 } },
    { "a\r\nb", true, "a\r\nb", {} },
    { "a\r\nb\nc", true, "a\r\nb\r\nc", { lf_description_1 } },
    { "=3D\n=ZZ", true, "=\r\n=ZZ", { lf_description_1, illegal_description(1) } },
    { "", true, "", {} },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    handler_t handler;
    EXPECT_EQ(decode_qp(row.input, &handler, row.binary), row.output);
    EXPECT_EQ(descriptions(handler), row.notes);
    EXPECT_EQ(decode_qp(row.input, nullptr, row.binary), row.output) << "the collector must not change the result";
  }
}

TEST(QuotedPrintable, ContextShowsPrintableWindowsAroundEachProblem)
{
  handler_t handler;
  std::string const input = "\n0123456789ABCDEFGHIJ=zz\tKLMNOPQRSTUVWXYZ=\xFFq";
  decode_qp(input, &handler, true);
  ASSERT_EQ(handler.entries().size(), 2u);
  EXPECT_EQ(handler.entries()[0], (map_t{ { "description", lf_description_1 }, { "context", "\\n012345678" } }));
  EXPECT_EQ(handler.entries()[1].at("description"), illegal_description(2));
  EXPECT_EQ(handler.entries()[1].at("context"), "ABCDEFGHIJ=zz\\tKLMNOP\nQRSTUVWXYZ={FF}q");
}

TEST(QuotedPrintable, CountsEveryProblemButKeepsTheContextBounded)
{
  std::string input;
  for(int i = 0; i < 1000; ++i)
    input += "=x";
  handler_t handler;
  EXPECT_EQ(decode_qp(input, &handler), input);
  ASSERT_EQ(handler.entries().size(), 1u);
  EXPECT_EQ(handler.entries()[0].at("description"), illegal_description(1000));
  std::string const& context = handler.entries()[0].at("context");
  EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 99);
}

TEST(QuotedPrintable, AppendsToAnyByteOutput)
{
  char const input[] = "x=FF\n";
  std::vector<std::uint8_t> out{ 7 };
  decode_quoted_printable(input, input + 5, out, nullptr, true);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{ 7, 'x', 0xFF, '\r', '\n' }));
}

TEST(Uuencode, DecodesDataLinesAndHonoursTheLengthCharacter)
{
  struct row_t { std::string input; std::string output; };
  std::vector<row_t> const rows = {
    { "begin 644 x\n#0V%T\n`\nend\n", "Cat" },
    { "#0V%T\nend\n#0V%T\n", "Cat" },
    { "\n\nbegin 600 y\n#0V%T", "Cat" },
    // The length character says one byte; the two fill characters add none.
    { "begin 644 a\n!80``\n`\nend\n", "a" },
    // One invalid byte among four values is still accepted, and skipped.
    { "#0V%T~\nend\n", "Cat" },
    { "begin 644 fox\n"
      "M5&AE('%U:6-K(&)R;W=N(&9O>\"!J=6UP<R!O=F5R('1H92!L87IY(&1O9RP@\n"
      "1='=I8V4A(# Q,C,T-38W.#D \n"
      "`\nend\n",
      "The quick brown fox jumps over the lazy dog, twice! 0123456789" },
    { "", "" },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    ks::test::stderr_capture_t capture;
    std::string out = "<";
    decode_uuencoded_text(row.input.begin(), row.input.end(), out);
    EXPECT_EQ(out, "<" + row.output);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(Uuencode, HandsOnTextWithTooManyInvalidBytesUnchanged)
{
  for(std::string const input : { "begin 644 x\nhello world, this is not uuencoded\nend\n", "#0V%T~~\n" })
  {
    SCOPED_TRACE(input);
    ks::test::stderr_capture_t capture;
    std::vector<char> out;
    decode_uuencoded_text(input.begin(), input.end(), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), input);
    EXPECT_EQ(capture.text(), "Warning: Giving up on decoding uunencoded text. Too many errors.\n");
  }
}

TEST(Regrouping, SixAndEightBitUnits)
{
  auto six_to_eight = [](std::string const& in, bool pad) { std::string out; return reinterpret_base<6, 8>(in.begin(), in.end(), out, pad); };
  auto eight_to_six = [](std::string const& in, bool pad) { std::string out; return reinterpret_base<8, 6>(in.begin(), in.end(), out, pad); };

  EXPECT_EQ(six_to_eight({ 63, 63 }, false), "\xFF");
  EXPECT_EQ(six_to_eight({ 63, 63 }, true), "\xFF\xF0");
  EXPECT_EQ(eight_to_six("\xFF", true), std::string({ 63, 48 }));
  EXPECT_EQ(eight_to_six("\xFF", false), std::string({ 63 }));
  EXPECT_EQ(eight_to_six("\x12\x34\x56", true), std::string({ 0x04, 0x23, 0x11, 0x16 }));
  EXPECT_EQ(six_to_eight({ 0x04, 0x23, 0x11, 0x16 }, true), "\x12\x34\x56");
  EXPECT_EQ(six_to_eight("", true), "");
  EXPECT_EQ(eight_to_six("", true), "");
}

TEST(Base64Encoding, StandardAlphabetWithPaddingOnOneLine)
{
  struct row_t { std::string input; std::string output; };
  std::vector<row_t> const rows = {
    { "", "" },
    { "a", "YQ==" },
    { "ab", "YWI=" },
    { "abc", "YWJj" },
    { std::string("\xFF\xFE\x00\xFB", 4), "//4A+w==" },
    { "Hello, World! Hello, World! Hello, World! Hello, World! Hello, World!",
      "SGVsbG8sIFdvcmxkISBIZWxsbywgV29ybGQhIEhlbGxvLCBXb3JsZCEgSGVsbG8sIFdvcmxkISBIZWxsbywgV29ybGQh" },
  };
  for(auto const& row : rows)
  {
    std::string out = ">";
    EXPECT_EQ(encode_base64(row.input.begin(), row.input.end(), out), ">" + row.output);
  }
}

TEST(WhichMimeEncoding, ChoosesByWhatTheBytesHold)
{
  using namespace encoding_options;
  std::string const line79(79, 'x'), line80(80, 'x');
  std::string const eighth = std::string("\x01\x02\x03\x04", 4) + std::string(28, 'a');
  struct row_t { std::string input; unsigned options; std::string expected; };
  std::vector<row_t> const rows = {
    { "", 0, "7bit" },
    { "Hello\n", 0, "7bit" },
    { "Gr\xC3\xBC\xC3\x9F" "e", 0, "base64" },
    { "Hello W\xC3\xB6rld", 0, "quoted-printable" },
    { "Hello W\xC3\xB6rld", allow_8bit, "8bit" },
    { "Gr\xC3\xBC\xC3\x9F" "e", allow_8bit, "8bit" },
    { "a \nb", 0, "quoted-printable" },
    { "a \nb", allow_trailing_whitespace, "7bit" },
    { "a \tb \t", 0, "7bit" },
    { "a\r\nb", 0, "quoted-printable" },
    { "del\x7F", 0, "quoted-printable" },
    { "-- \nme", 0, "quoted-printable" },
    { "-- \nme", allow_sig_line, "7bit" },
    { "> text\n>> -- \nme", allow_sig_line, "7bit" },
    { "x-- \n", allow_sig_line, "quoted-printable" },
    { ">>-- \n", allow_sig_line, "quoted-printable" },
    { line79 + "\n" + line79, 0, "7bit" },
    { line80 + "\nshort", 0, "quoted-printable" },
    { "short\n" + line80, 0, "quoted-printable" },
    { std::string(40, 'x') + "     " + std::string(39, 'x'), 0, "7bit" },
    { eighth, 0, "base64" },
    { eighth + "aaaa", 0, "quoted-printable" },
    { std::string("\x01\x02\x03", 3) + "a", 0, "quoted-printable" },
  };
  for(auto const& row : rows)
  {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(which_mime_encoding(row.input, row.options), row.expected);
  }
}

TEST(WhichMimeEncoding, LongTextsAreJudgedByTheirBeginningOnceTheAnswerIsCertain)
{
  std::string head = "\x01\n";
  while(head.size() < 1100)
    head += std::string(50, 'a') + "\n";
  std::string const tail(5000, '\xE9');
  // The 8-bit tail would call for base64, but the scan stopped long before it.
  EXPECT_EQ(which_mime_encoding(head + tail), "quoted-printable");
  EXPECT_EQ(which_mime_encoding(tail + head), "base64");

  // Allowed 8-bit bytes decide nothing, so a long line further on is still seen.
  std::string eight_bit_lines;
  while(eight_bit_lines.size() < 1100)
    eight_bit_lines += "\xC3\xA9 caf\xC3\xA9 ol\xC3\xA9\n";
  EXPECT_EQ(which_mime_encoding(eight_bit_lines, encoding_options::allow_8bit), "8bit");
  EXPECT_EQ(which_mime_encoding(eight_bit_lines + std::string(100, 'x'), encoding_options::allow_8bit), "base64");
}
