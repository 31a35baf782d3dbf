// Many equality queries over one field share the field's value index, and
// a change reaches only the equality queries and the "and" counts whose
// values it touches. Under random flag changes, moves between values,
// second values, cleared values, additions and removals, every query must
// hold after each scope exactly what a fresh evaluation says, and its
// callbacks must have told each change once.
#include "query_fixture.h"

#include <query/comparison_query.h>
#include <query/value_index.h>

#include <test_support/cpu_time.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

namespace ks::test {
namespace {

char const* const boxes[] = { "box0", "Box0", "box1", "BOX1", "box2", "box3", "box4", "box5", "box6", "b\xc3\xb6x" };
std::string const unread = "#flags.flag !=[x] '\\Seen'";

std::string ascii_lower(std::string text)
{
  for(char& c : text)
    c = text::ascii_lower(c);
  return text;
}

// What the test believes about one message.
struct message_t {
  bool stored = false;
  std::vector<std::string> boxes;
  bool seen = false;

  bool in(std::string const& box, bool exact) const
  {
    for(std::string const& value : boxes)
    {
      if(exact ? value == box : ascii_lower(value) == ascii_lower(box))
        return true;
    }
    return false;
  }
};

struct watched_t {
  std::string text;
  std::function<bool(message_t const&)> matches;
  query::query_t* query = nullptr;
  id_set_t heard; // the result as the callbacks told it
};

class equality_index_test_t : public query_test_t {
protected:
  void watch(std::string text, std::function<bool(message_t const&)> matches)
  {
    watched_t& entry = *watched.emplace_back(std::make_unique<watched_t>());
    entry.text = std::move(text);
    entry.matches = std::move(matches);
    entry.query = store->queries.query_for_query_string(entry.text);
    ASSERT_NE(entry.query, nullptr) << entry.text;
    // Equal queries are one object ("box0" and "Box0" without case): one
    // callback each.
    entry.query->add_report_change_callback("test " + std::to_string(watched.size()), [&entry](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      for(int32_t id : *added)
        EXPECT_TRUE(entry.heard.insert(id).second) << entry.text << ": told twice of +" << id;
      for(int32_t id : *removed)
        EXPECT_EQ(entry.heard.erase(id), 1u) << entry.text << ": told of -" << id << " never added";
    }, query::query_t::deferred_callback);
    entry.heard = entry.query->current_set();
  }

  id_set_t expected(watched_t const& entry) const
  {
    id_set_t ids;
    for(auto const& [id, message] : messages)
    {
      if(message.stored && entry.matches(message))
        ids.insert(id);
    }
    return ids;
  }

  void set_boxes(int32_t id, std::vector<std::string> values)
  {
    database_header_oracle_t* const column = store->manager.oracle_for_persistent_header("x-box");
    column->clear_header(id, header::with_callbacks);
    for(std::string const& value : values)
      column->add_header(id, value);
    messages[id].boxes = std::move(values);
  }

  void set_seen(int32_t id, bool seen)
  {
    store->set_flag_state(id, "\\Seen", seen);
    messages[id].seen = seen;
  }

  std::string random_box() { return boxes[std::uniform_int_distribution<size_t>(0, std::size(boxes) - 1)(random)]; }

