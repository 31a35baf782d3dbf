#include "store_fixture.h"

#include <store/body_part_id_header_oracle.h>
#include <store/hash_header_oracle.h>
#include <store/message_id_hash.h>
#include <store/multiple_headers_oracle.h>
#include <store/specifier_header_oracle.h>

#include <VezMIME/cityhash.h>
#include <foundation/no_header_value.h>
#include <test_support/cpu_time.h>
#include <test_support/fixed_clock.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using ks::test::walk;
using testing::ElementsAre;
using testing::IsEmpty;


uint64_t hash_of(std::string const& token)
{
  return CityHash64(token.data(), token.size());
}

class DerivedColumns : public ks::test::store_test_t {
protected:
  void SetUp() override
  {
    store_test_t::SetUp();
    store = std::make_unique<ks::test::test_store_t>(database);
  }
  void TearDown() override
  {
    store.reset();
    store_test_t::TearDown();
  }

  database_header_oracle_t& stored(std::string const& name) { return *store->manager.oracle_for_persistent_header(name); }
  header_oracle_t& column(std::string const& path) { return *store->manager.oracle_for_field_string(path); }

  std::unique_ptr<ks::test::test_store_t> store;
};

TEST_F(DerivedColumns, SpecifierValuesAreComputedOnceAndForgottenWithTheParentValue)
{
  database_header_oracle_t& from = stored("from");
  from.silent_add_header(1, "Ann <ann@example.org>, \"Bob B.\" <bob@example.net>");
  from.silent_add_header(3, "carol@example.com");
  auto& address = dynamic_cast<specifier_header_oracle_t&>(column("from.address"));
  EXPECT_EQ(address.get_field_name(), "from.address");

  EXPECT_THAT(walk(address, { 1, 2, 3 }, header::apply_missing),
    ElementsAre("1:ann@example.org", "1:bob@example.net", "2:-", "3:carol@example.com"));
  EXPECT_THAT(address.ids_without_values().sequence(), ElementsAre(2));

  // Computed ids are not parsed again: a value added without telling the
  // derived columns stays unseen...
  from.silent_add_header(2, "dave@example.com");
  EXPECT_THAT(walk(address, { 2 }, header::apply_missing), ElementsAre("2:-"));
  // ...until the parent forgets the id in them.
  from.add_header(2, "erin@example.com");
  EXPECT_THAT(walk(address, { 2 }, 0), ElementsAre("2:dave@example.com", "2:erin@example.com"));
  from.silent_set_header(1, "frank@example.com");
  EXPECT_THAT(walk(address, { 1 }, 0), ElementsAre("1:frank@example.com"));
  from.clear_header(3, header::with_callbacks);
  EXPECT_THAT(walk(address, { 3 }, header::apply_missing), ElementsAre("3:-"));

  // A built value (dequoted) lives in the column's own blocks.
  auto& name = column("from.name");
  from.silent_set_header(5, "\"Smith, Jane\" <jane@example.org>");
  EXPECT_EQ(name.get_value_for_msg_id(5), "Smith, Jane");
  std::string const long_name(5000, 'n');
  from.silent_set_header(6, "\"" + long_name + ",\" <long@example.org>");
  from.silent_set_header(7, "\"Doe, John\" <john@example.org>");
  EXPECT_THAT(walk(name, { 5, 6, 7 }, 0), ElementsAre("5:Smith, Jane", "6:" + long_name + ",", "7:Doe, John"));

  // Reverse lookups and distinct values.
  EXPECT_THAT(address.get_unsorted_msg_ids_for_value("frank@example.com"), ElementsAre(1));
  std::vector<std::string> distinct = { "kept" };
  address.get_unique_values(distinct);
  // Of the parent's live values only, in byte order.
  EXPECT_THAT(distinct, ElementsAre("kept", "dave@example.com", "erin@example.com", "frank@example.com",
    "jane@example.org", "john@example.org", "long@example.org"));
}

