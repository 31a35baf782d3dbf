// The UID value map over a store: building (duplicates, unreported UIDs, bad
// values), the primary-mailbox questions, adds and removals with their
// refusals, renames, and a randomized run that compares the map with one
// rebuilt from the store after every step.
#include "query_fixture.h"

#include <query/keep_alive.h>
#include <query/values_map.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using testing::HasSubstr;
using uid_map_t = query::values_map_t<uint32_t>;
using table_t = uid_map_t::table_t;

constexpr char current_query[] = "$Msgs.filter(#source.protocol =[c] 'imap').filter(#uid exists and #uid !=[c] '*')";
constexpr char inbox[] = "imap://ann@mail.example/INBOX";
constexpr char sent[] = "imap://ann@mail.example/Sent";

class ValuesMap : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    query = store->queries.query_for_query_string(current_query);
    hold = std::make_unique<query::keep_alive_t>(query);
  }
  void TearDown() override
  {
    hold.reset();
    query_test_t::TearDown();
  }

  void message(int32_t id, std::string const& source, std::string const& uid)
  {
    auto const s = scope();
    store->msgs->add_msg_ids({ id }, query::change_with_callbacks);
    store->set_header(id, "#source", source);
    store->set_header(id, "#uid", uid);
  }
  std::unique_ptr<uid_map_t> build()
  {
    return std::make_unique<uid_map_t>(*query, *store->manager.oracle_for_persistent_header("#source"),
      *store->manager.oracle_for_persistent_header("#uid"));
  }

  query::query_t* query = nullptr;
  std::unique_ptr<query::keep_alive_t> hold;
};

TEST_F(ValuesMap, BuildingFilesEachReportedUidOnceUnderItsMailbox)
{
  message(1, inbox, "7");
  message(2, inbox, "7");
  message(3, inbox, "3");
  message(4, inbox, "*");
  message(5, sent, "7");
  message(6, "pop://ann@mail.example/", "9");

  ks::test::stderr_capture_t capture;
  auto const map = build();
  EXPECT_EQ(capture.text(), std::string("Warning: Duplicate UID detected (") + inbox + "): 7, 2, 1\n");
  EXPECT_EQ(map->values().at(inbox), (table_t{ { 3, 3 }, { 7, 1 } }));
  EXPECT_EQ(map->values().at(sent), (table_t{ { 7, 5 } }));
  EXPECT_EQ(map->values().size(), 2u);
}