  std::map<int32_t, message_t> messages;
  std::vector<std::unique_ptr<watched_t>> watched;
  std::mt19937 random;
};

TEST_F(equality_index_test_t, live_counts_follow_random_changes_as_fresh_evaluations_do)
{
  uint32_t const seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  random.seed(seed);

  constexpr int32_t message_count = 300;
  {
    auto const batch = scope();
    id_set_t ids;
    for(int32_t id = 1; id <= message_count; ++id)
    {
      ids.insert(id);
      messages[id].stored = true;
      set_boxes(id, { random_box() });
      set_seen(id, random() % 3 != 0);
    }
    store->msgs->add_msg_ids(ids, query::change_with_callbacks);
  }

  for(char const* box : boxes)
  {
    std::string const quoted = "'" + std::string(box) + "'";
    std::string const b = box;
    watch("x-box = " + quoted, [b](message_t const& m) { return m.in(b, false); });
    watch("x-box =[c] " + quoted, [b](message_t const& m) { return m.in(b, true); });
    watch("(x-box = " + quoted + ") and (" + unread + ")", [b](message_t const& m) { return m.in(b, false) && !m.seen; });
  }
  // Two routed members of one "and", and an "or" of equalities, which is
  // never routed.
  watch("(x-box = 'box1') and (x-box = 'box2')", [](message_t const& m) { return m.in("box1", false) && m.in("box2", false); });
  watch("(x-box = 'box3') or (x-box = 'box4')", [](message_t const& m) { return m.in("box3", false) || m.in("box4", false); });

  auto* const box0 = dynamic_cast<query::comparison_query_t*>(store->queries.query_for_query_string("x-box = 'box0'"));
  ASSERT_NE(box0, nullptr);
  ASSERT_TRUE(box0->indexed());
  query::value_index_t const* const index = box0->field_query()->value_index();
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->is_built()) << "the equalities share one walk of the column";
  ASSERT_NE(store->queries.query_for_query_string(unread)->router(), nullptr) << "the counts are routed";

  int32_t next_id = message_count + 1;
  for(int round = 0; round < 150; ++round)
  {
    {
      auto const batch = scope();
      int const changes = 1 + int(random() % 4);
      for(int change = 0; change < changes; ++change)
      {
        int32_t const id = 1 + int32_t(random() % uint32_t(next_id - 1));
        message_t& message = messages[id];
        switch(random() % 8)
        {
          case 0:
          case 1:
          case 2: set_seen(id, !message.seen); break;
          case 3: set_boxes(id, { random_box() }); break;
          case 4: set_boxes(id, { message.boxes.empty() ? random_box() : message.boxes.front(), random_box() }); break;
          case 5: set_boxes(id, { }); break;
          case 6:
            if(message.stored)
            {
              store->msgs->remove_msg_ids(id_set_t{ id }, query::change_with_callbacks);
              message.stored = false;
            }
            break;
          case 7:
          {
            int32_t const added = next_id++;
            set_boxes(added, { random_box() });
            set_seen(added, random() % 2 == 0);
            store->msgs->add_msg_ids(id_set_t{ added }, query::change_with_callbacks);
            messages[added].stored = true;
            break;
          }
        }
      }
    }
    for(auto const& entry : watched)
    {
      id_set_t const want = expected(*entry);
      ASSERT_EQ(describe(entry->query->current_set()), describe(want)) << "round " << round << ": " << entry->text;
      ASSERT_EQ(describe(entry->heard), describe(want)) << "round " << round << " (callbacks): " << entry->text;
    }
  }