// Many messages share a value ("\Seen", one sender's address): each of
// them still gets the values the parser makes of its own, a part taken
// unchanged pointing into its own parent value (so that it lives as long
// as that value), a built one in the column's blocks, and one without any
// among the ids without values.
TEST_F(DerivedColumns, SharedParentValuesGiveEachMessageItsOwn)
{
  std::vector<std::string> const senders = { "Ann <ann@example.org>, \"Bob B.\" <bob@example.net>", "\"Smith, Jane\" <jane@example.org>",
    "carol@example.com", "" };
  std::vector<std::string> const keywords = { "\\Seen", "\\Seen \\Flagged", "", "$Junk \\Seen" };
  database_header_oracle_t& from = stored("from");
  database_header_oracle_t& flags = stored("#flags");
  id_set_t ids;
  for(int32_t id = 1; id <= 400; ++id)
  {
    from.silent_add_header(id, senders[size_t(id) % senders.size()]);
    flags.silent_add_header(id, keywords[size_t(id / 3) % keywords.size()]);
    ids.insert(id);
  }
  // Each parent value's own parse, as one message alone gets it.
  auto const alone = [](header_oracle_t& column, std::string const& value) {
    std::vector<std::string> values;
    dynamic_cast<specifier_header_oracle_t&>(column).parser()->parse_field(value, values);
    return values;
  };
  for(char const* path : { "from.address", "from.name", "#flags.flag" })
  {
    SCOPED_TRACE(path);
    auto& derived = dynamic_cast<specifier_header_oracle_t&>(column(path));
    header_oracle_t& parent = *derived.parent();
    std::map<int32_t, std::pair<char const*, char const*>> parent_bytes;
    parent.apply_no_return(ids, [&](body_header_string_t const& slot) { parent_bytes[slot.id] = { slot.buf, slot.buf + slot.len }; }, 0);
    std::map<int32_t, std::vector<std::string>> made;
    derived.apply_no_return(ids, [&](body_header_string_t const& slot) {
      if(!slot.buf)
        return;
      made[slot.id].push_back(slot.to_string());
      auto const [first, last] = parent_bytes.at(slot.id);
      bool const inside = slot.buf >= first && slot.buf + slot.len <= last;
      // Anything not a part of its own parent value is a copy of the column's.
      bool const elsewhere = std::none_of(parent_bytes.begin(), parent_bytes.end(), [&](auto const& entry) {
        return slot.buf >= entry.second.first && slot.buf < entry.second.second;
      });
      EXPECT_TRUE(inside || elsewhere) << slot.id << ": " << slot.to_string() << " points into another message's value";
    }, header::apply_missing);
    for(int32_t id : ids)
    {
      std::vector<std::string> const expected = alone(derived, parent.get_value_for_msg_id(id));
      EXPECT_EQ(made[id], expected) << id;
      EXPECT_EQ(derived.ids_without_values().contains(id), expected.empty()) << id;
    }
  }
}

// Messages without keywords that get one (thousands marked read, or unread
// again by an undo) are forgotten in "#flags.flag" as ids without values;
// each erased from that set on its own moved the rest of it. The large
// change and its column are 100 times the small ones: linear is 100, a move
// of the set per message ten thousand (a fast move: seconds, not minutes).
TEST_F(DerivedColumns, ManyIdsWithoutValuesAreForgottenInLinearTime)
{
  database_header_oracle_t& flags = stored("#flags");
  auto& keywords = dynamic_cast<specifier_header_oracle_t&>(column("#flags.flag"));
  auto const run = [&](int32_t first, int32_t count) {
    id_set_t ids;
    for(int32_t id = first; id < first + count; ++id)
    {
      flags.silent_add_header(id, "");
      ids.insert(id);
    }
    keywords.apply_no_return(ids, [](body_header_string_t const&) {}, header::apply_missing);
    EXPECT_TRUE(keywords.ids_without_values().contains(first + count - 1));
    double const started = ks::test::thread_seconds();
    for(int32_t id = first; id < first + count; ++id)
      flags.silent_set_header(id, "\\Seen");
    keywords.apply_no_return(ids, [](body_header_string_t const&) {}, 0);
    double const took = ks::test::thread_seconds() - started;
    EXPECT_FALSE(keywords.ids_without_values().contains(first));
    EXPECT_FALSE(keywords.ids_without_values().contains(first + count - 1));
    EXPECT_EQ(keywords.get_value_for_msg_id(first + count / 2), "\\Seen");
    return took;
  };
  flags.silent_add_header(1, "");
  flags.silent_add_header(2, "\\Flagged");
  double const small_time = run(100, 2500);
  double const large_time = run(10000, 250000);
  EXPECT_THAT(walk(keywords, { 1, 2, 100, 259999 }, header::apply_missing), ElementsAre("1:-", "2:\\Flagged", "100:\\Seen", "259999:\\Seen"));
  EXPECT_THAT(keywords.ids_without_values().sequence(), ElementsAre(1));
  EXPECT_LT(large_time, 200 * small_time + 1.0) << small_time << " s for 2,500, " << large_time << " s for 250,000";
}

