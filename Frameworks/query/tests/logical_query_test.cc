/*
 * Checks queries that combine other sets by or, and, xor and not, both in what their callbacks
 * report and in what they hold. The tests change the temporary sets a and b, or the store's
 * messages, and read the reports back from the recorder as text. Changes grouped in a scope are
 * expected as one net report once the scope has closed, so the reports are taken after its block.
 * Further tests cover the order of members, the comparison of queries and large changes.
 */
#include "query_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using query::query_t;

class Logical : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    a = store->temporary_set("a");
    b = store->temporary_set("b");
  }

  query::temporary_set_query_t* a = nullptr;
  query::temporary_set_query_t* b = nullptr;
};

// One scope of changes to a and b, starting from given contents, and what
// each kind of combination reports and holds afterwards.
struct scope_case_t {
  // Becomes the test's name, so it must be unique and made of characters GoogleTest accepts there.
  char const* name;
  id_set_t a_before, b_before;
  id_set_t add_a, remove_a, add_b, remove_b;
  query::LogicalType type;
  // Added ids follow the plus and removed ones the minus: "+ -1 2" means nothing came and 1 and 2
  // went.
  char const* reported; // "" when the callbacks hear nothing
  char const* result;
};

class LogicalScopes : public Logical, public testing::WithParamInterface<scope_case_t> { };

TEST_P(LogicalScopes, ReportExactlyTheChangeOfTheResult)
{
  scope_case_t const& c = GetParam();
  auto* combined = store->logical({ a, b }, c.type);
  recorder.watch(combined, "q");
  {
    auto const s = scope();
    a->add_msg_ids(c.a_before, query::change_with_callbacks);
    b->add_msg_ids(c.b_before, query::change_with_callbacks);
  }
  // Drops the report of the starting contents, so that only the second scope's is compared below.
  recorder.take();
  {
    auto const s = scope();
    // For "OrSeesNothingOfAMove", 1 leaves a here and enters b on the next line. The union lacks
    // it only in between, and that must not be reported.
    a->add_remove_msg_ids(c.add_a, c.remove_a, query::change_with_callbacks);
    b->add_remove_msg_ids(c.add_b, c.remove_b, query::change_with_callbacks);
  }
  std::vector<std::string> expected;
  // A scope without net change must give no report at all, not one with both sides empty.
  if(*c.reported)
    expected.push_back(std::string("q ") + c.reported);
  EXPECT_EQ(recorder.take(), expected);
  EXPECT_EQ(ks::test::describe(combined->current_set()), c.result);
  // The same as computed from scratch.
  id_set_t full;
  // Starts from an empty set, so an error in carrying changes forward would show as a difference
  // from the held result.
  combined->perform_full_query(full);
  EXPECT_EQ(full, combined->current_set());
}

INSTANTIATE_TEST_SUITE_P(Cases, LogicalScopes, testing::Values(
  scope_case_t{ "OrKeepsAnIdStillInTheOtherMember", { 1 }, { 1 }, {}, { 1 }, {}, {}, query::logical_or, "", "1" },
  scope_case_t{ "AndLeavesOutAnIdOnlyOneMemberHas", {}, {}, { 1 }, {}, {}, {}, query::logical_and, "", "" },
  scope_case_t{ "AndTakesItInWhenTheOtherMemberGetsIt", { 1 }, {}, {}, {}, { 1 }, {}, query::logical_and, "+1 -", "1" },
  scope_case_t{ "OrSeesNothingOfAMove", { 1 }, {}, {}, { 1 }, { 1 }, {}, query::logical_or, "", "1" },
  scope_case_t{ "AndSeesNothingOfAMove", { 1 }, {}, {}, { 1 }, { 1 }, {}, query::logical_and, "", "" },
  scope_case_t{ "XorLeavesOutAnIdBothMembersGain", {}, {}, { 1 }, {}, { 1 }, {}, query::logical_xor, "", "" },
  scope_case_t{ "XorTakesInAnIdThatLeftOneOfTwo", { 1 }, { 1 }, {}, {}, {}, { 1 }, query::logical_xor, "+1 -", "1" },
  scope_case_t{ "AndDropsAnIdEitherMemberLoses", { 1, 2 }, { 1, 2 }, {}, { 1 }, {}, { 2 }, query::logical_and, "+ -1 2", "" },
  scope_case_t{ "XorOfAMoveIsNoChange", { 1 }, {}, {}, { 1 }, { 1 }, {}, query::logical_xor, "", "1" }
), [](testing::TestParamInfo<scope_case_t> const& info) { return std::string(info.param.name); });