  // A fresh evaluation of the same queries agrees with the live ones.
  for(auto const& entry : watched)
  {
    id_set_t fresh;
    entry->query->perform_full_query(fresh);
    EXPECT_EQ(describe(fresh), describe(entry->query->current_set())) << entry->text;
  }
}

TEST_F(equality_index_test_t, a_released_field_forgets_its_index_and_builds_it_again)
{
  {
    auto const batch = scope();
    for(int32_t id = 1; id <= 6; ++id)
    {
      messages[id].stored = true;
      set_boxes(id, { id % 2 ? "odd" : "even" });
    }
    store->msgs->add_msg_ids(id_set_t{ 1, 2, 3, 4, 5, 6 }, query::change_with_callbacks);
  }
  query::query_t* const odd = store->queries.query_for_query_string("x-box = odd");
  query::query_t* const even = store->queries.query_for_query_string("x-box = even");
  EXPECT_EQ(describe(odd->current_set()), "1 3 5");
  EXPECT_EQ(describe(even->current_set()), "2 4 6");
  auto* const field = static_cast<query::comparison_query_t*>(odd)->field_query();
  ASSERT_TRUE(field->value_index() && field->value_index()->is_built());

  // Nobody holds them: after the delay the index goes with the results,
  // and changes made meanwhile are not lost when they are read again.
  // (Each source is let go one delay after its last target.)
  for(int delay = 0; delay < 3; ++delay)
    pass_time(query::query_t::release_delay() + 1);
  EXPECT_FALSE(field->is_live());
  EXPECT_FALSE(field->value_index()->is_built());
  {
    auto const batch = scope();
    set_boxes(1, { "even" });
  }
  EXPECT_EQ(describe(odd->current_set()), "3 5");
  EXPECT_EQ(describe(even->current_set()), "1 2 4 6");
}

// An index built inside a scope, after a value changed there but before
// the column reported it, holds the new value only: the message's old
// equality must hear of the change all the same.
TEST_F(equality_index_test_t, an_index_built_inside_a_scope_still_reaches_the_old_value)
{
  {
    auto const batch = scope();
    for(int32_t id = 1; id <= 4; ++id)
    {
      messages[id].stored = true;
      set_boxes(id, { "one" });
    }
    store->msgs->add_msg_ids(id_set_t{ 1, 2, 3, 4 }, query::change_with_callbacks);
  }
  query::query_t* const one = store->queries.query_for_query_string("x-box = one");
  recorder.watch(one, "one");
  EXPECT_EQ(describe(one->current_set()), "1 2 3 4");
  query::query_t* two = nullptr;
  {
    auto const batch = scope();
    set_boxes(2, { "two" });
    // The second equality over the field builds the index now.
    two = store->queries.query_for_query_string("x-box = two");
    recorder.watch(two, "two");
    EXPECT_EQ(describe(two->current_set()), "2");
  }
  EXPECT_EQ(describe(one->current_set()), "1 3 4");
  EXPECT_EQ(describe(two->current_set()), "2");
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "one + -2" }));
  // Once the scope is over, the index routes the next move.
  {
    auto const batch = scope();
    set_boxes(3, { "two" });
  }
  EXPECT_EQ(describe(one->current_set()), "1 4");
  EXPECT_EQ(describe(two->current_set()), "2 3");
}

// Moving many messages from one mailbox to another changes their value in a
// column whose index holds each mailbox's ids: they leave the old value's
// ids and join the new one's in one pass each, not one id at a time (each
// moved the rest of the mailbox's ids: most of the time a move of 10,000
// of 100,000 messages, or its undo, held the window). Every other message
// moves, so the way back lands between the ids that stayed. The large
// change and its mailbox are 32 times the small ones: linear is 32, a pass
// over the mailbox per message about a thousand.
TEST_F(equality_index_test_t, many_messages_change_value_in_linear_time)
{
  query::query_t* const here = store->queries.query_for_query_string("x-box = here");
  query::query_t* const there = store->queries.query_for_query_string("x-box = there");
  auto const run = [&](int32_t first, int32_t moved) {
    {
      auto const batch = scope();
      id_set_t ids;
      for(int32_t id = first; id < first + 2 * moved; ++id)
      {
        ids.insert(id);
        messages[id].stored = true;
        set_boxes(id, { "here" });
      }
      store->msgs->add_msg_ids(ids, query::change_with_callbacks);
    }
    auto const move_every_other = [&](char const* to) {
      double const started = ks::test::thread_seconds();
      {
        auto const batch = scope();
        for(int32_t id = first; id < first + 2 * moved; id += 2)
          set_boxes(id, { to });
      }
      return ks::test::thread_seconds() - started;
    };
    double const away = move_every_other("there");
    EXPECT_TRUE(there->current_set().contains(first) && !here->current_set().contains(first));
    EXPECT_TRUE(here->current_set().contains(first + 1) && there->current_set().contains(first + 2 * moved - 2));
    double const back = move_every_other("here");
    EXPECT_TRUE(here->current_set().contains(first) && here->current_set().contains(first + 2 * moved - 2));
    EXPECT_FALSE(there->current_set().contains(first + 2 * moved - 2));
    return std::pair(away, back);
  };
  constexpr int32_t small = 2500;
  constexpr int32_t large = 32 * small;
  auto const [small_away, small_back] = run(1, small);
  auto const [large_away, large_back] = run(1 + 2 * small, large);
  EXPECT_EQ(here->current_set().size(), size_t(2 * small + 2 * large));
  EXPECT_TRUE(there->current_set().empty());
  // The index holds what a fresh walk of the column finds.
  query::value_index_t const* const index = static_cast<query::comparison_query_t*>(here)->field_query()->value_index();
  ASSERT_TRUE(index && index->is_built());
  id_set_t fresh;
  here->perform_full_query(fresh);
  EXPECT_TRUE(fresh == index->ids_for("here")) << fresh.size() << " found, " << index->ids_for("here").size() << " indexed";
  EXPECT_TRUE(index->ids_for("there").empty());
  // 32 times the messages: linear is about 32 times the time (up to about
  // 90 under the sanitizers, whose allocator grows with the sets); moving
  // ids one at a time was over 300 times, optimised.
  EXPECT_LT(large_away, 128 * small_away + 0.2) << small_away << " s for 2,500, " << large_away << " s for 80,000";
  EXPECT_LT(large_back, 128 * small_back + 0.2) << small_back << " s for 2,500, " << large_back << " s for 80,000";
}

