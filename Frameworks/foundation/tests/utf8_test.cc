#include <foundation/diacritics.h>
#include <foundation/no_header_value.h>
#include <foundation/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// (code point, byte length) of each step.
using steps_t = std::vector<std::pair<uint32_t, size_t>>;

// The bytes are copied into a buffer of exactly their size, so that the
// sanitizer reports any read past the end of the range.
class exact_buffer_t {
public:
  explicit exact_buffer_t(std::string const& bytes)
    : _size(bytes.size()), _data(std::make_unique<char[]>(bytes.size()))
  {
    std::memcpy(_data.get(), bytes.data(), bytes.size());
  }
  char* begin() { return _data.get(); }
  char* end() { return _data.get() + _size; }

private:
  size_t _size;
  std::unique_ptr<char[]> _data;
};

template <typename Iterator, typename T>
steps_t walk(T first, T last)
{
  steps_t steps;
  Iterator const end(last, last);
  for(Iterator it(first, last); it != end && steps.size() < 64; ++it)
    steps.emplace_back(*it, it.length());
  return steps;
}

// Runs the same walk over every position type the program uses.
template <template <typename> class Iterator>
void expect_steps(std::string const& bytes, steps_t const& expected)
{
  exact_buffer_t buffer(bytes);
  EXPECT_EQ((walk<Iterator<char*>>(buffer.begin(), buffer.end())), expected) << "char*";
  EXPECT_EQ((walk<Iterator<char const*>>(static_cast<char const*>(buffer.begin()), static_cast<char const*>(buffer.end()))), expected) << "char const*";
  std::string copy = bytes;
  EXPECT_EQ((walk<Iterator<std::string::iterator>>(copy.begin(), copy.end())), expected) << "std::string::iterator";
}

TEST(Utf8Iterator, DecodesEachSequenceByItsLeadByte)
{
  struct case_t {
    std::string bytes;
    steps_t expected;
  };
  case_t const cases[] = {
    { "", {} },
    { "ab", { { 'a', 1 }, { 'b', 1 } } },
    { std::string(1, '\0'), { { 0, 1 } } },
    { "\xC3\xA9", { { 0xE9, 2 } } },
    { "\xE2\x82\xAC" "x", { { 0x20AC, 3 }, { 'x', 1 } } },
    { "\xF0\x9F\x98\x80", { { 0x1F600, 4 } } },
    { "\xF8\x88\x80\x80\x80", { { 0x200000, 5 } } },
    { "\xFD\xBF\xBF\xBF\xBF\xBF", { { 0x7FFFFFFF, 6 } } },
    // Lenient forms: a continuation byte out of place stands alone; the bytes
    // after a lead byte are not checked; an overlong form decodes to its value.
    { "\x80" "a", { { 0x80, 1 }, { 'a', 1 } } },
    { "\xC3" "A", { { 0xC1, 2 } } },
    { "\xC0\x80", { { 0, 2 } } },
    { "\xFE\xFF", { { 0xFE, 1 }, { 0xFF, 1 } } },
    // Sequences cut short by the end of the range use the bytes that remain.
    { "a\xE2\x82", { { 'a', 1 }, { 0x82, 2 } } },
    { "\xF0", { { 0, 1 } } },
    { "\xFD\xBF", { { 0x7F, 2 } } },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    expect_steps<utf8::iterator_t>(c.bytes, c.expected);
  }
}

TEST(Utf8Iterator, ComparesByPositionAndStepsOnce)
{
  std::string const text = "\xC3\xA9x";
  utf8::iterator_t first(text.begin(), text.end());
  utf8::iterator_t copy = first;
  EXPECT_EQ(first, copy);
  auto const old = first++;
  EXPECT_EQ(old, copy);
  EXPECT_NE(first, copy);
  EXPECT_EQ(first.position(), text.begin() + 2);
  EXPECT_EQ(*first, uint32_t('x'));
  ++first;
  EXPECT_EQ(first, utf8::iterator_t(text.end(), text.end()));
  EXPECT_EQ(first.length(), 0u);
}

