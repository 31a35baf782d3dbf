// Set comparisons: what each comparison matches against the values of
// another set, that incremental updates (by the strategy each change takes)
// always equal a full evaluation, and that the common changes avoid one.
#include "query_fixture.h"

#include <query/keep_alive.h>
#include <query/set_comparison_query.h>

#include <store/header_oracle.h>

#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using query::ComparisonType;
using query::query_t;
using query::set_comparison_query_t;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

using values_t = std::map<int32_t, std::vector<std::string>>;

class SetComparison : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    other = store->temporary_set("Other");
    holds.push_back(std::make_unique<query::keep_alive_t>(other));
  }

  // Replaces every value of the listed ids in the field.
  void put(std::string const& field, values_t const& values)
  {
    auto const s = scope();
    header_oracle_t* column = store->manager.oracle_for_persistent_header(field);
    for(auto const& [id, list] : values)
    {
      column->clear_header(id, header::with_callbacks);
      for(std::string const& value : list)
        column->add_header(id, value);
    }
  }
  query_t* compile(std::string const& text) { return store->queries.query_for_query_string(text); }
  // A temporary set, held so that it keeps what it is given.
  query_t* held_set(std::string const& name)
  {
    query_t* set = compile("$" + name);
    holds.push_back(std::make_unique<query::keep_alive_t>(set));
    return set;
  }
  void TearDown() override
  {
    holds.clear();
    query_test_t::TearDown();
  }
  std::string ids(query_t* query) { return ks::test::describe(query->current_set()); }
  // Whether a full evaluation ran meanwhile (the debug default traces each).
  template <typename F>
  bool evaluates_fully(F change)
  {
    ks::test::stderr_capture_t capture;
    change();
    return capture.text().find("perform_full_query:") != std::string::npos;
  }

  query::temporary_set_query_t* other = nullptr;
  std::vector<std::unique_ptr<query::keep_alive_t>> holds;
};