// Three messages share UID 7 in INBOX (one more beside them): whatever
// order they leave in, one at a time, in one batch or in a batch beside
// another value, and across a rename of the mailbox, every removal is taken
// with a warning and the map stays equal to one rebuilt from the store.
TEST_F(ValuesMap, DuplicatesFromTheStoreLeaveInAnyOrder)
{
  std::string const archive = "imap://ann@mail.example/Archive";
  struct case_t {
    char const* name;
    std::vector<std::vector<int32_t>> batches; // ids leaving together, in turn
    bool renamed_first;
  } const cases[] = {
    { "holder first", { { 1 }, { 2 }, { 3 } }, false },
    { "holder last", { { 3 }, { 2 }, { 1 } }, false },
    { "holder in the middle", { { 2 }, { 1 }, { 3 } }, false },
    { "all at once with another value", { { 1, 2, 3, 4 } }, false },
    { "a duplicate beside another value, then the rest", { { 3, 4 }, { 1, 2 } }, false },
    { "after a rename", { { 2 }, { 1, 3 } }, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for(int32_t const id : { 1, 2, 3 })
      message(id, inbox, "7");
    message(4, inbox, "9");
    message(5, inbox, "11");
    std::unique_ptr<uid_map_t> map;
    {
      ks::test::stderr_capture_t capture;
      map = build();
      EXPECT_THAT(capture.text(), HasSubstr("Warning: Duplicate UID detected ("));
    }
    std::string box = inbox;
    if(c.renamed_first)
    {
      {
        auto const s = scope();
        for(int32_t const id : { 1, 2, 3, 4, 5 })
          store->set_header(id, "#source", archive);
      }
      map->rename(inbox, archive);
      box = archive;
    }
    map->set_primary_value(box);
    std::set<int32_t> left = { 1, 2, 3, 4 };
    auto const holders_of_seven = [&] { return std::count_if(left.begin(), left.end(), [](int32_t id) { return id != 4; }); };
    for(std::vector<int32_t> const& batch : c.batches)
    {
      // A warning while the value is still shared; the last holder leaves
      // as any other.
      bool const shared = holders_of_seven() > 1;
      std::vector<uint32_t> uids;
      {
        auto const s = scope();
        for(int32_t const id : batch)
        {
          uids.push_back(id == 4 ? 9 : 7);
          store->set_header(id, "#uid", "*");
          left.erase(id);
        }
      }
      ks::test::stderr_capture_t capture;
      EXPECT_TRUE(map->did_remove_msg_ids(box, id_set_t(batch.begin(), batch.end()), uids));
      EXPECT_THAT(capture.text(), testing::Not(HasSubstr("Fatal: ")));
      EXPECT_EQ(capture.text().find("Warning: Message ") != std::string::npos, shared) << capture.text();
      EXPECT_TRUE(map->verify_values(box, false)) << capture.text();
      // The value stays with the smallest id still holding it.
      bool const seven_left = left.contains(1) || left.contains(2) || left.contains(3);
      EXPECT_EQ(map->contains(7), seven_left);
      if(seven_left)
        EXPECT_EQ(map->msg_id_for_value(7), *left.begin());
    }
    EXPECT_EQ(map->values().at(box), (left.contains(4) ? table_t{ { 9, 4 }, { 11, 5 } } : table_t{ { 11, 5 } }));
  }
}

TEST_F(ValuesMap, BadStoredValuesTakeTheCorruptionPath)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct case_t {
    char const* value;
  } const cases[] = { { "7a" }, { "-1" }, { "4294967296" }, { "99999999999999999999999" } };
  for(case_t const& c : cases)
  {
    message(1, inbox, c.value);
    EXPECT_DEATH(build(), HasSubstr(std::string("Value not an integer (#uid: ") + c.value + ")")) << c.value;
  }
  message(1, inbox, "4294967295");
  EXPECT_EQ(build()->values().at(inbox), (table_t{ { 4294967295u, 1 } }));
}

TEST_F(ValuesMap, QuestionsConcernOnlyThePrimaryMailbox)
{
  message(1, inbox, "5");
  message(2, sent, "9");
  auto const map = build();
  EXPECT_FALSE(map->contains(5));
  EXPECT_EQ(map->msg_id_for_value(5), 0);

  map->set_primary_value(inbox);
  EXPECT_TRUE(map->contains(5));
  EXPECT_FALSE(map->contains(9));
  EXPECT_EQ(map->msg_id_for_value(5), 1);
  EXPECT_EQ(map->msg_id_for_value(0), 0);

  map->set_primary_value("imap://ann@mail.example/Empty");
  EXPECT_FALSE(map->contains(5));
  EXPECT_TRUE(map->values().at("imap://ann@mail.example/Empty").empty()) << "made primary, the table exists";

  map->set_primary_value(inbox);
  map->rename(inbox, inbox);
  EXPECT_TRUE(map->contains(5)) << "renaming to the same name keeps everything";
  map->rename(inbox, "imap://ann@mail.example/Old");
  EXPECT_EQ(map->primary_map(), nullptr) << "the primary mailbox was renamed away";
  EXPECT_EQ(map->values().count(inbox), 0u);
  EXPECT_EQ(map->values().at("imap://ann@mail.example/Old"), (table_t{ { 5, 1 } }));

  map->set_primary_value(sent);
  map->rename("imap://ann@mail.example/Old", sent);
  EXPECT_EQ(map->msg_id_for_value(5), 1) << "the primary table was replaced in place";
  EXPECT_FALSE(map->contains(9));
  map->remove_mailbox(sent);
  EXPECT_EQ(map->primary_map(), nullptr);
}

