// Detail entries on a part and their one-line JSON form.
#include <VezMIME/body_part.h>
#include <VezMIME/details.h>

#include <gtest/gtest.h>

namespace {

details::entry_t entry(std::string const& description, std::string const& priority = "")
{
  details::entry_t result{ { "description", description } };
  // The key is left out when there is no priority, so the entry differs from one holding an empty
  // "#priority".
  if(!priority.empty())
    result["#priority"] = priority;
  return result;
}

TEST(Details, SetDetailsTellsWhetherAnythingChanged)
{
  body_part_t part;
  details::entries_t const entries{ entry("a"), entry("b") };
  EXPECT_TRUE(part.set_details(details::decoding, entries));
  EXPECT_FALSE(part.set_details(details::decoding, entries));
  EXPECT_TRUE(part.has_details(details::decoding));

  EXPECT_TRUE(part.set_details(details::decoding, { entry("b"), entry("a") })); // order counts
  // Changing a single value inside one entry counts as a change too.
  EXPECT_TRUE(part.set_details(details::decoding, { entry("b"), entry("a", "low") }));

  EXPECT_TRUE(part.set_details(details::decoding, {}));
  EXPECT_FALSE(part.has_details(details::decoding));
  EXPECT_EQ(part.details.count(details::decoding), 1u); // the kind stays, empty

  // Setting an empty list on a kind that was never set reports no change, unlike emptying one that
  // had entries.
  EXPECT_FALSE(part.set_details(details::tnef, {}));
  EXPECT_FALSE(part.has_details(details::tnef));
}

TEST(Details, MostSevereLevelOverAllKinds)
{
  struct case_t { std::vector<std::string> priorities; char const* level; };
  // The expected level does not depend on position: "signed" outranks "encrypted", which outranks
  // "low". An unknown priority such as "bogus" counts as none.
  case_t const cases[] = {
    { { "low", "encrypted" }, "encrypted" },
    { { "low", "encrypted", "signed" }, "signed" },
    { { "info", "medium", "high" }, "high" },
    { { "", "" }, "" },
    { { "info" }, "info" },
    { { "bogus" }, "" },
  };
  for(auto const& c : cases)
  {
    body_part_t part;
    int kind = 1;
    for(auto const& priority : c.priorities)
    {
      part.set_details(details::details_t(kind), { entry("x", priority) });
      // Kinds are single bits, so three priorities land under kinds 1, 2 and 4 and none replaces
      // another.
      kind <<= 1;
    }
    // Kind 0 has no bit set and asks for the maximum over all kinds.
    EXPECT_EQ(part.max_details_level(details::details_t(0)), c.level);
  }
}

TEST(Details, JsonFormIsOneLineInKeyOrder)
{
  // Keys come out sorted, and '#' sorts before letters, so "#priority" precedes "description"
  // although entry() sets it last.
  EXPECT_EQ(details::to_json({ entry("Not signed", "high") }), R"([ { "#priority": "high", "description": "Not signed" } ])");
  EXPECT_EQ(details::to_json({ entry("a"), entry("b") }), R"([ { "description": "a" }, { "description": "b" } ])");
  EXPECT_EQ(details::to_json({ details::entry_t{} }), "[ {} ]");
  // No entries give an empty string, not "[]", whereas one empty entry above still gives an
  // object.
  EXPECT_EQ(details::to_json({}), "");

  // Line breaks and quotes are escaped, non-ASCII kept, invalid UTF-8 replaced.
  std::string const text = details::to_json({ { { "description", "line\none \"q\" café \xFF" } } });
  // The lone byte FF becomes U+FFFD, the three bytes EF BF BD, so the output stays valid UTF-8.
  EXPECT_EQ(text, "[ { \"description\": \"line\\none \\\"q\\\" café \xEF\xBF\xBD\" } ]");
}

TEST(Details, JsonFormReadsBack)
{
  // The "#buttons" value is JSON text itself; it must be escaped as a string and come back
  // unparsed.
  details::entries_t const original{ entry("Signed with\nnewline", "signed"), { { "0:Row", "x" }, { "#buttons", R"([{"a":1}])" } } };
  details::entries_t read;
  details::append_from_json(details::to_json(original), read);
  EXPECT_EQ(read, original);

  details::append_from_json("{ \"description\": \"object\" }", read);
  details::append_from_json("[1, \"x\", null]", read);
  details::append_from_json("[ {", read);
  // A bare object, an array without objects and truncated text each append nothing and leave
  // earlier entries alone.
  EXPECT_EQ(read.size(), original.size());

  details::entries_t odd;
  details::append_from_json(R"([ { "n": 1.5, "b": true, "o": {"k": "v"} } ])", odd);
  ASSERT_EQ(odd.size(), 1u);
  // Values that are not strings are kept as their JSON text, a nested object in compact form
  // without spaces.
  EXPECT_EQ(odd[0], (details::entry_t{ { "n", "1.5" }, { "b", "true" }, { "o", R"({"k":"v"})" } }));
}

} // namespace
