// Query text a person or a file supplied: whatever it holds, query_text.h
// gives a query or says where and why, and the program goes on. The fuzz target's seed corpus and a table of broken texts go
// through them.
#include "query_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_parser.h>
#include <query/query_text.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class QueryText : public ks::test::query_test_t {
protected:
  query::query_t* compile(std::string const& text, query_parser::parse_error_t& error)
  {
    return query::query_for_text(store->queries, text, error);
  }
};

TEST_F(QueryText, BrokenTextsSayWhereAndWhyAndTheProgramGoesOn)
{
  struct row_t {
    char const* what;
    std::string text;
    size_t position;
    char const* message;
  };
  std::string const deep(50000, '(');
  // Each filter narrows the set the ones before it made: the live query of
  // a chain is as deep as the chain is long (200,000 of them ran the
  // stack out when the query was first asked for its messages).
  std::string chain = "$Msgs";
  for(int i = 0; i < 200000; ++i)
    chain += ".filter(x-box = in)";
  row_t const rows[] = {
    { "unclosed parenthesis", "from = bob and (subject = x", 27, "ends too early" },
    { "closing parenthesis too many", "from = bob)", 10, "from here: \")\"" },
    { "unclosed quote", "subject = 'never closed", 23, "ends too early" },
    { "missing value", "from =", 6, "ends too early" },
    { "unknown operator", "subject <=> x", 9, "from here: \"=> x\"" },
    { "unknown operator word", "subject like bob", 8, "from here: \"like bob\"" },
    { "50,000 open parentheses", deep, 200, "nested deeper than 200 levels" },
    { "200,000 filters one after the other", chain, 5 + 199 * 19 + 8, "nested deeper than 200 levels" },
    { "invalid UTF-8 outside a value", "\xC3\x28 = 1", 0, "from here: \"\\xC3( = 1\"" },
    { "a lone continuation byte after a term", "subject = a \x80\xBF", 12, "from here: \"\\x80\\xBF\"" },
    { "reduce, read but never made", "$Inbox.reduce(3)", 0, "no query can be made" },
  };
  for(auto const& row : rows)
  {
    query_parser::parse_error_t error;
    EXPECT_EQ(compile(row.text, error), nullptr) << row.what;
    EXPECT_THAT(error.message, HasSubstr(row.message)) << row.what;
    EXPECT_EQ(error.position, row.position) << row.what << ": " << error.describe();
  }
  // The program went on: a good text still compiles.
  query_parser::parse_error_t error;
  EXPECT_NE(compile("subject = fine", error), nullptr);
}

TEST_F(QueryText, FiltersOneAfterTheOtherNarrowUpToTheDeepestNesting)
{
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  store->set_header(1, "x-box", "in");
  store->set_header(2, "x-box", "in");
  store->set_header(2, "x-seen", "yes");
  store->set_header(3, "x-box", "out");
  std::string chain = "$Msgs.filter(x-seen exists)";
  for(size_t i = 1; i + 1 < query_parser::max_nesting; ++i)
    chain += ".filter(x-box = in)";
  query_parser::parse_error_t error;
  query::query_t* const narrowed = compile(chain, error);
  ASSERT_NE(narrowed, nullptr) << error.describe();
  EXPECT_EQ(ks::test::describe(narrowed->current_set()), "2");
  EXPECT_EQ(compile(chain + ".filter(x-box = in)", error), nullptr);
  EXPECT_THAT(error.message, HasSubstr("nested deeper than 200 levels"));
  // Inside a filter of its own, the chain starts deeper.
  EXPECT_EQ(compile("$Msgs.filter(x-box = $Msgs" + chain.substr(5) + ".x-box)", error), nullptr);
  EXPECT_THAT(error.message, HasSubstr("nested deeper than 200 levels"));
}

TEST_F(QueryText, InvalidUtf8InsideAValueIsJustBytes)
{
  // Texts are bytes: a quoted value may hold any of them.
  query_parser::parse_error_t error;
  EXPECT_NE(compile("subject = '\xFF\xFE\xC3'", error), nullptr) << error.describe();
}

TEST_F(QueryText, TheFuzzCorpusNeverEndsTheProgram)
{
  std::string const folder = ks::test::source_path("fuzz/corpus/query_parser");
  DIR* const directory = ::opendir(folder.c_str());
  ASSERT_NE(directory, nullptr) << folder;
  size_t files = 0;
  size_t compiled = 0;
  while(dirent const* entry = ::readdir(directory))
  {
    if(entry->d_name[0] == '.')
      continue;
    std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string const text = bytes.str();
    ++files;
    query_parser::parse_error_t error;
    if(compile(text, error))
      ++compiled;
    else
    {
      EXPECT_THAT(error.message, Not(IsEmpty())) << entry->d_name;
      EXPECT_LE(error.position, text.size()) << entry->d_name;
    }
    // Every prefix too: texts cut anywhere, as an editor holds them while
    // a person types.
    for(size_t cut = 0; cut < text.size(); ++cut)
    {
      query_parser::parse_error_t partial;
      if(!compile(text.substr(0, cut), partial))
        EXPECT_LE(partial.position, cut) << entry->d_name << " cut at " << cut;
    }
  }
  ::closedir(directory);
  EXPECT_GT(files, 0u);
  EXPECT_GT(compiled, 0u) << "the corpus holds good queries too";
}

TEST_F(QueryText, AnAliasKeepsItsDefinitionWhenTheNewTextDoesNotCompile)
{
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  store->set_header(1, "x-box", "in");
  store->set_header(2, "x-box", "out");
  query::manager_implementation_t& aliases = store->queries.implementation();
  query_parser::parse_error_t error;
  query::alias_query_t* const alias = query::set_alias_from_text(store->queries, "Box", "x-box = in", error);
  ASSERT_NE(alias, nullptr) << error.describe();
  EXPECT_EQ(query::set_alias_from_text(store->queries, "Box", "x-box = (", error), nullptr);
  EXPECT_THAT(error.describe(), HasSubstr("at byte "));
  EXPECT_EQ(aliases.alias_string("Box"), "x-box = in");
  EXPECT_EQ(ks::test::describe(store->queries.query_for_query_string("$Box")->current_set()), "1");
}

} // namespace