TEST_F(DerivedColumns, ChainsNameTheirWholePathAndResetTogether)
{
  database_header_oracle_t& to = stored("to");
  to.silent_add_header(4, "Ann <ann@example.org>, bob@example.net");
  header_oracle_t& names = column("to.split.name");
  header_oracle_t& addresses = column("to.split.address");
  EXPECT_EQ(names.get_field_name(), "to.split.name");
  EXPECT_THAT(walk(addresses, { 4 }, 0), ElementsAre("4:ann@example.org", "4:bob@example.net"));
  EXPECT_THAT(walk(names, { 4 }, header::apply_first_only), ElementsAre("4:Ann"));

  // A change of the stored value reaches the grandchildren's observers.
  std::vector<int32_t> reported;
  addresses.add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
    reported.insert(reported.end(), ids->begin(), ids->end());
  });
  to.add_header(4, "carol@example.com");
  EXPECT_THAT(reported, ElementsAre(4));
  EXPECT_THAT(walk(addresses, { 4 }, 0), ElementsAre("4:ann@example.org", "4:bob@example.net", "4:carol@example.com"));

  // Reloading the stored column (after a compaction) resets every derived
  // column, with a reset report for their observers.
  std::vector<headers_change_t> changes;
  names.add_callback([&](headers_change_t change, std::shared_ptr<id_set_t const> const& ids) {
    changes.push_back(change);
    EXPECT_TRUE(ids->empty());
  });
  to.load();
  EXPECT_THAT(changes, ElementsAre(headers_reset));
  EXPECT_TRUE(names.entries().empty());
}

TEST_F(DerivedColumns, RelativeDatesAreComputedOnEveryRequest)
{
  ks::test::fixed_clock_t clock(1700000000); // 2023-11-14 22:13:20 UTC
  stored("#date-sent").silent_add_header(1, "2023-11-14 20:13:20 +0000");
  header_oracle_t& relative = column("#date-sent.#relative");
  EXPECT_TRUE(relative.is_dynamic());
  EXPECT_FALSE(column("#date-sent.formatted").is_dynamic());
  std::string const before = relative.get_value_for_msg_id(1);
  clock.advance(3 * 86400);
  std::string const after = relative.get_value_for_msg_id(1);
  EXPECT_NE(before, after);
  EXPECT_EQ(after, "3 days ago");
}

TEST_F(DerivedColumns, ShorthandsAskEachComponentInTurn)
{
  // Message 10 with a part 11.
  stored("#parent-body-part").silent_add_header(11, "10");
  stored("subject").silent_add_header(10, "Message subject");
  stored("subject").silent_add_header(11, "Attached message subject");
  stored("to").silent_add_header(10, "ann@example.org");
  stored("#unquoted").silent_add_header(10, "Body text");
  stored("#unquoted").silent_add_header(11, "Attached text");

  auto& common = dynamic_cast<multiple_headers_oracle_t&>(column("#common"));
  EXPECT_EQ(common.get_field_name(), "(from to cc subject #unquoted )");
  EXPECT_EQ(column("#any-address").get_field_name(), "(from to cc bcc )");
  // The subject of a message counts only on the message itself; body text
  // counts on every part.
  EXPECT_THAT(walk(common, { 10 }, header::apply_all_body_parts),
    ElementsAre("10:ann@example.org", "10:Message subject", "10:Body text", "10:Attached text"));
  // One id per component that has a value, components in order.
  EXPECT_THAT(walk(common, { 10, 12 }, header::apply_missing),
    ElementsAre("10:-", "12:-", "10:ann@example.org", "12:-", "10:-", "12:-", "10:Message subject", "12:-", "10:Body text", "12:-"));

  // Derived columns over a shorthand see every component.
  header_oracle_t& recipients = column("#recipient.split.address");
  stored("cc").silent_add_header(10, "bob@example.net, carol@example.com");
  EXPECT_THAT(walk(recipients, { 10 }, 0), ElementsAre("10:ann@example.org", "10:bob@example.net", "10:carol@example.com"));
  EXPECT_TRUE(recipients.exists_header(10));
  EXPECT_FALSE(recipients.exists_header(11));
}

