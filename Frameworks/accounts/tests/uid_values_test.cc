// The UID map of the accounts over a real store: the questions about the
// primary mailbox in both maps, what update_message_location refuses, and a
// randomized run of arrivals, moves with their old locations, completed
// moves, deletions and mailbox renames, after each of which both maps equal
// maps rebuilt from the store.
#include <accounts/uid_values.h>

#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using testing::HasSubstr;

constexpr char inbox[] = "imap://ann@mail.example/INBOX";
constexpr char archive[] = "imap://ann@mail.example/Archive";

class UidValues : public testing::Test {
protected:
  void SetUp() override
  {
    field_parsers_singleton.init();
    support = ks::test::make_memory_temp_dir("ks-uid-values") + "/";
    vez::application_t::set_support_path(support);
    clock = std::make_unique<ks::test::fixed_clock_t>(1700000000);
    store = std::make_shared<database_t>();
    store->init(support);
  }
  void TearDown() override
  {
    store.reset();
    atomic_saving::wait_for_pending_saves();
    clock.reset();
    vez::application_t::reset();
    ks::test::remove_tree(support);
  }

  void set(int32_t id, std::string const& field, std::string const& value)
  {
    database_header_oracle_t* column = store->oracle_manager.oracle_for_persistent_header(field);
    column->clear_header(id, header::with_callbacks);
    if(!is_no_header_value(value))
      column->add_header(id, value);
  }
  // A stored message at its current place, optionally still on the server
  // at an old place.
  void message(int32_t id, std::string const& source, std::string const& uid, std::string const& old_source = no_header_value,
    std::string const& old_uid = no_header_value)
  {
    database::coalesce_t const scope(*store, "test");
    store->msgs->add_msg_ids({ id }, query::change_with_callbacks);
    set(id, "#source", source);
    set(id, "#uid", uid);
    set(id, "#old-source", old_source);
    set(id, "#old-uid", old_uid);
  }

  std::string support;
  std::unique_ptr<ks::test::fixed_clock_t> clock;
  std::shared_ptr<database_t> store;
};

TEST_F(UidValues, QuestionsLookAtBothPrimaryTables)
{
  message(1, inbox, "5");
  message(2, inbox, "9");
  message(3, archive, "*", inbox, "3");
  message(4, archive, "4", inbox, "9");
  uid::uid_values_t values(store);

  std::set<uint32_t> known;
  values.get_known_uids(known);
  EXPECT_TRUE(known.empty()) << "no mailbox is primary";
  EXPECT_EQ(values.get_first_known_uid(), 0u);
  EXPECT_EQ(values.get_last_known_uid(), 0u);
  EXPECT_FALSE(values.contains(5));

  values.set_primary_value(inbox);
  EXPECT_TRUE(values.contains(3)) << "only in the old map";
  EXPECT_EQ(values.msg_id_for_uid(3), 3);
  EXPECT_EQ(values.msg_id_for_uid(9), 2) << "the current map answers first";
  EXPECT_EQ(values.msg_id_for_uid(4), 0);
  EXPECT_EQ(values.get_first_known_uid(), 3u);
  EXPECT_EQ(values.get_last_known_uid(), 9u);
  values.get_known_uids(known);
  EXPECT_EQ(known, (std::set<uint32_t>{ 3, 5, 9 }));
  EXPECT_EQ(values.mailbox_size(inbox), 4u);
  EXPECT_EQ(values.mailbox_size(archive), 1u);

  values.set_primary_value(archive);
  EXPECT_EQ(values.get_first_known_uid(), 4u);
  EXPECT_EQ(values.get_last_known_uid(), 4u);
  EXPECT_FALSE(values.verify_values(inbox)) << "verification only runs in its debugging mode";
}

// A second map over the same store finds its queries live already (the
// first one holds them) and must still read them.
TEST_F(UidValues, ASecondMapOverTheSameStoreSeesTheSameMessages)
{
  message(1, inbox, "5");
  message(2, archive, "*", inbox, "7");
  uid::uid_values_t first(store);
  uid::uid_values_t second(store);
  second.set_primary_value(inbox);
  EXPECT_EQ(second.msg_id_for_uid(5), 1);
  EXPECT_EQ(second.msg_id_for_uid(7), 2);
  EXPECT_EQ(second.mailbox_size(inbox), 2u);
}

TEST_F(UidValues, UpdatesThatCannotBeRecordedChangeNothing)
{
  message(1, inbox, "5");
  uid::uid_values_t values(store);
  values.set_primary_value(inbox);
  struct case_t {
    char const* name;
    std::string old_mailbox;
    uint64_t old_uid;
    std::string new_mailbox;
    uint64_t new_uid;
    uint32_t uid;
    char const* diagnostic;
  } const cases[] = {
    { "UID 0", inbox, 5, inbox, 0, 0, "update_message_location (7/1): " },
    { "current UID without mailbox", inbox, 5, "", 5, 5, " Old: " },
    { "nothing to do", "", 0, "", 0, 5, " Hint: 5" },
    { "removing a UID not there", "", 0, inbox, 0, 6, "Fatal: Unexpectedly did not find value 6" },
  };
  for(case_t const& c : cases)
  {
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(values.update_message_location(7, 1, c.old_mailbox, c.old_uid, c.new_mailbox, c.new_uid, c.uid, false)) << c.name;
    EXPECT_THAT(capture.text(), HasSubstr(c.diagnostic)) << c.name;
    EXPECT_EQ(values.current_values().values().at(inbox), (uid::uid_values_t::map_t::table_t{ { 5, 1 } })) << c.name;
    EXPECT_TRUE(values.old_values().values().empty() || values.old_values().values().at(inbox).empty()) << c.name;
  }

  // A message moved back where it came from (the planner's case): its pair
  // leaves the old map and enters the current one.
  message(2, inbox, "8");
  ASSERT_TRUE(values.update_message_location(2, 2, "", 0, inbox, 8, 8, true));
  message(2, archive, "*", inbox, "8");
  ASSERT_TRUE(values.update_message_location(1, 2, inbox, 8, inbox, 0, 8, true));
  EXPECT_TRUE(values.old_values().contains(8));
  EXPECT_FALSE(values.current_values().contains(8));
  message(2, inbox, "8");
  ASSERT_TRUE(values.update_message_location(13, 2, inbox, 0, inbox, 8, 8, true));
  EXPECT_FALSE(values.old_values().contains(8));
  EXPECT_EQ(values.msg_id_for_uid(8), 2);
  EXPECT_TRUE(values.current_values().verify_values("", false));
  EXPECT_TRUE(values.old_values().verify_values("", false));
}