TEST_F(SetComparison, IncrementalUpdatesEqualFullEvaluations)
{
  values_t const left = {
    { 1, { "Ann" } }, { 2, { "bob", "Zed" } }, { 3, { "carol", "zz" } }, { 5, { "dave@x" } }, { 6, { "ann" } },
  };
  values_t const right = { { 11, { "ann" } }, { 12, { "Bob" } }, { 13, { "x" } } };
  using query::comparison_contains;
  using query::comparison_equal;
  using query::comparison_greater;
  using query::comparison_less;
  struct case_t {
    ComparisonType type;
    bool negated;
    bool exact;
    std::string expected;
    // With a message of the other set that has no value.
    std::string expected_with_missing;
  } const cases[] = {
    { comparison_equal, false, true, "6", "6" },
    { comparison_equal, false, false, "1 2 6", "1 2 6" },
    { comparison_equal, true, true, "1 2 3 5", "1 2 3 5" },
    { comparison_equal, true, false, "2 3 5", "2 3 5" },
    { comparison_less, false, false, "1 2 3 5 6", "1 2 3 5 6" },
    { comparison_greater, false, true, "2 3 5 6", "2 3 5 6" },
    { comparison_less, true, false, "3", "" },
    { comparison_greater, true, true, "1", "" },
    { comparison_contains, false, false, "1 2 5 6", "1 2 5 6" },
    { comparison_contains, false, true, "5 6", "5 6" },
    { comparison_contains, true, false, "2 3", "" },
    { comparison_contains, true, true, "1 2 3", "" },
  };

  std::vector<set_comparison_query_t*> queries;
  for(case_t const& c : cases)
  {
    queries.push_back(store->make<set_comparison_query_t>(store->field("x-l", store->msgs), store->field("x-r", other),
      c.type, c.negated, c.exact, false));
    recorder.watch(queries.back(), std::to_string(queries.size()));
  }
  auto check = [&](char const* step) {
    for(set_comparison_query_t* query : queries)
    {
      id_set_t full;
      query->perform_full_query(full);
      ASSERT_EQ(ks::test::describe(query->current_result()), ks::test::describe(full)) << step << ": " << query->to_string();
    }
  };

  // Values first, then the members of both sets arrive one by one.
  put("x-l", left);
  put("x-r", right);
  check("values");
  for(int32_t id : { 11, 1, 12, 2, 3, 13, 4, 5, 6 })
  {
    (id > 10 ? static_cast<query_t*>(other) : store->msgs)->add_msg_id(id, query::change_with_callbacks);
    check("arrival");
  }
  for(size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(ids(queries[i]), cases[i].expected) << queries[i]->to_string();

  // The other set loses and regains members, values change on both sides,
  // and a message without a value joins the other set.
  other->remove_msg_ids({ 11, 13 }, query::change_with_callbacks);
  check("departure");
  {
    auto const s = scope();
    other->add_msg_id(11, query::change_with_callbacks);
    store->msgs->remove_msg_id(6, query::change_with_callbacks);
  }
  check("both sides");
  put("x-r", { { 12, { "BOB", "zed" } } });
  check("right value");
  put("x-l", { { 3, { "Ann" } } });
  check("left value");
  put("x-l", left);
  put("x-r", right);
  {
    auto const s = scope();
    other->add_msg_id(13, query::change_with_callbacks);
    store->msgs->add_msg_id(6, query::change_with_callbacks);
  }
  check("restored");
  {
    // What a departing message held is gone from the column once it changed.
    auto const s = scope();
    other->remove_msg_id(11, query::change_with_callbacks);
    put("x-r", { { 11, { "carol" } } });
  }
  check("departed and changed");
  put("x-r", { { 11, { "ann" } } });
  other->add_msg_id(11, query::change_with_callbacks);
  check("restored again");
  for(size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(ids(queries[i]), cases[i].expected) << queries[i]->to_string();

  other->add_msg_id(14, query::change_with_callbacks);
  check("missing value");
  for(size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(ids(queries[i]), cases[i].expected_with_missing) << "missing: " << queries[i]->to_string();
}

TEST_F(SetComparison, MembershipChangesOfExactEqualityNeedNoFullEvaluation)
{
  vez::defaults::register_defaults({ { "KsDebugLoadCrash", true } });
  // Sent mail 11 and 12 went to bob, 13 to carol.
  put("x-to", { { 11, { "bob" } }, { 12, { "bob", "dan" } }, { 13, { "carol" } } });
  put("x-from", { { 1, { "bob" } }, { 2, { "carol" } }, { 3, { "erin" } } });
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  query_t* sent = held_set("Sent");
  sent->add_msg_ids({ 11, 12, 13 }, query::change_with_callbacks);
  query_t* answered = compile("x-from =[c] $Sent.x-to");
  query_t* strangers = compile("x-from !=[c] $Sent.x-to");
  recorder.watch(answered, "answered");
  recorder.watch(strangers, "strangers");
  EXPECT_EQ(ids(answered), "1 2");
  EXPECT_EQ(ids(strangers), "3");

  // A new message from someone once written to joins by itself, its value
  // given in the same scope as it arrives (as the store adds messages).
  EXPECT_FALSE(evaluates_fully([&] {
    auto const s = scope();
    put("x-from", { { 4, { "dan" } } });
    store->msgs->add_msg_id(4, query::change_with_callbacks);
  }));
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "answered +4 -" }));

  // One of two letters to bob goes: nothing changes. The only one to carol
  // goes: carol's message leaves; so does dan's, with 12.
  EXPECT_FALSE(evaluates_fully([&] { sent->remove_msg_id(11, query::change_with_callbacks); }));
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_FALSE(evaluates_fully([&] { sent->remove_msg_ids({ 12, 13 }, query::change_with_callbacks); }));
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("answered + -1 2 4", "strangers +1 2 4 -"));

  // A letter to erin arrives.
  EXPECT_FALSE(evaluates_fully([&] {
    auto const s = scope();
    put("x-to", { { 14, { "erin" } } });
    sent->add_msg_id(14, query::change_with_callbacks);
  }));
  EXPECT_THAT(recorder.take(), UnorderedElementsAre("answered +3 -", "strangers + -3"));

  // A message with two senders, one written to and one not, is in both.
  EXPECT_FALSE(evaluates_fully([&] {
    auto const s = scope();
    put("x-from", { { 5, { "erin", "frank" } } });
    store->msgs->add_msg_id(5, query::change_with_callbacks);
  }));
  EXPECT_EQ(ids(answered), "3 5");
  EXPECT_EQ(ids(strangers), "1 2 4 5");

  // A value that changes costs a full evaluation.
  EXPECT_TRUE(evaluates_fully([&] { put("x-to", { { 14, { "frank" } } }); }));
  EXPECT_EQ(ids(answered), "5");
}

TEST_F(SetComparison, TakenUpAgainSeesTheOtherSetsValuesAsTheyAreNow)
{
  // A smart mailbox of the messages from people once written to: shown,
  // closed (its query let go), then shown again after a sent message's
  // recipient was changed.
  put("x-to", { { 11, { "bob" } }, { 12, { "carol" } } });
  put("x-from", { { 1, { "bob" } }, { 2, { "carol" } }, { 3, { "erin" } } });
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  query_t* sent = held_set("Sent");
  sent->add_msg_ids({ 11, 12 }, query::change_with_callbacks);
  query_t* answered = compile("x-from =[c] $Sent.x-to");
  {
    query::keep_alive_t const shown(answered);
    EXPECT_EQ(ids(answered), "1 2");
  }
  // Each release lets its sources go after the delay again.
  for(int turn = 0; turn < 3; ++turn)
    pass_time(query_t::release_delay() + 1);
  for(query_t* source : answered->sources())
    ASSERT_FALSE(source->is_live()) << source->to_string();

  put("x-to", { { 12, { "erin" } } });
  EXPECT_EQ(ids(answered), "1 3");
}