TEST_F(ValuesMap, AddsAndRemovalsRefuseWhatBreaksTheTables)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto const map = build();
  {
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(map->did_add_msg_ids(inbox, { 1, 2 }, { 4 }));
    EXPECT_EQ(capture.text(), "Fatal: Mismatching sizes when adding values (1 != 2)\n");
  }
  EXPECT_TRUE(map->did_add_msg_ids(inbox, { 1, 2, 3 }, { 9, 4, 6 }));
  EXPECT_EQ(map->values().at(inbox), (table_t{ { 4, 2 }, { 6, 3 }, { 9, 1 } }));
  EXPECT_DEATH(map->did_add_msg_ids(inbox, { 7 }, { 6 }), HasSubstr("Fatal: Duplicate UID value detected."));
  EXPECT_DEATH(map->did_add_msg_ids(inbox, { 7, 8 }, { 10, 10 }), HasSubstr("Fatal: Duplicate UID value detected."));

  struct refusal_t {
    std::vector<uint32_t> uids;
    char const* text;
  } const refusals[] = {
    { { 4, 5 }, "Fatal: Unexpectedly did not find value 5\n" },
    { { 4, 4 }, "Fatal: Unexpectedly did not find value 4\n" },
    { { 12 }, "Fatal: Unexpectedly did not find value 12\n" },
  };
  for(refusal_t const& r : refusals)
  {
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(map->did_remove_msg_ids(inbox, { 2, 3 }, r.uids));
    EXPECT_EQ(capture.text(), r.text);
    EXPECT_EQ(map->values().at(inbox), (table_t{ { 4, 2 }, { 6, 3 }, { 9, 1 } })) << "nothing removed";
  }
  EXPECT_FALSE(map->did_remove_msg_ids("imap://ann@mail.example/None", { 2 }, { 4 }));
  EXPECT_TRUE(map->did_remove_msg_ids(inbox, {}, {}));
  EXPECT_TRUE(map->did_remove_msg_ids(inbox, { 1 }, { 9 }));
  EXPECT_EQ(map->values().at(inbox), (table_t{ { 4, 2 }, { 6, 3 } }));
}

// Removing most of a large table goes through the rebuilding pass; removing
// a few entries near the end closes gaps one by one. Both must leave the
// same table as the plain difference.
TEST_F(ValuesMap, LargeAndSmallRemovalsLeaveTheSameTables)
{
  auto const map = build();
  id_set_t ids;
  std::vector<uint32_t> uids;
  for(int32_t id = 1; id <= 2000; ++id)
  {
    ids.insert(id);
    uids.push_back(uint32_t(id) * 3);
  }
  ASSERT_TRUE(map->did_add_msg_ids(inbox, ids, uids));

  id_set_t few{ 1999, 2000 };
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, few, { 5997, 6000 }));
  id_set_t many;
  std::vector<uint32_t> many_uids;
  for(int32_t id = 1; id <= 1500; id += 2)
  {
    many.insert(id);
    many_uids.push_back(uint32_t(id) * 3);
  }
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, many, many_uids));

  table_t expected;
  for(int32_t id = 1; id <= 1998; ++id)
  {
    if(id > 1500 || id % 2 == 0)
      expected.emplace_back(uint32_t(id) * 3, id);
  }
  EXPECT_EQ(map->values().at(inbox), expected);
}

