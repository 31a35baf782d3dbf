/*
 * Checks queries that read one header column for the messages of a source set: what they report,
 * when they recompute, how their prepared values follow the source, and how they are ordered and
 * titled. Tests fill a temporary set, change headers or membership, often inside a scope that
 * gathers the changes, and compare the recorder's lines, which list gained ids after a plus and
 * lost ids after a minus. A watch has to be set before the change it should hear, and taking the
 * lines also clears them for the next check.
 */
#include "query_fixture.h"

#include <query/keep_alive.h>

#include <foundation/format_string_transform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using query::query_t;

class Field : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    inbox = store->temporary_set("Inbox");
    // Held before any id is added, so the set stays live without depending on a query being
    // watched.
    keep = std::make_unique<query::keep_alive_t>(inbox);
    inbox->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  }
  void TearDown() override
  {
    // The holder refers to a query handed out by the store, so it is let go before the base class
    // tears down.
    keep.reset();
    query_test_t::TearDown();
  }

  query::temporary_set_query_t* inbox = nullptr;
  std::unique_ptr<query::keep_alive_t> keep;
};

TEST_F(Field, CallbacksHearOfChangedValuesOfTheSourcesMessagesOnly)
{
  auto* subject = store->field("subject", inbox);
  EXPECT_EQ(subject->to_string(), "(Inbox).subject");
  recorder.watch(subject, "subject");
  {
    auto const s = scope();
    store->set_header(2, "subject", "Hello");
    store->set_header(9, "subject", "Not in the inbox");
    store->set_header(3, "subject", "World");
  }
  // A changed value puts the id in both lists, since the message itself stays. The scope joins 2
  // and 3 into one line; 9 is outside the Inbox.
  EXPECT_THAT(recorder.take(), ElementsAre("subject +2 3 -2 3"));
  store->set_header(9, "subject", "Still not");
  inbox->add_msg_id(4, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), IsEmpty()) << "neither an outside message nor a membership change";
  EXPECT_EQ(ks::test::describe(subject->current_set()), "1 2 3 4");
}

TEST_F(Field, ValuesThatChangeAndMessagesThatLeaveInOneScope)
{
  auto* subject = store->field("subject", inbox);
  recorder.watch(subject, "subject");
  auto* with_subject = store->exists("subject", inbox);
  recorder.watch(with_subject, "exists");
  {
    auto const s = scope();
    store->set_header(1, "subject", "a");
    store->set_header(2, "subject", "b");
    // Message 2 gains a value and leaves, 5 joins and gains one. Only the state at the end of the
    // scope counts, so 2 appears in neither report, and "exists" shows 1 and 5 as plain gains.
    inbox->remove_msg_id(2, query::change_with_callbacks);
    inbox->add_msg_id(5, query::change_with_callbacks);
    store->set_header(5, "subject", "c");
  }
  // Message 2 left: its value change is nobody's business any more.
  EXPECT_THAT(recorder.take(), ElementsAre("subject +1 5 -1 5", "exists +1 5 -"));
}

TEST_F(Field, AChangeWhileNotLiveIsCaughtUpByTheFirstComputation)
{
  auto* with_subject = store->exists("subject", inbox);
  store->set_header(1, "subject", "a");
  EXPECT_EQ(ks::test::describe(with_subject->current_set()), "1");
  pass_time(query_t::release_delay() + 1);
  // Two delays are needed: the first releases the exists query, and only then does the delay of
  // the field query beneath it start.
  pass_time(query_t::release_delay() + 1);
  EXPECT_FALSE(with_subject->field_query()->is_live());
  store->set_header(3, "subject", "b");
  store->set_header(1, "subject", no_header_value);
  // Both changes were made while nothing listened, so the result goes from "1" to "3" by computing
  // afresh.
  EXPECT_EQ(ks::test::describe(with_subject->current_set()), "3");
}