TEST_F(SetComparison, TheOtherSetsNewValuesOfARelativeDateCount)
{
  // "Sent as long ago as a flagged message" ("12 hours ago", "4 days
  // ago"): a relative date is worked out again at every read. A message
  // that joins the other set brings its value, and a message then arriving
  // with that value matches.
  put("#date-sent", { { 1, { "2023-11-14 10:00:00" } }, { 11, { "2023-11-14 10:00:00" } }, { 12, { "2023-11-10 09:00:00" } },
                      { 2, { "2023-11-10 09:00:00" } } });
  store->msgs->add_msg_id(1, query::change_with_callbacks);
  query_t* flagged = held_set("Flagged");
  flagged->add_msg_id(11, query::change_with_callbacks);
  query_t* as_long_ago = compile("#date-sent.#relative =[c] $Flagged.#date-sent.#relative");
  recorder.watch(as_long_ago, "as long ago");
  EXPECT_EQ(ids(as_long_ago), "1");
  flagged->add_msg_id(12, query::change_with_callbacks);
  store->msgs->add_msg_id(2, query::change_with_callbacks);
  EXPECT_EQ(ids(as_long_ago), "1 2");
}

TEST_F(SetComparison, CaseFoldedContainsAndValueChanges)
{
  vez::defaults::register_defaults({ { "KsDebugLoadCrash", true } });
  put("x-subject", { { 1, { "Re: Budget 2027" } }, { 2, { "lunch" } }, { 11, { "BUDGET" } } });
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  held_set("Archive")->add_msg_id(11, query::change_with_callbacks);
  query_t* query = compile("x-subject ~ $Archive.x-subject");
  recorder.watch(query, "q");
  EXPECT_EQ(ids(query), "1");
  EXPECT_EQ(ids(compile("x-subject ~[c] $Archive.x-subject")), "");
  EXPECT_TRUE(evaluates_fully([&] { put("x-subject", { { 11, { "Lunch" } } }); }));
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{ "q +2 -1" }));
}

TEST_F(SetComparison, CreatorAppliesTheCaseRuleToBothSides)
{
  auto* both = dynamic_cast<set_comparison_query_t*>(compile("from = $Sent.to"));
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->exact());
  EXPECT_EQ(both->left()->field_path().front(), "from#lc");
  EXPECT_EQ(both->right()->field_path().front(), "to#lc");
  EXPECT_EQ(both->left()->source_query(), store->msgs);
  EXPECT_EQ(both->right()->source_query(), compile("$Sent"));
  EXPECT_EQ(compile("From  =  $Sent.To"), both) << "shared by structure";

  auto* mixed = dynamic_cast<set_comparison_query_t*>(compile("from !~[a] $Contacts.x-address"));
  ASSERT_NE(mixed, nullptr);
  EXPECT_FALSE(mixed->exact());
  EXPECT_TRUE(mixed->negated() && mixed->all_body_parts());
  EXPECT_EQ(mixed->type(), query::comparison_contains);
  EXPECT_EQ(mixed->left()->field_path(), field_path_t{ "from" });

  auto* exact = dynamic_cast<set_comparison_query_t*>(compile("from =[c] $Sent.to"));
  ASSERT_NE(exact, nullptr);
  EXPECT_TRUE(exact->exact());
  EXPECT_EQ(exact->left()->field_path(), field_path_t{ "from" });
  EXPECT_NE(exact, both);
}

TEST_F(SetComparison, SelfReferenceWarnsOnceAndStillWorks)
{
  put("x-a", { { 1, { "a" } }, { 2, { "b" } } });
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  ks::test::stderr_capture_t capture;
  query_t* query = compile("x-a > $Msgs.x-a");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(ids(query), "2");
  EXPECT_EQ(compile("x-a > $Msgs.x-a"), query);
  std::string const text = capture.text();
  EXPECT_THAT(text, HasSubstr("Warning: Inefficient/unnecessary self-referencing query (x-a > $Msgs.x-a)"));
  EXPECT_EQ(text.find("self-referencing"), text.rfind("self-referencing")) << text;
  put("x-a", { { 3, { "c" } } });
  store->msgs->add_msg_id(3, query::change_with_callbacks);
  EXPECT_EQ(ids(query), "2 3");
}

} // namespace