// Removals by value in any order, from a table of 1..10 (value v, id 100+v):
// each row removes its values in one call, or one call per value with a
// question asked in between (as the account loops do); both must leave the
// plain difference, and the questions must see each removal at once.
TEST_F(ValuesMap, RemovalsLeaveThePlainDifferenceWhateverTheirOrder)
{
  struct case_t {
    char const* name;
    std::vector<uint32_t> removed;
    bool accepted;
  } const cases[] = {
    { "none", {}, true },
    { "the first", { 1 }, true },
    { "the last", { 10 }, true },
    { "first and last, last named first", { 10, 1 }, true },
    { "every value, descending", { 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 }, true },
    { "every other value, shuffled", { 7, 1, 9, 3, 5 }, true },
    { "an unknown value refuses the whole call", { 2, 11 }, false },
    { "a value named twice refuses the whole call", { 4, 2, 4 }, false },
  };
  for(case_t const& c : cases)
  {
    for(bool const one_by_one : { false, true })
    {
      SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", one call per value" : ", one call"));
      auto const map = build();
      id_set_t ids;
      std::vector<uint32_t> values;
      for(uint32_t v = 1; v <= 10; ++v)
      {
        ids.insert(int32_t(100 + v));
        values.push_back(v);
      }
      ASSERT_TRUE(map->did_add_msg_ids(inbox, ids, values));
      ASSERT_EQ(map->values().at(inbox).size(), 10u);
      map->set_primary_value(inbox);

      table_t expected;
      for(uint32_t v = 1; v <= 10; ++v)
        if(!c.accepted || std::find(c.removed.begin(), c.removed.end(), v) == c.removed.end())
          expected.emplace_back(v, int32_t(100 + v));

      ks::test::stderr_capture_t capture;
      if(!one_by_one || !c.accepted)
      {
        id_set_t removed_ids;
        for(uint32_t v : c.removed)
          removed_ids.insert(int32_t(100 + v));
        EXPECT_EQ(map->did_remove_msg_ids(inbox, removed_ids, c.removed), c.accepted);
      }
      else
      {
        for(uint32_t v : c.removed)
        {
          ASSERT_TRUE(map->contains(v));
          ASSERT_TRUE(map->did_remove_msg_ids(inbox, { int32_t(100 + v) }, { v }));
          EXPECT_FALSE(map->contains(v)) << "gone at once for the questions: " << v;
          EXPECT_EQ(map->msg_id_for_value(v), 0);
          EXPECT_FALSE(map->did_remove_msg_ids(inbox, { int32_t(100 + v) }, { v })) << "not removable twice: " << v;
        }
      }
      EXPECT_EQ(map->mailbox_size(inbox), expected.size()) << "the size counts what is held beside the table";
      for(auto const& [value, id] : expected)
        EXPECT_EQ(map->msg_id_for_value(value), id);
      EXPECT_EQ(*map->primary_map(), expected);
      EXPECT_EQ(map->values().at(inbox), expected);
    }
  }
}

// Adds and removals held beside the table: a value added since the last
// merge can be removed again, a removed value can come back with another
// message, and a value still held cannot be added twice.
TEST_F(ValuesMap, HeldChangesAnswerLikeMergedOnes)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto const map = build();
  ASSERT_TRUE(map->did_add_msg_ids(inbox, { 1, 2, 3 }, { 10, 20, 30 }));
  // Newer messages above: changes this far below the end are held.
  std::vector<int32_t> newer_ids;
  std::vector<uint32_t> newer_values;
  table_t newer;
  for(int32_t n = 0; n < 1000; ++n)
  {
    newer_ids.push_back(100 + n);
    newer_values.push_back(uint32_t(1000 + n));
    newer.emplace_back(uint32_t(1000 + n), 100 + n);
  }
  ASSERT_TRUE(map->did_add_msg_ids(inbox, id_set_t(ks::sorted_unique, std::move(newer_ids)), newer_values));
  ASSERT_EQ(map->values().at(inbox).size(), 1003u);
  map->set_primary_value(inbox);

  ASSERT_TRUE(map->did_add_msg_ids(inbox, { 4 }, { 5 }));      // below the others
  ASSERT_TRUE(map->did_add_msg_ids(inbox, { 5 }, { 25 }));     // between
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, { 5 }, { 25 }));  // added, then gone before any merge
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, { 2 }, { 20 }));
  ASSERT_TRUE(map->did_add_msg_ids(inbox, { 6 }, { 20 }));     // the same UID, another message
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, { 3 }, { 30 }));
  ASSERT_TRUE(map->did_add_msg_ids(inbox, { 7 }, { 30 }));
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, { 7 }, { 30 }));  // and gone again
  EXPECT_DEATH(map->did_add_msg_ids(inbox, { 8 }, { 5 }), HasSubstr("Fatal: Duplicate UID value detected."));
  EXPECT_DEATH(map->did_add_msg_ids(inbox, { 8 }, { 20 }), HasSubstr("Fatal: Duplicate UID value detected."));

  EXPECT_EQ(map->msg_id_for_value(20), 6);
  EXPECT_FALSE(map->contains(25));
  EXPECT_FALSE(map->contains(30));
  EXPECT_EQ(map->mailbox_size(inbox), 1003u);
  table_t expected{ { 5, 4 }, { 10, 1 }, { 20, 6 } };
  expected.insert(expected.end(), newer.begin(), newer.end());
  size_t const merged = map->merged_entries();
  EXPECT_EQ(*map->primary_map(), expected);
  EXPECT_GT(map->merged_entries(), merged) << "the changes were held until this read";
  EXPECT_EQ(map->msg_id_for_value(20), 6) << "the same after the merge";
  EXPECT_FALSE(map->contains(30));

  // Held changes move with a rename and go with a removed mailbox.
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, { 1 }, { 10 }));
  map->rename(inbox, sent);
  table_t renamed{ { 5, 4 }, { 20, 6 } };
  renamed.insert(renamed.end(), newer.begin(), newer.end());
  EXPECT_EQ(map->values().at(sent), renamed);
  ASSERT_TRUE(map->did_add_msg_ids(sent, { 9 }, { 40 }));
  map->remove_mailbox(sent);
  EXPECT_EQ(map->values().count(sent), 0u);
  EXPECT_EQ(map->mailbox_size(sent), 0u);
}

