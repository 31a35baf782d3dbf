/*
 * Tests an ng::buffer_t that has no grammar, together with the tables that follow its edits:
 * marks, pairs, spelling and symbol transformations. Positions are byte offsets throughout, and
 * ranges leave out their end. The random test makes the same edits to a buffer and to a plain
 * string, so the string gives the expected text and line positions. The character tests feed
 * combining marks and broken UTF-8 and check that positions stay inside the text.
 */
#include <bundles/buffer.h>
#include <test_support/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <random>

using ::testing::HasSubstr;

namespace {

// A buffer filled with text but never given a grammar.
std::unique_ptr<ng::buffer_t> buffer_with(std::string const& text)
{
  auto buffer = std::make_unique<ng::buffer_t>();
  buffer->insert(0, text);
  return buffer;
}

std::string joined_chunks(ng::buffer_t const& buffer)
{
  std::string res;
  // Each chunk must start where the one before it ended, so the chunks come in ascending order
  // with no gap or overlap.
  buffer.visit_data([&](char const* bytes, size_t start, size_t length, bool*) {
    EXPECT_EQ(start, res.size());
    res.append(bytes, length);
  });
  return res;
}

} // namespace

TEST(Buffer, NewBufferIsEmptyWithTheRootScope)
{
  ng::buffer_t buffer;
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.lines(), 1u);
  EXPECT_EQ(buffer.begin(0), 0u);
  EXPECT_EQ(buffer.eol(0), 0u);
  EXPECT_EQ(buffer.end(0), 0u);
  EXPECT_EQ(buffer[0], "");
  int calls = 0;
  // Empty text has no chunk to show, so the visitor is not called and visit_data returns false.
  EXPECT_FALSE(buffer.visit_data([&](char const*, size_t, size_t, bool*) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(buffer.sanitize_index(7), 0u);
  EXPECT_EQ(buffer.convert(0), (text::pos_t{ 0, 0, 0 }));
  // A line and column past the text are cut back to its end, which is 0 here.
  EXPECT_EQ(buffer.convert(text::pos_t{ 5, 3, 0 }), 0u);
  EXPECT_EQ(buffer.indent(), (text::indent_t{ 8, 8, false, true }));
  EXPECT_EQ(buffer.scope(0), scope::context_t("text", "text"));
  // Even an empty range gets an entry at 0, so a caller can rely on finding the scope at its
  // start.
  EXPECT_EQ(buffer.scopes(0, 0), (std::map<size_t, scope::scope_t>{ { 0, scope::scope_t("text") } }));
  EXPECT_EQ(ng::to_s(buffer), "«text»«/text»");
  EXPECT_EQ(buffer.xml_substr(), "<text></text>");
  EXPECT_FALSE(buffer.parse_in_flight());
  EXPECT_FALSE(buffer.grammar());
}

TEST(Buffer, XmlEscapesLessThanAndAmpersandOnly)
{
  auto buffer = buffer_with("a<b&c>d");
  EXPECT_EQ(buffer->xml_substr(), "<text>a&lt;b&amp;c>d</text>");
  // Unlike xml_substr, to_s leaves the text unescaped. Bytes 1 up to 4 of the text are <b&.
  EXPECT_EQ(ng::to_s(*buffer, 1, 4), "«text»<b&«/text»");
}

// Text, chunks and the line index against a plain string under random edits.
TEST(Buffer, TextAndLinesAgreeWithAStringUnderRandomEdits)
{
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 random(7);
  ng::buffer_t buffer;
  std::string model;
  // The last two bytes form one é but are drawn separately, so the text often holds broken UTF-8.
  // Edits and line counting work on bytes and must not depend on whole characters.
  std::string const alphabet = "ab\n\xC3\xA9";
  for(int step = 0; step < 600; ++step)
  {
    size_t const from = model.empty() ? 0 : random() % (model.size() + 1);
    // An edit removes at most 7 bytes, and none when to equals from, which makes it a pure
    // insertion. A from equal to the size appends.
    size_t const to = std::min(model.size(), from + random() % 8);
    std::string bytes;
    size_t const length = step % 150 == 0 ? 20000 : random() % 6; // some above one chunk
    for(size_t i = 0; i < length; ++i)
      bytes += alphabet[random() % alphabet.size()];
    buffer.replace(from, to, bytes);
    model.replace(from, to - from, bytes);

    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_EQ(buffer.substr(0, model.size()), model) << step;
    // b may lie up to 19 bytes past the end, where both substr calls must cut the range short. The
    // buffer takes an end offset, the string a length.
    size_t const a = random() % (model.size() + 1), b = a + random() % 20;
    ASSERT_EQ(buffer.substr(a, b), model.substr(a, b - a));
    if(step % 20 == 0)
      ASSERT_EQ(joined_chunks(buffer), model);

    size_t const newlines = std::count(model.begin(), model.end(), '\n');
    ASSERT_EQ(buffer.lines(), newlines + 1);
    size_t const line = random() % buffer.lines();
    // A line starts one past the newline before it. As line is at most the number of newlines,
    // find succeeds on each turn of this loop.
    size_t start = 0;
    for(size_t n = 0; n < line; ++n)
      start = model.find('\n', start) + 1;
    size_t const newline = model.find('\n', start);
    ASSERT_EQ(buffer.begin(line), start);
    // eol stops before the newline and end goes past it. On the last line, which has no newline,
    // both are the size of the text.
    ASSERT_EQ(buffer.eol(line), newline == std::string::npos ? model.size() : newline);
    ASSERT_EQ(buffer.end(line), newline == std::string::npos ? model.size() : newline + 1);
    ASSERT_EQ(buffer.convert(a > model.size() ? model.size() : a).line, size_t(std::count(model.begin(), model.begin() + std::min(a, model.size()), '\n')));
    ASSERT_EQ(buffer.convert(text::pos_t{ line, 2, 0 }), std::min(start + 2, buffer.eol(line)));
  }
}

TEST(Buffer, CharactersAndCombiningMarks)
{
  // e, U+0301 (a mark), x, the euro sign
  auto buffer = buffer_with("e\xCC\x81x\xE2\x82\xAC");
  // code_point moves its index: 5 is the middle byte of the euro sign, so i goes back to 4 and
  // length becomes 3.
  size_t i = 5, length = 0;
  EXPECT_EQ(buffer->code_point(i, length), 0x20ACu);
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ((*buffer)[1], "e\xCC\x81");
  EXPECT_EQ((*buffer)[0], "e\xCC\x81");
  EXPECT_EQ((*buffer)[3], "x");
  // An index inside a character with its marks goes back to the base letter, and one past the end
  // becomes the size.
  EXPECT_EQ(buffer->sanitize_index(1), 0u);
  EXPECT_EQ(buffer->sanitize_index(2), 0u);
  EXPECT_EQ(buffer->sanitize_index(3), 3u);
  EXPECT_EQ(buffer->sanitize_index(99), buffer->size());

  struct row_t {
    uint32_t code_point;
    bool non_base;
  };
  // 0x301, 0x903 and 0x20DD are combining marks, while 0xB4 is an accent that stands by itself.
  // 0x110000 lies just past the last Unicode code point and must still get an answer.
  for(row_t const& row : std::vector<row_t>{ { 'a', false }, { 0xB4, false }, { 0xFF, false }, { 0x301, true }, { 0x903, true }, { 0x20DD, true }, { 0x20AC, false }, { 0x110000, false } })
    EXPECT_EQ(ng::is_non_base(row.code_point), row.non_base) << std::hex << row.code_point;
}

// A lead byte that promises more than the character or the text has is one
// byte of its own: no read leaves the character or the text.
TEST(Buffer, BrokenLeadBytesStayInsideTheCharacterAndTheText)
{
  struct row_t {
    std::string text;
    size_t at;
    uint32_t code_point;
    size_t start, length;
  };
  // The columns are the text, the index asked for, and the expected value, start and length. A
  // broken byte comes back as its own value with length 1, and a stray continuation byte does not
  // go back to the lead before it. The intact four-byte character shows the contrast: asked at
  // index 3, it goes back to 0.
  std::vector<row_t> const rows = {
    { "a\xFE\x80\x80\x80\x80\x80", 1, 0xFE, 1, 1 },
    { "a\xFF\x80\x80\x80\x80\x80\x80", 1, 0xFF, 1, 1 },
    { "a\xFE\x80\x80\x80\x80\x80", 3, 0x80, 3, 1 },
    { "a\xE2\x82", 1, 0xE2, 1, 1 },
    { "a\xE2\x82", 2, 0x82, 2, 1 },
    { "\xF0\x9F\x98\x80", 3, 0x1F600, 0, 4 },
    { std::string(20, '\x80'), 19, 0x80, 19, 1 },
    { "\xC3", 0, 0xC3, 0, 1 },
  };
  for(row_t const& row : rows)
  {
    auto buffer = buffer_with(row.text);
    size_t i = row.at, length = 0;
    EXPECT_EQ(buffer->code_point(i, length), row.code_point) << row.at;
    EXPECT_EQ(i, row.start) << row.at;
    EXPECT_EQ(length, row.length) << row.at;
    EXPECT_LE(i + length, buffer->size());
    EXPECT_LE((*buffer)[row.at].size(), buffer->size());
    // Sanitizing may move an index back but not forward, even in broken text.
    EXPECT_LE(buffer->sanitize_index(row.at), row.at);
  }
}

// A million marks in a row: reading around them is bounded and nothing
// recurses by their number.
TEST(Buffer, LongRunsOfMarksNeedNoRecursion)
{
  std::string text = "e";
  for(int i = 0; i < 200'000; ++i)
    text += "\xCC\x81";
  auto buffer = buffer_with(text);
  struct job_t {
    ng::buffer_t* buffer;
    // Starts at 1 so that the 0 expected below can only come from the thread.
    size_t index = 1;
    size_t character = 0;
  } job{ buffer.get() };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 256 KiB of stack there is little more than one byte for each mark, so one call per mark
  // would overflow it.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
    auto* job = static_cast<job_t*>(arg);
    // size() - 2 is the lead byte of the last mark, the farthest a character start can be from the
    // e at 0.
    job->index = job->buffer->sanitize_index(job->buffer->size() - 2);
    job->character = (*job->buffer)[job->buffer->size() - 2].size();
    return nullptr;
  }, &job), 0);
  // The thread writes into job, a local variable, so it must end before the results are read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.index, 0u);
  // sanitize_index goes all the way back to the e, but the string read at the same place is
  // bounded: longer than one two-byte mark, and far shorter than the run.
  EXPECT_GT(job.character, 2u);
  EXPECT_LT(job.character, 2000u);
}