TEST_F(DerivedColumns, BodyPartIdsAreTheirOwnValue)
{
  header_oracle_t& ids = column("#body-part-id");
  EXPECT_EQ(ids.get_value_for_msg_id(17), "17");
  EXPECT_THAT(walk(ids, { -3, 17 }, header::apply_missing | header::apply_first_only), ElementsAre("-3:-3", "17:17"));
  EXPECT_FALSE(ids.has_stable_values());
}

TEST(MessageIdHash, TokensAreFoundInAnyValue)
{
  struct case_t {
    std::string value;
    std::vector<std::string> tokens;
  };
  std::vector<case_t> const cases = {
    { "<id1> <id2>", { "id1", "id2" } },
    { "text <id1>", { "id1" } },
    { "id1 id2", { "id1", "id2" } },
    { "<<id1>", { "id1" } },
    { "<<id1>>", { "id1" } },
    { "<id1", { "id1" } },
    { "<>", {} },
    { "<> <id1>", { "id1" } },
    { "   ", {} },
    { "a\tb", { "a\tb" } }, // only the blank separates bare tokens
    { "<id1>\t<id2> trailing", { "id1", "id2" } },
    { "", {} },
  };
  for(case_t const& c : cases)
  {
    char const* pos = c.value.data();
    char const* const end = pos + c.value.size();
    std::vector<uint64_t> hashes;
    while(uint64_t const hash = parse_and_hash(pos, end))
      hashes.push_back(hash);
    std::vector<uint64_t> expected;
    for(std::string const& token : c.tokens)
      expected.push_back(hash_of(token));
    EXPECT_EQ(hashes, expected) << c.value;
  }
  EXPECT_EQ(parse_and_hash("<id1>"), hash_of("id1"));
}

TEST_F(DerivedColumns, HashColumnsFeedThreading)
{
  database_header_oracle_t& message_id = stored("message-id");
  database_header_oracle_t& references = stored("references");
  message_id.silent_add_header(1, "<id1>");
  message_id.silent_add_header(2, "<id1> <id2>");
  references.silent_add_header(1, "<id1> <id2> <id3>");
  references.silent_add_header(2, "<id1>");
  references.silent_add_header(4, "bare-token");

  header_oracle_t& hashes = column("message-id.split.#hash");
  EXPECT_EQ(hashes.get_field_name(), "message-id.hash");
  EXPECT_EQ(dynamic_cast<hash_header_oracle_t&>(hashes).parent(), &stored("message-id"));
  auto const collect = [](std::vector<std::pair<int32_t, uint64_t>>& out) {
    return [&out](int32_t id, uint64_t hash) { out.emplace_back(id, hash); };
  };

  std::vector<std::pair<int32_t, uint64_t>> first;
  hashes.apply_to_hash({ 1, 2, 3 }, collect(first), header::apply_missing | header::apply_first_only);
  EXPECT_THAT(first, ElementsAre(std::pair<int32_t, uint64_t>(1, hash_of("id1")), std::pair<int32_t, uint64_t>(2, 0),
    std::pair<int32_t, uint64_t>(3, 0)));

  std::vector<std::pair<int32_t, uint64_t>> all;
  hashes.apply_to_hash({ 2 }, collect(all), 0);
  EXPECT_THAT(all, ElementsAre(std::pair<int32_t, uint64_t>(2, hash_of("id1")), std::pair<int32_t, uint64_t>(2, hash_of("id2"))));

  std::vector<std::pair<int32_t, uint64_t>> last;
  column("references.split.#hash").apply_to_last_hash({ 1, 2, 3, 4 }, collect(last), header::apply_missing | header::apply_first_only);
  EXPECT_THAT(last, ElementsAre(std::pair<int32_t, uint64_t>(1, hash_of("id3")), std::pair<int32_t, uint64_t>(2, hash_of("id1")),
    std::pair<int32_t, uint64_t>(3, 0), std::pair<int32_t, uint64_t>(4, hash_of("bare-token"))));

  EXPECT_TRUE(hashes.exists_header(2));
  EXPECT_FALSE(hashes.exists_header(3));
  // A text walk over a hash column finds nothing rather than stopping the program.
  EXPECT_EQ(hashes.get_value_for_msg_id(1), no_header_value);
}

} // namespace
