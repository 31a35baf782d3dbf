/*
 * Checks that deltas between property-list dictionaries can be created, addressed and merged. A
 * delta is itself a dictionary, with escaped key paths under "changed" and "deleted", so the path
 * tests underpin the others. Creation and merging are tested as inverses: a delta placed ahead of
 * its base must rebuild the modified dictionary. Merge lists run from most specific to base, and
 * the last test captures the log to pin down the error for an unreachable path.
 */
#include <foundation/plist_delta.h>
#include "plist_test_print.h"
#include <test_support/log_capture.h>

#include <gtest/gtest.h>

using namespace plist;

namespace {

dictionary_t const delta_marker{ { "isDelta", true } };

dictionary_t with_marker(dictionary_t entries)
{
  entries.emplace("isDelta", true);
  return entries;
}

} // namespace

TEST(PlistDelta, KeyPathsEscapeDotsAndBackslashes)
{
  EXPECT_EQ(encode_key("a.b\\c"), "a\\.b\\\\c");
  struct { char const* path; std::vector<std::string> components; } const cases[] = {
    { "", { "" } },
    { "a", { "a" } },
    { "x.a\\.b", { "x", "a.b" } },
    { "a.", { "a", "" } },
    { "a\\\\.b", { "a\\", "b" } },
    { "end\\", { "end" } },
    { "\\q", { "q" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(parse_key_path(c.path), c.components) << c.path;
  for(std::string key : { "plain", "ver.2", "back\\slash.", "..", "" })
    EXPECT_EQ(parse_key_path(encode_key(key)), std::vector<std::string>{ key });
}

TEST(PlistDelta, CreateRecordsChangesAndDeletionsPerKeyPath)
{
  dictionary_t const base{
    { "a", dictionary_t{ { "x", int32_t(1) }, { "y", int32_t(2) }, { "gone", "g" } } },
    { "z", int32_t(1) },
    { "list", array_t{ "p", "q" } },
    { "kind", dictionary_t{ { "k", int32_t(1) } } },
    { "uuid", "U-1" },
  };
  dictionary_t const modified{
    { "a", dictionary_t{ { "x", int32_t(1) }, { "y", int32_t(3) }, { "w", int32_t(4) } } },
    { "list", array_t{ "p", "q", "r" } },
    { "kind", "now a string" },
    { "ver.2", dictionary_t{ { "n", int32_t(1) } } },
    { "same", int32_t(1) },
    { "uuid", "U-1" },
  };
  dictionary_t base_with_same = base;
  base_with_same.emplace("same", uint64_t(1)); // another alternative counts as a change

  dictionary_t const delta = create_delta(base_with_same, modified);
  // Array comparison depends on order, so this also fixes that the top-level deletion "z" comes
  // before the nested "a.gone". The unchanged "a.x" appears nowhere, while the new dictionary
  // "ver.2" is stored whole under its escaped key.
  EXPECT_EQ(delta, (dictionary_t{
    { "isDelta", true },
    { "uuid", "U-1" },
    { "deleted", array_t{ "z", "a.gone" } },
    { "changed", dictionary_t{
      { "a.y", int32_t(3) }, { "a.w", int32_t(4) },
      { "list", array_t{ "p", "q", "r" } },
      { "kind", "now a string" },
      { "ver\\.2", dictionary_t{ { "n", int32_t(1) } } },
      { "same", int32_t(1) },
    } },
  }));

  // Merged onto the base, the delta gives the modified dictionary back.
  EXPECT_EQ(merge_delta({ delta, base_with_same }), modified);

  EXPECT_EQ(create_delta(modified, modified), (dictionary_t{ { "isDelta", true }, { "uuid", "U-1" } }));
  EXPECT_EQ(create_delta(dictionary_t{ { "k", int32_t(1) } }, dictionary_t{ { "k", int32_t(1) } }), delta_marker);
  // The uuid is carried over from the base even when the modified dictionary lacks it, and its
  // removal is still listed as a deletion.
  EXPECT_EQ(create_delta(dictionary_t{ { "uuid", int32_t(5) } }, dictionary_t{}),
    (dictionary_t{ { "isDelta", true }, { "uuid", int32_t(5) }, { "deleted", array_t{ "uuid" } } }));
}

TEST(PlistDelta, MergeWalksFromTheBaseToTheMostSpecific)
{
  dictionary_t const base{ { "a", int32_t(1) }, { "b", int32_t(2) } };
  dictionary_t const first = with_marker({ { "changed", dictionary_t{ { "a", int32_t(10) } } } });
  dictionary_t const second = with_marker({ { "changed", dictionary_t{ { "a", int32_t(20) } } }, { "deleted", array_t{ "b" } } });

  EXPECT_EQ(merge_delta({ second, first, base }), (dictionary_t{ { "a", int32_t(20) } }));
  EXPECT_EQ(merge_delta({ first, base }), (dictionary_t{ { "a", int32_t(10) }, { "b", int32_t(2) } }));
  // The first entry that is not a delta acts as the base, so whatever follows it has no effect.
  EXPECT_EQ(merge_delta({ base, first }), base);
  // Without a base there is nothing to apply deltas to, and the result is empty.
  EXPECT_EQ(merge_delta({ first, second }), dictionary_t());
  EXPECT_EQ(merge_delta({}), dictionary_t());
  // "isDelta" marks a delta whatever its value; a delta of another shape is ignored in that part.
  dictionary_t const odd{ { "isDelta", false }, { "changed", array_t{ "a" } }, { "deleted", array_t{ int32_t(1), "a" } } };
  // Within "deleted" only the integer element is skipped; the string "a" still takes effect and
  // leaves just "b".
  EXPECT_EQ(merge_delta({ odd, base }), (dictionary_t{ { "b", int32_t(2) } }));
}

TEST(PlistDelta, MergeFollowsPathsThroughDictionariesAndArrays)
{
  ks::test::log_capture_t log;
  dictionary_t const base{
    { "items", array_t{ "old", "keep", "old" } },
    { "nested", dictionary_t{ { "x", int32_t(1) } } },
    { "text", "scalar" },
    { "ver.2", "dotted" },
  };
  dictionary_t const delta = with_marker({
    { "deleted", array_t{ "items.old", "nested.missing.deeper", "text.inner", "nowhere" } },
    { "changed", dictionary_t{
      { "items.extra", int32_t(99) },
      { "new.a.b", "wrapped" },
      { "nested.y", int32_t(2) },
      { "text.inner", "lost" },
      { "ver\\.2", "replaced" },
    } },
  });

  // For an array, the last path component is the element itself. Deleting "items.old" removes only
  // the first "old", and changing "items.extra" appends "extra" and discards the 99. Missing
  // dictionaries along "new.a.b" are created.
  EXPECT_EQ(merge_delta({ delta, base }), (dictionary_t{
    { "items", array_t{ "keep", "old", "extra" } },
    { "nested", dictionary_t{ { "x", int32_t(1) }, { "y", int32_t(2) } } },
    { "new", dictionary_t{ { "a", dictionary_t{ { "b", "wrapped" } } } } },
    { "text", "scalar" },
    { "ver.2", "replaced" },
  }));

  // Deletions that match nothing are silent, "text.inner" included; only the change to that path
  // logs. The assertion also guards the index below.
  ASSERT_EQ(log.errors().size(), 1u);
  // The values of the list stay out of the log: they may be secrets.
  EXPECT_EQ(log.errors()[0], "Unable to update key path ‘text.inner’: ‘text’ is neither a dictionary nor an array");
}
