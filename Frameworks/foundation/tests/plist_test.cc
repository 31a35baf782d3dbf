/*
 * Checks the property-list value type and the functions that read and edit it: comparison,
 * conversion, lookup by dotted path and access to dictionary entries. Conversion cases go through
 * one table-driven helper that first sets the output to a known sentinel, so an untouched output
 * can be told from one written by a failed conversion. The path and accessor tests then feed in
 * values of other kinds, which shows where a call converts, falls back to a default or refuses.
 * The tests share a few constant values and build the dictionaries they edit themselves.
 */
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include "plist_test_print.h"

#include <gtest/gtest.h>

using namespace plist;

namespace {

// Puts nested containers, a date and raw bytes into one value, so equality and copying are tested
// several levels deep. The copy test relies on the list having three elements.
any_t sample_tree()
{
  return dictionary_t{
    { "list", array_t{ int32_t(1), "two", dictionary_t{ { "x", true } } } },
    { "when", vez::date_t(12.5) },
    { "blob", data_t{ 1, 2, 3 } },
  };
}

} // namespace

TEST(PlistValue, AlternativesKeepTheirIndexAndCompareByAlternativeAndContent)
{
  // A default-constructed value is not empty: it holds the boolean false, so code that needs "no
  // value" has to express it in another way.
  EXPECT_EQ(any_t().index(), size_t(kind_boolean));
  EXPECT_EQ(std::get<bool>(any_t()), false);
  EXPECT_EQ(any_t(int32_t(-1)).index(), size_t(kind_integer));
  EXPECT_EQ(any_t(uint64_t(1)).index(), size_t(kind_large_integer));
  EXPECT_EQ(any_t("text").index(), size_t(kind_string));
  EXPECT_EQ(any_t(data_t{}).index(), size_t(kind_data));
  EXPECT_EQ(any_t(vez::date_t()).index(), size_t(kind_date));
  EXPECT_EQ(any_t(array_t{}).index(), size_t(kind_array));
  EXPECT_EQ(any_t(dictionary_t{}).index(), size_t(kind_dictionary));

  // Equality never converts. The number 5 as int32_t differs from 5 as uint64_t, and 1 differs
  // from true, even though the conversion functions can turn one into the other. The last row
  // shows that this also holds for values inside a dictionary.
  struct { any_t lhs, rhs; bool equal; } const cases[] = {
    { int32_t(5), uint64_t(5), false },
    { int32_t(5), "5", false },
    { int32_t(1), true, false },
    { uint64_t(7), uint64_t(7), true },
    { "a", "a", true },
    { data_t{ 1, 2 }, data_t{ 1, 2 }, true },
    { data_t{ 1, 2 }, data_t{ 1 }, false },
    { vez::date_t(1.25), vez::date_t(1.25), true },
    { vez::date_t(1.25), vez::date_t(1.0), false },
    { array_t{ int32_t(1), "a" }, array_t{ int32_t(1), "a" }, true },
    { array_t{ int32_t(1), "a" }, array_t{ "a", int32_t(1) }, false },
    { array_t{ int32_t(1) }, array_t{ int32_t(1), int32_t(1) }, false },
    { sample_tree(), sample_tree(), true },
    { dictionary_t{ { "a", int32_t(1) } }, dictionary_t{ { "b", int32_t(1) } }, false },
    { dictionary_t{ { "a", int32_t(1) } }, dictionary_t{ { "a", uint64_t(1) } }, false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(c.lhs == c.rhs, c.equal) << to_s(c.lhs) << " vs " << to_s(c.rhs);

  // Value semantics: a copy is independent of its source.
  any_t original = sample_tree();
  any_t copy = original;
  // Appends through the copy, two containers down. The original list must still have 3 elements,
  // which would fail if copies shared their nested containers.
  std::get<array_t>(std::get<dictionary_t>(copy)["list"]).push_back(int32_t(4));
  EXPECT_EQ(std::get<array_t>(std::get<dictionary_t>(original)["list"]).size(), 3u);
}

namespace {

any_t const a_data = data_t{ 1 };
any_t const a_date = vez::date_t(5);
any_t const an_array = array_t{ int32_t(1) };
any_t const a_dictionary = dictionary_t{ { "k", int32_t(1) } };

// One row of a conversion table. The expected result and the expected output are separate fields
// because a conversion may return false and still have written something.
template <typename T> struct conversion_t {
  any_t from;
  bool ok;
  T stored; // what the output holds afterwards; starts as the sentinel
};

template <typename T> void check_conversions(std::vector<conversion_t<T>> const& cases, T sentinel)
{
  for(auto const& c : cases)
  {
    // Reset for every row, so that a value left by the previous conversion can't pass for this
    // one's result.
    T out = sentinel;
    EXPECT_EQ(convert_to(c.from, out), c.ok) << to_s(c.from);
    EXPECT_EQ(out, c.stored) << to_s(c.from);
  }
}

} // namespace

TEST(PlistConvert, ToBoolean)
{
  // Numbers are true unless zero. Among strings just "0" and ":false" give false here; "false",
  // "NO" and the empty string all convert to true. The sentinel is true, so a refused kind that
  // wrote false would be noticed.
  check_conversions<bool>({
    { true, true, true }, { false, true, false },
    { int32_t(0), true, false }, { int32_t(-3), true, true },
    { uint64_t(0), true, false }, { uint64_t(1) << 40, true, true },
    { "0", true, false }, { ":false", true, false }, { ":true", true, true },
    { "false", true, true }, { "NO", true, true }, { "", true, true },
    { a_data, false, true }, { a_date, false, true }, { an_array, false, true }, { a_dictionary, false, true },
  }, true);
}

TEST(PlistConvert, ToInteger)
{
  // A uint64_t outside the int32_t range returns false but still stores its low 32 bits: 2^32 + 5
  // leaves 5, and 2147483648 leaves INT32_MIN. Strings follow C prefixes, so "010" is octal 8 and
  // "0x1F" is 31. They report success even for "abc", which gives 0, and for "4294967297", which
  // is 2^32 + 1 and is cut to 1. Data, dates and containers leave the 99 alone.
  check_conversions<int32_t>({
    { true, true, 1 }, { false, true, 0 }, { int32_t(-7), true, -7 },
    { uint64_t(2147483647), true, 2147483647 },
    { uint64_t(2147483648u), false, INT32_MIN },
    { (uint64_t(1) << 32) + 5, false, 5 },
    { "0x1F", true, 31 }, { "010", true, 8 }, { "-12", true, -12 }, { " 42", true, 42 },
    { "abc", true, 0 }, { "4294967297", true, 1 },
    { a_data, false, 99 }, { a_date, false, 99 }, { an_array, false, 99 }, { a_dictionary, false, 99 },
  }, 99);
}

TEST(PlistConvert, ToLargeInteger)
{
  // Unlike the int32_t conversion, this one refuses booleans and leaves the output untouched. A
  // negative int32_t returns false yet stores the wrapped value, so -1 leaves UINT64_MAX, while
  // the string "-1" gives the same number and counts as a success.
  check_conversions<uint64_t>({
    { true, false, 99 }, { int32_t(5), true, 5 }, { int32_t(-1), false, UINT64_MAX },
    { UINT64_MAX, true, UINT64_MAX }, { "0x10", true, 16 }, { "18446744073709551615", true, UINT64_MAX },
    { "-1", true, UINT64_MAX }, { "junk", true, 0 },
    { a_data, false, 99 }, { a_date, false, 99 }, { an_array, false, 99 }, { a_dictionary, false, 99 },
  }, 99);
}

TEST(PlistConvert, ToStringAndContainers)
{
  // Booleans become "1" and "0" here, not the ":true" and ":false" of the printed text form.
  check_conversions<std::string>({
    { true, true, "1" }, { false, true, "0" }, { int32_t(-5), true, "-5" },
    { UINT64_MAX, true, "18446744073709551615" }, { "x", true, "x" },
    { a_data, false, "keep" }, { a_date, false, "keep" }, { an_array, false, "keep" }, { a_dictionary, false, "keep" },
  }, "keep");

  for(any_t const& from : { any_t(true), any_t("a"), a_dictionary, a_data })
  {
    // Starts with one element, so the check below also catches a refused conversion that clears
    // the array.
    array_t out{ "keep" };
    EXPECT_FALSE(convert_to(from, out));
    EXPECT_EQ(out, array_t{ "keep" });
  }
  array_t array;
  EXPECT_TRUE(convert_to(an_array, array));
  EXPECT_EQ(any_t(array), an_array);

  dictionary_t dictionary;
  EXPECT_FALSE(convert_to(an_array, dictionary));
  EXPECT_TRUE(convert_to(a_dictionary, dictionary));
  EXPECT_EQ(any_t(dictionary), a_dictionary);

  // `get` returns an empty value when the conversion fails.
  EXPECT_EQ(get<std::string>(int32_t(5)), "5");
  EXPECT_EQ(get<std::string>(a_dictionary), "");
  EXPECT_EQ(get<array_t>(a_dictionary), array_t());
  EXPECT_EQ(get<dictionary_t>(a_dictionary).size(), 1u);
}

TEST(PlistKeyPath, FindsNestedValuesAndKeysHoldingDots)
{
  dictionary_t const root{
    { "a", dictionary_t{ { "x", int32_t(1) } } },
    { "a.b", "dotted" },
    { "v.1", dictionary_t{ { "name", "inner" }, { "n.o", "deep" } } },
    { "", "empty key" },
    { "flag", ":false" },
    { "count", "0x20" },
  };
  any_t const value = root;

  // A path is matched from its shortest leading part, and a dot is taken into the key just when
  // that shorter key is missing. For "v.1.n.o", "v" is missing, so "v.1" is taken; inside it "n"
  // is missing, so "n.o" is taken and gives "deep". Once a part is found there is no way back to a
  // longer key.
  struct { char const* path; bool found; char const* text; } const cases[] = {
    { "a.x", true, "1" },
    { "a.b", false, "" },          // "a" is found first; its lack of "b" is final
    { "v.1.name", true, "inner" }, // "v" is missing, so "v.1" is tried
    { "v.1.n.o", true, "deep" },
    { "", true, "empty key" },
    { "missing", false, "" },
    { "a.x.y", false, "" },        // 1 is no dictionary
    { "a", false, "" },            // a dictionary does not convert to a string
  };
  for(auto const& c : cases)
  {
    std::string out = "untouched";
    EXPECT_EQ(get_key_path(value, c.path, out), c.found) << c.path;
    // A failed lookup leaves the caller's variable as it was, so callers can preset it with a
    // default.
    EXPECT_EQ(out, c.found ? c.text : "untouched") << c.path;
  }

  // With "a" gone nothing hides the dotted key any more, and the same path that failed above now
  // finds it.
  dictionary_t without_a = root;
  without_a.erase("a");
  std::string dotted;
  EXPECT_TRUE(get_key_path(without_a, "a.b", dotted));
  EXPECT_EQ(dotted, "dotted");

  // The output's type selects the conversion, with the same rules as a direct one: ":false"
  // becomes false and "0x20" becomes 32. The flag starts as true so that the change is visible.
  bool flag = true;
  EXPECT_TRUE(get_key_path(root, "flag", flag));
  EXPECT_FALSE(flag);
  int32_t count = 0;
  EXPECT_TRUE(get_key_path(root, "count", count));
  EXPECT_EQ(count, 32);
  // An any_t output takes the value found whatever its kind, here a whole dictionary.
  any_t inner;
  EXPECT_TRUE(get_key_path(root, "v.1", inner));
  EXPECT_EQ(get<std::string>(std::get<dictionary_t>(inner)["name"]), "inner");
  dictionary_t nested;
  EXPECT_TRUE(get_key_path(root, "a", nested));
  EXPECT_EQ(nested.size(), 1u);

  std::string out;
  EXPECT_FALSE(get_key_path(any_t("not a dictionary"), "a", out));
}

TEST(PlistKeyPath, UuidsComeFromCanonicalStringsOnly)
{
  // "short" lacks one digit of its last group. "item.uuid" is in lower case, which is accepted,
  // although printing the UUID gives upper case.
  dictionary_t const root{
    { "item", dictionary_t{ { "uuid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9" } } },
    { "hyphens", "------------------------------------" },
    { "short", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F" },
    { "number", int32_t(5) },
  };
  vez::uuid_t uuid;
  EXPECT_TRUE(get_key_path(root, "item.uuid", uuid));
  EXPECT_EQ(vez::to_s(uuid), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");

  // The hyphens-only string is accepted and yields the null UUID. The earlier value is put back
  // afterwards so that the refused paths below are compared with something other than null.
  vez::uuid_t const before = uuid;
  EXPECT_TRUE(get_key_path(root, "hyphens", uuid));
  EXPECT_TRUE(uuid.is_null());
  uuid = before;
  for(char const* path : { "short", "number", "missing" })
  {
    EXPECT_FALSE(get_key_path(root, path, uuid)) << path;
    EXPECT_EQ(uuid, before) << path;
  }
}

TEST(PlistAccessors, NestedContainersAreFoundCreatedButNeverReplaced)
{
  dictionary_t root{ { "text", "x" }, { "sub", dictionary_t{ { "k", int32_t(1) } } }, { "list", array_t{} } };

  // Without the third argument this is a pure lookup: a missing key gives nullptr, and the count
  // below proves that no entry was added.
  EXPECT_EQ(get_dictionary(root, "missing"), nullptr);
  EXPECT_EQ(root.count("missing"), 0u);
  // With true, a missing key gets an empty dictionary. The returned pointer refers to the one
  // stored in root, so the insertion through it shows up there.
  dictionary_t* created = get_dictionary(root, "missing", true);
  ASSERT_NE(created, nullptr);
  created->emplace("new", true);
  EXPECT_EQ(std::get<dictionary_t>(root["missing"]).size(), 1u);

  // Asking for creation does not overwrite an entry of another kind; the caller gets nullptr and
  // must check for it.
  EXPECT_EQ(get_dictionary(root, "text", true), nullptr);
  EXPECT_EQ(root["text"], any_t("x"));
  EXPECT_EQ(get_dictionary(std::as_const(root), "sub"), &std::get<dictionary_t>(root["sub"]));
  EXPECT_EQ(get_array(std::as_const(root), "sub"), nullptr);

  array_t* list = get_array(root, "list");
  ASSERT_NE(list, nullptr);
  list->push_back(int32_t(3));
  // An existing array is returned as it stands, at the same address and with its element kept, so
  // calling this repeatedly loses no data.
  EXPECT_EQ(create_and_insert_array(root, "list"), list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(create_and_insert_array(root, "text"), nullptr);
  EXPECT_EQ(create_and_insert_dictionary(root, "list"), nullptr);
  ASSERT_NE(create_and_insert_dictionary(root, "fresh"), nullptr);
  EXPECT_EQ(root["fresh"], any_t(dictionary_t{}));
}

TEST(PlistAccessors, BooleansAndIntegersWithDefaults)
{
  dictionary_t root{
    { "yes", ":true" }, { "no", "0" }, { "n", int32_t(7) }, { "neg", int32_t(-1) },
    { "big", (uint64_t(1) << 32) + 9 }, { "text", "12" }, { "flag", true }, { "blob", data_t{ 1 } },
  };

  // The default applies to a missing key alone. "blob" exists but can't be converted, and the
  // result is false although the default is true.
  EXPECT_TRUE(get_boolean(root, "yes", false));
  EXPECT_FALSE(get_boolean(root, "no", true));
  EXPECT_TRUE(get_boolean(root, "missing", true));
  EXPECT_FALSE(get_boolean(root, "blob", true));

  // Integers differ from booleans here: an entry that can't be converted gives the default, and so
  // does the boolean "flag". Values wrap to 32 bits, so -1 reads as 4294967295 and 2^32 + 9 reads
  // as 9.
  struct { char const* key; uint32_t expected; } const integers[] = {
    { "n", 7 }, { "neg", 4294967295u }, { "big", 9 }, { "text", 12 },
    { "flag", 55 }, { "blob", 55 }, { "missing", 55 },
  };
  for(auto const& c : integers)
    EXPECT_EQ(get_integer(any_t(root), c.key, 55), c.expected) << c.key;
  EXPECT_EQ(get_integer(any_t(array_t{}), "n", 55), 55u);

  // The result tells whether the dictionary changed. An entry that already reads as the same
  // number is left alone, whatever its kind.
  EXPECT_FALSE(insert_integer(root, "n", 7));
  EXPECT_FALSE(insert_integer(root, "text", 12)); // same number, kept as text
  EXPECT_EQ(root["text"], any_t("12"));
  EXPECT_TRUE(insert_integer(root, "text", 13));
  EXPECT_EQ(root["text"], any_t(int32_t(13)));
  EXPECT_TRUE(insert_integer(root, "flag", 1)); // a boolean counts as different
  EXPECT_EQ(root["flag"], any_t(int32_t(1)));
  // Storage is int32_t, so 4294967295 is kept as -1. Reading wraps it back, which is why inserting
  // the same number over "neg" counts as no change.
  EXPECT_TRUE(insert_integer(root, "fresh", 4294967295u));
  EXPECT_EQ(root["fresh"], any_t(int32_t(-1)));
  EXPECT_FALSE(insert_integer(root, "neg", 4294967295u));
}
