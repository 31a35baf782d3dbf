// The paragraph index of body search and its limits.
#include "store_fixture.h"

#include <store/paragraph_index.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

class paragraph_index_test : public store_test_t {
protected:
  void SetUp() override
  {
    store_test_t::SetUp();
    store = std::make_unique<test_store_t>(database);
    // Has to come before anything is indexed: the lower-cased text is written along with the
    // paragraphs, and a test below reads it from "#unquoted#lc".
    store->manager.lowercase_cache_insert("#unquoted");
  }
  void index(std::string const& text, int32_t id = 1)
  {
    // The index takes a pair of pointers into the text, which the caller's string keeps alive
    // during the call.
    add_paragraphs_to_database(id, store->manager, text.data(), text.data() + text.size());
  }
  std::vector<std::string> values(std::string const& field, int32_t id = 1)
  {
    std::vector<std::string> out;
    // Copies each value out as a string, in the order the column yields them, so the tests can
    // check the order of paragraphs too.
    store->manager.oracle_for_field_string(field)->apply_no_return(id, [&](header_string_t const& v) { out.push_back(v.to_string()); }, 0);
    return out;
  }
  std::unique_ptr<test_store_t> store;
};

TEST_F(paragraph_index_test, paragraphs_and_quotes)
{
  struct case_t {
    std::string text;
    std::vector<std::string> unquoted;
    std::vector<std::string> quoted;
  };
  // Quote marks and surrounding blanks are stripped, and a line holding nothing but ">" leaves no
  // empty paragraph. A change between quoted and plain text ends a paragraph even without a blank
  // line, so "text" and "more" stay separate.
  std::vector<case_t> const cases = {
    { "> word\nsecond line\n", { "second line" }, { "word" } },
    { "one\ntwo\n\nthree\n", { "one\ntwo", "three" }, {} },
    { "\n\n  indented  \t\n", { "indented" }, {} },
    { ">> deep\n>\n> shallow  \nplain", { "plain" }, { "deep", "shallow" } },
    { "text\n> quote\nmore\n", { "text", "more" }, { "quote" } },
    { "", {}, {} },
    { "\n\n\n", {}, {} },
  };
  // A fresh id per case keeps the values of one text from mixing with those of the next.
  int32_t id = 1;
  for(case_t const& test : cases)
  {
    index(test.text, id);
    EXPECT_THAT(values("#unquoted", id), ElementsAreArray(test.unquoted)) << test.text;
    EXPECT_THAT(values("#quoted", id), ElementsAreArray(test.quoted)) << test.text;
    ++id;
  }
  index("Mixed CASE Words", 50);
  EXPECT_THAT(values("#unquoted#lc", 50), ElementsAre("mixed case words"));
}

TEST_F(paragraph_index_test, the_limits_bound_the_work)
{
  std::string many;
  for(int i = 0; i != 2000; ++i)
    many += "p" + std::to_string(i) + "\n\n";
  index(many, 1);
  std::vector<std::string> const stored = values("#unquoted", 1);
  // The paragraphs p0 to p1000 make 1001. They come to under 4000 bytes together, so it is the
  // count that stops the index here, not the limit on the total.
  ASSERT_EQ(stored.size(), 1001u);
  EXPECT_EQ(stored.back(), "p1000");

  // A paragraph over 4096 bytes is skipped; the index goes on.
  index("short\n\n" + std::string(5000, 'x') + "\n\nafter\n", 2);
  EXPECT_THAT(values("#unquoted", 2), ElementsAre("short", "after"));

  // A quote deeper than 256 levels ends the index.
  index("first\n" + std::string(257, '>') + " deep\nlast\n", 3);
  // The line has one level too many, 257. Unlike the overlong paragraph above, it is not just
  // skipped: "last" is missing as well.
  EXPECT_THAT(values("#unquoted", 3), ElementsAre("first"));
  EXPECT_TRUE(values("#quoted", 3).empty());

  // The total: indexing stops after the paragraph that passes 40000 bytes.
  std::string big;
  // At 4000 bytes a paragraph stays below the 4096 that would get it skipped. Ten of them make
  // exactly 40000, which does not yet pass the limit; the eleventh brings 44000, is still stored,
  // and ends the work.
  for(int i = 0; i != 20; ++i)
    big += std::string(4000, char('a' + i)) + "\n\n";
  index(big, 4);
  EXPECT_EQ(values("#unquoted", 4).size(), 11u);
}

} // namespace
} // namespace ks::test