// Moving many messages out of a mailbox reports them one call each. The
// work must stay linear in the table: each removal alone closing its gap
// would move the table's tail every time (n * k entries).
TEST_F(ValuesMap, ManyRemovalsOneByOneCostOnePassOverTheTable)
{
  constexpr uint32_t size = 40000;
  auto const map = build();
  std::vector<int32_t> ids;
  std::vector<uint32_t> values;
  for(uint32_t v = 1; v <= size; ++v)
  {
    ids.push_back(int32_t(v));
    values.push_back(v);
  }
  ASSERT_TRUE(map->did_add_msg_ids(inbox, id_set_t(ks::sorted_unique, std::move(ids)), values));
  map->set_primary_value(inbox);
  ASSERT_EQ(map->primary_map()->size(), size);
  size_t const built = map->merged_entries();

  // The first half, front first (the worst order for closing gaps), then
  // every other value of the rest in one call, each followed by the
  // questions a loop asks.
  for(uint32_t v = 1; v <= size / 2; ++v)
  {
    ASSERT_TRUE(map->contains(v));
    ASSERT_TRUE(map->did_remove_msg_ids(inbox, { int32_t(v) }, { v }));
  }
  std::vector<int32_t> rest_ids;
  std::vector<uint32_t> rest;
  for(uint32_t v = size; v > size / 2; v -= 2)
  {
    rest_ids.push_back(int32_t(v));
    rest.push_back(v);
  }
  std::reverse(rest_ids.begin(), rest_ids.end());
  ASSERT_TRUE(map->did_remove_msg_ids(inbox, id_set_t(ks::sorted_unique, std::move(rest_ids)), rest));
  EXPECT_EQ(map->mailbox_size(inbox), size / 4);

  table_t const& table = *map->primary_map();
  ASSERT_EQ(table.size(), size / 4);
  EXPECT_EQ(table.front(), (uid_map_t::entry_t{ size / 2 + 1, int32_t(size / 2 + 1) }));
  EXPECT_EQ(table.back(), (uid_map_t::entry_t{ size - 1, int32_t(size - 1) }));
  EXPECT_LE(map->merged_entries() - built, size_t(size)) << "one pass, not one per removal";
}

TEST_F(ValuesMap, VerificationReportsWhatDiffersFromTheStore)
{
  message(1, inbox, "5");
  message(2, inbox, "6");
  auto const map = build();
  map->set_primary_value(sent);
  EXPECT_TRUE(map->verify_values(inbox, false)) << "an empty table is not a difference";

  message(3, inbox, "8");
  ks::test::stderr_capture_t capture;
  EXPECT_FALSE(map->verify_values(inbox, false));
  EXPECT_THAT(capture.text(), HasSubstr("Value maps are not identical: "));
  EXPECT_THAT(capture.text(), HasSubstr("Verification map (differs from value map):\n " + std::string(inbox) + ":\n  8: 3\n"));
}

