#include <VezMIME/transcode.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using text::transcode_t;

namespace {

// Feeds the chunks in order, then finishes the stream.
std::string run(transcode_t& transcoder, std::vector<std::string> const& chunks, bool finish = true)
{
  std::string out;
  for(auto const& chunk : chunks)
    transcoder(chunk.data(), chunk.data() + chunk.size(), out);
  if(finish)
    transcoder(out);
  return out;
}

struct stream_case_t {
  char const* name;
  std::string source;
  std::string target;
  std::vector<std::string> chunks;
  std::string output;
  std::size_t count;
};

class Transcode : public testing::TestWithParam<stream_case_t> {};

TEST_P(Transcode, Stream)
{
  stream_case_t const& c = GetParam();
  transcode_t transcoder(c.source, c.target);
  ASSERT_TRUE(transcoder.is_open());
  EXPECT_EQ(run(transcoder, c.chunks), c.output);
  EXPECT_EQ(transcoder.count(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Cases, Transcode, testing::Values(
  stream_case_t{ "NoTransliterationGivesEscapes", "UTF-8", "ASCII//TRANSLIT", { "a\xE4\xB8\xADz" }, "a\\xE4\\xB8\\xADz", 3 },
  stream_case_t{ "LatinTransliteration", "UTF-8", "ASCII//TRANSLIT", { "Caf\xC3\xA9 \xE2\x80\x9Cna\xC3\xAFve\xE2\x80\x9D \xC3\x9F \xE2\x82\xAC" }, "Cafe \"naive\" ss EUR", 0 },
  stream_case_t{ "WithoutTransliterationEveryByteIsEscaped", "UTF-8", "ASCII", { "\xC3\xA9" }, "\\xC3\\xA9", 2 },
  stream_case_t{ "CharacterCutBetweenChunks", "UTF-8", "UTF-16LE", { "\xE2\x82", "\xAC!" }, std::string("\xAC\x20!\0", 4), 0 },
  stream_case_t{ "CutCharacterTransliterated", "UTF-8", "ASCII//TRANSLIT", { "\xC3", "\xA9t\xC3", "\xA9" }, "ete", 0 },
  stream_case_t{ "CutCharacterAtTheEndIsEscaped", "UTF-8", "UTF-16LE", { "\xE2\x82" }, "\\xE2\\x82", 0 },
  stream_case_t{ "RejectedPendingByteAloneIsEscaped", "UTF-8", "ASCII", { "a\xC3", "bc" }, "a\\xC3bc", 1 },
  stream_case_t{ "SourceMarkStripped", "UTF-16LE//BOM", "UTF-8", { std::string("\xFF\xFE\x41\x00", 4) }, "A", 0 },
  stream_case_t{ "SourceWithoutMark", "UTF-16LE//BOM", "UTF-8", { std::string("\x41\x00\x42\x00", 4) }, "AB", 0 },
  stream_case_t{ "SourceMarkAcrossChunks", "UTF-16LE//BOM", "UTF-8", { "\xFF", std::string("\xFE\x41\x00", 3) }, "A", 0 },
  stream_case_t{ "PartialMarkIsText", "UTF-16LE//BOM", "UTF-8", { "\xFF", std::string("\x41\x00", 2) }, "\xE4\x87\xBF\\x00", 0 },
  stream_case_t{ "StreamEndingInsideTheMark", "UTF-8//BOM", "UTF-8", { "\xEF\xBB" }, "\\xEF\\xBB", 0 },
  stream_case_t{ "OnlyALeadingMarkIsStripped", "UTF-8//BOM", "UTF-8", { "\xEF\xBB\xBF" "a\xEF\xBB\xBF" }, "a\xEF\xBB\xBF", 0 },
  stream_case_t{ "TargetMarkLeads", "UTF-8", "UTF-16LE//BOM", { "A" }, std::string("\xFF\xFE\x41\x00", 4), 0 },
  stream_case_t{ "EmptyChunkDeliversTheTargetMark", "UTF-8", "UTF-16LE//BOM", { "" }, "\xFF\xFE", 0 },
  stream_case_t{ "HeldBackLetterEndsTheStream", "WINDOWS-1255", "UTF-8", { "\xF9\xEC", "\xE5\xED" }, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0 },
  stream_case_t{ "HeldBackLetterComesBeforeAnEscape", "WINDOWS-1255", "UTF-8", { "\xF9\xFFx" }, "\xD7\xA9\\xFFx", 1 },
  stream_case_t{ "HeldBackLetterTheTargetLacksBlocksNothing", "WINDOWS-1258", "ASCII", { "Vi\xEA\xF2t x" }, "Vi\\xF2t x", 1 },
  stream_case_t{ "StatefulTargetReturnsToAscii", "UTF-8", "ISO-2022-JP", { "\xE4\xBA\x9C" }, "\x1B$B0!\x1B(B", 0 }
), [](testing::TestParamInfo<stream_case_t> const& info) { return info.param.name; });

TEST(TranscodeChunks, LongTextCutEverywhereMatchesOnePiece)
{
  std::string text;
  for(int i = 0; i < 800; ++i)
    text += "na\xC3\xAFve \xE4\xB8\xAD \xF0\x9F\x98\x80 \xFF; ";

  transcode_t whole("UTF-8", "ASCII//TRANSLIT");
  std::string const expected = run(whole, { text });

  for(std::size_t size : { 1u, 2u, 3u, 5u, 4095u })
  {
    transcode_t pieces("UTF-8", "ASCII//TRANSLIT");
    std::vector<std::string> chunks;
    for(std::size_t at = 0; at < text.size(); at += size)
      chunks.push_back(text.substr(at, size));
    EXPECT_EQ(run(pieces, chunks), expected) << size;
    EXPECT_EQ(pieces.count(), whole.count()) << size;
  }
  EXPECT_EQ(expected.substr(0, 36), "naive \\xE4\\xB8\\xAD \\xF0\\x9F\\x98\\x80 ");
}

TEST(TranscodeChunks, BufferFormMatchesStringForm)
{
  std::string const text = "\xE2\x82\xAC 5 \xE2\x82";
  transcode_t transcoder("UTF-8", "ASCII//TRANSLIT");
  std::vector<char> buffer(64);
  char* end = transcoder(text.data(), text.data() + text.size(), buffer.data());
  end = transcoder(end);
  EXPECT_EQ(std::string(buffer.data(), end), "EUR 5 \\xE2\\x82");
}

TEST(TranscodeOpen, UnknownCharsetIsReportedAndLeftClosed)
{
  ks::test::stderr_capture_t capture;
  transcode_t transcoder("no-such-charset//BOM", "UTF-8");
  EXPECT_FALSE(transcoder.is_open());
  EXPECT_EQ(capture.text(), std::string("transcode_t: iconv_open(\"UTF-8\", \"no-such-charset\"): ") + std::strerror(EINVAL) + "\n");
}

TEST(TranscodeOpen, ParseCharset)
{
  struct case_t {
    std::string name;
    std::string result;
    bool found;
  };
  case_t const cases[] = {
    { "UTF-8//BOM", "UTF-8", true },
    { "UTF-8", "UTF-8", false },
    { "UTF-16//BOM//TRANSLIT", "UTF-16//TRANSLIT", true },
    { "ASCII//TRANSLIT//BOM//BOM", "ASCII//TRANSLIT//BOM", true },
    { "utf-8//bom", "utf-8//bom", false },
  };
  for(auto const& c : cases)
  {
    bool found = false;
    EXPECT_EQ(transcode_t::parse_charset(c.name, &found), c.result) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
  // The flag is only ever set, never cleared.
  bool found = true;
  transcode_t::parse_charset("UTF-8", &found);
  EXPECT_TRUE(found);
}

} // namespace
