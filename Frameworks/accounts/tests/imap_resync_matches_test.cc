/*
 * Checks how a message fetched again is paired with the entry stored for it. Entries go into a
 * matches_t with add, and each take looks for one by Message-ID, size and a text comparison
 * supplied by the caller, removing the entry it returns. What is left in entries afterwards are
 * the messages that were not fetched again, so the tests watch that list as closely as the
 * results. The last test sends the list through its plist form and back, with damaged entries
 * mixed in.
 */
#include <accounts/imap_resync_matches.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>

namespace ks::resync {
namespace {

using role_t::local_copy;
using role_t::moved_out;
using role_t::server_copy;

// Three stored messages share a Message-ID (a duplicate pair of one size, a
// third of another size), one has none, one stands alone.
matches_t kept()
{
  matches_t matches;
  matches.add({ 11, server_copy, "<dup@x>", 500 });
  matches.add({ 12, moved_out, "<dup@x>", 500 });
  matches.add({ 13, server_copy, "<dup@x>", 800 });
  matches.add({ 14, local_copy, "", 300 });
  matches.add({ 15, server_copy, "<alone@x>", 200 });
  return matches;
}

TEST(resync_matches, re_fetched_messages_find_their_stored_ones)
{
  struct fetched_t {
    char const* message_id;
    // The size may be the stored one or one more: the entry of 200 is found with 200 and 201, but
    // not with 199 or 202.
    std::uint64_t size;
    // The stored entries whose text the fetched message has.
    std::vector<std::int32_t> same_text;
    // The id of the entry that take must return, or nullopt when it must find nothing.
    std::optional<std::int32_t> expected;
  };
  struct case_t {
    char const* name;
    std::vector<fetched_t> fetched;
  };
  case_t const cases[] = {
    { "one message-id", { { "<alone@x>", 200, { 15 }, 15 } } },
    { "white space around the message-id", { { "  <alone@x>\r\n", 200, { 15 }, 15 } } },
    { "the server ended it with a line break", { { "<alone@x>", 201, { 15 }, 15 } } },
    { "a size that does not fit is another message", { { "<alone@x>", 199, { 15 }, std::nullopt }, { "<alone@x>", 202, { 15 }, std::nullopt } } },
    { "the same message-id and size with another text is another message", { { "<alone@x>", 200, {}, std::nullopt } } },
    { "copies of one text are taken one by one, in order",
      { { "<dup@x>", 500, { 11, 12 }, 11 }, { "<dup@x>", 500, { 11, 12 }, 12 }, { "<dup@x>", 500, { 11, 12 }, std::nullopt } } },
    { "two texts of one message-id and size each find their own",
      { { "<dup@x>", 500, { 12 }, 12 }, { "<dup@x>", 500, { 11 }, 11 } } },
    { "a repeated message-id is told apart by size", { { "<dup@x>", 800, { 13 }, 13 }, { "<dup@x>", 500, { 11 }, 11 } } },
    { "no message-id: the size alone is not enough", { { "", 300, {}, std::nullopt } } },
    { "no message-id: same size and same text", { { "", 300, { 14 }, 14 }, { "", 300, { 14 }, std::nullopt } } },
    { "a message-id never matches one without", { { "<other@x>", 300, { 14 }, std::nullopt } } },
    { "a new message of the server", { { "<new@x>", 500, { 11 }, std::nullopt } } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case starts from a full list, while the fetches within a case share it. That is why a
    // third fetch of "<dup@x>" with size 500 finds nothing: 11 and 12 are already taken.
    matches_t matches = kept();
    std::size_t left = matches.entries().size();
    for(fetched_t const& fetched : c.fetched)
    {
      std::optional<entry_t> const found = matches.take(fetched.message_id, fetched.size, [&](entry_t const& entry) {
        return std::find(fetched.same_text.begin(), fetched.same_text.end(), entry.id) != fetched.same_text.end();
      });
      ASSERT_EQ(found ? std::optional<std::int32_t>(found->id) : std::nullopt, fetched.expected) << fetched.message_id;
      if(found)
        --left;
      // A take that finds nothing must also leave the list as it was.
      EXPECT_EQ(matches.entries().size(), left);
    }
  }
}

TEST(resync_matches, what_is_never_fetched_again_is_left)
{
  matches_t matches = kept();
  // Gone from the server: the second duplicate, the one without a
  // Message-ID and the lone one.
  for(std::uint64_t size : { 500, 800 })
    ASSERT_TRUE(matches.take("<dup@x>", size, nullptr));
  // Without a comparison, a Message-ID and a size were enough for 11 and 13 above; an entry with
  // no Message-ID is refused, so 14 stays.
  EXPECT_FALSE(matches.take("", 300, nullptr)) << "no text to compare: never a match";
  std::vector<std::int32_t> left;
  for(entry_t const& entry : matches.entries())
    left.push_back(entry.id);
  EXPECT_THAT(left, testing::ElementsAre(12, 14, 15));
}

TEST(resync_matches, the_list_survives_the_account_state)
{
  matches_t const matches = kept();
  matches_t const read = matches_t::from_plist(matches.to_plist());
  EXPECT_EQ(read.entries(), matches.entries());

  // A damaged entry is dropped, the others are kept.
  plist::array_t damaged = matches.to_plist();
  // Dropped for its role, 7, although it has an id and a size; the next one lacks an id, and the
  // third is no dictionary.
  damaged.push_back(plist::dictionary_t{ { "id", 16 }, { "role", 7 }, { "size", 1 } });
  damaged.push_back(plist::dictionary_t{ { "role", 0 }, { "size", 1 } });
  damaged.push_back(std::string("junk"));
  // A sound entry after the damaged ones shows that reading goes on past them. Its missing
  // Message-ID is read as an empty one.
  damaged.push_back(plist::dictionary_t{ { "id", 17 }, { "role", 1 }, { "size", std::uint64_t(9) } });
  std::vector<entry_t> expected = matches.entries();
  expected.push_back({ 17, local_copy, "", 9 });
  EXPECT_EQ(matches_t::from_plist(damaged).entries(), expected);
}

} // namespace
} // namespace ks::resync