// Arrivals, UID changes, removals and mailbox renames applied to the store
// and reported to the map: after every step the map equals one rebuilt from
// the store.
TEST_F(ValuesMap, RandomizedReportsKeepTheMapEqualToTheStore)
{
  std::vector<std::string> const boxes = { inbox, sent, "imap://ann@mail.example/Archive" };
  for(unsigned seed = 1; seed <= 6; ++seed)
  {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    auto const map = build();
    std::mt19937 random(seed);
    struct location_t {
      std::string box;
      uint32_t uid;
    };
    std::map<int32_t, location_t> live;
    std::map<std::string, uint32_t> next_uid;
    std::vector<std::string> names = boxes;
    int32_t next_id = 1;

    for(int step = 0; step < 150; ++step)
    {
      unsigned const kind = random() % 10;
      if(kind < 5 || live.empty())
      {
        int const count = 1 + int(random() % 4);
        std::string const& box = names[random() % names.size()];
        id_set_t ids;
        std::vector<uint32_t> uids;
        for(int i = 0; i < count; ++i)
        {
          uint32_t const uid = next_uid[box] += 1 + random() % 3;
          message(next_id, box, std::to_string(uid));
          live[next_id] = { box, uid };
          ids.insert(next_id);
          uids.push_back(uid);
          ++next_id;
        }
        ASSERT_TRUE(map->did_add_msg_ids(box, ids, uids));
      }
      else if(kind < 8)
      {
        // Removal of a few messages of one mailbox (expunged, or moved out
        // of IMAP altogether).
        std::string const box = std::next(live.begin(), std::ptrdiff_t(random() % live.size()))->second.box;
        id_set_t ids;
        std::vector<uint32_t> uids;
        for(auto const& [id, where] : live)
        {
          if(where.box == box && random() % 2 == 0)
          {
            ids.insert(id);
            uids.push_back(where.uid);
          }
        }
        {
          auto const s = scope();
          for(int32_t id : ids)
          {
            if(random() % 2 == 0)
              store->set_header(id, "#uid", "*");
            else
              store->set_header(id, "#source", "local://ann/Trash");
            live.erase(id);
          }
        }
        ASSERT_TRUE(map->did_remove_msg_ids(box, ids, uids));
      }
      else
      {
        std::string const from = names[random() % names.size()];
        std::string const to = from + "-" + std::to_string(step);
        {
          auto const s = scope();
          for(auto& [id, where] : live)
          {
            if(where.box == from)
            {
              store->set_header(id, "#source", to);
              where.box = to;
            }
          }
        }
        map->rename(from, to);
        next_uid[to] = next_uid[from];
        std::replace(names.begin(), names.end(), from, to);
      }
      map->set_primary_value(names[random() % names.size()]);
      ASSERT_TRUE(map->verify_values(inbox, false)) << "step " << step;

      // The per-value answers in the orders callers ask them (a
      // synchronisation ascending, some twice; others at random or
      // descending) against the model: where an earlier question left off
      // must never change an answer, also after the table shrank or another
      // mailbox became primary.
      std::string const primary = map->primary_value();
      std::map<uint32_t, int32_t> expected;
      for(auto const& [id, where] : live)
      {
        if(where.box == primary)
          expected[where.uid] = id;
      }
      uint32_t const top = next_uid[primary] + 2;
      std::vector<uint32_t> asked;
      for(uint32_t uid = 0; uid <= top; ++uid)
      {
        asked.push_back(uid);
        if(random() % 4 == 0)
          asked.push_back(uid);
      }
      for(int i = 0; i < 20; ++i)
        asked.push_back(uint32_t(random() % (top + 1)));
      for(uint32_t uid = top + 1; uid-- > 0;)
        asked.push_back(uid);
      for(uint32_t uid : asked)
      {
        auto const it = expected.find(uid);
        int32_t const id = it == expected.end() ? 0 : it->second;
        ASSERT_EQ(map->msg_id_for_value(uid), id) << "UID " << uid << " at step " << step;
        ASSERT_EQ(map->contains(uid), id != 0) << "UID " << uid << " at step " << step;
      }
    }
  }
}

} // namespace
