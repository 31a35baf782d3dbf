/*
 * Checks the conversion of byte text in a declared or guessed charset to UTF-8, and the
 * diagnostics recorded along the way. A table of cases passes through to_utf8, which runs
 * convert_to_utf8 with a fallback supplier and a collector, and compares both the output and the
 * recorded entries. Separate tests call convert, japanese_convert, handle_surrogate_pair and the
 * rendering helpers directly, to pin down stop positions, replacement counts and the exact text of
 * messages. Collectors are local to a test or a loop round, so tests share nothing but constant
 * strings and can run in any order.
 */
#include <VezMIME/charset.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using vez::error::handler_t;
using vez::error::map_t;

namespace {

// The system's own wording goes into the expected messages, because it differs between C
// libraries. It is copied into a string at once, since a later strerror call may overwrite the
// buffer the earlier one returned. EILSEQ stands for an invalid sequence and EINVAL for input that
// ends inside one, as iconv reports them.
std::string const eilseq_text = std::strerror(EILSEQ);
std::string const einval_text = std::strerror(EINVAL);

// Holds both results of one conversion, so that a test can compare the text and the diagnostics
// from the same run.
struct outcome_t {
  std::string output;
  std::vector<map_t> entries;
};

// Runs convert_to_utf8 on the whole input and returns what it wrote together with what it
// reported. The fallback reaches the converter as a callable and not as a string, so it has an
// effect only if the converter asks for it. The collector is created anew for each call, so
// entries from one case cannot leak into another.
outcome_t to_utf8(std::string const& input, std::string const& charset, std::string const& fallback = "iso-8859-1")
{
  handler_t collector;
  outcome_t outcome;
  convert_to_utf8(input.begin(), input.end(), std::back_inserter(outcome.output), charset, [&] { return fallback; }, &collector);
  outcome.entries = collector.entries();
  return outcome;
}

// Builds the entry expected when decoding breaks. The context holds the bytes before the fault,
// then up to ten bytes from the fault on, with bytes that do not print in braces: for "abc", FF
// and thirty x it is abc{FF}xxxxxxxxx, where FF and nine x make the ten. The charset is the name
// the converter settled on, which may differ from the declared one: text declared as csiso2022jp
// is reported under iso-2022-jp.
map_t decode_error(std::string const& error, std::string const& charset, std::string const& context)
{
  return { { "description", "Unable to decode character sequence (iconv / " + error + " / " + charset + ")" }, { "context", context } };
}

// One row of the table below. Rows are written as positional braces, so the order of the fields is
// part of every row, and a new field would have to be added at the end or to all of them.
struct conversion_case_t {
  // Becomes the last part of the test's name through the lambda at the end of the table.
  // GoogleTest therefore needs it to be unique within the table and made of letters, digits and
  // underscores only.
  char const* name;
  // Raw bytes, which need care when written as literals. Text with zero bytes is built with an
  // explicit length, as a plain literal would end at the first zero. A hex escape takes in every
  // hex digit that follows, so the literal is split where the next character is one: "\x80" "5" is
  // two bytes, while an unsplit \x805 would be a single escape that is out of range.
  std::string input;
  // The name as a sender would declare it, with aliases, quotes, comments and odd case left in.
  // Where the name itself is reported, as in a from_charset entry, the row expects it exactly as
  // it was declared.
  std::string charset;
  // What the supplier answers if asked. In many rows it plays no part, because the declared name
  // or the bytes already decide. Even an answer of us-ascii must not let an 8-bit byte through:
  // Caf followed by E9 then breaks the ASCII decoder, and the rest is read as Latin-1, giving C3
  // A9.
  std::string fallback;
  // Expected UTF-8. A replacement such as <U+00FF> gives the value of the undecodable byte, not a
  // character that was recognised. Repaired surrogates are joined into one character: ED A0 BD is
  // D83D and ED B8 80 is DE00, so the result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
  // as F0 9F 98 80.
  std::string output;
  // Expected diagnostics in the order they are recorded; an empty list demands a silent
  // conversion. The notice about non-ASCII text shows twenty bytes before the first such byte and
  // twenty from it on. With 25 a, CR, LF, a two-byte é and 25 b, that leaves 18 a plus CR and LF
  // on the left, and the é plus 18 b on the right.
  std::vector<map_t> entries;
};

// Has no state of its own; it exists so that the test body can be run once per row.
class ConvertToUtf8 : public testing::TestWithParam<conversion_case_t> {};

// Compares the output and the complete list of entries, so a missing, extra or reordered
// diagnostic fails even when the text is right. Both checks are EXPECT, so a failing row shows the
// two differences at once, which helps to tell a wrong charset choice from a wrong message.
TEST_P(ConvertToUtf8, OutputAndDiagnostics)
{
  conversion_case_t const& c = GetParam();
  outcome_t const outcome = to_utf8(c.input, c.charset, c.fallback);
  EXPECT_EQ(outcome.output, c.output);
  EXPECT_EQ(outcome.entries, c.entries);
}

// Thirty plain bytes that make the text after a break long. Behind "abc" and FF, they leave one
// replacement among many good characters, and the replacement stays. With a short rest, as in
// "Caf", E9 and " au lait", the rest is read as Latin-1 instead, and so is a thirty-byte text that
// starts with four bad bytes.
std::string const x30(30, 'x');

// Neighbouring rows often mark the two sides of one decision, so change them together. Ten high
// bytes that form valid UTF-8 keep their iso-8859-1 label, while eleven override it. Bytes 93 and
// 94 turn Latin-1 into WINDOWS-1252, but 81 next to 93 does not, because 81 has no meaning there.
// When a rest is decoded again, the context of the second entry starts at the break: "ok " with E2
// 82 first reports ok {E2}{82} and then only {E2}{82}.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertToUtf8, testing::Values(
  conversion_case_t{ "EmptyInputUnderAsciiName", "", "ascii", "iso-8859-1", "", {} },
  conversion_case_t{ "EmptyInputUnderUnknownName", "", "no-such-charset", "iso-8859-1", "", {} },
  conversion_case_t{ "NonStandardAsciiName", "Hello\tthere", "ascii", "iso-8859-1", "Hello\tthere",
    { { { "description", "Non-standard charset is assumed to be 'us-ascii'" }, { "context", "ascii" } } } },
  // Mailers write charset='iso-8859-15'; the quoted name was unknown and the
  // text read as UTF-8 or ISO-8859-1, its euro sign a currency sign.
  conversion_case_t{ "SingleQuotesAroundTheNameAreIgnored", "5 \xA4", "'iso-8859-15'", "iso-8859-1", "5 \xE2\x82\xAC",
    { { { "description", "Single quotes around charset ignored" }, { "context", "'iso-8859-15'" } } } },
  // charset=utf-8 (webmail) keeps its comment in the value; read as
  // an unknown name, the UTF-8 text came out doubly encoded.
  conversion_case_t{ "CommentAfterTheNameIsIgnored", "caf\xC3\xA9", "utf-8 (sent by webmail)", "iso-8859-1", "caf\xC3\xA9",
    { { { "description", "Comment in charset ignored" }, { "context", "utf-8 (sent by webmail)" } } } },
  conversion_case_t{ "CommentBeforeTheNameIsIgnored", "5 \xA4", "(euro)iso-8859-15", "iso-8859-1", "5 \xE2\x82\xAC",
    { { { "description", "Comment in charset ignored" }, { "context", "(euro)iso-8859-15" } } } },
  // UTF-16 and UTF-32 without a byte order mark are big-endian; the converter
  // read them in the machine's order, so "ab" showed as two CJK ideographs.
  // Text whose zero bytes stand last in their units, never first, is plainly
  // little-endian.
  conversion_case_t{ "Utf16WithoutByteOrderMarkIsBigEndian", std::string("\0a\0b\0\n", 6), "utf-16", "iso-8859-1", "ab\n",
    { { { "description", "No byte order mark in UTF-16 text. Instead UTF-16BE is assumed." } } } },
  conversion_case_t{ "Utf16IdeographsWithoutByteOrderMarkAreBigEndian", "\x4E\x2D\x65\x87", "utf16", "iso-8859-1", "\xE4\xB8\xAD\xE6\x96\x87",
    { { { "description", "No byte order mark in UTF-16 text. Instead UTF-16BE is assumed." } } } },
  conversion_case_t{ "Utf16WithoutByteOrderMarkLittleEndianByItsZeroBytes", std::string("a\0b\0\x2D\x4E", 6), "utf-16", "iso-8859-1", "ab\xE4\xB8\xAD",
    { { { "description", "No byte order mark in UTF-16 text. Instead UTF-16LE is assumed." } } } },
  conversion_case_t{ "Utf32WithoutByteOrderMarkIsBigEndian", std::string("\0\0\0a\0\0\x4E\x2D", 8), "utf-32", "iso-8859-1", "a\xE4\xB8\xAD",
    { { { "description", "No byte order mark in UTF-32 text. Instead UTF-32BE is assumed." } } } },
  conversion_case_t{ "Utf32WithoutByteOrderMarkLittleEndianByItsZeroBytes", std::string("a\0\0\0\x2D\x4E\0\0", 8), "utf-32", "iso-8859-1", "a\xE4\xB8\xAD",
    { { { "description", "No byte order mark in UTF-32 text. Instead UTF-32LE is assumed." } } } },
  conversion_case_t{ "Utf32ByteOrderMarkLittleEndian", std::string("\xFF\xFE\0\0" "a\0\0\0", 8), "utf-32", "iso-8859-1", "a", {} },
  conversion_case_t{ "Utf16ByteOrderMarkBigEndian", std::string("\xFE\xFF\0a\x4E\x2D", 6), "utf-16", "iso-8859-1", "a\xE4\xB8\xAD", {} },
  conversion_case_t{ "Utf16ByteOrderMarkLittleEndian", std::string("\xFF\xFE" "a\0\x2D\x4E", 6), "utf-16", "iso-8859-1", "a\xE4\xB8\xAD", {} },
  conversion_case_t{ "NoCharsetValidUtf8", "Caf\xC3\xA9", "", "iso-8859-1", "Caf\xC3\xA9",
    { { { "description", "Non-ASCII detected in string with no charset defined. It is valid and assumed to be UTF-8." }, { "context", "Caf\xC3\xA9" } } } },
  conversion_case_t{ "ClaimedAsciiInvalidUtf8UsesSupplier", "Caf\xE9", "us-ascii", "windows-1252", "Caf\xC3\xA9",
    { { { "description", "Non-ASCII detected in string claimed to be ASCII (“us-ascii”). It is not valid UTF-8. Instead WINDOWS-1252 is assumed." }, { "context", "Caf{E9}" } } } },
  conversion_case_t{ "SupplierAnsweringAsciiNeverLetsRawBytesThrough", "Caf\xE9", "", "us-ascii", "Caf\xC3\xA9",
    { { { "description", "Non-ASCII detected in string with no charset defined. It is not valid UTF-8. Instead US-ASCII is assumed." }, { "context", "Caf{E9}" } },
      decode_error(eilseq_text, "us-ascii", "Caf{E9}") } },
  conversion_case_t{ "Unknown8bitSentence", "\xE9t\xE9", "unknown-8bit", "iso-8859-1", "\xC3\xA9t\xC3\xA9",
    { { { "description", "Charset is “unknown-8bit” and contains 8 bit characters. It is not valid UTF-8. Instead ISO-8859-1 is assumed." }, { "context", "{E9}t{E9}" } } } },
  conversion_case_t{ "ContextWindowIsTwentyBytesEachSide",
    std::string(25, 'a') + "\r\n\xC3\xA9" + std::string(25, 'b'), "", "iso-8859-1", std::string(25, 'a') + "\r\n\xC3\xA9" + std::string(25, 'b'),
    { { { "description", "Non-ASCII detected in string with no charset defined. It is valid and assumed to be UTF-8." },
        { "context", std::string(18, 'a') + "\\r\\n\xC3\xA9" + std::string(18, 'b') } } } },
  conversion_case_t{ "TenHighBytesKeepDeclaredCharset", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "iso-8859-1", "iso-8859-1",
    "\xC3\x83\xC2\xA9\xC3\x83\xC2\xA9\xC3\x83\xC2\xA9\xC3\x83\xC2\xA9\xC3\x83\xC2\xA9", {} },
  conversion_case_t{ "ElevenHighBytesOfValidUtf8AreUtf8", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC", "iso-8859-1", "iso-8859-1",
    "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC",
    { { { "description", "Ignored charset (iso-8859-1) because the text is non-7bit and valid UTF-8." } } } },
  conversion_case_t{ "ElevenHighBytesNotUtf8StayDeclared", "\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9", "iso-8859-1", "iso-8859-1",
    "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {} },
  // Senders label Windows-1252 text as ISO-8859-1, whose bytes 0x80 to 0x9F
  // are invisible control characters: the quotes, dashes and the euro sign
  // would vanish. Text that also holds a byte Windows-1252 leaves undefined
  // is no such text and keeps its label.
  conversion_case_t{ "Latin1WithWindows1252PunctuationIsWindows1252", "He said \x93hi\x94 \x96 it\x92s caf\xE9\x85 \x80" "5", "iso-8859-1", "iso-8859-1",
    "He said \xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s caf\xC3\xA9\xE2\x80\xA6 \xE2\x82\xAC" "5",
    { { { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." }, { "context", "He said {93}hi{94} {96} it{92}s caf{E9}{85} {80}5" } } } },
  conversion_case_t{ "AssumedLatin1ReadsWindows1252Punctuation", "\x93Quoted\x94", "", "iso-8859-1", "\xE2\x80\x9CQuoted\xE2\x80\x9D",
    { { { "description", "Non-ASCII detected in string with no charset defined. It is not valid UTF-8. Instead ISO-8859-1 is assumed." }, { "context", "{93}Quoted{94}" } },
      { { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." }, { "context", "{93}Quoted{94}" } } } },
  conversion_case_t{ "Latin1UnderAnotherNameReadsWindows1252Punctuation", "\x93q\x94", "latin1", "iso-8859-1", "\xE2\x80\x9Cq\xE2\x80\x9D",
    { { { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." }, { "context", "{93}q{94}" } } } },
  conversion_case_t{ "Latin1UnderItsRegistryNameReadsWindows1252Punctuation", "\x93q\x94", "iso_8859-1", "iso-8859-1", "\xE2\x80\x9Cq\xE2\x80\x9D",
    { { { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." }, { "context", "{93}q{94}" } } } },
  conversion_case_t{ "Latin1WithAByteWindows1252LacksStaysLatin1", "\x81\x93", "iso-8859-1", "iso-8859-1", "\xC2\x81\xC2\x93", {} },
  conversion_case_t{ "Cesu8PairRepaired", "a\xED\xA0\xBD\xED\xB8\x80z", "utf-8", "iso-8859-1", "a\xF0\x9F\x98\x80z",
    { { { "description", "Detected CESU-8 (converting to UTF-8)." }, { "context", "{ED}{A0}{BD}{ED}{B8}{80}" } } } },
  conversion_case_t{ "ShortTailAfterBreakIsLatin1", "Caf\xE9 au lait", "utf-8", "iso-8859-1", "Caf\xC3\xA9 au lait",
    { decode_error(eilseq_text, "utf-8", "Caf{E9} au lait") } },
  conversion_case_t{ "LongTailAfterBreakKeepsReplacements", "abc\xFF" + x30, "utf-8", "iso-8859-1", "abc<U+00FF>" + x30,
    { decode_error(eilseq_text, "utf-8", "abc{FF}xxxxxxxxx") } },
  conversion_case_t{ "TooManyReplacementsFallBackToLatin1", "\xFF\xFE\xFD\xFC" + std::string(26, 'y'), "utf-8", "iso-8859-1",
    "\xC3\xBF\xC3\xBE\xC3\xBD\xC3\xBC" + std::string(26, 'y'),
    { decode_error(eilseq_text, "utf-8", "{FF}{FE}{FD}{FC}yyyyyy") } },
  // Windows-1252 labelled UTF-8: the rest after the break was read as
  // ISO-8859-1, so its quotes and dashes became invisible controls.
  conversion_case_t{ "ShortTailOfWindows1252IsWindows1252", "It\x92s \x96 ok", "utf-8", "iso-8859-1", "It\xE2\x80\x99s \xE2\x80\x93 ok",
    { decode_error(eilseq_text, "utf-8", "It{92}s {96} ok"),
      { { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." }, { "context", "{92}s {96} ok" } } } },
  conversion_case_t{ "CutUtf8BesideWindows1252StaysLatin1WhenBytesAreUndefined", "ok \x81\x93", "utf-8", "iso-8859-1", "ok \xC2\x81\xC2\x93",
    { decode_error(eilseq_text, "utf-8", "ok {81}{93}") } },
  conversion_case_t{ "IncompleteAtEndIsLatin1", "ok \xE2\x82", "utf-8", "iso-8859-1", "ok \xC3\xA2\xC2\x82",
    { decode_error(einval_text, "utf-8", "ok {E2}{82}"), decode_error(einval_text, "utf-8", "{E2}{82}") } },
  conversion_case_t{ "Gb2312ReadAsGb18030", "\xC4\xE3\xBA\xC3\x81\x30\x81\x30", "gb2312", "iso-8859-1", "\xE4\xBD\xA0\xE5\xA5\xBD\xC2\x80", {} },
  // GB2312's other names: text with characters beyond it (from GBK or
  // GB18030) was read as ISO-8859-1 or showed control characters.
  conversion_case_t{ "Gb2312UnderAnotherNameReadAsGb18030", "\xC4\xE3\xBA\xC3\x81\x30\x81\x30 \x8C\x63", "csgb2312", "iso-8859-1",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xC2\x80 \xE5\xAE\x91", {} },
  conversion_case_t{ "EucCnReadAsGb18030", "\xC4\xE3\x8C\x63", "euc-cn", "iso-8859-1", "\xE4\xBD\xA0\xE5\xAE\x91", {} },
  conversion_case_t{ "WesternIsLatin1", "\xE9t\xE9", "western", "iso-8859-1", "\xC3\xA9t\xC3\xA9", {} },
  conversion_case_t{ "KsC5601IsEucKr", "\xC7\xD1", "ks_c_5601-1987", "iso-8859-1", "\xED\x95\x9C", {} },
  // Korean mailers label their Windows code page EUC-KR; its syllables
  // outside KS X 1001 came out as "<U+008C>c" or as invisible controls.
  conversion_case_t{ "EucKrWithExtendedSyllablesIsCp949", "\xC7\xD1\x8C\x63", "euc-kr", "iso-8859-1", "\xED\x95\x9C\xEB\x98\xA0",
    { { { "description", "Characters outside EUC-KR detected. Instead CP949 is assumed." }, { "context", "{C7}{D1}{8C}c" } } } },
  conversion_case_t{ "KsC5601WithExtendedSyllablesIsCp949", "\xB0\xA1\xC6\x41 ok", "ks_c_5601-1987", "iso-8859-1", "\xEA\xB0\x80\xED\x9E\x8D ok",
    { { { "description", "Characters outside EUC-KR detected. Instead CP949 is assumed." }, { "context", "{B0}{A1}{C6}A ok" } } } },
  conversion_case_t{ "Iso88598iIsIso88598", "\xF9\xEC\xE5\xED", "iso-8859-8-i", "iso-8859-1", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", {} },
  // These decoders hold each letter back for a combining mark that may follow.
  conversion_case_t{ "Windows1255KeepsItsLastLetter", "\xF9\xEC\xE5\xED", "windows-1255", "iso-8859-1", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", {} },
  conversion_case_t{ "Windows1258ComposesAndKeepsItsLastLetter", "Vi\xEA\xF2t \xEA", "windows-1258", "iso-8859-1", "Vi\xE1\xBB\x87t \xC3\xAA", {} },
  conversion_case_t{ "HeldLetterStaysBeforeTheBreak", "\xF9\xFF" + x30, "windows-1255", "iso-8859-1", "\xD7\xA9<U+00FF>" + x30,
    { decode_error(eilseq_text, "windows-1255", "{F9}{FF}xxxxxxxxx") } },
  conversion_case_t{ "HeldLetterStaysBeforeAReplacement", "\xFF\xF9\xFF" + x30, "windows-1255", "iso-8859-1", "<U+00FF>\xD7\xA9<U+00FF>" + x30,
    { decode_error(eilseq_text, "windows-1255", "{FF}{F9}{FF}xxxxxxx") } },
  conversion_case_t{ "SevenBitUnderUnknownName", "plain text", "x-unknown", "iso-8859-1", "plain text",
    { { { "description", "Unknown charset specified for conversion (iconv)" }, { "from_charset", "x-unknown" }, { "to_charset", "UTF-8" } },
      { { "description", "Unknown charset specified for conversion (iconv). Trying UTF-8 instead" }, { "from_charset", "x-unknown" }, { "to_charset", "UTF-8" } } } },
  conversion_case_t{ "EightBitUnderUnknownNameIsRead", "na\xC3\xAFve caf\xC3\xA9", "no-such-charset", "iso-8859-1", "na\xC3\xAFve caf\xC3\xA9",
    { { { "description", "Unknown charset specified for conversion (iconv)" }, { "from_charset", "no-such-charset" }, { "to_charset", "UTF-8" } },
      { { "description", "Unknown charset specified for conversion (iconv). Trying UTF-8 instead" }, { "from_charset", "no-such-charset" }, { "to_charset", "UTF-8" } } } },
  conversion_case_t{ "ConverterOptionsInADeclaredNameAreRefused", "abc", "utf-8//IGNORE", "iso-8859-1", "abc",
    { { { "description", "Unknown charset specified for conversion (iconv)" }, { "from_charset", "utf-8//IGNORE" }, { "to_charset", "UTF-8" } },
      { { "description", "Unknown charset specified for conversion (iconv). Trying UTF-8 instead" }, { "from_charset", "utf-8//IGNORE" }, { "to_charset", "UTF-8" } } } },
  conversion_case_t{ "ByteOrderMarkIsOrdinaryText", "\xEF\xBB\xBF" "abc", "utf-8", "iso-8859-1", "\xEF\xBB\xBF" "abc", {} },
  conversion_case_t{ "NoCharsetEscapeDollarIsIso2022Jp", "\x1B$B0!\x1B(B", "", "", "\xE4\xBA\x9C",
    { { { "description", "Escape character detected in string (charset is “”). Instead ISO-2022-JP is assumed." }, { "context", "{1B}$B0!{1B}(B" } } } },
  // Past the first eight bytes, which are read eight at a time.
  conversion_case_t{ "NoCharsetEscapeAfterPlainTextIsIso2022Jp", "plain text \x1B$B0!\x1B(B", "", "", "plain text \xE4\xBA\x9C",
    { { { "description", "Escape character detected in string (charset is “”). Instead ISO-2022-JP is assumed." },
        { "context", "plain text {1B}$B0!{1B}(B" } } } },
  conversion_case_t{ "EscapeIgnoredWhenSupplierNamesAnotherCharset", "a\x1B$b", "", "iso-8859-1", "a\x1B$b", {} },
  conversion_case_t{ "Iso2022JpWithJisX0212IsJp2", "\x1B$(D0!\x1B(B", "iso-2022-jp", "iso-8859-1", "\xE4\xB8\x82",
    { decode_error(eilseq_text, "iso-2022-jp", "{1B}$(D0!{1B}(B"),
      { { "description", "Escape sequence indicates the charset is “ISO-2022-JP-2” (and not “ISO-2022-JP”)." } } } },
  conversion_case_t{ "Iso2022JpVendorCharacters", "\x1B$B-!\x1B(B", "iso-2022-jp", "iso-8859-1", "\xE2\x91\xA0",
    { decode_error(eilseq_text, "iso-2022-jp", "{1B}$B-!{1B}(B"),
      { { "description", "Trying vendor specific extension “ISO-2022-JP-MS” (instead of “ISO-2022-JP”)." } } } },
  conversion_case_t{ "ShiftJisVendorCharactersAreCp932", "\x87\x40", "shift_jis", "iso-8859-1", "\xE2\x91\xA0",
    { decode_error(eilseq_text, "shift_jis", "{87}@"),
      { { "description", "Failed decoding and no escape sequences detected. Trying “CP932” instead (and not “SHIFT_JIS”)." } } } },
  // Under their other names these texts missed the vendor variants: the
  // escape sequences were dropped and the kanji read as ISO-8859-1.
  conversion_case_t{ "Iso2022JpUnderAnotherNameGetsTheVendorVariant", "\x1B$B-!\x1B(B", "csiso2022jp", "iso-8859-1", "\xE2\x91\xA0",
    { decode_error(eilseq_text, "iso-2022-jp", "{1B}$B-!{1B}(B"),
      { { "description", "Trying vendor specific extension “ISO-2022-JP-MS” (instead of “ISO-2022-JP”)." } } } },
  conversion_case_t{ "ShiftJisUnderAnotherNameGetsCp932", "\x87\x40 \x93\xFA", "sjis", "iso-8859-1", "\xE2\x91\xA0 \xE6\x97\xA5",
    { decode_error(eilseq_text, "shift_jis", "{87}@ {93}{FA}"),
      { { "description", "Failed decoding and no escape sequences detected. Trying “CP932” instead (and not “SHIFT_JIS”)." } } } },
  conversion_case_t{ "Iso2022JpWithoutEscapesTriesEucJp", "\xB0\xA1", "iso-2022-jp", "iso-8859-1", "\xE4\xBA\x9C",
    { decode_error(eilseq_text, "iso-2022-jp", "{B0}{A1}"),
      { { "description", "Failed decoding and no escape sequences detected. Trying “EUC-JP” instead (and not “ISO-2022-JP”)." } } } }
), [](testing::TestParamInfo<conversion_case_t> const& info) { return info.param.name; });

// The converter is generic over its input positions and its sink. String iterators, raw pointers,
// a string and a vector of unsigned bytes must all give the same result.
TEST(ConvertToUtf8Sinks, StringPositionsPointersAndByteVectorsBehaveAlike)
{
  std::string const input = "na\xEFve";
  auto const latin1 = [] { return std::string("iso-8859-1"); };

  // The sink starts with text in it to show that the converter only appends and leaves earlier
  // output alone.
  std::string from_iterators = "kept:";
  convert_to_utf8(input.begin(), input.end(), std::back_inserter(from_iterators), "iso-8859-1", latin1);
  EXPECT_EQ(from_iterators, "kept:na\xC3\xAFve");

  // The elements are unsigned here, so a byte above 7F such as C3 must arrive unchanged although
  // char may be signed.
  std::vector<std::uint8_t> bytes;
  convert_to_utf8(input.data(), input.data() + input.size(), std::back_inserter(bytes), "iso-8859-1", latin1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "na\xC3\xAFve");

  // Without a collector every decision is still taken.
  std::string guessed;
  // EF begins a three-byte UTF-8 sequence, but a plain v follows, so the text is not valid UTF-8
  // and the supplier's answer decides: EF becomes C3 AF.
  convert_to_utf8(input.begin(), input.end(), std::back_inserter(guessed), "", latin1);
  EXPECT_EQ(guessed, "na\xC3\xAFve");
}

// Asking the supplier may be costly for a caller, so it has to be lazy: it is consulted only after
// both plain ASCII and valid UTF-8 have been ruled out. The counter is captured by reference, so
// it sees the calls made inside the converter.
TEST(ConvertToUtf8Sinks, SupplierAskedOnlyWhenNeeded)
{
  int asked = 0;
  auto const supplier = [&] { ++asked; return std::string("iso-8859-1"); };
  std::string out;
  std::string const ascii = "plain";
  convert_to_utf8(ascii.begin(), ascii.end(), std::back_inserter(out), "us-ascii", supplier);
  std::string const utf8 = "\xC3\xA9";
  convert_to_utf8(utf8.begin(), utf8.end(), std::back_inserter(out), "", supplier);
  // Neither text so far needs a guess: the first is pure ASCII, and C3 A9 is valid UTF-8.
  EXPECT_EQ(asked, 0);
  std::string const latin1 = "\xE9";
  // E9 on its own is a cut-off UTF-8 sequence, so a guess is needed. The count must be exactly
  // one, so the answer may not be fetched a second time within a conversion.
  convert_to_utf8(latin1.begin(), latin1.end(), std::back_inserter(out), "", supplier);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(out, "plain\xC3\xA9\xC3\xA9");
}

// Covers the two modes of convert. Without a failure counter it stops at the first fault and
// returns that position; with one it writes a replacement, counts it and carries on to the end. An
// unknown charset returns the start of the input and writes nothing.
TEST(Convert, UnknownCharsetsAndReplacementCounting)
{
  // One collector serves all the calls in this test, so the number of entries at the end also
  // shows which calls reported nothing.
  handler_t collector;
  std::string out;
  std::string const text = "a\xE9z";

  auto stop = convert(text.begin(), text.end(), std::back_inserter(out), "no-such", "UTF-8", nullptr, &collector);
  EXPECT_EQ(stop, text.begin());
  EXPECT_EQ(out, "");

  stop = convert(text.begin(), text.end(), std::back_inserter(out), "no-such", "ISO-8859-1", nullptr, &collector);
  EXPECT_EQ(stop, text.begin());

  // The address of this counter is what turns on replacement. The converter adds to it and does
  // not reset it: the UTF-8 call brings it to 1 and the Shift_JIS call to 2.
  std::size_t failures = 0;
  stop = convert(text.begin(), text.end(), std::back_inserter(out), "utf-8", "UTF-8", &failures, &collector);
  EXPECT_EQ(stop, text.end());
  EXPECT_EQ(out, "a<U+00E9>z");
  EXPECT_EQ(failures, 1u);

  // Bytes below 0x80 in an invalid sequence stand for themselves.
  out.clear();
  // 81 opens a double-byte character, but 20 cannot be its second byte. Only 81 is replaced and
  // the space is kept, while the whole broken sequence counts as one failure.
  std::string const sjis = "\x81\x20x";
  stop = convert(sjis.begin(), sjis.end(), std::back_inserter(out), "shift_jis", "UTF-8", &failures, &collector);
  EXPECT_EQ(stop, sjis.end());
  EXPECT_EQ(out, "<U+0081> x");
  EXPECT_EQ(failures, 2u);

  // Just the two unknown names are recorded; faults that were replaced add no entry. This has to
  // be an ASSERT, because the next check reads the second entry.
  ASSERT_EQ(collector.entries().size(), 2u);
  EXPECT_EQ(collector.entries()[1], (map_t{
    { "description", "Unknown charset specified for conversion (iconv)" }, { "from_charset", "no-such" }, { "to_charset", "ISO-8859-1" } }));
}

// A replacement is text and must be encoded for the target like everything else. Copied in as
// plain bytes, it would put every following UTF-16 unit out of step.
TEST(Convert, ReplacementsReachANonUtf8Target)
{
  std::string out;
  std::size_t failures = 0;
  std::string const text = "a\xFF";
  convert(text.begin(), text.end(), std::back_inserter(out), "utf-8", "UTF-16LE", &failures);
  std::string expected;
  // Each ASCII character becomes its byte followed by a zero in UTF-16LE, so these nine characters
  // give eighteen bytes. The pair is built from a list of characters because a C string would lose
  // the zero.
  for(char const c : std::string("a<U+00FF>"))
    expected += std::string{ c, '\0' };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(failures, 1u);
}

// The output grows from 20000 to 30000 bytes, since each group of four bytes becomes six.
// Comparing the whole text reveals a character that is lost, doubled or split where one buffer
// ends and the next begins.
TEST(Convert, LongTextCrossesManyOutputBuffers)
{
  std::string text;
  for(int i = 0; i < 5000; ++i)
    text += "\xE9t\xE9 ";
  std::string out;
  auto const stop = convert(text.begin(), text.end(), std::back_inserter(out), "iso-8859-1", "UTF-8");
  EXPECT_EQ(stop, text.end());
  std::string expected;
  for(int i = 0; i < 5000; ++i)
    expected += "\xC3\xA9t\xC3\xA9 ";
  EXPECT_EQ(out, expected);
}

// Called without a failure counter, so convert has to stop at the first byte of a bad sequence.
// The rows cover the upper limit of Unicode, the old five- and six-byte forms, overlong forms and
// a lone surrogate.
TEST(Convert, Utf8IsCheckedStrictly)
{
  struct case_t {
    std::string input;
    // Offset from the start of the input. The three bytes of "ok " put a bad sequence at 3, and
    // the valid four-byte character gives 3 + 4 = 7, the full length.
    std::size_t stop;
  };
  case_t const cases[] = {
    { "ok \xF4\x8F\xBF\xBF", 7 },    // U+10FFFF is the last one
    { "ok \xF4\x90\x80\x80", 3 },    // above U+10FFFF
    { "ok \xF8\x88\x80\x80\x80", 3 }, // five-byte form
    { "ok \xFD\xBF\xBF\xBF\xBF\xBF", 3 },
    { "ok \xC0\xAF", 3 },             // overlong
    { "ok \xE0\x80\xAF", 3 },
    { "ok \xED\xBF\xBF", 3 },         // lone low surrogate
  };
  for(auto const& c : cases)
  {
    std::string out;
    auto const stop = convert(c.input.begin(), c.input.end(), std::back_inserter(out), "utf-8", "UTF-8");
    EXPECT_EQ(stop - c.input.begin(), static_cast<std::ptrdiff_t>(c.stop)) << c.input;
    // The output must be exactly the input before the fault, with no part of the rejected sequence
    // in it.
    EXPECT_EQ(out, c.input.substr(0, c.stop));
  }

  // Other decoders may hand on values above U+10FFFF; they never reach the output.
  std::string const ucs4("\x00\x00\x00\x41\x7F\xFF\xFF\xFF\x00\x00\x00\x42", 12);
  std::string out;
  // The three big-endian units are 41, 7FFFFFFF and 42. The middle one lies above the Unicode
  // range and comes out as U+FFFD, bytes EF BF BD, and the conversion still goes on to the B.
  convert(ucs4.begin(), ucs4.end(), std::back_inserter(out), "ucs-4", "UTF-8");
  EXPECT_EQ(out, "A\xEF\xBF\xBD" "B");
}

// Makes every one of 102400 bytes a fault. If each restart looked through the rest again, that
// would come to about five billion byte steps per charset, while linear work passes over the text
// only a small number of times.
TEST(Convert, ManyInvalidBytesInALongTextStayLinear)
{
  // Every invalid byte restarts the converter; that must not rescan the rest.
  std::string const noise(100 * 1024, '\x80');
  // The list mixes stateful, multi-byte and plain encodings, since restarting after a fault may
  // take a different path in each. Byte 80 has to be invalid in any charset added here, or the
  // size check below fails.
  for(char const* charset : { "iso-2022-jp", "utf-8", "shift_jis", "iso-2022-jp-ms", "hz-gb-2312" })
  {
    // A steady clock, so that a change of the system time during the run cannot distort the
    // measurement.
    auto const start = std::chrono::steady_clock::now();
    std::string out;
    std::size_t failures = 0;
    auto const stop = convert(noise.begin(), noise.end(), std::back_inserter(out), charset, "UTF-8", &failures);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stop, noise.end()) << charset;
    EXPECT_EQ(out.size(), noise.size() * 8) << charset; // "<U+0080>" each
    // The limit is loose on purpose of scale: it has to tell linear from quadratic growth even on
    // a slow or busy machine, and is no measure of speed.
    EXPECT_LT(seconds, 10.0) << charset;
  }
}

TEST(Convert, CharsetsGlibcLacks)
{
  struct case_t {
    char const* charset;
    std::string input;
    std::string output;
  };
  case_t const cases[] = {
    // Katakana by designation and by shift, JIS X 0212, JIS X 0201 Roman as ASCII.
    { "iso-2022-jp-ms", "\x1B(I\x31\x1B(B \x0E\x32\x0F!", "\xEF\xBD\xB1 \xEF\xBD\xB2!" },
    { "ISO-2022-JP-MS", "\x1B$(D0!\x1B(J\\", "\xE4\xB8\x82\\" },
    { "iso-2022-jp-1", "\x1B$(D0!\x1B(B", "\xE4\xB8\x82" },
    { "hz-gb-2312", "~{<:Ky2;S{#,NpJ)l6HK!#~}", "\xE5\xB7\xB1\xE6\x89\x80\xE4\xB8\x8D\xE6\xAC\xB2\xEF\xBC\x8C\xE5\x8B\xBF\xE6\x96\xBD\xE6\x96\xBC\xE4\xBA\xBA\xE3\x80\x82" },
    { "macroman", "\x8E", "\xC3\xA9" },
    { "macgreek", "\xE1", "\xCE\xB1" },
    { "big5-hkscs:2008", "\xA4\xA4", "\xE4\xB8\xAD" },
    { "cesu-8", "a\xED\xA0\xBD\xED\xB8\x80", "a\xF0\x9F\x98\x80" },
    { "cesu-8", "a\xED\xA0\xBD", "a\xEF\xBF\xBD" }, // unpaired at the end
  };
  for(auto const& c : cases)
  {
    handler_t collector;
    std::string out;
    auto const stop = convert(c.input.begin(), c.input.end(), std::back_inserter(out), c.charset, "UTF-8", nullptr, &collector);
    EXPECT_EQ(stop, c.input.end()) << c.charset;
    EXPECT_EQ(out, c.output) << c.charset;
    EXPECT_TRUE(collector.empty()) << c.charset;
  }
}

// The stop position is the start of the broken unit, not the byte where the fault was noticed.
// After ESC $ B and a single 0 it is 3: the designation is complete and consumed without output,
// while the cut character begins at 3. Input that ends too early must give the EINVAL text and a
// wrong byte the EILSEQ text.
TEST(Convert, BrokenIso2022JpMsStopsAtTheFault)
{
  struct case_t {
    std::string input;
    std::size_t stop;
    std::string output;
    std::string error;
  };
  case_t const cases[] = {
    { "ab\x1B(x", 2, "ab", eilseq_text },       // unknown designation
    { "ab\x1B$", 2, "ab", einval_text },         // cut inside a designation
    { "\x1B$B0", 3, "", einval_text },           // cut inside a double-byte character
    { "\x1B$B0\x01", 3, "", eilseq_text },      // second byte out of range
    { "a\xA4", 1, "a", eilseq_text },           // 8-bit byte in a 7-bit encoding
  };
  for(auto const& c : cases)
  {
    handler_t collector;
    std::string out;
    auto const stop = convert(c.input.begin(), c.input.end(), std::back_inserter(out), "iso-2022-jp-ms", "UTF-8", nullptr, &collector);
    EXPECT_EQ(stop - c.input.begin(), static_cast<std::ptrdiff_t>(c.stop)) << c.input;
    EXPECT_EQ(out, c.output) << c.input;
    // Exactly one entry per fault. It is an ASSERT because the following line reads the first
    // entry.
    ASSERT_EQ(collector.entries().size(), 1u) << c.input;
    EXPECT_EQ(collector.entries()[0].at("description"), "Unable to decode character sequence (iconv / " + c.error + " / iso-2022-jp-ms)");
  }
}

TEST(JapaneseConvert, EscapeSequenceCounting)
{
  struct case_t {
    char const* name;
    std::string input;
    std::string description;
    // Expected text on standard error. The number holds the bytes after the escape: ( is 28 and x
    // is 78, which gives 0x2878.
    std::string warnings;
  };
  case_t const cases[] = {
    { "TieGoesToJp3", "\x1B$A\x1B(I\x80", "Escape sequence indicates the charset is “ISO-2022-JP-3” (and not “ISO-2022-JP”).", "" },
    { "MoreJp2Wins", "\x1B$A\x1B.A\x1B(I\x80", "Escape sequence indicates the charset is “ISO-2022-JP-2” (and not “ISO-2022-JP”).", "" },
    { "UnknownSequenceWarns", "\x1B(B\x1B(x\x80", "Trying vendor specific extension “ISO-2022-JP-MS” (instead of “ISO-2022-JP”).",
      "Warning: Unknown escape-sequence detected (0x2878)\n" },
    { "TrailingEscapeFormsNothing", "\x80\x1B", "Failed decoding and no escape sequences detected. Trying “EUC-JP” instead (and not “ISO-2022-JP”).", "" },
    { "IntermediatesUpToTheEndFormNothing", "\x80\x1B$(", "Failed decoding and no escape sequences detected. Trying “EUC-JP” instead (and not “ISO-2022-JP”).", "" },
    { "EightBitByteEndsTheSequence", "\x80\x1B$\xA4\xA2", "Failed decoding and no escape sequences detected. Trying “EUC-JP” instead (and not “ISO-2022-JP”).", "" },
  };
  for(auto const& c : cases)
  {
    handler_t collector;
    std::string out;
    // Must be created before the call, since the warning is written to standard error during it. A
    // new one in each round keeps the cases apart.
    ks::test::stderr_capture_t capture;
    japanese_convert(c.input.begin(), c.input.end(), std::back_inserter(out), "iso-2022-jp", &collector);
    EXPECT_EQ(capture.text(), c.warnings) << c.name;
    // The entry at index 1 names the charset chosen after the failed decoding. At least two are
    // required and more are allowed, as the next attempt may report entries of its own.
    ASSERT_GE(collector.entries().size(), 2u) << c.name;
    EXPECT_EQ(collector.entries()[1].at("description"), c.description) << c.name;
  }
}

// Takes six bytes that encode a high and then a low surrogate and writes the one character they
// stand for. The accepted rows are the two ends of the range: D800 with DC00 gives U+10000, and
// DBFF with DFFF gives U+10FFFF. The exclamation mark after the second pair must not be written,
// so bytes beyond the six are left to the caller.
TEST(SurrogatePair, OnlyAHighThenLowPairOfSixBytes)
{
  struct case_t {
    std::string input;
    bool accepted;
    std::string output;
  };
  case_t const cases[] = {
    { "\xED\xA0\x80\xED\xB0\x80", true, "\xF0\x90\x80\x80" },       // U+10000
    { "\xED\xAF\xBF\xED\xBF\xBF!", true, "\xF4\x8F\xBF\xBF" },      // U+10FFFF
    { "\xED\xA0\x80\xED\xB0", false, "" },                          // one byte short
    { "\xED\xB0\x80\xED\xA0\x80", false, "" },                      // low before high
    { "\xED\xA0\x80\xED\xA0\x80", false, "" },                      // two highs
    { "\xED\xA0\x41\xED\xB0\x80", false, "" },                      // not a continuation byte
  };
  for(auto const& c : cases)
  {
    handler_t collector;
    std::string out;
    EXPECT_EQ(handle_surrogate_pair(c.input.begin(), c.input.end(), std::back_inserter(out), &collector), c.accepted);
    EXPECT_EQ(out, c.output);
    // A repair is recorded once, while a refusal leaves no entry, so a caller can try a position
    // without filling the log.
    EXPECT_EQ(collector.entries().size(), c.accepted ? 1u : 0u);
  }
}

// Sends the same ten bytes through all three renderings. The first changes only CR, LF and tab,
// the second also puts control and 8-bit bytes in braces, and the third writes every byte as two
// upper-case hex digits, twenty in all.
TEST(Rendering, EscapesForDiagnostics)
{
  // The zero byte is appended separately with its own length; the first length of 9 covers the
  // bytes from a to E9.
  std::string const bytes = std::string("a\r\n\t\x7F\x1B~ \xE9", 9) + std::string(1, '\0');
  std::string whitespace, hex, raw;
  escape_whitespace(bytes.begin(), bytes.end(), std::back_inserter(whitespace));
  hex_print(bytes.begin(), bytes.end(), std::back_inserter(hex));
  bytes_to_hex(bytes.begin(), bytes.end(), std::back_inserter(raw));
  // Three of the nine bytes grow to two characters each, hence 9 + 3 = 12 before the zero byte.
  EXPECT_EQ(whitespace, std::string("a\\r\\n\\t\x7F\x1B~ \xE9", 12) + std::string(1, '\0'));
  EXPECT_EQ(hex, "a\\r\\n\\t{7F}{1B}~ {E9}{00}");
  EXPECT_EQ(raw, "610D0A097F1B7E20E900");
}

} // namespace