TEST(BufferMetaData, EditsMoveAndDropEntries)
{
  {
    ng::marks_t marks;
    for(auto [position, text] : std::vector<std::pair<size_t, std::string>>{ { 4, "four" }, { 6, "six" }, { 8, "eight" } })
      marks.set("bookmark", position, text);
    marks.set("other", 5, "five");
    // Bytes 5 up to 8 become 2 bytes. The mark at 6 lies inside and is dropped, the one at 8 moves
    // back by one to 7, and the one at 4 stays.
    marks.replace(nullptr, 5, 8, 2);
    EXPECT_EQ(marks.get("bookmark"), (std::map<size_t, std::string>{ { 4, "four" }, { 7, "eight" } }));
    marks.replace(nullptr, 5, 5, 3);
    EXPECT_EQ(marks.get("other"), (std::map<size_t, std::string>{ { 5, "five" } }));
  }
  {
    ng::pairs_t pairs;
    pairs.add_pair(2, 10, 4);
    pairs.replace(nullptr, 3, 4, 1);
    // The start of a pair holds the given number, 4, and its end holds the next one, 5.
    EXPECT_EQ(pairs.get(), (std::map<size_t, size_t>{ { 2, 4 }, { 10, 5 } }));
    // The edit covers only the end at 10, but its partner at 2 goes too: half a pair is not kept.
    pairs.replace(nullptr, 9, 11, 0);
    EXPECT_TRUE(pairs.get().empty());
    pairs.add_pair(1, 5, 8);
    pairs.replace(nullptr, 3, 5, 1); // an end at `to` is outside and moves with its text
    EXPECT_EQ(pairs.get(), (std::map<size_t, size_t>{ { 1, 8 }, { 4, 9 } }));
  }
  {
    ng::buffer_t buffer;
    buffer.insert(0, std::string(20, 'a'));
    ng::symbols_t& symbols = *buffer.symbols();
    symbols.replace(&buffer, 0, 0, 0);
    ng::spelling_t spelling;
    // A value holds from its position up to the next entry, so these two calls mark 3 up to 6 as
    // misspelled.
    spelling.set(3, true);
    spelling.set(6, false);
    EXPECT_FALSE(spelling.misspelled_at(2));
    EXPECT_TRUE(spelling.misspelled_at(3));
    EXPECT_TRUE(spelling.misspelled_at(5));
    EXPECT_FALSE(spelling.misspelled_at(6));
    // Keys count from the start of the range, so 6 becomes 2. A range that begins inside a
    // misspelling gets an entry at 0 for it, while one that begins in correct text gets none.
    EXPECT_EQ(spelling.misspellings(nullptr, 4, 10), (std::map<size_t, bool>{ { 0, true }, { 2, false } }));
    EXPECT_EQ(spelling.misspellings(nullptr, 0, 10), (std::map<size_t, bool>{ { 3, true }, { 6, false } }));
  }
}