TEST(Utf8ToS, WritesTheExtendedFormOfUpToSixBytes)
{
  struct case_t {
    uint32_t code_point;
    std::string expected;
  };
  case_t const cases[] = {
    { 0, std::string(1, '\0') },
    { 0x7F, "\x7F" },
    { 0x80, "\xC2\x80" },
    { 0x7FF, "\xDF\xBF" },
    { 0x800, "\xE0\xA0\x80" },
    { 0xD800, "\xED\xA0\x80" },
    { 0xFFFF, no_header_value },
    { 0x10000, "\xF0\x90\x80\x80" },
    { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
    { 0x1FFFFF, "\xF7\xBF\xBF\xBF" },
    { 0x200000, "\xF8\x88\x80\x80\x80" },
    { 0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF" },
    { 0x4000000, "\xFC\x84\x80\x80\x80\x80" },
    { 0x40000000, "\xFD\x80\x80\x80\x80\x80" },
    { 0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF" },
    { 0xFFFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(utf8::to_s(c.code_point), c.expected) << std::hex << c.code_point;
}

TEST(Utf8ToS, IteratorReadsBackEveryWrittenValue)
{
  // Steps that grow with the value reach every length and many bit patterns
  // of each, in a few thousand rounds.
  for(uint64_t cp = 0; cp <= 0x7FFFFFFF; cp += 1 + cp / 64)
  {
    std::string const bytes = utf8::to_s(static_cast<uint32_t>(cp));
    utf8::iterator_t it(bytes.begin(), bytes.end());
    ASSERT_EQ(*it, cp);
    ASSERT_EQ(it.length(), bytes.size());
  }
}

TEST(DiacriticsIterator, GroupsABaseWithTheMarksThatFollowIt)
{
  struct case_t {
    std::string bytes;
    steps_t expected;  // base code point and byte length of each character
  };
  case_t const cases[] = {
    { "", {} },
    { "e\xCC\x81x", { { 'e', 3 }, { 'x', 1 } } },
    { "a\xCC\x88\xCC\x81" "b", { { 'a', 5 }, { 'b', 1 } } },                       // two marks (Mn)
    { "\xE0\xA4\x95\xE0\xA4\x83", { { 0x915, 6 } } },                                // spacing mark (Mc)
    { "x\xE2\x83\x9D", { { 'x', 4 } } },                                             // enclosing mark (Me)
    { "\xCC\x81" "e", { { 0x301, 2 }, { 'e', 1 } } },                                // a mark first is a base
    { "\xCC\x81\xCC\x81", { { 0x301, 4 } } },
    { "\xC3\xA9\xC3\xA9", { { 0xE9, 2 }, { 0xE9, 2 } } },                            // precomposed
    { "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", { { 0x1F44D, 4 }, { 0x1F3FD, 4 } } },      // a modifier is no mark
    // Cut short inside a mark: the walk ends exactly at the end of the range.
    { "e\xCC", { { 'e', 1 }, { 0xC, 1 } } },
    { "e\xE2\x83", { { 'e', 1 }, { 0x83, 2 } } },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    expect_steps<diacritics::iterator_t>(c.bytes, c.expected);
  }
}

TEST(DiacriticsIterator, TellsWhereTheNextCharacterStarts)
{
  std::string const text = "e\xCC\x81x";
  diacritics::iterator_t it(text.data(), text.data() + text.size());
  EXPECT_EQ(it.position(), text.data());
  EXPECT_EQ(it.next(), text.data() + 3);
  ++it;
  EXPECT_EQ(it.position(), text.data() + 3);
  EXPECT_EQ(*it, uint32_t('x'));
  ++it;
  EXPECT_EQ(it, diacritics::iterator_t(text.data() + text.size(), text.data() + text.size()));
}

TEST(DiacriticsIsNonBase, HoldsForCombiningMarksOnly)
{
  EXPECT_TRUE(diacritics::is_non_base(0x301));
  EXPECT_TRUE(diacritics::is_non_base(0x903));
  EXPECT_TRUE(diacritics::is_non_base(0x20DD));
  EXPECT_FALSE(diacritics::is_non_base('e'));
  EXPECT_FALSE(diacritics::is_non_base(0xB4));   // acute accent, a spacing symbol
  EXPECT_FALSE(diacritics::is_non_base(0x1F3FD));
  EXPECT_FALSE(diacritics::is_non_base(0xFFFFFFFF));
}

} // namespace
