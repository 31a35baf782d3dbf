// The global threading: parents from Message-ID, In-Reply-To and
// References, thread ids and their reports, cycles, deletions and
// re-adoption, and the "##thread-id" column.
#include "threading_fixture.h"

#include <query/keep_alive.h>
#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class ReferenceThreading : public ks::test::threading_test_t {
protected:
  std::vector<int32_t> parents(int32_t id) { return threading().get_parent_msg_ids(id); }
  std::string forest() { return ks::test::forest(threading()); }
};

TEST_F(ReferenceThreading, AReplyStoredBeforeItsParentJoinsItWhenTheParentComes)
{
  message(1, "<other@x>");
  message(2, "<reply@x>", "<parent@x>", "<parent@x>");
  add({ 1, 2 });
  EXPECT_EQ(forest(), "1 2");
  EXPECT_EQ(thread_ids({ 1, 2 }), "1 2");
  take_reported();

  message(3, "<parent@x>");
  add({ 3 });
  EXPECT_EQ(forest(), "1 3(2)");
  EXPECT_EQ(thread_ids({ 1, 2, 3 }), "1 2 2") << "the smaller of the two ids";
  EXPECT_THAT(take_reported(), IsEmpty()) << "2 kept its thread id; 3 is new";
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, ParentsByTheRulesOfInReplyToAndReferences)
{
  message(1, "<a@x>");
  message(2, "<b@x>");
  message(3, "<c@x>");
  // One In-Reply-To token names a message that is not stored: no parent,
  // even though References ends with a stored one.
  message(10, "<r10@x>", "<missing@x>", "<a@x> <b@x>");
  // Two In-Reply-To tokens: every stored message either names.
  message(11, "<r11@x>", "<a@x> <c@x>");
  // No In-Reply-To: the last References token only.
  message(12, "<r12@x>", "", "<a@x> <b@x>");
  // Its own Message-ID is no parent.
  message(13, "<self@x>", "<self@x>");
  // In-Reply-To in the form older mailers write it.
  message(14, "<r14@x>", "<c@x> (message from Someone on Monday)");
  add({ 1, 2, 3, 10, 11, 12, 13, 14 });

  EXPECT_THAT(parents(10), IsEmpty());
  EXPECT_THAT(parents(11), ElementsAre(1, 3));
  EXPECT_EQ(threading().get_parent_msg_id(11), 0) << "two parents";
  EXPECT_THAT(parents(12), ElementsAre(2));
  EXPECT_THAT(parents(13), IsEmpty());
  EXPECT_THAT(parents(14), ElementsAre(3));
  EXPECT_EQ(forest(), "1(11) 2(12) 3(11 14) 10 13");
  EXPECT_EQ(thread_ids({ 1, 2, 3, 10, 11, 12, 13, 14 }), "1 2 1 10 1 2 13 1");
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, TwoMessagesWithOneMessageIdAreBothParents)
{
  message(1, "<dup@x>");
  message(2, "<dup@x>");
  message(3, "<reply@x>", "<dup@x>");
  add({ 1, 2 });
  add({ 3 });
  EXPECT_THAT(parents(3), ElementsAre(1, 2));
  EXPECT_EQ(threading().get_parent_msg_id(3), 0);
  EXPECT_THAT(threading().msg_ids_for_message_id("<dup@x>"), ElementsAre(1, 2));
  EXPECT_EQ(thread_ids({ 1, 2, 3 }), "1 1 1");
  EXPECT_EQ(take_reported(), id_set_t({ 2 })) << "the second copy joined the first one's thread";

  // A third copy stored later adopts the reply too.
  message(4, "<dup@x>");
  add({ 4 });
  EXPECT_THAT(parents(3), ElementsAre(1, 2, 4));
}

TEST_F(ReferenceThreading, EmptyMessageIdsLinkNothing)
{
  message(1, "<>");
  message(2, "<>");
  message(3, "<r@x>", "<>");
  add({ 1, 2, 3 });
  EXPECT_EQ(forest(), "1 2 3");
  EXPECT_EQ(threading().message_id_nodes().size(), 1u) << "only <r@x>";
}