TEST(BufferMetaData, MisspellingsShowAsDynamicScopes)
{
  auto buffer = buffer_with("hello wrold x");
  auto spelling = std::make_shared<ng::spelling_t>();
  spelling->set(6, true);
  spelling->set(11, false);
  buffer->set_spelling(spelling);
  EXPECT_EQ(buffer->scope(6), scope::context_t("text", "text dyn.misspelled"));
  EXPECT_EQ(buffer->scope(11), scope::context_t("text dyn.misspelled", "text"));
  // With false as second argument the dynamic scopes are left out, although 8 lies inside the
  // misspelled word.
  EXPECT_EQ(buffer->scope(8, false), scope::context_t("text", "text"));
  auto const scopes = buffer->scopes(8, 13);
  EXPECT_EQ(scopes, (std::map<size_t, scope::scope_t>{ { 0, scope::scope_t("text dyn.misspelled") }, { 3, scope::scope_t("text") } }));
}

TEST(BufferMetaData, SymbolTransformations)
{
  ks::test::log_capture_t log;
  ng::transform_t const three("s/^ +//;\n# a comment\ns/x/y/g");
  // The comment between the two substitutions makes no record. They run in order: "  axbx" loses
  // its spaces, then each x becomes y.
  ASSERT_EQ(three.records.size(), 2u);
  EXPECT_FALSE(three.records[0].global);
  EXPECT_TRUE(three.records[1].global);
  EXPECT_EQ(three.expand("  axbx"), "ayby");

  struct row_t {
    std::string text;
    size_t records;
    std::string diagnostic;
  };
  // A faulty substitution ends the reading, but the records before it stay, as in the second row.
  // The last row has an escaped slash, which belongs to the pattern and does not end it.
  std::vector<row_t> const rows = {
    { "x", 0, "at offset 0 (expected ‘s’, ‘#’, or space, found x (0x78))" },
    { "s/a/b/ s/c", 1, "at offset 10 (expected ‘/’)" },
    { "s/a/", 0, "at offset 4 (expected /format string/)" },
    { "s", 0, "at offset 1 (expected ‘s’, ‘#’, or space, found" },
    { "s/a\\/b/c/", 1, "" },
  };
  for(row_t const& row : rows)
  {
    // A new capture for each row keeps the messages of one row out of the next.
    ks::test::log_capture_t row_log;
    ng::transform_t const transform(row.text);
    EXPECT_EQ(transform.records.size(), row.records) << row.text;
    if(row.diagnostic.empty())
      EXPECT_TRUE(row_log.errors().empty()) << row.text;
    else
      EXPECT_THAT(row_log.errors(), ::testing::ElementsAre(HasSubstr(row.diagnostic))) << row.text;
  }
  EXPECT_EQ(ng::transform_t("s/a\\/b/c/").expand("xa/b"), "xc");
  // Without records a newline in the text still becomes a space. A newline put in by a replacement
  // shows as ↵.
  EXPECT_EQ(ng::transform_t().expand("one\ntwo"), "one two");
  EXPECT_EQ(ng::transform_t("s/ /\\n/").expand("a b"), "a↵b");
}