// Every change is made in the store and reported the way the account's
// callers report it; after each both maps equal maps rebuilt from the store.
TEST_F(UidValues, RandomizedLocationChangesKeepBothMapsEqualToTheStore)
{
  for(unsigned seed = 1; seed <= 5; ++seed)
  {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    uid::uid_values_t values(store);
    std::mt19937 random(seed);
    struct location_t {
      std::string box;
      uint32_t uid = 0; // 0: not reported yet ("*")
      std::string old_box;
      uint32_t old_uid = 0;
    };
    std::map<int32_t, location_t> live;
    std::vector<std::string> boxes = { inbox, archive, "imap://ann@mail.example/Sent" };
    std::map<std::string, uint32_t> next_uid;
    int32_t next_id = 1;
    auto const pick = [&] { return std::next(live.begin(), std::ptrdiff_t(random() % live.size())); };
    auto const text = [](uint32_t uid) { return uid ? std::to_string(uid) : std::string("*"); };

    for(int step = 0; step < 200; ++step)
    {
      unsigned const kind = random() % 10;
      if(kind < 3 || live.empty())
      {
        std::string const& box = boxes[random() % boxes.size()];
        uint32_t const uid = next_uid[box] += 1 + random() % 3;
        message(next_id, box, text(uid));
        ASSERT_TRUE(values.update_message_location(2, next_id, "", 0, box, uid, uid, false));
        live[next_id++] = { box, uid, "", 0 };
      }
      else if(kind < 5)
      {
        // A move not yet carried out on the server: the old place is kept,
        // the new place has no UID yet.
        auto it = pick();
        location_t& where = it->second;
        if(where.uid == 0 || where.old_uid != 0)
          continue;
        std::string const to = boxes[random() % boxes.size()];
        message(it->first, to, "*", where.box, text(where.uid));
        ASSERT_TRUE(values.update_message_location(1, it->first, where.box, where.uid, where.box, 0, where.uid, false));
        where = { to, 0, where.box, where.uid };
      }
      else if(kind < 7)
      {
        // The server reports the moved message's new UID and that the old
        // copy is gone.
        auto it = pick();
        location_t& where = it->second;
        if(where.old_uid == 0)
          continue;
        uint32_t const uid = next_uid[where.box] += 1;
        message(it->first, where.box, text(uid));
        ASSERT_TRUE(values.update_message_location(5, it->first, where.old_box, 0, "", 0, where.old_uid, false));
        ASSERT_TRUE(values.update_message_location(6, it->first, "", 0, where.box, uid, uid, false));
        where = { where.box, uid, "", 0 };
      }
      else if(kind < 9)
      {
        auto it = pick();
        location_t const where = it->second;
        {
          database::coalesce_t const scope(*store, "test");
          store->msgs->remove_msg_ids({ it->first }, query::change_with_callbacks);
        }
        if(where.old_uid != 0)
          ASSERT_TRUE(values.update_message_location(8, it->first, where.old_box, 0, "", 0, where.old_uid, false));
        if(where.uid != 0)
          ASSERT_TRUE(values.update_message_location(18, it->first, "", 0, where.box, 0, where.uid, false));
        live.erase(it);
      }
      else
      {
        std::string const from = boxes[random() % boxes.size()];
        std::string const to = from + "." + std::to_string(step);
        {
          database::coalesce_t const scope(*store, "test");
          for(auto& [id, where] : live)
          {
            if(where.box == from)
            {
              set(id, "#source", to);
              where.box = to;
            }
            if(where.old_box == from)
            {
              set(id, "#old-source", to);
              where.old_box = to;
            }
          }
        }
        values.rename_mailbox(from, to);
        next_uid[to] = next_uid[from];
        std::replace(boxes.begin(), boxes.end(), from, to);
      }
      values.set_primary_value(boxes[random() % boxes.size()]);
      ASSERT_TRUE(values.current_values().verify_values("", false)) << "step " << step;
      ASSERT_TRUE(values.old_values().verify_values("", false)) << "step " << step;
    }
  }
}

// A stored "#uid" read as a number: the digits it starts with, and 0 for
// every text that names no UID of 32 bits, where a wrapped number would
// name another message's UID.
TEST(LeadingUid, ReadsTheLeadingDigitsAndNothingThatNamesNoUid)
{
  struct case_t {
    std::string text;
    uint32_t uid;
  };
  for(case_t const& c : std::vector<case_t>{
        { "17", 17 },
        { "4294967295", 4294967295u },
        { "12 extra", 12 },
        { "007", 7 },
        { "", 0 },
        { "*", 0 },
        { no_header_value, 0 },
        { " 12", 0 },
        { "-1", 0 },
        { "4294967296", 0 },
        { "18446744073709551617", 0 },
      })
    EXPECT_EQ(uid::leading_uid(c.text), c.uid) << "\"" << c.text << "\"";
}

} // namespace