TEST_F(Logical, NotTakesTheContextsMessagesThatNoMemberHolds)
{
  // The last argument is the context the members are subtracted from: below, 1 2 3 without a's 2
  // leaves 1 and 3.
  auto* negated = store->logical({ a, b }, query::logical_not, store->msgs);
  recorder.watch(negated, "not");
  {
    auto const s = scope();
    store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
    a->add_msg_id(2, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("not +1 3 -"));
  a->add_msg_id(3, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), ElementsAre("not + -3"));
  {
    // Both directions in one report: 2 comes in because a lets go of it, and 1 goes because the
    // context loses it.
    auto const s = scope();
    a->remove_msg_id(2, query::change_with_callbacks);
    store->msgs->remove_msg_id(1, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("not +2 -1"));
  EXPECT_EQ(ks::test::describe(negated->current_set()), "2");
  EXPECT_EQ(negated->to_string(), "!(a or b)");
}

TEST_F(Logical, ANotWhoseContextIsAlsoAMemberIsEmpty)
{
  // The messages are context and member at once, yet count as one source beside a. Each id added
  // to them widens the context and is excluded again, so nothing may be reported.
  auto* negated = store->logical({ a, store->msgs }, query::logical_not, store->msgs);
  EXPECT_EQ(negated->sources().size(), 2u);
  recorder.watch(negated, "not");
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), IsEmpty());
  EXPECT_TRUE(negated->current_set().empty());
}

TEST_F(Logical, MembersAreKeptInOrderOfIdentityWithoutRepeats)
{
  auto* first = store->logical({ b, a, b }, query::logical_or);
  auto* second = store->logical({ a, b }, query::logical_or);
  EXPECT_THAT(first->subqueries(), ElementsAre(a, b));
  EXPECT_EQ(first->to_string(), "(a or b)");
  // Identical for sharing: neither sorts before the other.
  EXPECT_FALSE(first->blindly_less_than(*second));
  // False in both directions is what makes the two equivalent in an ordering, although they were
  // given different member lists.
  EXPECT_FALSE(second->blindly_less_than(*first));
  auto* both = store->logical({ a, b }, query::logical_and);
  EXPECT_TRUE(both->blindly_less_than(*first));
  auto* with_context = store->logical({ a, b }, query::logical_not, store->msgs);
  auto* other_context = store->logical({ a, b }, query::logical_not, a);
  // Exactly one of the two must sort first, but which one is left open.
  EXPECT_TRUE(with_context->blindly_less_than(*other_context) != other_context->blindly_less_than(*with_context));
}

TEST_F(Logical, ALargeChangeIsMergedLikeASmallOne)
{
  id_set_t many;
  // Gives the even ids from 2 to 1000.
  for(int32_t id = 1; id <= 500; ++id)
    many.insert(id * 2);
  auto* either = store->logical({ a, b }, query::logical_or);
  auto* both = store->logical({ a, b }, query::logical_and);
  recorder.watch(either, "or");
  recorder.watch(both, "and");
  b->add_msg_ids({ 4, 5, 1000 }, query::change_with_callbacks);
  a->add_msg_ids(many, query::change_with_callbacks);
  // The 500 even ids and b's 5; 4 and 1000 are in both sets and count once.
  EXPECT_EQ(either->size(), 501u);
  EXPECT_EQ(ks::test::describe(both->current_set()), "4 1000");
  // Takes away all that a holds, so the union falls back to b's three ids and the intersection to
  // nothing.
  a->remove_msg_ids(many, query::change_with_callbacks);
  EXPECT_EQ(ks::test::describe(either->current_set()), "4 5 1000");
  EXPECT_TRUE(both->current_set().empty());
}

} // namespace