TEST_F(ReferenceThreading, AReferenceCycleLosesOneEdgeAndStaysOneThread)
{
  // In one batch: 1 answers 3, 2 answers 1, 3 answers 2.
  message(1, "<m1@x>", "<m3@x>");
  message(2, "<m2@x>", "<m1@x>");
  message(3, "<m3@x>", "<m2@x>");
  ks::test::stderr_capture_t capture;
  add({ 1, 2, 3 });
  std::string const notes = capture.text();
  EXPECT_THAT(notes, HasSubstr("Note: Message reference cycle encountered (3)\n"));
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1) << notes;
  EXPECT_EQ(forest(), "3(1(2))");
  EXPECT_EQ(thread_ids({ 1, 2, 3 }), "1 1 1");
  EXPECT_EQ(threading().cut_links().size(), 1u);
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, ACycleClosedByALaterMessageIsCutToo)
{
  message(1, "<m1@x>", "<m2@x>");
  add({ 1 });
  ks::test::stderr_capture_t capture;
  message(2, "<m2@x>", "<m1@x>");
  add({ 2 });
  EXPECT_THAT(capture.text(), HasSubstr("Note: Message reference cycle encountered (2)\n"));
  EXPECT_EQ(forest(), "2(1)");
  EXPECT_EQ(thread_ids({ 1, 2 }), "1 1");
}

TEST_F(ReferenceThreading, ACutEdgeComesBackWhenADeletionBreaksItsCycle)
{
  // 1 → 2 → 3 → 1; after 2 goes, 3 still answers 1... and 1 answers 3.
  message(1, "<m1@x>", "<m3@x>");
  message(2, "<m2@x>", "<m1@x>");
  message(3, "<m3@x>", "<m2@x>");
  {
    ks::test::stderr_capture_t quiet;
    add({ 1, 2, 3 });
  }
  ASSERT_EQ(forest(), "3(1(2))");
  take_reported();
  remove({ 2 });
  // Threading 1 and 3 from scratch links 1 under 3 (3's parent 2 is gone).
  EXPECT_EQ(forest(), "3(1)");
  EXPECT_EQ(thread_ids({ 1, 3 }), "1 1");
  EXPECT_TRUE(threading().cut_links().empty());

  // In a cycle that stays, the cut edge stays cut.
  message(4, "<m4@x>", "<m5@x>");
  message(5, "<m5@x>", "<m4@x>");
  message(6, "<m6@x>", "<m5@x>");
  {
    ks::test::stderr_capture_t quiet;
    add({ 4, 5, 6 });
  }
  std::string const before = forest();
  remove({ 6 });
  EXPECT_EQ(threading().cut_links().size(), 1u);
  EXPECT_EQ(forest(), "3(1) 5(4)");
  EXPECT_NE(before, forest());
  ks::test::expect_consistent(threading());
}

// A sender whose every message carries one Message-ID and names it as its
// parent too (a template copied from a reply): each pair of them links both
// ways, so every pair leaves a cut edge. Each deletion asks of every cut
// edge whether its cycle still stands; that must not walk the graph for
// each of them.
TEST_F(ReferenceThreading, DeletionsAmongManyMessagesOfOneSelfNamingIdStayFast)
{
  constexpr int32_t count = 300;
  id_set_t all;
  for(int32_t id = 1; id <= count; ++id)
  {
    message(id, "<same@x>", "<same@x>");
    all.insert(id);
  }
  {
    ks::test::stderr_capture_t quiet;
    add(all);
  }
  ASSERT_EQ(threading().cut_links().size(), size_t(count) * (count - 1) / 2);
  double const start = ks::test::thread_seconds();
  for(int32_t id = 1; id <= 20; ++id)
    remove({ id * 7 });
  double const spent = ks::test::thread_seconds() - start;
  // About 0.1 s optimised and 2 s under the sanitizers; the walk for each
  // cut edge took 23 s optimised.
  EXPECT_LT(spent, 8.0) << "20 deletions took " << spent << " s of processor time";
  ks::test::expect_consistent(threading());
  for(int32_t id = 1; id <= count; ++id)
  {
    if(id % 7 != 0 || id > 140)
      ASSERT_EQ(threading().thread_id(id), 1) << id;
  }
}