// A mailbox made, filled and emptied again in every round of a long session
// (a server's mailbox created and deleted, messages moved there and back):
// the index forgets each value no message holds any more, so what it keeps
// follows the messages, not every value they ever held. The value of one
// round takes the room another left, and every equality still finds its
// messages through it.
TEST_F(equality_index_test_t, a_value_no_message_holds_any_more_leaves_the_index)
{
  {
    auto const batch = scope();
    for(int32_t id = 1; id <= 4; ++id)
    {
      messages[id].stored = true;
      set_boxes(id, { "inbox" });
    }
    store->msgs->add_msg_ids(id_set_t{ 1, 2, 3, 4 }, query::change_with_callbacks);
  }
  query::query_t* const inbox = store->queries.query_for_query_string("x-box = inbox");
  query::query_t* const archive = store->queries.query_for_query_string("x-box = archive");
  recorder.watch(inbox, "inbox");
  recorder.watch(archive, "archive");
  EXPECT_EQ(describe(inbox->current_set()), "1 2 3 4");
  query::value_index_t const* const index = static_cast<query::comparison_query_t*>(inbox)->field_query()->value_index();
  ASSERT_TRUE(index && index->is_built());

  size_t after_first = 0;
  constexpr int rounds = 300;
  for(int round = 1; round <= rounds; ++round)
  {
    std::string const box = "round" + std::to_string(round);
    int32_t const arrived = 4 + round;
    {
      auto const batch = scope();
      messages[arrived].stored = true;
      set_boxes(arrived, { box });
      store->msgs->add_msg_ids(id_set_t{ arrived }, query::change_with_callbacks);
      set_boxes(1, { box, "archive" });
    }
    query::query_t* const there = store->queries.query_for_query_string("x-box = " + box);
    ASSERT_EQ(describe(there->current_set()), "1 " + std::to_string(arrived)) << box;
    ASSERT_EQ(describe(inbox->current_set()), "2 3 4") << box;
    ASSERT_EQ(describe(archive->current_set()), "1") << box;
    {
      auto const batch = scope();
      set_boxes(1, { "inbox" });
      store->msgs->remove_msg_ids(id_set_t{ arrived }, query::change_with_callbacks);
      messages[arrived].stored = false;
    }
    ASSERT_TRUE(index->ids_for(box).empty()) << box;
    ASSERT_EQ(describe(inbox->current_set()), "1 2 3 4") << box;
    if(round == 1)
      after_first = index->key_count();
  }
  EXPECT_EQ(index->key_count(), after_first) << "values held after " << rounds << " rounds";
  EXPECT_EQ(index->key_count(), 1u) << "only \"inbox\" is held";
  EXPECT_TRUE(archive->current_set().empty());

  // A value seen before and then forgotten is found again when a message
  // takes it once more, with an equality over it made then.
  {
    auto const batch = scope();
    set_boxes(3, { "round7" });
  }
  EXPECT_EQ(describe(index->ids_for("round7")), "3");
  EXPECT_EQ(describe(store->queries.query_for_query_string("x-box = round7")->current_set()), "3");
  EXPECT_EQ(describe(inbox->current_set()), "1 2 4");
}

} // namespace
} // namespace ks::test
