/*
 * Checks that field paths survive being written as dotted text and read back, how irregular text
 * is read, and how paths are ordered. Regular cases run in both directions; irregular ones are
 * only read, since several texts can give the same path.
 */
#include <VezMIME/field_path.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(FieldPath, WritesAndReadsTheTextForm)
{
  // A component with a dot, a blank or non-ASCII bytes is quoted; unquoted, "b.c" would read back
  // as two components.
  struct { field_path_t path; std::string text; } const cases[] = {
    { {}, "" },
    { { "from", "address" }, "from.address" },
    { { "#source", "#name" }, "#source.#name" },
    { { "##tags", "tag", "#shortname" }, "##tags.tag.#shortname" },
    { { "content-type", "parameter", "split", "smime-type" }, "content-type.parameter.split.smime-type" },
    { { "subject#lc", "body" }, "subject#lc.body" },
    { { "a", "b.c" }, "a.'b.c'" },
    { { "a b", "x" }, "'a b'.x" },
    { { "gr\xC3\xBC\xC3\x9F" "e" }, "'gr\xC3\xBC\xC3\x9F" "e'" },
    { { "Mixed_Case-9" }, "Mixed_Case-9" },
    { { "a", "", "b" }, "a..b" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(to_s(c.path), c.text);
    EXPECT_EQ(string_to_field_path(c.text), c.path) << c.text;
  }
}

TEST(FieldPath, ReadsIrregularText)
{
  // A final dot adds no component, an unclosed quote runs to the end, and quotes inside a bare
  // component are plain characters. In 'a'x.b the x is dropped but leaves an empty component.
  struct { std::string text; field_path_t path; } const cases[] = {
    { "a.", { "a" } },
    { ".", { "" } },
    { "'a'x.b", { "a", "", "b" } },
    { "'a'", { "a" } },
    { "'a'.'b'", { "a", "b" } },
    { "x.'unclosed", { "x", "unclosed" } },
    { "'", { "" } },
    { "''", { "" } },
    { "x.''.y", { "x", "", "y" } },
    { "a''b", { "a''b" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(string_to_field_path(c.text), c.path) << c.text;
}

TEST(FieldPath, WritingWithEmptyComponentsAddsNothingForThem)
{
  // These texts do not read back to the same path: "." gives one empty component and "a." gives
  // only "a".
  EXPECT_EQ(to_s({ "", "" }), ".");
  EXPECT_EQ(to_s({ "a", "" }), "a.");
}

TEST(FieldPath, OrdersShortestFirstThenByComponents)
{
  // Length means the number of components, so "#source" comes last despite its low first byte.
  // Equal lengths compare by unsigned bytes: Z, then t, then 0xC3.
  std::set<field_path_t, less_than_length_cmp> const paths = {
    { "from", "name" }, { "to" }, { "from", "address" }, { "#source", "path", "noinbox" }, { "Z" }, { "\xC3\xA9" }, { "a", "b" },
  };
  std::vector<field_path_t> const expected = {
    { "Z" }, { "to" }, { "\xC3\xA9" }, { "a", "b" }, { "from", "address" }, { "from", "name" }, { "#source", "path", "noinbox" },
  };
  EXPECT_EQ(std::vector<field_path_t>(paths.begin(), paths.end()), expected);

  less_than_length_cmp const less;
  EXPECT_TRUE(less({ "to" }, { "from", "address" }));
  EXPECT_FALSE(less({ "from", "address" }, { "to" }));
  // A path must not be less than itself, as std::set requires of its comparison.
  EXPECT_FALSE(less({ "to" }, { "to" }));
}