TEST_F(ReferenceThreading, DeletingTheMiddleOfAThreadSplitsIt)
{
  message(1, "<a@x>");
  message(2, "<b@x>", "<a@x>");
  message(3, "<c@x>", "<b@x>");
  message(4, "<d@x>", "<c@x>");
  message(5, "<e@x>", "<b@x>");
  add({ 1, 2, 3, 4, 5 });
  EXPECT_EQ(forest(), "1(2(3(4) 5))");
  EXPECT_EQ(thread_ids({ 1, 2, 3, 4, 5 }), "1 1 1 1 1");
  take_reported();

  remove({ 2 });
  EXPECT_EQ(forest(), "1 3(4) 5");
  EXPECT_EQ(thread_ids({ 1, 3, 4, 5 }), "1 3 3 5");
  EXPECT_EQ(take_reported(), id_set_t({ 3, 4, 5 }));

  // A thread that loses its smallest message takes the next one.
  remove({ 3 });
  EXPECT_EQ(thread_ids({ 4 }), "4");
  EXPECT_EQ(take_reported(), id_set_t({ 4 }));
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, ADeletedParentStoredAgainAdoptsItsReplies)
{
  message(1, "<parent@x>");
  message(2, "<r1@x>", "<parent@x>");
  message(3, "<r2@x>", "", "<other@x> <parent@x>");
  add({ 1, 2, 3 });
  take_reported();
  remove({ 1 });
  EXPECT_EQ(forest(), "2 3");
  EXPECT_EQ(take_reported(), id_set_t({ 2, 3 }));
  message(7, "<parent@x>");
  add({ 7 });
  EXPECT_EQ(forest(), "7(2 3)");
  EXPECT_EQ(thread_ids({ 2, 3, 7 }), "2 2 2");
  EXPECT_EQ(take_reported(), id_set_t({ 3 }));
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, DeletingAChildWithTwoParentsAndAParentOfTwo)
{
  message(1, "<a@x>");
  message(2, "<b@x>");
  message(3, "<c@x>", "<a@x> <b@x>");
  message(4, "<d@x>", "<c@x>");
  add({ 1, 2, 3, 4 });
  EXPECT_EQ(forest(), "1(3(4)) 2(3(4))");
  remove({ 1 });
  EXPECT_EQ(forest(), "2(3(4))") << "3 keeps its other parent";
  EXPECT_EQ(thread_ids({ 2, 3, 4 }), "2 2 2");
  remove({ 3 });
  EXPECT_EQ(forest(), "2 4");
  EXPECT_EQ(threading().largest_msg_id(), 4);
  remove({ 4 });
  EXPECT_EQ(threading().largest_msg_id(), 2);
  ks::test::expect_consistent(threading());
}

TEST_F(ReferenceThreading, ANewMessageIdMovesTheRegistration)
{
  message(1, "<old@x>");
  message(2, "<r@x>", "<new@x>");
  add({ 1, 2 });
  threading().set_message_id_string(1, "<new@x>");
  message(1, "<new@x>");
  EXPECT_EQ(forest(), "1 2") << "existing links are left as they are";
  EXPECT_THAT(threading().msg_ids_for_message_id("<new@x>"), ElementsAre(1));
  EXPECT_THAT(threading().msg_ids_for_message_id("<old@x>"), IsEmpty());
  message(3, "<r3@x>", "<new@x>");
  add({ 3 });
  EXPECT_EQ(forest(), "1(3) 2");
  // The message goes cleanly: it is registered where its column says.
  remove({ 1 });
  EXPECT_EQ(forest(), "2 3");
}

TEST_F(ReferenceThreading, NewReferencesMoveWhereAMessageWaits)
{
  message(1, "<r@x>", "<old@x>");
  add({ 1 });
  threading().will_change_references(1);
  message(1, "<r@x>", "<new@x>");
  threading().did_change_references(1);
  message(2, "<old@x>");
  message(3, "<new@x>");
  add({ 2, 3 });
  EXPECT_EQ(forest(), "2 3(1)");
  remove({ 1 });
  EXPECT_EQ(threading().waiting_children().size(), 0u);
}