TEST_F(Field, PreparedValuesFollowTheSource)
{
  store->set_header(1, "subject", "one");
  store->set_header(2, "subject", "two");
  store->set_header(7, "subject", "seven");
  auto* subject = store->field("subject", inbox);
  recorder.watch(subject, "subject");
  subject->prepare_values();
  ASSERT_TRUE(subject->prepared_values());
  EXPECT_THAT(*subject->prepared_values(), UnorderedElementsAre("one", "two"));
  inbox->add_msg_id(7, query::change_with_callbacks);
  ASSERT_TRUE(subject->prepared_values()) << "additions extend them";
  EXPECT_THAT(*subject->prepared_values(), UnorderedElementsAre("one", "two", "seven"));
  // After a removal or a value change the pointer is null until prepare_values() runs again, so
  // callers must test it before reading.
  inbox->remove_msg_id(1, query::change_with_callbacks);
  EXPECT_FALSE(subject->prepared_values()) << "removals drop them";
  subject->prepare_values();
  EXPECT_THAT(*subject->prepared_values(), UnorderedElementsAre("two", "seven"));
  store->set_header(2, "subject", "deux");
  EXPECT_FALSE(subject->prepared_values()) << "value changes drop them";
}

TEST_F(Field, AShorthandDeliversRunsThatAreMergedInOrder)
{
  // "#recipient" walks the To column, then the Cc column.
  inbox->add_msg_ids({ 5, 7, 9 }, query::change_with_callbacks);
  store->set_header(5, "to", "x@example.com");
  store->set_header(9, "to", "x@example.com");
  store->set_header(2, "cc", "x@example.com");
  store->set_header(7, "cc", "x@example.com");
  store->set_header(3, "cc", "y@example.com");
  auto* recipients = store->field("#recipient", inbox);
  id_set_t result;
  // The To run matches 5 and 9, the Cc run 2 and 7. Appended as they come they would read 5 9 2 7;
  // the result must be in id order.
  recipients->insert_if(result, [&](header_string_t const& value) { return value == std::string("x@example.com"); }, 0, nullptr);
  EXPECT_EQ(ks::test::describe(result), "2 5 7 9");
}

TEST_F(Field, TheSingleValueFlagMarksStoredPseudoHeadersOfOneComponent)
{
  EXPECT_TRUE(store->field("#flags", inbox)->is_single_value());
  EXPECT_FALSE(store->field("subject", inbox)->is_single_value());
  // A single component starting with "#" is not enough to earn the flag.
  EXPECT_FALSE(store->field("#unquoted", inbox)->is_single_value());
  EXPECT_FALSE(store->field("from.address", inbox)->is_single_value());
}

TEST_F(Field, IdentityIsTheSourceThenTheColumn)
{
  auto* first = store->field("subject", inbox);
  auto* same = store->field("subject", inbox);
  auto* other_column = store->field("from", inbox);
  auto* other_source = store->field("subject", store->msgs);
  EXPECT_FALSE(first->blindly_less_than(*same));
  EXPECT_FALSE(same->blindly_less_than(*first));
  // Exactly one of the two must sort first; which one is left open.
  EXPECT_NE(first->blindly_less_than(*other_column), other_column->blindly_less_than(*first));
  EXPECT_TRUE(other_source->blindly_less_than(*first)) << "Msgs was made before Inbox";
}

struct title_case_t {
  char const* path;
  char const* title; // before capitalisation
};

class FieldTitles : public ks::test::query_test_t, public testing::WithParamInterface<title_case_t> { };

TEST_P(FieldTitles, NameTheFieldPathForTheUser)
{
  // The expected title is capitalised here, so the table may write "from" in lower case.
  EXPECT_EQ(query::field_path_title(string_to_field_path(GetParam().path)), format_string::transformation::capitalize(GetParam().title));
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldTitles, testing::Values(
  title_case_t{ "#unquoted#lc", "Body text" },
  title_case_t{ "#flags.flag", "Keyword" },
  title_case_t{ "##tags.tag.#name", "Tag" },
  title_case_t{ "#recipient#lc.split", "To/Cc" },
  title_case_t{ "#any-address.#correspondent.name", "Correspondent \u25B8 name" },
  title_case_t{ "#any-address.name", "Any address \u25B8 name" },
  title_case_t{ "from.split.address", "from \u25B8 address" },
  title_case_t{ "#commonplus", "Message+" }
));

} // namespace