TEST_F(ReferenceThreading, AHeaderChangedBehindItsBackStillDeletesCleanly)
{
  message(1, "<a@x>");
  message(2, "<b@x>", "<a@x>");
  add({ 1, 2 });
  message(2, "<b@x>", "<changed@x>");
  ks::test::stderr_capture_t capture;
  remove({ 2 });
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Message 2 was not registered under its current Message-ID hash"));
  EXPECT_EQ(threading().waiting_children().size(), 0u);
  message(3, "<a@x>");
  add({ 3 });
  EXPECT_EQ(forest(), "1 3") << "the deleted message is not adopted";
}

TEST_F(ReferenceThreading, TheThreadIdColumn)
{
  message(1, "<a@x>");
  message(2, "<b@x>", "<a@x>");
  message(3, "<c@x>", "<b@x>");
  message(4, "<d@x>");
  add({ 1, 2, 3, 4 });
  header_oracle_t* const column = store->manager.oracle_for_field_string("##thread-id");
  ASSERT_EQ(column, complete->thread_id_column());
  EXPECT_EQ(column->get_value_for_msg_id(3), "1");
  EXPECT_EQ(column->get_value_for_msg_id(4), "4");
  EXPECT_EQ(column->get_value_for_msg_id(9), no_header_value) << "not (yet) in the threading";

  std::vector<std::string> values;
  column->apply_no_return(id_set_t{ 1, 3, 4, 9 }, [&](body_header_string_t const& value) {
    values.push_back(std::to_string(value.id) + "=" + (value.buf ? std::string(value.buf, value.len) : "-"));
  }, header::apply_missing);
  EXPECT_THAT(values, ElementsAre("1=1", "3=1", "4=4", "9=-"));

  // A lookup by the id of any message of a thread finds the whole thread.
  for(std::string const& value : { "1", "2", "3" })
    EXPECT_THAT(column->get_unsorted_msg_ids_for_value(value), ElementsAre(1, 2, 3)) << value;
  EXPECT_THAT(column->get_unsorted_msg_ids_for_value("4"), ElementsAre(4));
  EXPECT_THAT(column->get_unsorted_msg_ids_for_value("9"), IsEmpty());
  EXPECT_THAT(column->get_unsorted_msg_ids_for_value("x"), IsEmpty());

  // Queries over the column hear of changed thread ids.
  auto* source = store->temporary_set("All");
  query::keep_alive_t keep(source);
  source->add_msg_ids({ 1, 2, 3, 4 }, query::change_with_callbacks);
  auto* field = store->field("##thread-id", source);
  recorder.watch(field, "thread");
  remove({ 1 });
  EXPECT_THAT(recorder.take(), ElementsAre("thread +2 3 -2 3"));
}

TEST_F(ReferenceThreading, ARepeatedInitKeepsTheColumnForItsWatchers)
{
  header_oracle_t* const column = complete->thread_id_column();
  message(1, "<a@x>");
  add({ 1 });
  make_threading();
  EXPECT_EQ(complete->thread_id_column(), column);
  EXPECT_EQ(store->manager.oracle_for_field_string("##thread-id"), column);
  EXPECT_EQ(column->get_value_for_msg_id(1), no_header_value) << "the new threading is empty";
  add({ 1 });
  EXPECT_EQ(column->get_value_for_msg_id(1), "1");
}

TEST_F(ReferenceThreading, UnknownIdsAreBrokenInvariants)
{
  EXPECT_DEATH(complete->set_message_id_string(5, "<x@y>"), HasSubstr("Fatal: New message-id provided for unknown message: 5"));
  message(1, "<a@x>");
  add({ 1 });
  EXPECT_DEATH(remove({ 2 }), HasSubstr("Fatal: Asked to delete node from threading which does not exist (2)"));
  EXPECT_DEATH(add({ 1 }), HasSubstr("Fatal: Threading was asked to add a node which already exists (1)"));
  message(3, "<c@x>");
  add({ 3 });
  remove({ 1 });
  EXPECT_DEATH(remove({ 1 }), HasSubstr("Fatal: Asked to delete node from threading which has an unexpected ID (0, 1)"));
  EXPECT_DEATH(threading().msg_node_of(1), HasSubstr("Fatal: Found deleted message node in threading (1)"));
  EXPECT_DEATH(threading().msg_node_of(2), HasSubstr("Fatal: Unable to locate message node in threading (2)"));
}

} // namespace
